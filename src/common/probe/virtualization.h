// Whether hardware virtualization is enabled, asked of the product's CPU-information driver
// ("cpuinfo_signed.sys" of the application's version folder) on Windows 7: the driver is
// installed as the demand-start kernel service "GET_VT", asked once through the device
// "\\.\InfoDriver", the answer stored as HKLM "VtState", the service removed again.
//
// On this machine the service control manager is the service table <platform root>/services.db
// (opened only by an elevated process) and the driver is a stand-in: while the service runs and
// its driver file exists, the device answers from the processor's IA32_FEATURE_CONTROL register
// (lock bit 0 and VMX bit 2) as read from <sys_root>/dev/cpu/0/msr. It reads that register only
// under a fixture tree (a non-empty setting "/sys_root"); on the real machine no driver is
// loaded and the device cannot be opened.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace param {
// Writes the state, widened to 64 bits, as HKLM REG_QWORD "VtState" of the product key.
bool WriteVtState(int32_t state);
}  // namespace param

// 1 enabled, 0 disabled, -1 undetermined. The first call of the process asks the driver; later
// calls return that answer. Callable from any thread (callers wait for a probe in progress).
int32_t QueryVtStateByDriver();

namespace vt_driver {

constexpr uint32_t kIoctlQueryVt = 0x222000;
constexpr uint32_t kRequestWord = 0x56540001;  // agreed with the driver
constexpr uint32_t kAnswerEnabled = 0x2000;
constexpr uint32_t kAnswerDisabled = 0x1000;

// One probe record: -2 not asked yet, -1 while asking and when undetermined, else the answer.
class Probe {
 public:
  int32_t Query();

 private:
  void Ask();
  std::mutex mutex_;
  int32_t state_ = -2;
};

// True when the service table holds the service "GET_VT".
bool ServiceInstalled();

}  // namespace vt_driver
