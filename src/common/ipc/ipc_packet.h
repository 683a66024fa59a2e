// The one record every IPC message carries, its JSON wire form, the process kinds whose names are
// also the channel names, and the names derived from them (channel, presence mutex, private
// response channel of a query).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ipc {

enum class ClientType : int32_t {
  Unknown = 0,
  AppStore = 10001,
  Emulator = 10002,
  Service = 10003,
  Update = 10004,
  Uninstall = 10005,
  Assistant = 10006,
  Reserved = 10007,
  Installer = 10008,
  Launcher = 10009,
  VirtualFileSystem = 10010,
  InstallerDownloader = 10011,
  NexloCrashNotifyHelper = 10013,
  NexloHeadless = 10014,
  AiAssistant = 10015,
  GameService = 10016,
  QuorvasVm = 10017,
  VuzodAde = 20001,
  ZidazAssistant = 20002,
  ZvkpcgameSdk = 30001,
  NarvAppstore = 40001,
  ZodSdk = 50001,
  DaduDad = 60001,
  Netbar = 70001,
};

inline constexpr int32_t kQueryMsgId = 9999;

enum class QueryId : int32_t {
  StopDownload = 50001,
  AiAssistantQuery = 70001,
};

// The channel name of a client type; "UNKNOWN" for 0, 10007 and every value not in the table.
std::string ClientTypeName(ClientType type);
inline std::string ClientTypeName(int32_t type) { return ClientTypeName(static_cast<ClientType>(type)); }
// A client type from its number or channel name ("Installer", "10008"); nothing when unknown.
std::optional<ClientType> ParseClientType(std::string_view text);

struct IpcPacket {
  IpcPacket() = default;
  // An outgoing packet: uac = this process's elevation, send time now, a new unique id, this
  // process's id, to_process_id 0, no response channel.
  IpcPacket(ClientType from, ClientType to, int32_t msg_id, const nlohmann::json& data, bool handle_self_ipc);

  ClientType from = ClientType::Unknown;
  ClientType to = ClientType::Unknown;
  int32_t msg_id = 0;
  nlohmann::json data;
  std::optional<bool> uac;
  std::optional<bool> handle_self_ipc;
  std::optional<uint64_t> send_time_us;
  std::optional<std::string> unique_id;
  std::optional<uint64_t> from_process_id;
  std::optional<uint64_t> to_process_id;
  std::optional<std::string> response_channel;
};
using IpcPacketPtr = std::shared_ptr<IpcPacket>;

void to_json(nlohmann::json& j, const IpcPacket& p);
// Throws the JSON library's errors for a missing required key, a key of the wrong type, or a
// number that is not integral or out of its field's range (from, to, msg_id: 32-bit signed;
// send time and process ids: 64-bit unsigned).
void from_json(const nlohmann::json& j, IpcPacket& p);

// The wire text: compact JSON with sorted keys plus exactly one NUL.
std::string PacketWireText(const IpcPacket& packet);
// The message text up to the first NUL, never beyond `size`.
std::string_view MessageText(const char* data, size_t size);
// Parses one message as a packet; throws the JSON library's errors. Text nested deeper than
// platform::kJsonMaxDepth is refused before any document is built.
IpcPacket ParsePacket(std::string_view text);
// A query answer from its message text, with the same bounds; nothing when refused.
std::optional<nlohmann::json> ParseAnswer(std::string_view text);

// A packet from this process's own client type (0 before IpcManager::Init).
IpcPacketPtr MakePacket(ClientType to, int32_t msg_id, const nlohmann::json& data, bool handle_self_ipc);

// "{}quorvas_ipc_inited_{}": "Global\" when global, then the client type's name.
std::string InitedMutexName(ClientType type, bool global);
// "<executable file name>-<new GUID>"; every call gives a new name. An executable name that would
// make a name the channel kit refuses (platform::IsValidIpcChannelName) is cut to fit, its refused
// bytes replaced by "_", so a query can always open its response channel.
std::string ResponseChannelName();

struct QueryData {
  int32_t query_id = 0;
  nlohmann::json data;
};
nlohmann::json MakeQueryData(QueryId query_id, const nlohmann::json& payload);
// Reads "query_id" (a 32-bit integer) and "data" (both required); throws the JSON library's errors.
QueryData ParseQueryData(const nlohmann::json& j);

// Whether this process runs elevated, asked once per process.
bool ProcessElevated();
// Microseconds since 1970 (UTC).
uint64_t NowMicros();
// The latency of a packet received at `now_us` that says it was sent at `sent_us` (a peer's
// text, any 64-bit value): the difference, negative for a send time after `now_us`, held within
// ±kMaxLatencyUs, so no value a peer sends overflows it or weighs more than a day in a mean.
inline constexpr int64_t kMaxLatencyUs = 86'400'000'000;  // one day
int64_t LatencyMicros(uint64_t now_us, uint64_t sent_us);

}  // namespace ipc
