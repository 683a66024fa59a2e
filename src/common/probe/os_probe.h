// Operating-system probes of the emulated Windows: its version numbers (setting
// "/windows_version", never the Linux kernel's) and the native processor architecture (uname).
// Any thread; no caching; no probe throws or logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sys_info {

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
namespace detail {
// "major.minor.build" (build cut to 16 bits) of a RtlGetNtVersionNumbers text, "" when unusable.
std::string OsVersionFrom(std::string_view windows_version);
// The native-architecture name of a uname machine text.
std::string NativeArchFrom(std::string_view machine);
}  // namespace detail

}  // namespace sys_info
