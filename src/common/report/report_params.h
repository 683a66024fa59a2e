// Analytics bootstrap and the common report parameters.
//
// param::InitReport (once, on the main thread, after ProductEnv and GlobalConfig are ready)
// configures the analytics client, builds the 18 static parameters and registers the 39 per-event
// getters, initialises the report queue with them and starts one detached thread that records the
// virtualization state ("HyperVState", "VtState" under the HKLM product key). A report worker that
// cannot start (a task limit) ends InitReport with its cause and nothing else done; a probe thread
// that cannot start leaves the states to the next run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/report/reporter.h"

namespace param {

using StaticParams = std::map<std::string, std::string>;
using ParamGetters = std::map<std::string, std::function<std::string()>>;

// The installer's analytics application key in force: the setting "/report/app_key", else the
// built-in key (the identifier library receives the same one).
std::string AppKey();

// The cause when the report worker cannot start, else "".
std::string InitReport();
// Sets app_key, debug ("DEV_enable_vantor_debug" REG_QWORD == 1) and db_path.
void InitReportConfig(quorvas_report::ReportConfig& config);
// Body of the virtualization probe thread: waits 500 ms (injectable clock), records the
// hypervisor and virtualization states (not on Windows 7).
void ProbeVirtualization();
// Called before the product's registry records are withdrawn (a failed fresh install): the probe
// thread records nothing afterwards, and a recording already under way has ended on return.
void WithdrawMachineStates();
// Lets a test run the probe's recording again after WithdrawMachineStates.
void ResetMachineStatesForTesting();

void InitStaticParams(StaticParams& params);
void InitVolatileParams(ParamGetters& getters);
void InitDexilOrdelGuid(ParamGetters& getters);

std::string UIntToString(uint32_t value);

namespace detail {
// The screen scale text for a horizontal dpi: dpi / 96 in single precision, 2 decimals.
std::string DpiScale(int dpi);
// The diagonal in inches, "{:.1f}", of a screen of the given millimetres.
std::string ScreenInch(int width_mm, int height_mm);
// The instruction-set code from the cpuid bits.
uint32_t InstructionCode(bool avx, bool avx2, bool aes, bool movbe);
// Whole GiB: installed KiB >> 20 when non-zero, else the total bytes rounded up.
uint64_t PhysicalMemoryGiB(uint64_t installed_kib, uint64_t total_bytes);
// The VtState decision: hypervisor root 1; else vt support -1 gives none (-1), 1 with firmware
// enabled 1, anything else 0.
int VtState(int hypervisor, int vt_support, bool firmware_enabled);
// The seams of the machine probes, replaceable for tests.
struct Probes {
  std::function<int()> hypervisor_present;  // 1, 0, or -1 for no answer
  std::function<int()> vt_support;          // 1, 0, or -1 neither Intel nor AMD
  std::function<bool()> firmware_enabled;   // PF_VIRT_FIRMWARE_ENABLED
  std::function<void()> fetch_opengl_info;  // the graphics detector's prefetch
};
Probes& CurrentProbes();
}  // namespace detail

}  // namespace param
