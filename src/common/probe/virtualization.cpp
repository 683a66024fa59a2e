/*
 * Asks the CPU-information driver, once per process, whether virtualization is enabled and records
 * the answer as HKLM VtState. Probe::Query serializes callers on its mutex and runs Ask only while
 * state_ is -2, so concurrent first callers wait for a single probe. Ask removes any leftover
 * service, then creates and starts the service, opens the device, sends the request word, writes
 * the state and removes the service again. A debug privilege is enabled before these steps and
 * disabled after them. Device owns the register file descriptor for the length of one ask.
 */
#include "common/probe/virtualization.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/stores/services.h"
#include "platform/files/sys_root.h"
#include "platform/base/text.h"
#include "platform/base/win32_error.h"

namespace param {

bool WriteVtState(int32_t state) {
  // The cast through int64_t sign-extends, so -1 is stored as 0xFFFFFFFFFFFFFFFF, not 0xFFFFFFFF.
  return win_util::RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(ComponentType::Data),
                                 L"VtState", static_cast<uint64_t>(static_cast<int64_t>(state)));
}

}  // namespace param

namespace vt_driver {
namespace {
namespace fs = std::filesystem;

constexpr wchar_t kServiceName[] = L"GET_VT";
using platform::services::kErrorServiceAlreadyRunning;
using platform::services::kErrorServiceExists;

// ---- the device of the stand-in driver --------------------------------------------------------

struct Device {
  int msr_fd = -1;
  ~Device() {
    // The descriptor is closed when the Device leaves scope, which covers every early return in
    // Ask.
    if (msr_fd >= 0) ::close(msr_fd);
  }
};

// "\\.\InfoDriver" exists while the driver runs; the stand-in reads the processor's registers
// only from a fixture tree.
uint32_t OpenDevice(Device* device) {
  platform::services::Service driver;
  std::error_code ec;
  if (platform::services::QueryService(kServiceName, &driver) != 0 || !driver.running ||
      !fs::is_regular_file(platform::HostPath(std::wstring_view(driver.path)), ec)) {
    return platform::kErrorFileNotFound;
  }
  // An unset or empty sys_root setting means the real machine, so the device is reported missing
  // and no real register is read.
  if (platform::TextSetting("/sys_root").value_or("").empty()) return platform::kErrorFileNotFound;
  device->msr_fd = ::open(platform::SysRootPath("/dev/cpu/0/msr").c_str(), O_RDONLY | O_CLOEXEC);
  return device->msr_fd >= 0 ? 0 : platform::kErrorFileNotFound;
}

// DeviceIoControl(0x222000): the answer word for the request word.
uint32_t AskDevice(const Device& device, uint32_t request) {
  if (request != kRequestWord) return 0;
  constexpr off_t kFeatureControl = 0x3A;
  uint64_t value = 0;
  // The register is read as one 8-byte value at file offset 0x3A. A short or failed read answers
  // 0, which Ask leaves as undetermined.
  if (::pread(device.msr_fd, &value, sizeof(value), kFeatureControl) != sizeof(value)) return 0;
  const bool locked = (value & 1u) != 0;
  const bool vmx = (value & 4u) != 0;
  // Enabled needs both bits: a value of 5 answers enabled, while 1 or 4 alone answers disabled.
  return locked && vmx ? kAnswerEnabled : kAnswerDisabled;
}

}  // namespace

bool ServiceInstalled() { return platform::services::QueryService(kServiceName, nullptr) == 0; }

int32_t Probe::Query() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Both an answer and an undetermined -1 are returned without asking again. Because -1 is set
  // before Ask, a failed ask is not retried in this process.
  if (state_ != -2) return state_;
  state_ = -1;
  Ask();
  return state_;
}

void Probe::Ask() {
  const std::wstring folder = MultiInst::FindComponentVersionDir(ComponentType::Application);
  if (folder.empty()) return;
  const std::wstring driver_path = folder + L"\\cpuinfo_signed.sys";
  win_util::EnableTokenPrivilege(true, L"SeDebugPrivilege");
  [&] {
    win_util::DeleteServiceByName();
    platform::services::Service service;
    service.name = kServiceName;
    service.display_name = kServiceName;
    service.path = driver_path;
    uint32_t error = platform::services::CreateService(service);
    // Error 997 or "service exists" is accepted only if the service can then be queried. Any other
    // non-zero error ends the ask with state -1.
    if (error == 997 || error == kErrorServiceExists) {
      if (platform::services::QueryService(kServiceName, nullptr) != 0) return;
    } else if (error != 0) {
      return;
    }
    error = platform::services::StartService(kServiceName);
    if (error != 0 && error != kErrorServiceAlreadyRunning) return;
    Device device;
    // This return and every earlier one leave state_ at -1 and write no VtState.
    if (OpenDevice(&device) != 0) return;  // the service stays installed
    const uint32_t answer = AskDevice(device, kRequestWord);
    if (answer == kAnswerEnabled) state_ = 1;
    else if (answer == kAnswerDisabled) state_ = 0;
    // The state is written even when the answer matched neither word; in that case -1 is stored.
    param::WriteVtState(state_);
    win_util::DeleteServiceByName();
  }();
  // The lambda's returns all land here, so the privilege is disabled on every path.
  win_util::EnableTokenPrivilege(false, L"SeDebugPrivilege");
}

}  // namespace vt_driver

int32_t QueryVtStateByDriver() {
  // Initializing a function-local static is thread-safe, so every thread shares one Probe and one
  // mutex.
  static vt_driver::Probe* probe = new vt_driver::Probe();  // used by threads until exit
  return probe->Query();
}
