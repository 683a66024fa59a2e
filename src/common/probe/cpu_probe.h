// Processor probes: CPUID, the brand text and vendor, hardware virtualization (VMX / SVM), the
// Microsoft hypervisor and whether the firmware left virtualization enabled. Any thread; the
// cached answers are computed once per process. No probe throws or logs: a processor without an
// answer gives the neutral value.
//
// Hardware facts come from the real processor (CPUID); the firmware flag from /proc/cpuinfo below
// the setting "/sys_root" (platform/files/sys_root.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace sys_info {

// EAX, EBX, ECX, EDX of one CPUID leaf (sub leaf 0).
using CpuidRegs = std::array<uint32_t, 4>;
using CpuidFunction = std::function<CpuidRegs(uint32_t leaf)>;
// The processor's own CPUID (zeros on a processor without the instruction).
CpuidRegs Cpuid(uint32_t leaf);

// Vendor codes of GetCpuBrand.
constexpr int kCpuVendorNone = 0;
constexpr int kCpuVendorIntel = 1;
constexpr int kCpuVendorAmd = 2;
constexpr int kCpuVendorOther = 3;

// The vendor code, and the 48-byte brand text of leaves 0x80000002..4 up to its first NUL (blanks
// kept) when its first byte is not NUL (else `brand` keeps what it held). No caching.
int GetCpuBrand(int* vendor, std::string* brand);
// 1 when the processor supports hardware virtualization (VMX / SVM), 0 when not, -1 for a vendor
// other than Intel and AMD. Computed once per process.
int GetVtSupport();
// 1 when the machine runs under the Microsoft hypervisor with the privilege bit 11 of leaf
// 0x40000003 EBX, else 0. Computed once per process.
int IsHypervisorPresent();
// 1 under Hyper-V; -1 for another processor vendor; 1 when supported and enabled by the firmware;
// else 0.
int IsVirtualizationEnabled();
// IsProcessorFeaturePresent(PF_VIRT_FIRMWARE_ENABLED): the "vmx" or "svm" flag of
// /proc/cpuinfo (the kernel drops it when the firmware disabled the feature).
bool IsVirtFirmwareEnabled();
// The same answers computed from any CPUID source (no caching), for the cached probes above.
namespace detail {
int GetCpuBrandFrom(const CpuidFunction& cpuid, int* vendor, std::string* brand);
int VtSupportFrom(const CpuidFunction& cpuid);
int HypervisorPresentFrom(const CpuidFunction& cpuid);
int VirtualizationEnabledFrom(int hypervisor, int vt_support, bool firmware_enabled);
}  // namespace detail

}  // namespace sys_info
