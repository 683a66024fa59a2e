/*
 * Answers the processor probes by passing a CpuidFunction into the detail functions, so each
 * decision can run on any CPUID source, while the public probes pass RealCpuid, which wraps the
 * processor's own instruction. GetVtSupport and IsHypervisorPresent keep their answers in
 * function-local statics that are set on the first call. GetCpuBrand recomputes on every call.
 * IsVirtualizationEnabled combines the two cached answers with the /proc/cpuinfo flag test, and it
 * reads that file only when VT support is 1.
 */
#include "common/probe/cpu_probe.h"

#include <cstring>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/files/sys_root.h"

namespace sys_info {

namespace {

// Leaf 0 returns the vendor text in EBX, EDX, ECX order (indexes 1, 3, 2), four bytes each. The
// string is built with an explicit length of 12, so the zeroed 13th byte is not used.
std::string VendorText(const CpuidRegs& leaf0) {
  char text[13] = {};
  std::memcpy(text, &leaf0[1], 4);
  std::memcpy(text + 4, &leaf0[3], 4);
  std::memcpy(text + 8, &leaf0[2], 4);
  return std::string(text, 12);
}

CpuidFunction RealCpuid() { return [](uint32_t leaf) { return Cpuid(leaf); }; }

}  // namespace

CpuidRegs Cpuid(uint32_t leaf) {
  CpuidRegs r{0, 0, 0, 0};
#if defined(__x86_64__) || defined(__i386__)
  // Sub leaf 0 is passed for every leaf. On other architectures the registers stay zero, so each
  // detail function falls back to its neutral answer.
  __cpuid_count(leaf, 0, r[0], r[1], r[2], r[3]);
#else
  (void)leaf;
#endif
  return r;
}

namespace detail {

int GetCpuBrandFrom(const CpuidFunction& cpuid, int* vendor, std::string* brand) {
  char text[49] = {};
  // Leaves 0x80000002, 0x80000003 and 0x80000004 give 16 bytes each (EAX..EDX in memory order), 48
  // in all. The 49th byte stays zero, so std::string(text) stops at the first NUL or after 48
  // bytes.
  for (uint32_t i = 0; i < 3; ++i) {
    const CpuidRegs r = cpuid(0x80000002u + i);
    std::memcpy(text + 16 * i, r.data(), 16);
  }
  if (text[0] != '\0' && brand) *brand = std::string(text);
  const CpuidRegs leaf0 = cpuid(0);
  int code = kCpuVendorOther;
  // Leaf 0 EAX is read as signed. Zero, as the all-zero non-x86 Cpuid gives, or a value with the
  // top bit set yields kCpuVendorNone. An unrecognised vendor text yields kCpuVendorOther.
  if (static_cast<int32_t>(leaf0[0]) <= 0) {
    code = kCpuVendorNone;
  } else {
    const std::string name = VendorText(leaf0);
    if (name == "GenuineIntel") code = kCpuVendorIntel;
    else if (name == "AuthenticAMD") code = kCpuVendorAmd;
  }
  if (vendor) *vendor = code;
  return code;
}

int VtSupportFrom(const CpuidFunction& cpuid) {
  const std::string name = VendorText(cpuid(0));
  // Intel reports VMX in bit 5 of leaf 1 ECX, and AMD reports SVM in bit 2 of leaf 0x80000001 ECX.
  // For example, ECX = 0x20 on Intel gives 1.
  if (name == "GenuineIntel") return (cpuid(1)[2] >> 5) & 1u;
  if (name == "AuthenticAMD") return (cpuid(0x80000001u)[2] >> 2) & 1u;
  return -1;
}

int HypervisorPresentFrom(const CpuidFunction& cpuid) {
  // The chain stops at the first failed test. First, bit 31 of leaf 1 ECX must be set. Then the
  // highest hypervisor leaf must be at least 0x40000005. The vendor text is read in EBX, ECX, EDX
  // order, unlike leaf 0, and must equal "Microsoft Hv". Leaf 0x40000001 EAX must equal the fixed
  // value. Only then does bit 11 of leaf 0x40000003 EBX decide.
  if (!((cpuid(1)[2] >> 31) & 1u)) return 0;
  const CpuidRegs base = cpuid(0x40000000u);
  if (base[0] < 0x40000005u) return 0;
  char text[13] = {};
  std::memcpy(text, &base[1], 4);
  std::memcpy(text + 4, &base[2], 4);
  std::memcpy(text + 8, &base[3], 4);
  if (std::string(text, 12) != "Microsoft Hv") return 0;
  if (cpuid(0x40000001u)[0] != 0x31237648u) return 0;
  return (cpuid(0x40000003u)[1] >> 11) & 1u ? 1 : 0;
}

// A present hypervisor gives 1 before anything else is checked. An unknown vendor (-1) stays -1.
// Otherwise both support and the firmware flag are needed: (0, 1, false) gives 0, and (0, 1, true)
// gives 1.
int VirtualizationEnabledFrom(int hypervisor, int vt_support, bool firmware_enabled) {
  if (hypervisor == 1) return 1;
  if (vt_support == -1) return -1;
  return vt_support == 1 && firmware_enabled ? 1 : 0;
}

}  // namespace detail

int GetCpuBrand(int* vendor, std::string* brand) {
  return detail::GetCpuBrandFrom(RealCpuid(), vendor, brand);
}

int GetVtSupport() {
  // A function-local static is initialised once, on the first call; concurrent first callers wait
  // for that one computation.
  static const int answer = detail::VtSupportFrom(RealCpuid());
  return answer;
}

int IsHypervisorPresent() {
  static const int answer = detail::HypervisorPresentFrom(RealCpuid());
  return answer;
}

bool IsVirtFirmwareEnabled() {
  auto text = platform::ReadSysFile("/proc/cpuinfo");
  if (!text) return false;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // The test is a prefix test on "flags". Only the first flags line that has a colon is scanned.
    // The function returns false after that line when neither "vmx" nor "svm" appears, even if
    // later lines would have them.
    if (line.rfind("flags", 0) != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream flags(line.substr(colon + 1));
    std::string flag;
    while (flags >> flag) {
      if (flag == "vmx" || flag == "svm") return true;
    }
    return false;
  }
  return false;
}

int IsVirtualizationEnabled() {
  const int hypervisor = IsHypervisorPresent();
  if (hypervisor == 1) return 1;
  const int vt = GetVtSupport();
  // The && short-circuits, so /proc/cpuinfo is read only when VT support is 1.
  return detail::VirtualizationEnabledFrom(hypervisor, vt, vt == 1 && IsVirtFirmwareEnabled());
}

}  // namespace sys_info
