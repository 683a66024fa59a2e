#include "boot/boot_hooks.h"

#include <cpuid.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>

#include "common/util/crypto_util.h"
#include "common/util/logger.h"
#include "common/util/process_util.h"
#include "global_config.h"
#include "impl/install.h"
#include "tool/oem.h"
#include "tool/shell_integration.h"
#include "wrapper/install_silent.h"
#include "platform/root.h"

namespace boot_hooks {

bool AddFirewallRule(const std::wstring& name, const std::wstring& program_path) {
  FirewallRule::Add(name, program_path);
  return true;
}
void RemoveFirewallRule(const std::wstring& name) { FirewallRule::Remove(name); }

void InitReport() {}
void StopTransport() {}

std::string DeviceId() {
  static const std::string id = [] {
    std::ifstream in("/etc/machine-id");
    std::string machine;
    std::getline(in, machine);
    std::string hex;
    const std::string seed = machine + "quorvas";
    for (char c : crypto_util::Md5Hex(seed.data(), static_cast<uint32_t>(seed.size()))) hex.push_back(static_cast<char>(std::tolower(c)));
    return hex;
  }();
  return id;
}

bool IsNeedSelfUpdate() { return false; }
bool SelfUpdate() { return false; }
bool RunUpdatedInstaller() { return false; }

void InstallExceptionLogger() {}
void LoadSkin() {}
bool InitializeCom() { return true; }
void UninitializeCom() {}

bool CheckInstallerSingleInstance(uint64_t channel_id, int32_t install_action, bool elevated) {
  return ::CheckInstallerSingleInstance(channel_id, install_action, elevated);
}

void ShowAnotherInstallerBox(const std::string& sdk_product) {}

namespace {
struct Cpuid {
  unsigned a = 0, b = 0, c = 0, d = 0;
};
Cpuid Leaf(unsigned leaf) {
  Cpuid r;
  __cpuid_count(leaf, 0, r.a, r.b, r.c, r.d);
  return r;
}
std::string Vendor() {
  Cpuid r = Leaf(0);
  char v[13] = {};
  std::memcpy(v, &r.b, 4);
  std::memcpy(v + 4, &r.d, 4);
  std::memcpy(v + 8, &r.c, 4);
  return v;
}
}  // namespace

bool IsHypervisorPresent() { return (Leaf(1).c >> 31) & 1u; }
bool IsVirtualizationFirmwareEnabled() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) == 0) {
      return line.find(" vmx") != std::string::npos || line.find(" svm") != std::string::npos;
    }
  }
  return false;
}
bool IsHardwareVirtualizationSupported() {
  const std::string vendor = Vendor();
  if (vendor == "GenuineIntel") return (Leaf(1).c >> 5) & 1u;
  if (vendor == "AuthenticAMD") return (Leaf(0x80000001).c >> 2) & 1u;
  return false;
}
bool IsSecondLevelAddressTranslation() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) == 0) {
      return line.find(" ept") != std::string::npos || line.find(" npt") != std::string::npos;
    }
  }
  return false;
}
std::string GetBoardManufacturer() {
  static const std::string vendor = [] {
    std::ifstream in("/sys/class/dmi/id/board_vendor");
    std::string text, out;
    std::getline(in, text);
    for (char c : text) {
      if (c != ' ' && c != '\r' && c != '\n') out.push_back(c);
    }
    return out;
  }();
  return vendor;
}

FrontEnd MakeFrontEnd() {
  GlobalConfig& config = GlobalConfig::Instance();
  if (IsReinstall()) {
    // The reduced-mode switch has no engine in this build: fail the run rather than report a
    // success that did not happen.
    QLOG("reduced-mode switch not available");
    config.exit_code = kExitModeSwitchFailed;
    return {};
  }
  if (config.install_config.install_mode.value_or(0) != 2) {
    QLOG("no window front end in this build, running without a window");
  }
  EngineFactory make_engine = [](std::weak_ptr<IInstallNotify> notify) -> std::unique_ptr<InstallImpl> {
    return std::make_unique<Install>(std::move(notify));
  };
  std::shared_ptr<InstallSilent> front_end = MakeSilentFrontEnd(make_engine);
  return {front_end, [front_end] { front_end->Exec(); }};
}

}  // namespace boot_hooks
