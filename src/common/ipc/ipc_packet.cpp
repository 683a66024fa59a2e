/*
 * Builds, converts and names IPC packets. An outgoing packet is stamped by its constructor
 * (elevation, wall-clock microseconds, a new GUID, this process id), turned into JSON by to_json
 * and framed by PacketWireText. An incoming message is cut at its first NUL by MessageText and
 * parsed by ParsePacket through from_json, which fills defaults first and checks each number's
 * range. Client-type names come from one fixed table that both ClientTypeName and ParseClientType
 * read.
 */
#include "common/ipc/ipc_packet.h"

#include <algorithm>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "common/ipc/ipc_manager.h"
#include "common/util/win_util.h"
#include "platform/base/bounded_json.h"
#include "platform/ipc/ipc_channel.h"
#include "platform/process/process.h"
#include "platform/base/text.h"

namespace ipc {

namespace {

const std::map<int32_t, std::string>& NameTable() {
  // Allocated once and never freed, so the table stays usable even from destructors that run at
  // process exit.
  static const std::map<int32_t, std::string>* table = new std::map<int32_t, std::string>{
      {0, "UNKNOWN"},
      {10001, "AppStore"},
      {10002, "Emulator"},
      {10003, "Service"},
      {10004, "Update"},
      {10005, "Uninstall"},
      {10006, "Assistant"},
      {10007, "UNKNOWN"},
      {10008, "Installer"},
      {10009, "Launcher"},
      {10010, "VirtualFileSystem"},
      {10011, "InstallerDownloader"},
      {10013, "NexloCrashNotifyHelper"},
      {10014, "NexloHeadless"},
      {10015, "kAiAssistant"},
      {10016, "GameService"},
      {10017, "QuorvasVm"},
      {20001, "VuzodAde"},
      {20002, "ZidazAssistant"},
      {30001, "ZvkpcgameSdk"},
      {40001, "NarvAppstore"},
      {50001, "ZodSdk"},
      {60001, "DaduDad"},
      {70001, "Netbar"},
  };
  return *table;
}

// The numbers of a packet from outside: integral and inside the field's range, else the JSON
// library's out-of-range error.
int32_t ReadInt32(const nlohmann::json& j, const char* key) {
  const nlohmann::json& v = j.at(key);
  auto n = platform::BoundedInteger(v, INT32_MIN, INT32_MAX);
  // Whatever BoundedInteger refuses becomes the JSON library's out_of_range error, so callers
  // catch one error family.
  if (!n) throw nlohmann::json::out_of_range::create(406, fmt::format("{} out of range", key), &v);
  return static_cast<int32_t>(*n);
}

uint64_t ReadUint64(const nlohmann::json& j, const char* key) {
  const nlohmann::json& v = j.at(key);
  // An unsigned JSON number is taken directly, so values above INT64_MAX still pass; any other
  // number must lie in 0..INT64_MAX, so a negative one throws.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  auto n = platform::BoundedInteger(v, 0, INT64_MAX);
  if (!n) throw nlohmann::json::out_of_range::create(406, fmt::format("{} out of range", key), &v);
  return static_cast<uint64_t>(*n);
}

}  // namespace

std::string ClientTypeName(ClientType type) {
  const auto& table = NameTable();
  auto it = table.find(static_cast<int32_t>(type));
  return it == table.end() ? "UNKNOWN" : it->second;
}

std::optional<ClientType> ParseClientType(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const auto& [value, name] : NameTable()) {
    // "UNKNOWN" is skipped, so no name yields 0 or 10007; both still parse from their digits
    // below.
    if (name == text && name != "UNKNOWN") return static_cast<ClientType>(value);
  }
  int64_t n = 0;
  for (char c : text) {
    // Only decimal digits, with no sign. n is checked before each step, so n*10+9 stays within
    // int64; "2147483648" reaches 2147483648 and is refused at the final check. Any int32 value
    // parses, even one missing from the table.
    if (c < '0' || c > '9' || n > INT32_MAX) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > INT32_MAX) return std::nullopt;
  return static_cast<ClientType>(static_cast<int32_t>(n));
}

bool ProcessElevated() {
  // Kept per process: a forked child asks again.
  static std::atomic<int64_t> cached{-1};
  const int64_t pid = platform::CurrentProcessId();
  int64_t v = cached.load();
  // The cache packs (pid << 1) | flag: pid 100 running elevated stores 201. A forked child has
  // another pid, so its first call asks again.
  if (v >= 0 && (v >> 1) == pid) return v & 1;
  const bool elevated = win_util::IsElevated();
  cached.store((pid << 1) | (elevated ? 1 : 0));
  return elevated;
}

uint64_t NowMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

int64_t LatencyMicros(uint64_t now_us, uint64_t sent_us) {
  constexpr uint64_t kMax = static_cast<uint64_t>(kMaxLatencyUs);
  // Each difference is taken in the direction that cannot wrap and is clamped before the cast: now
  // 5 and sent 7 give -2.
  if (sent_us <= now_us) return static_cast<int64_t>(std::min(now_us - sent_us, kMax));
  return -static_cast<int64_t>(std::min(sent_us - now_us, kMax));
}

IpcPacket::IpcPacket(ClientType from_type, ClientType to_type, int32_t id, const nlohmann::json& payload,
                     bool handle_self)
    : from(from_type),
      to(to_type),
      msg_id(id),
      data(payload),
      uac(ProcessElevated()),
      handle_self_ipc(handle_self),
      send_time_us(NowMicros()),
      unique_id(win_util::NewGuidString()),
      from_process_id(platform::CurrentProcessId()),
      to_process_id(0) {}

