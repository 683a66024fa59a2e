/*
 * Adapts the boot's steps to the installer's subsystems: the firewall rule, reporting, self
 * update, the skin, the single-instance check, hardware probes and the front end. Most functions
 * forward to a single call. WindowsAvailable decides once per process whether a window backend
 * exists. ShowAnotherInstallerBox consults it, and MakeFrontEnd consults it for window kinds, so a
 * run without a display shows no window. MakeFrontEnd combines ChooseFrontEnd and WithDisplay with
 * the configuration, builds an install or reinstall engine, and packs the front end into owner,
 * exec and stop.
 */
#include "boot/boot_hooks.h"
#include "boot/front_end_choice.h"

#include <fstream>

#include "common/probe/board_probe.h"
#include "common/probe/cpu_probe.h"
#include "common/report/report_params.h"
#include "common/util/exception_logger.h"
#include "common/util/logger.h"
#include "global_config.h"
#include "impl/install.h"
#include "impl/reinstall.h"
#include "platform/files/root.h"
#include "report/reporter_binding.h"
#include "report/vantor_client.h"
#include "tool/oem.h"
#include "tool/self_update.h"
#include "tool/shell_integration.h"
#include "platform/desktop/resources.h"
#include "platform/desktop/ui/log.h"
#include "platform/desktop/ui/skin.h"
#include "platform/desktop/ui/window.h"
#include "ui/install_window.h"
#include "ui/message_box.h"
#include "ui/sdk_window.h"
#include "wrapper/install_silent.h"

