#include "boot/boot_hooks.h"

#include <fstream>

#include "common/probe/disk_probe.h"
#include "common/report/report_params.h"
#include "common/util/exception_logger.h"
#include "common/util/logger.h"
#include "global_config.h"
#include "impl/install.h"
#include "impl/reinstall.h"
#include "platform/root.h"
#include "report/reporter_binding.h"
#include "report/vantor_client.h"
#include "tool/oem.h"
#include "tool/self_update.h"
#include "tool/shell_integration.h"
#include "wrapper/install_silent.h"

namespace boot_hooks {

bool AddFirewallRule(const std::wstring& name, const std::wstring& program_path) {
  FirewallRule::Add(name, program_path);
  return true;
}
void RemoveFirewallRule(const std::wstring& name) { FirewallRule::Remove(name); }

void InitReport() {
  quorvas_report::Reporter::Instance().BindClient(reporter_binding::ClientOps());
  param::InitReport();
}
void StopTransport() { VantorClient::UninitSDK(); }

std::string DeviceId() { return VantorClient::VantorDeviceId(); }

bool IsNeedSelfUpdate() { return ::IsNeedSelfUpdate(); }
bool SelfUpdate() { return ::SelfUpdate::Update(); }
bool RunUpdatedInstaller() { return ::SelfUpdate::RunUpdatedInstaller(); }

void InstallExceptionLogger() { exception_logger::InstallExceptionHandler(); }
void LoadSkin() {}
bool InitializeCom() { return true; }
void UninitializeCom() {}

bool CheckInstallerSingleInstance(uint64_t channel_id, int32_t install_action, bool elevated) {
  return ::CheckInstallerSingleInstance(channel_id, install_action, elevated);
}

void ShowAnotherInstallerBox(const std::string& sdk_product) {}

bool IsHypervisorPresent() { return sys_info::IsHypervisorPresent() == 1; }
bool IsVirtualizationFirmwareEnabled() { return sys_info::IsVirtFirmwareEnabled(); }
bool IsHardwareVirtualizationSupported() { return sys_info::GetVtSupport() == 1; }
bool IsSecondLevelAddressTranslation() {
  // The processor's second-level address translation, as the kernel reports it.
  std::ifstream in(platform::HostPath(std::string("Z:\\proc\\cpuinfo")));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) == 0) {
      return line.find(" ept") != std::string::npos || line.find(" npt") != std::string::npos;
    }
  }
  return false;
}
std::string GetBoardManufacturer() {
  sys_info::GetBoardManufacturer();
  return sys_info::BoardManufacturer();
}

FrontEnd MakeFrontEnd() {
  GlobalConfig& config = GlobalConfig::Instance();
  if (config.install_config.install_mode.value_or(0) != 2 || IsReinstall()) {
    QLOG("no window front end in this build, running without a window");
  }
  EngineFactory make_engine = [](std::weak_ptr<IInstallNotify> notify) -> std::unique_ptr<InstallImpl> {
    if (IsReinstall()) return std::make_unique<Reinstall>(std::move(notify));
    return std::make_unique<Install>(std::move(notify));
  };
  std::shared_ptr<InstallSilent> front_end = MakeSilentFrontEnd(make_engine);
  return {front_end, [front_end] { front_end->Exec(); }};
}

}  // namespace boot_hooks
