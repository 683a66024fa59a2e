#include "common/ipc/ipc_stats.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/util/logger.h"
#include "common/util/win_util.h"
#include "platform/base/bounded_json.h"
#include "platform/base/clock.h"
#include "platform/files/byte_lock.h"
#include "platform/ipc/ipc_channel.h"
#include "platform/files/safe_path.h"
#include "platform/stores/registry.h"
#include "platform/base/text.h"

namespace ipc {

namespace {

StatsKey KeyOf(const IpcPacket& p) { return StatsKey{p.from, p.to, p.msg_id}; }

// A stored number inside [lo, hi], else nothing. Stored counts with a fraction are cut off (as
// earlier runs read them); keys must be integral. A missing member is nothing too.
std::optional<long long> Int(const nlohmann::json& object, const char* member, long long lo, long long hi,
                             bool cut_fraction = false) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(member);
  if (it == object.end()) return std::nullopt;
  const nlohmann::json& v = *it;
  if (cut_fraction && v.is_number_float() && std::isfinite(v.get<double>())) {
    return platform::BoundedInteger(nlohmann::json(std::trunc(v.get<double>())), lo, hi);
  }
  return platform::BoundedInteger(v, lo, hi);
}

nlohmann::json KeyJson(const StatsKey& k) {
  return nlohmann::json{{"from", static_cast<int32_t>(k.from)}, {"to", static_cast<int32_t>(k.to)}, {"msg_id", k.msg_id}};
}

std::optional<StatsKey> ParseKey(const nlohmann::json& j) {
  const auto from = Int(j, "from", INT32_MIN, INT32_MAX);
  const auto to = Int(j, "to", INT32_MIN, INT32_MAX);
  const auto msg_id = Int(j, "msg_id", INT32_MIN, INT32_MAX);
  if (!from || !to || !msg_id) return std::nullopt;
  return StatsKey{static_cast<ClientType>(*from), static_cast<ClientType>(*to), static_cast<int32_t>(*msg_id)};
}

// The stored form read without throwing (the stored default "DEFAULT_VALUE" is an ordinary case
// here, and every throw of the process is traced as a crash): an empty map when the text is
// damaged anywhere.
template <typename Map, typename ReadValue>
Map ParseStats(const std::string& text, ReadValue read_value) {
  Map map;
  std::optional<nlohmann::json> doc = platform::ParseBoundedJson(text, platform::kJsonMaxDepth, platform::kJsonMaxBytes);
  if (!doc || !doc->is_array()) return {};
  for (const auto& element : *doc) {
    if (!element.is_array() || element.size() < 2) return {};
    const auto key = ParseKey(element[0]);
    const auto value = read_value(element[1]);
    if (!key || !value) return {};
    map.try_emplace(*key, *value);  // a key seen twice keeps its first value
  }
  return map;
}

std::string ReadStored(const wchar_t* value_name) {
  return platform::ToUtf8(win_util::RegReadString(HKEY_CURRENT_USER, kProductRegKey, value_name, L"DEFAULT_VALUE"));
}

void DeleteStored(const wchar_t* value_name) {
  platform::reg::DeleteValue(HKEY_CURRENT_USER, kProductRegKey, value_name);
}

void WriteStored(const wchar_t* value_name, const std::string& text) {
  win_util::RegWriteString(HKEY_CURRENT_USER, kProductRegKey, value_name, platform::FromUtf8(text));
}

// Holds this user's statistics lock while the stored totals (in this user's registry) are read,
// merged and written, so two processes of the user that shut down together do not lose each
// other's counts. The lock is a byte lock on a file only this user can open, in this user's own
// ipc folder (platform/ipc/ipc_channel.h), so no other user can hold it. When it cannot be had within
// a few seconds the merge goes on unguarded rather than hang a shut-down.
class StatsLock {
 public:
  StatsLock() {
    platform::IpcScopePlace own = platform::OpenIpcScope(true, true, /*own=*/true);
    if (!own.fd.valid()) {
      QLOG("ipc statistics lock not opened ({}): merging unguarded", own.note);
      return;
    }
    platform::SafeFileOptions options;
    options.create = true;
    options.mode = 0600;
    platform::SafePlace file = platform::OpenSafeFileAt(own.fd.get(), kStatsLockFile, own.path, options);
    if (!file.ok()) {
      QLOG("ipc statistics lock not opened ({}): merging unguarded", file.cause);
      return;
    }
    if (!platform::LockByteWithin(file.fd.get(), F_WRLCK, 0, std::chrono::seconds(3))) {
      QLOG("ipc statistics lock wait timed out: merging unguarded");
      return;
    }
    fd_ = std::move(file.fd);  // closing it releases the lock
  }