namespace boot_hooks {

bool AddFirewallRule(const std::wstring& name, const std::wstring& program_path) {
  return FirewallRule::Add(name, program_path);
}
void RemoveFirewallRule(const std::wstring& name) { FirewallRule::Remove(name); }

std::string InitReport() {
  // The reporter gets its client operations bound before the report parameters are set up; the
  // string from param::InitReport is returned unchanged.
  quorvas_report::Reporter::Instance().BindClient(reporter_binding::ClientOps());
  return param::InitReport();
}
void StopTransport() { VantorClient::UninitSDK(); }

std::string DeviceId() { return VantorClient::VantorDeviceId(); }

bool IsNeedSelfUpdate() { return ::IsNeedSelfUpdate(); }
bool SelfUpdate(::SelfUpdate::Stop* stop) { return ::SelfUpdate::Update(stop); }
std::optional<uint32_t> RunUpdatedInstaller(const std::vector<std::wstring>& arguments, ::SelfUpdate::Stop* stop) {
  return ::SelfUpdate::RunUpdatedInstaller(arguments, stop);
}

void InstallExceptionLogger() { exception_logger::InstallExceptionHandler(); }
void LoadSkin() {
  // A missing or empty skin is not an error here: a window that needs it fails to open later.
  const std::optional<std::span<const uint8_t>> zip = platform::FindResource(
      platform::SelfModule(), platform::kResourceSkinZip, platform::kResourceTypeZip);
  // The result of SetResourceZip is discarded, so a rejected archive is silently ignored as well.
  if (zip && !zip->empty()) (void)ui::Skin::SetResourceZip(*zip);
}
// A no-op that always succeeds, so the caller's fatal log line never fires.
bool InitializeCom() { return true; }
void UninitializeCom() {}

util::MutexClaim CheckInstallerSingleInstance(uint64_t channel_id, int32_t install_action, bool elevated,
                                              platform::NamedMutexFailure* failure) {
  return ::CheckInstallerSingleInstance(channel_id, install_action, elevated, failure);
}

void ShowAnotherInstallerBox(const std::string& sdk_product) {
  // Without a window backend the second installer shows nothing and brings nothing forward.
  if (!WindowsAvailable()) return;
  const AnotherInstallerNotice notice = AnotherInstallerNoticeFor(sdk_product);
  (void)ShowTinyMessageBox(0, "quit_install_card", "none_card", std::string(notice.title),
                           std::string(notice.text), MivoGroupCfg{}, "确认", "");
  // When no top-level window of that class is found, nothing is activated.
  if (std::optional<ui::WindowId> running = ui::FindTopLevelByClass(RunningInstallerWindowClass(sdk_product))) {
    ui::ShowNormalAndActivate(*running);
  }
}

// Any value other than 1 from the probe counts as false; the same holds for the hardware support
// check below.
bool IsHypervisorPresent() { return sys_info::IsHypervisorPresent() == 1; }
bool IsVirtualizationFirmwareEnabled() { return sys_info::IsVirtFirmwareEnabled(); }
bool IsHardwareVirtualizationSupported() { return sys_info::GetVtSupport() == 1; }
bool IsSecondLevelAddressTranslation() {
  // The processor's second-level address translation, as the kernel reports it.
  std::ifstream in(platform::HostPath(std::string("Z:\\proc\\cpuinfo")));
  std::string line;
  while (std::getline(in, line)) {
    // Only the first line starting with "flags" decides; a missing or unreadable file, or no such
    // line, gives false.
    if (line.rfind("flags", 0) == 0) {
      return line.find(" ept") != std::string::npos || line.find(" npt") != std::string::npos;
    }
  }
  return false;
}
std::string GetBoardManufacturer() {
  // The result of this call is discarded; the returned value is what BoardManufacturer gives after
  // it.
  sys_info::GetBoardManufacturer();
  return sys_info::BoardManufacturer();
}

bool WindowsAvailable() {
  // Chosen once per process, on first need (the second installer's notice or the front end).
  static const bool available = [] {
    if (ui::HaveBackend()) return true;
    // The kit's own reason is folded into the one line the boot writes.
    std::string reason;
    // Only the first line the kit logs is kept as the reason; the previous hook is restored before
    // QLOG, so the boot's own line is not captured.
    ui::LogHook previous = ui::SetLogHook([&reason](std::string_view line) {
      if (reason.empty()) reason = std::string(line);
    });
    const bool opened = ui::UseX11Backend();
    ui::SetLogHook(std::move(previous));
    if (opened) return true;
    QLOG("no display for the installer window ({}), running without a window",
         reason.empty() ? std::string("the X display cannot be opened") : reason);
    return false;
  }();
  return available;
}

namespace {

template <typename Window>
FrontEnd MakeWindowFrontEnd(const EngineFactory& make_engine) {
  std::shared_ptr<Window> front_end = InstallWrapper::Create<Window>();
  // The window itself is passed as the engine's notify target, so the engine is wired before the
  // front end is returned.
  front_end->SetEngine(make_engine(front_end));
  std::weak_ptr<Window> weak = front_end;
  // exec holds the window strongly and stop only weakly, so after reset drops owner and exec, stop
  // finds nothing and does nothing.
  return {front_end, [front_end] { front_end->Exec(); }, [weak] {
            if (std::shared_ptr<Window> alive = weak.lock()) alive->Stop();
          }};
}

}  // namespace

FrontEnd MakeFrontEnd() {
  GlobalConfig& config = GlobalConfig::Instance();
  const FrontEndKind wanted =
      ChooseFrontEnd(config.install_config.install_mode.value_or(0), IsReinstall(), config.install_ui);
  // A silent run never probes the display, so no X11 backend is opened for it.
  const FrontEndKind kind = wanted == FrontEndKind::kSilent ? wanted : WithDisplay(wanted, WindowsAvailable());
  // The factory chooses between Reinstall and Install when it is called, by IsReinstall at that
  // moment.
  EngineFactory make_engine = [](std::weak_ptr<IInstallNotify> notify) -> std::unique_ptr<InstallImpl> {
    if (IsReinstall()) return std::make_unique<Reinstall>(std::move(notify));
    return std::make_unique<Install>(std::move(notify));
  };
  switch (kind) {
    case FrontEndKind::kSdkWindow:
      return MakeWindowFrontEnd<SdkWindow>(make_engine);
    case FrontEndKind::kMainWindow:
      return MakeWindowFrontEnd<InstallWindow>(make_engine);
    case FrontEndKind::kSilent:
      break;
  }
  // The silent driver is packed the same way as the windows: a strong exec and a weak stop.
  std::shared_ptr<InstallSilent> front_end = MakeSilentFrontEnd(make_engine);
  std::weak_ptr<InstallSilent> weak = front_end;
  return {front_end, [front_end] { front_end->Exec(); }, [weak] {
            if (std::shared_ptr<InstallSilent> alive = weak.lock()) alive->Stop();
          }};
}

}  // namespace boot_hooks
