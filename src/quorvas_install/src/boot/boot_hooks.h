// The steps of the boot and shut-down order that belong to other parts of the installer, gathered
// in one place so the order itself stays readable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/util/process_util.h"
#include "platform/ipc/named_mutex.h"
#include "tool/self_update.h"

namespace boot_hooks {

// Firewall allow rule for the installer's own file; Add is true when it made the rule.
bool AddFirewallRule(const std::wstring& name, const std::wstring& program_path);
void RemoveFirewallRule(const std::wstring& name);

// Analytics configuration, report parameters, the report worker; the cause when the worker cannot
// start (nothing of it is then set up), else "".
std::string InitReport();
// Waits for pending analytics uploads (bounded) and stops the transport.
void StopTransport();
// The machine's analytics device id (32 lower-case hex characters).
std::string DeviceId();

// The self update (tool/self_update.h): the policy, the download (ended by `stop`), the run of
// the newer installer with `arguments`, waited for (its exit code; nothing when it did not run).
bool IsNeedSelfUpdate();
bool SelfUpdate(::SelfUpdate::Stop* stop);
std::optional<uint32_t> RunUpdatedInstaller(const std::vector<std::wstring>& arguments, ::SelfUpdate::Stop* stop);

void InstallExceptionLogger();
// Hands the skin archive (resource 102 "ZIPRES") to the window kit.
void LoadSkin();
// Whether windows can be shown: the X11 backend is opened on first call (when no backend was
// chosen before); without a display, one log line and false for the rest of the process.
bool WindowsAvailable();
bool InitializeCom();
void UninitializeCom();

// Claims the single-instance mutex of this kind of run: kHeld when another installer of the same
// kind holds it, kFailed (with the path and cause in `*failure`) when the check could not be made.
util::MutexClaim CheckInstallerSingleInstance(uint64_t channel_id, int32_t install_action, bool elevated,
                                              platform::NamedMutexFailure* failure);
// The message box of a second installer, then the running installer's window to the front.
void ShowAnotherInstallerBox(const std::string& sdk_product);

// Probe facts of the environment report.
bool IsHypervisorPresent();
bool IsVirtualizationFirmwareEnabled();
bool IsHardwareVirtualizationSupported();
bool IsSecondLevelAddressTranslation();
std::string GetBoardManufacturer();

// The front end and its engine, chosen by the configuration (a window front end falls back to the
// silent driver when no display can be opened); `exec` runs it on the main thread, `stop` ends its
// run from any thread (it holds the front end weakly: after reset it does nothing).
struct FrontEnd {
  std::shared_ptr<void> owner;
  std::function<void()> exec;
  std::function<void()> stop;
  explicit operator bool() const { return static_cast<bool>(exec); }
  void Exec() const { exec(); }
  void reset() { exec = nullptr; stop = nullptr; owner.reset(); }
};
FrontEnd MakeFrontEnd();

}  // namespace boot_hooks