 private:
  platform::UniqueFd fd_;
};

std::optional<SendStats> ReadSendValue(const nlohmann::json& v) {
  const auto total = Int(v, "total", 0, INT64_MAX, true);
  const auto success = Int(v, "success", 0, INT64_MAX, true);
  if (!total || !success) return std::nullopt;
  return SendStats{static_cast<uint64_t>(*total), static_cast<uint64_t>(*success)};
}

std::optional<RecvStats> ReadRecvValue(const nlohmann::json& v) {
  const auto total = Int(v, "total", 0, INT64_MAX, true);
  const auto avg_cost = Int(v, "avg_cost", INT64_MIN, INT64_MAX, true);
  if (!total || !avg_cost) return std::nullopt;
  return RecvStats{static_cast<uint64_t>(*total), static_cast<int64_t>(*avg_cost)};
}

}  // namespace

void IpcQualityMonitor::CountSend(const IpcPacket& packet, bool sent) {
  std::lock_guard<std::mutex> lock(mutex_);
  const StatsKey key = KeyOf(packet);
  if (send_.size() >= kMaxKeys && send_.find(key) == send_.end()) return;
  SendStats& s = send_[key];
  s.total += 1;
  if (sent) s.success += 1;
}

void IpcQualityMonitor::CountRecv(const IpcPacket& packet, int64_t latency_us) {
  std::lock_guard<std::mutex> lock(mutex_);
  const StatsKey key = KeyOf(packet);
  if (recv_.size() >= kMaxKeys && recv_.find(key) == recv_.end()) return;
  latency_us = std::clamp(latency_us, -kMaxLatencyUs, kMaxLatencyUs);
  RecvStats& s = recv_[key];
  const uint64_t n = s.total;
  // 128-bit intermediate: the product of a long mean and a large count must not overflow.
  __int128 sum = static_cast<__int128>(s.avg_cost) * static_cast<__int128>(n) + latency_us;
  s.avg_cost = static_cast<int64_t>(sum / static_cast<__int128>(n + 1));
  s.total = n + 1;
}

void IpcQualityMonitor::MergeRecv(RecvStats& c, const RecvStats& s) {
  const uint64_t t = c.total + s.total;
  if (t == 0) {
    c.total = 0;  // no receipts on either side: the mean stays as it is
    return;
  }
  __int128 sum = static_cast<__int128>(t - s.total) * c.avg_cost + static_cast<__int128>(s.total) * s.avg_cost;
  c.avg_cost = static_cast<int64_t>(sum / static_cast<__int128>(t));
  c.total = t;
}

std::string IpcQualityMonitor::SendStatsText(const SendStatsMap& map) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& [k, v] : map) {
    arr.push_back(nlohmann::json::array({KeyJson(k), nlohmann::json{{"success", v.success}, {"total", v.total}}}));
  }
  return arr.dump();
}

std::string IpcQualityMonitor::RecvStatsText(const RecvStatsMap& map) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& [k, v] : map) {
    arr.push_back(nlohmann::json::array({KeyJson(k), nlohmann::json{{"avg_cost", v.avg_cost}, {"total", v.total}}}));
  }
  return arr.dump();
}

SendStatsMap IpcQualityMonitor::ParseSendStats(const std::string& text) {
  return ParseStats<SendStatsMap>(text, ReadSendValue);
}

RecvStatsMap IpcQualityMonitor::ParseRecvStats(const std::string& text) {
  return ParseStats<RecvStatsMap>(text, ReadRecvValue);
}

SendStatsMap IpcQualityMonitor::LoadSendStats() {
  SendStatsMap map;
  try {
    map = ParseSendStats(ReadStored(kSendStatsValue));
  } catch (const std::exception&) {
    map.clear();
  }
  DeleteStored(kSendStatsValue);
  return map;
}

RecvStatsMap IpcQualityMonitor::LoadRecvStats() {
  RecvStatsMap map;
  try {
    map = ParseRecvStats(ReadStored(kRecvStatsValue));
  } catch (const std::exception&) {
    map.clear();
  }
  DeleteStored(kRecvStatsValue);
  return map;
}

// The stored value is not removed before the sum is written: the write replaces it, so a process
// that ends between the read and the write leaves the earlier totals intact.
void IpcQualityMonitor::SaveSendStats() {
  StatsLock guard;
  SendStatsMap stored;
  try {
    stored = ParseSendStats(ReadStored(kSendStatsValue));
  } catch (const std::exception&) {
    stored.clear();
  }
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [k, s] : stored) {
      if (send_.size() >= kMaxKeys && send_.find(k) == send_.end()) continue;
      SendStats& c = send_[k];
      c.total += s.total;
      c.success += s.success;
    }
    text = SendStatsText(send_);
  }
  WriteStored(kSendStatsValue, text);
}

void IpcQualityMonitor::SaveRecvStats() {
  StatsLock guard;
  RecvStatsMap stored;
  try {
    stored = ParseRecvStats(ReadStored(kRecvStatsValue));
  } catch (const std::exception&) {
    stored.clear();
  }
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [k, s] : stored) {
      if (recv_.size() >= kMaxKeys && recv_.find(k) == recv_.end()) continue;
      MergeRecv(recv_[k], s);
    }
    text = RecvStatsText(recv_);
  }
  WriteStored(kRecvStatsValue, text);
}

SendStatsMap IpcQualityMonitor::SendSnapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  return send_;
}

RecvStatsMap IpcQualityMonitor::RecvSnapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  return recv_;
}

}  // namespace ipc
