// Per (sender, receiver, message id) counts of the packets this process tried to send, sent and
// received with their mean latency, added at shut-down to the running totals that earlier runs
// left in the current user's registry ("ipc_send_analysis", "ipc_recv_analysis"). A peer chooses
// the keys of what this process receives, so each map holds at most kMaxKeys keys: a packet of a
// key beyond that is not counted, and the stored totals are merged up to that bound (this
// process's keys first).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/ipc/ipc_packet.h"

namespace ipc {

struct StatsKey {
  ClientType from = ClientType::Unknown;
  ClientType to = ClientType::Unknown;
  int32_t msg_id = 0;
  bool operator==(const StatsKey& o) const { return from == o.from && to == o.to && msg_id == o.msg_id; }
};

struct StatsKeyHash {
  size_t operator()(const StatsKey& k) const {
    return std::hash<int32_t>()(static_cast<int32_t>(k.from)) ^ std::hash<int32_t>()(static_cast<int32_t>(k.to)) ^
           std::hash<int32_t>()(k.msg_id);
  }
};

struct SendStats {
  uint64_t total = 0;
  uint64_t success = 0;
};

struct RecvStats {
  uint64_t total = 0;
  int64_t avg_cost = 0;
};

using SendStatsMap = std::unordered_map<StatsKey, SendStats, StatsKeyHash>;
using RecvStatsMap = std::unordered_map<StatsKey, RecvStats, StatsKeyHash>;

inline constexpr wchar_t kProductRegKey[] = L"SOFTWARE\\Halcyte\\Quorvas";
inline constexpr wchar_t kSendStatsValue[] = L"ipc_send_analysis";
inline constexpr wchar_t kRecvStatsValue[] = L"ipc_recv_analysis";
// The lock file that serialises the read-merge-write of the stored totals across the processes of
// one user: in that user's own ipc folder, <root>/ipc/global.u<euid>/, readable by that user alone.
inline constexpr char kStatsLockFile[] = "quorvas_ipc_stats.lock";

class IpcQualityMonitor {
 public:
  static constexpr size_t kMaxKeys = 256;

  void CountSend(const IpcPacket& packet, bool sent);
  // `latency_us` as LatencyMicros gives it (within ±kMaxLatencyUs).
  void CountRecv(const IpcPacket& packet, int64_t latency_us);

  // Read and remove the stored value (any damage counts as no value).
  SendStatsMap LoadSendStats();
  RecvStatsMap LoadRecvStats();
  // Merge the stored totals into this process's counts and store the sums.
  void SaveSendStats();
  void SaveRecvStats();

  SendStatsMap SendSnapshot();
  RecvStatsMap RecvSnapshot();

  // The stored forms (compact JSON, sorted keys, [] when empty) and their readers, which never
  // throw: a text damaged anywhere (the stored default "DEFAULT_VALUE" among them) reads as an
  // empty map.
  static std::string SendStatsText(const SendStatsMap& map);
  static std::string RecvStatsText(const RecvStatsMap& map);
  static SendStatsMap ParseSendStats(const std::string& text);
  static RecvStatsMap ParseRecvStats(const std::string& text);
  // The receive merge: the mean weighted by the two totals.
  static void MergeRecv(RecvStats& current, const RecvStats& stored);

 private:
  std::mutex mutex_;
  SendStatsMap send_;
  RecvStatsMap recv_;
};

}  // namespace ipc
