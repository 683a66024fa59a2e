// The engine of the reduced-mode switch: a product that is installed but runs in reduced mode
// (the store UI library missing) is switched back to normal mode without any download. The run
// restores the store UI library from its backup, writes the store links, the ".apk" association,
// the shell context menus and the uninstall entry, tells a running store to show itself and
// pings the AI assistant.
//
//   front_end->SetEngine(std::make_unique<Reinstall>(front_end));   // when IsReinstall()
//
// A switch cannot be paused or stopped. The uninstall entry keeps the version the product
// recorded ("Version"). The store UI library, whose presence ends reduced mode, is put in its
// place last: after the links, the association, the context menus, the uninstall entry, the
// product's stored state "Installed" and one sync point. When the backup cannot be copied the run fails with exit code 10
// (kExitModeSwitchFailed) before it writes anything; when a record (a link's record, the
// association, the entry) cannot be written, or the sync point fails, with 4, the library not
// restored, so the next run switches again. The product's registry trees stay in place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "impl/install_impl.h"

inline constexpr int32_t kMsgShowStore = 10011;

// What one switch does besides restoring the store UI library.
struct NormalModeOptions {
  bool desktop_link = false;
  bool start_menu_link = false;
  std::optional<bool> show_main_window;
  std::optional<bool> show_tray;
};

// The data of kMsgShowStore: each flag written only when present; neither present gives null.
struct ShowStoreFlags {
  std::optional<bool> show_tray;
  std::optional<bool> show_main_window;
};
void to_json(nlohmann::json& j, const ShowStoreFlags& flags);

// The options of a switch from the install config: "create_desktop_link" 1,
// "create_start_menu_link" 1, show main window for "pullup_type" 1, show tray unless it is 3.
NormalModeOptions MakeNormalModeOptions();

namespace store_ui::support {

// The backup of the store UI library: the per-user product folder joined with "quorvas.bak".
std::wstring GetStoreUiBackupPath();

// Copies the backup over the store UI library (replacing it whole, through a copy beside it
// renamed over it), up to 10 tries 1000 ms apart; the backup stays. True when the copy succeeded.
bool RestoreStoreUiDll();

// Copies the backup beside the store UI library (10 tries 1000 ms apart; false at once when that
// fails, nothing else done), then writes the links (CreateStoreLinks), the ".apk" association
// (client types 0 and 2), the context menus and the uninstall entry of `version` (through
// `engine`), passes one sync point, and only then renames the copy over the library; then sends
// kMsgShowStore to the store and queries the AI assistant (waiting for the query to end). A
// record that cannot be written, or a failed sync point, is exit code 4 (engine.RecordFailed):
// the copy is removed, the library not restored (the product stays in reduced mode, and the next
// run switches again), and the result is false. A link that cannot be made, the context menus,
// the message and the query do not change the result.
bool SwitchToNormalMode(const std::wstring& version, const NormalModeOptions& options, InstallImpl& engine);

}  // namespace store_ui::support

class Reinstall : public InstallImpl {
 public:
  explicit Reinstall(std::weak_ptr<IInstallNotify> notify);
  ~Reinstall() override;

  // States 1, 5, then 7 and 8 on success (0); on failure exit code 10 and state 100.
  int Run() override;
  // A switch cannot be stopped, paused or resumed.
  void Stop() override;
  void Pause() override;
  void Resume() override;
};
