// Machine probes: the processor (brand, vendor, hardware virtualization, Hyper-V), the operating
// system (version, native architecture), the board maker, and the drives and disks (the fixed-disk
// map, USB and file-system tests, the writable test, the drive with the most free space, the
// solid-state disk with the most free space, the image folder's disc type and bus type).
// Every probe turns a failed system call into its neutral answer; none throws or logs.
//
// Hardware facts come from the real machine (CPUID, /proc, /sys). File facts are read below the
// setting "/sys_root" (common/probe/sys_root.h).
#pragma once

// Kept here while other units still reach SysRootPath through this header.
#include "common/probe/sys_root.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <cwchar>

#include <fmt/format.h>
#include <fmt/xchar.h>

namespace sys_info {

// ---- processor and system ----------------------------------------------------------------------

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
// "major.minor.build" (build cut to 16 bits) of a RtlGetNtVersionNumbers text, "" when unusable.
std::string OsVersionFrom(std::string_view windows_version);
// The native-architecture name of a uname machine text.
std::string NativeArchFrom(std::string_view machine);
// The board-maker text of a console output: every "\r", "\n", " ", then "Manufacturer" removed.
std::string BoardManufacturerFrom(std::string output);
}  // namespace detail

// RtlGetNtVersionNumbers of the emulated Windows (setting "/windows_version", default
// "10.0.22631"): major, minor and build; none when unusable. Never the Linux kernel's version.
struct NtVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};
std::optional<NtVersion> GetNtVersionNumbers();
// "major.minor.build", or "" when the version cannot be read.
std::string GetOsVersion();
// GetNativeSystemInfo's processor architecture: 0 x86, 5 ARM, 6 IA64, 9 AMD64, 12 ARM64,
// 0xFFFF unknown.
uint16_t GetNativeArchitecture();
// "x86", "ARM", "IA64", "x64", "ARM64" or "Unknown".
std::string GetNativeArch();
// Runs the board query ("wmic BaseBoard get Manufacturer"; answered from
// /sys/class/dmi/id/board_vendor) and stores the maker text; BoardManufacturer reads it.
void GetBoardManufacturer();
std::string BoardManufacturer();

// Physical disk number -> letters of the fixed volumes on that disk (ascending), plus `letters`:
// the letters of solid-state disks, filled by GetDiskMediaInfo.
struct DiskMap {
  DiskMap() { disks.max_load_factor(1.0f); }
  std::unordered_map<uint32_t, std::vector<wchar_t>> disks;
  std::vector<wchar_t> letters;
};

// A chosen drive and its free space (whole GiB from GetDiskMediaInfo, bytes from
// PickLargestFreeDrive).
struct DrivePick {
  uint64_t free_space = 0;
  wchar_t letter = L'C';
};

// True when the volume of the letter sits on a USB bus; false when it cannot be opened.
bool IsUsbDrive(wchar_t letter);
// True when a file "quorvas_temp.txt" can be created and written in the drive's root (the file
// is deleted again).
bool TestDriveWritable(wchar_t letter);
// The volume's file-system name, none when it cannot be read.
std::optional<std::wstring> GetVolumeFileSystem(wchar_t letter);
// True for 'A'..'Z' (upper case only) when the volume is NTFS or ReFS (ignoring case).
bool IsNtfsOrRefs(wchar_t letter);
// Among the fixed, NTFS/ReFS, non-USB, writable drives C..Z, the one with the most free bytes
// available to the caller (a later letter wins a tie); {0, 'C'} when none qualifies.
DrivePick PickLargestFreeDrive();
inline DrivePick GetDrivesFreeSpace() { return PickLargestFreeDrive(); }
// Goes through the disks of the map; appends the letters of every solid-state disk to
// map.letters and picks, per solid-state disk, its letter with the most free GiB (the first of
// equal amounts, never 0 GiB); the overall pick is the one with strictly the most GiB that, with
// `strict`, is not on USB and is NTFS or ReFS. None when nothing was picked.
std::optional<DrivePick> GetDiskMediaInfo(DiskMap& map, bool strict);

// 1 when the image component's folder lies on a solid-state drive, else 0: the cached value, else
// the HKLM REG_QWORD "VDIImageDiscType" of the product key (then cached), else 0 without caching.
// The first call of the process starts ProbeVdiImageDiscType on a detached thread.
int GetVdiImageDiscType();
// Works out the disc type of the image folder's drive and writes "VDIImageDiscType".
void ProbeVdiImageDiscType();
// Stores the bus type of the image folder's volume (0 when it cannot be read);
// ImageDiskBusType reads it.
void ProbeImageDiskBusType();
uint32_t ImageDiskBusType();

// Formats into a buffer of 260 characters: the number of characters written (the terminator not
// counted), or -1 when the text does not fit with its terminator or the format fails.
constexpr size_t kFormatPathSize = 260;
template <typename... Args>
int FormatPath(wchar_t (&buffer)[kFormatPathSize], fmt::wformat_string<Args...> format,
               Args&&... args) {
  buffer[0] = L'\0';
  try {
    const std::wstring text = fmt::format(format, std::forward<Args>(args)...);
    if (text.size() > kFormatPathSize - 1) return -1;
    std::wmemcpy(buffer, text.data(), text.size());
    buffer[text.size()] = L'\0';
    return static_cast<int>(text.size());
  } catch (...) {
    buffer[0] = L'\0';
    return -1;
  }
}

}  // namespace sys_info

using FixedDiskDriveMap = sys_info::DiskMap;

// The fixed volumes by physical disk number. Opening a volume needs administrator rights; without
// them the map stays empty.
FixedDiskDriveMap GetFixedDiskDriveMap();