void to_json(nlohmann::json& j, const IpcPacket& p) {
  // Starting from a fresh object replaces whatever j held. Optional fields are written only when
  // set.
  j = nlohmann::json::object();
  j["from"] = static_cast<int32_t>(p.from);
  j["to"] = static_cast<int32_t>(p.to);
  j["msg_id"] = p.msg_id;
  j["data"] = p.data;
  if (p.uac) j["uac"] = *p.uac;
  if (p.handle_self_ipc) j["handle_self_ipc"] = *p.handle_self_ipc;
  if (p.send_time_us) j["send_time_us"] = *p.send_time_us;
  if (p.unique_id) j["unique_id"] = *p.unique_id;
  if (p.from_process_id) j["from_process_id"] = *p.from_process_id;
  if (p.to_process_id) j["to_process_id"] = *p.to_process_id;
  if (p.response_channel) j["response_channel"] = *p.response_channel;
}

void from_json(const nlohmann::json& j, IpcPacket& p) {
  // Fields are read into a local and moved into p only at the end, so a throw midway leaves p
  // untouched. A packet without these keys reads as uac true, handle_self_ipc false and process
  // ids 0; its send time, unique id and response channel stay empty.
  IpcPacket out;
  out.uac = true;
  out.handle_self_ipc = false;
  out.from_process_id = 0;
  out.to_process_id = 0;
  out.from = static_cast<ClientType>(ReadInt32(j, "from"));
  out.to = static_cast<ClientType>(ReadInt32(j, "to"));
  out.msg_id = ReadInt32(j, "msg_id");
  out.data = j.at("data");
  if (j.contains("uac")) out.uac = j.at("uac").get<bool>();
  if (j.contains("handle_self_ipc")) out.handle_self_ipc = j.at("handle_self_ipc").get<bool>();
  if (j.contains("send_time_us")) out.send_time_us = ReadUint64(j, "send_time_us");
  if (j.contains("unique_id")) out.unique_id = j.at("unique_id").get<std::string>();
  if (j.contains("from_process_id")) out.from_process_id = ReadUint64(j, "from_process_id");
  if (j.contains("to_process_id")) out.to_process_id = ReadUint64(j, "to_process_id");
  if (j.contains("response_channel")) out.response_channel = j.at("response_channel").get<std::string>();
  p = std::move(out);
}

std::string PacketWireText(const IpcPacket& packet) {
  std::string text = nlohmann::json(packet).dump();
  // The receiver's MessageText cuts at this NUL, so bytes after it are ignored.
  text.push_back('\0');
  return text;
}

std::string_view MessageText(const char* data, size_t size) {
  if (!data) return {};
  // memchr never reads past size, so an unterminated buffer is taken whole and not over-read.
  const void* nul = std::memchr(data, '\0', size);
  return std::string_view(data, nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : size);
}

IpcPacket ParsePacket(std::string_view text) {
  return platform::ParseOutsideJson(text).get<IpcPacket>();
}

std::optional<nlohmann::json> ParseAnswer(std::string_view text) {
  return platform::ParseBoundedJson(text);
}

IpcPacketPtr MakePacket(ClientType to, int32_t msg_id, const nlohmann::json& data, bool handle_self_ipc) {
  // The sender type is this process's own, Unknown (0) until IpcManager::Init runs.
  return std::make_shared<IpcPacket>(IpcManager::Instance().own_client_type(), to, msg_id, data,
                                     handle_self_ipc);
}

std::string InitedMutexName(ClientType type, bool global) {
  return fmt::format("{}quorvas_ipc_inited_{}", global ? "Global\\" : "", ClientTypeName(type));
}

std::string ResponseChannelName() {
  const std::string exe = platform::ToUtf8(win_util::GetExeFileName());
  const std::string guid = win_util::NewGuidString();
  std::string name = fmt::format("{}-{}", exe, guid);
  if (platform::IsValidIpcChannelName(name)) return name;
  // The channel kit refuses this executable's name (bytes outside printable ASCII, a leading dot,
  // or too long to leave room for the GUID): its refused bytes become "_" and it is cut so that
  // the whole name fits. The GUID alone keeps the name unique; peers only answer on the name the
  // packet carries.
  const size_t room = platform::kMaxIpcChannelNameSize - guid.size() - 1;
  std::string prefix;
  // An empty name or one starting with a dot gets a leading "_", which counts toward room.
  if (exe.empty() || exe.front() == '.') prefix.push_back('_');
  for (const char c : exe) {
    // The length is checked before each push, so the prefix never exceeds room bytes.
    if (prefix.size() >= room) break;
    prefix.push_back(platform::IsIpcChannelNameByte(static_cast<unsigned char>(c)) ? c : '_');
  }
  return fmt::format("{}-{}", prefix, guid);
}

nlohmann::json MakeQueryData(QueryId query_id, const nlohmann::json& payload) {
  return nlohmann::json{{"query_id", static_cast<int32_t>(query_id)}, {"data", payload}};
}

QueryData ParseQueryData(const nlohmann::json& j) {
  QueryData q;
  // The id gets the same 32-bit range check as the packet fields, and a missing "data" throws from
  // at().
  q.query_id = ReadInt32(j, "query_id");
  q.data = j.at("data");
  return q;
}

}  // namespace ipc
