// The one interface between the install engine and whatever drives it (IInstallNotify), the
// records that travel through it, and the installer's inbound IPC messages:
//   50001 AppStatus (from the store), 50002 InstallCtrl (user control from other processes),
//   50004 InstallerParamsChange (from the SDK peer), and in a download-only run the stop-download
//   query 50001 (QueryStopDownload) of another installer.
//
// The handlers are registered with the IPC layer when a front end is constructed, but they reach
// a front end only once it has been attached (IInstallNotify::AttachIpc, done by
// InstallWrapper::Create after construction) and only while it is alive: each handler call holds
// the front end through a shared pointer for its duration.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/ipc/ipc_packet.h"
#include "common/ipc/ipc_send.h"  // QueryStopDownload and its writer
#include "common/util/product_env.h"

inline constexpr int32_t kMsgAppStatus = 50001;
inline constexpr int32_t kMsgInstallCtrl = 50002;
inline constexpr int32_t kMsgInstallerParamsChange = 50004;

// One engine state change. See InstallImpl for the states.
struct InstallStatus {
  int32_t state = 0;
  std::optional<ComponentType> type;  // readers take Application (1) when absent
  std::optional<double> progress;     // percent
  std::optional<uint64_t> count;      // number of components of the run
};

// The target app's download and install status, sent by the store.
struct AppStatus {
  std::string app_id;
  std::string state;
  std::string progress;
  std::string completed_size;
  std::string total_size;
  std::string download_speed;
  bool is_installing_engine = true;
  std::optional<int32_t> app_type = 0;
  std::optional<std::string> engine_name = std::string();
};

// A user control request: code 0 resume, 1 pause, 2 stop.
struct InstallCtrl {
  int32_t code = 0;
  std::optional<std::string> app_id;
  std::optional<std::string> source;
};

// New installer parameters from the SDK peer.
struct InstallerParamsChange {
  std::string app_id;
  std::string pseudo_protocol;
  std::optional<bool> show;
};

// Readers. Each throws a std::exception (the JSON library's, or std::invalid_argument /
// std::out_of_range) when the data is not an object, a required key is missing or a value has the
// wrong JSON type.
void from_json(const nlohmann::json& j, AppStatus& status);
void from_json(const nlohmann::json& j, InstallCtrl& ctrl);
void from_json(const nlohmann::json& j, InstallerParamsChange& params);

// The stop-download query's data: "channel_id" is read only from an object that holds it; a
// value that is no whole number from 0 to 2^64-1 makes the record invalid (nothing).
std::optional<QueryStopDownload> ParseQueryStopDownload(const nlohmann::json& data);

class IInstallNotify {
 public:
  virtual ~IInstallNotify();

  // Entries that may be called from any thread while the front end exists.
  virtual void NotifyInstallStatus(const InstallStatus& status) = 0;
  virtual void NotifyAppStatus(const AppStatus& status) = 0;
  virtual void NotifyInstallerParamsChange(const InstallerParamsChange& params);
  // Applied on the front end's own thread.
  virtual void OnInstallStatus(const InstallStatus& status) = 0;
  virtual void OnAppStatus(const AppStatus& status) = 0;
  // Called directly on the IPC handler thread.
  virtual void OnUserInstallCtrl(const InstallCtrl& ctrl) = 0;
  virtual void OnInstallerParamsChange(const InstallerParamsChange& params);

  // Makes `front_end` the object the IPC handlers deliver to, replacing any earlier one. Call it
  // once the object is completely built. The handlers hold it only weakly between calls.
  static void AttachIpc(const std::shared_ptr<IInstallNotify>& front_end);
  // Stops delivery to `front_end` when it is the attached one.
  static void DetachIpc(const IInstallNotify* front_end);
  // The attached front end while it lives, else null.
  static std::shared_ptr<IInstallNotify> IpcTarget();

 protected:
  IInstallNotify();
  IInstallNotify(const IInstallNotify&) = delete;
  IInstallNotify& operator=(const IInstallNotify&) = delete;

 private:
  void InitIpc();
};

// The inbound handlers as the IPC layer calls them (exposed for tests). A message handler returns
// false when the record was dropped.
namespace install_ipc {
bool HandleAppStatus(const ipc::IpcPacketPtr& packet);
bool HandleInstallCtrl(const ipc::IpcPacketPtr& packet);
bool HandleInstallerParamsChange(const ipc::IpcPacketPtr& packet);
// Always answers JSON null.
nlohmann::json RespondStopDownload(const nlohmann::json& data);
}  // namespace install_ipc
