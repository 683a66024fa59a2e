/*
 * Turns the installer's inbound IPC messages into records and delivers them to one attached front
 * end. The JSON readers parse packet data into AppStatus, InstallCtrl and InstallerParamsChange,
 * and each handler parses before it looks up a target. A process-wide gate, guarded by a mutex,
 * holds that target weakly: AttachIpc sets it, DetachIpc clears it from the destructor, and
 * IpcTarget hands each handler a strong pointer for the length of one call. Every handler catches
 * std::exception, so a bad packet is logged and dropped rather than thrown into the IPC layer.
 */
#include "impl/install_interface.h"

#include <limits>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "common/ipc/ipc_manager.h"
#include "common/util/logger.h"
#include "platform/base/bounded_json.h"
#include "global_config.h"

namespace {

using nlohmann::json;

// Strict readers: the JSON library converts booleans to numbers silently, so numbers are checked
// by hand; texts and booleans throw the library's type errors.
std::string ReadText(const json& j, const char* key) { return j.at(key).get<std::string>(); }

bool ReadBool(const json& j, const char* key) { return j.at(key).get<bool>(); }

// An integral number in the 32-bit range: 1.5, 1e27 and 2^32+5 are refused, never truncated.
int32_t NumberToInt32(const json& v, const char* key) {
  // is_number() is false for JSON booleans, so "code": true is refused here with invalid_argument
  // instead of becoming 1.
  if (!v.is_number()) {
    throw std::invalid_argument(fmt::format("{}: type must be number, but is {}", key, v.type_name()));
  }
  auto n = platform::BoundedInteger(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  if (!n) throw std::out_of_range(fmt::format("{}: number out of range", key));
  return static_cast<int32_t>(*n);
}

// The raw pointer identifies the attached object for DetachIpc: inside the destructor the weak
// pointer can no longer be locked, so only a raw address can be compared.
struct IpcGate {
  std::mutex mutex;
  std::weak_ptr<IInstallNotify> target;
  const IInstallNotify* raw = nullptr;
};

IpcGate& Gate() {
  static IpcGate* gate = new IpcGate();  // never destroyed: handler threads are detached
  return *gate;
}

}  // namespace

void from_json(const json& j, AppStatus& status) {
  status.app_id = ReadText(j, "app_id");
  status.state = ReadText(j, "state");
  status.progress = ReadText(j, "progress");
  status.completed_size = ReadText(j, "completed_size");
  status.total_size = ReadText(j, "total_size");
  status.download_speed = ReadText(j, "download_speed");
  status.is_installing_engine = ReadBool(j, "is_installing_engine");
  // Optional keys that are absent keep the struct's defaults (0 and an empty string); a present
  // key with the wrong type still throws.
  if (j.contains("app_type")) status.app_type = NumberToInt32(j.at("app_type"), "app_type");
  if (j.contains("engine_name")) status.engine_name = ReadText(j, "engine_name");
}

void from_json(const json& j, InstallCtrl& ctrl) {
  // "code" is required: j.at throws out_of_range when it is missing, and the handler then drops
  // the record.
  ctrl.code = NumberToInt32(j.at("code"), "code");
  if (j.contains("app_id")) ctrl.app_id = ReadText(j, "app_id");
  if (j.contains("source")) ctrl.source = ReadText(j, "source");
}

void from_json(const json& j, InstallerParamsChange& params) {
  params.app_id = ReadText(j, "app_id");
  params.pseudo_protocol = ReadText(j, "pseudo_protocol");
  if (j.contains("show")) params.show = ReadBool(j, "show");
}

std::optional<QueryStopDownload> ParseQueryStopDownload(const json& data) {
  QueryStopDownload query;
  // Data that is not an object, or has no "channel_id", yields a default record rather than
  // nothing.
  if (!data.is_object() || !data.contains("channel_id")) return query;
  const json& v = data.at("channel_id");
  // An unsigned JSON value is taken whole, so 18446744073709551615 survives; any other number must
  // fit 0..INT64_MAX, so -1 gives nothing.
  if (v.is_number_unsigned()) {
    query.channel_id = v.get<uint64_t>();
  } else if (auto n = platform::BoundedInteger(v, 0, std::numeric_limits<int64_t>::max())) {
    query.channel_id = static_cast<uint64_t>(*n);
  } else {
    return std::nullopt;  // not a number, negative, not integral or out of range
  }
  return query;
}

// ---- IInstallNotify ----

IInstallNotify::IInstallNotify() { InitIpc(); }

// Runs while the derived part is already gone, so delivery stops before the base is freed; it has
// no effect when another object is attached.
IInstallNotify::~IInstallNotify() { DetachIpc(this); }

void IInstallNotify::NotifyInstallerParamsChange(const InstallerParamsChange&) {}

void IInstallNotify::OnInstallerParamsChange(const InstallerParamsChange&) {}

void IInstallNotify::AttachIpc(const std::shared_ptr<IInstallNotify>& front_end) {
  IpcGate& gate = Gate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  gate.target = front_end;
  gate.raw = front_end.get();
}

void IInstallNotify::DetachIpc(const IInstallNotify* front_end) {
  IpcGate& gate = Gate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  // Only the attached object may clear the gate, so destroying a replaced front end leaves its
  // successor attached.
  if (gate.raw == front_end) {
    gate.target.reset();
    gate.raw = nullptr;
  }
}

std::shared_ptr<IInstallNotify> IInstallNotify::IpcTarget() {
  IpcGate& gate = Gate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  // lock() under the mutex cannot race AttachIpc or DetachIpc; the returned pointer keeps the
  // front end alive while one handler uses it.
  return gate.target.lock();
}

void IInstallNotify::InitIpc() {
  ipc::IpcManager& manager = ipc::IpcManager::Instance();
  manager.msg_handler().Register(kMsgAppStatus,
                                 [](ipc::IpcPacketPtr packet) { return install_ipc::HandleAppStatus(packet); });
  manager.msg_handler().Register(kMsgInstallCtrl,
                                 [](ipc::IpcPacketPtr packet) { return install_ipc::HandleInstallCtrl(packet); });
  // The stop-download responder is registered only when install_action is 1; otherwise that query
  // gets no answer from this process.
  if (GlobalConfig::Instance().install_action == 1) {
    manager.query_responser().Register(
        static_cast<int>(ipc::QueryId::StopDownload),
        [](const json& data) { return install_ipc::RespondStopDownload(data); });
  }
  manager.msg_handler().Register(kMsgInstallerParamsChange, [](ipc::IpcPacketPtr packet) {
    return install_ipc::HandleInstallerParamsChange(packet);
  });
}

// ---- handlers ----

namespace install_ipc {

namespace {
const json& PacketData(const ipc::IpcPacketPtr& packet) {
  // A null packet throws, so the caller's catch logs it like a parse error.
  if (!packet) throw std::invalid_argument("no packet");
  return packet->data;
}
}  // namespace

bool HandleAppStatus(const ipc::IpcPacketPtr& packet) {
  try {
    AppStatus status;
    from_json(PacketData(packet), status);
    std::shared_ptr<IInstallNotify> target = IInstallNotify::IpcTarget();
    // With no attached or living front end, the parsed record is dropped and false is reported.
    if (!target) return false;
    target->NotifyAppStatus(status);
    return true;
  } catch (const std::exception& e) {
    QLOG("Json parse error, please check InstallerAppInstallState, {}", e.what());
    return false;
  }
}

bool HandleInstallCtrl(const ipc::IpcPacketPtr& packet) {
  try {
    InstallCtrl ctrl;
    from_json(PacketData(packet), ctrl);
    std::shared_ptr<IInstallNotify> target = IInstallNotify::IpcTarget();
    if (!target) return false;
    target->OnUserInstallCtrl(ctrl);
    return true;
  } catch (const std::exception& e) {
    QLOG("Json parse error, please check InstallCtrl, {}", e.what());
    return false;
  }
}

bool HandleInstallerParamsChange(const ipc::IpcPacketPtr& packet) {
  try {
    const json& data = PacketData(packet);
    // error_handler_t::replace substitutes invalid UTF-8 instead of throwing, so logging never
    // ends up in the catch below.
    QLOG("InstallParamsChange: {}", data.dump(-1, ' ', false, json::error_handler_t::replace));
    InstallerParamsChange params;
    from_json(data, params);
    std::shared_ptr<IInstallNotify> target = IInstallNotify::IpcTarget();
    if (!target) return false;
    target->NotifyInstallerParamsChange(params);
    return true;
  } catch (const std::exception& e) {
    QLOG("Json parse error, please check InstallerParams, {}", e.what());
    return false;
  }
}

json RespondStopDownload(const json& data) {
  // The IPC layer does not guard responders: nothing may escape from here.
  try {
    std::optional<QueryStopDownload> query = ParseQueryStopDownload(data);
    GlobalConfig& config = GlobalConfig::Instance();
    // Only a query for this run's own channel id stops it; a mismatched or unreadable id is
    // ignored.
    if (query && query->channel_id == config.install_config.channel_id) {
      std::shared_ptr<IInstallNotify> target = IInstallNotify::IpcTarget();
      if (target) {
        InstallCtrl ctrl;
        // Code 2 is the stop request, delivered as if the user had asked for it, with this run's
        // app id and product as the source.
        ctrl.code = 2;
        ctrl.app_id = config.AppId();
        ctrl.source = config.sdk_product;
        target->OnUserInstallCtrl(ctrl);
      }
    }
  } catch (const std::exception&) {
  }
  return json(nullptr);
}

}  // namespace install_ipc
