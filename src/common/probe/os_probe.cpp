/*
 * Reads the emulated Windows version from the "/windows_version" setting and maps the host's uname
 * machine text to Windows processor-architecture codes. GetNativeArch maps each code back to its
 * name, so any machine outside the five known kinds ends as "Unknown" by either route.
 */
#include "common/probe/os_probe.h"

#include <sys/utsname.h>

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files/root.h"
#include "platform/files/settings.h"

namespace sys_info {

namespace detail {

std::string OsVersionFrom(std::string_view windows_version) {
  unsigned major = 0, minor = 0, build = 0;
  const std::string text(windows_version);
  // All three numbers must scan: "10.0" scans 2 and gives "". Text after the build number is
  // ignored.
  if (std::sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &build) != 3) return std::string();
  // The build keeps only its low 16 bits: "10.0.22631" is unchanged, but a build of 65537 prints
  // as 1.
  return fmt::format("{}.{}.{}", major, minor, build & 0xFFFFu);
}

std::string NativeArchFrom(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "x64";
  if (machine == "aarch64" || machine == "arm64") return "ARM64";
  if (machine == "ia64") return "IA64";
  // Matches i386, i486, i586 and i686: four characters, 'i', any one character, then "86".
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "x86";
  // Any other text starting with "arm", such as "armv7l", counts as 32-bit ARM. "arm64" was
  // already taken above.
  if (machine.rfind("arm", 0) == 0) return "ARM";
  return "Unknown";
}

}  // namespace detail

std::optional<NtVersion> GetNtVersionNumbers() {
  NtVersion version;
  // A missing setting falls back to the default text. A present but malformed one gives no
  // version.
  const std::string text = platform::TextSetting("/windows_version").value_or("10.0.22631");
  if (std::sscanf(text.c_str(), "%u.%u.%u", &version.major, &version.minor, &version.build) != 3) {
    return std::nullopt;
  }
  return version;
}

std::string GetOsVersion() {
  auto version = GetNtVersionNumbers();
  if (!version) return std::string();
  return fmt::format("{}.{}.{}", version->major, version->minor, version->build & 0xFFFFu);
}

uint16_t GetNativeArchitecture() {
  struct utsname names {};
  // A failing uname counts as an unknown architecture.
  if (::uname(&names) != 0) return 0xFFFF;
  const std::string name = detail::NativeArchFrom(names.machine);
  if (name == "x86") return 0;
  if (name == "ARM") return 5;
  if (name == "IA64") return 6;
  if (name == "x64") return 9;
  if (name == "ARM64") return 12;
  return 0xFFFF;
}

std::string GetNativeArch() {
  switch (GetNativeArchitecture()) {
    case 0: return "x86";
    case 5: return "ARM";
    case 6: return "IA64";
    case 9: return "x64";
    case 12: return "ARM64";
    default: return "Unknown";
  }
}

}  // namespace sys_info
