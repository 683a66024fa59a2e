// The machine's file facts (/proc, /sys, /dev) as the probes read them: below the setting
// "/sys_root" of the platform root, so that a test can hand the probes a fixture tree instead of
// the host's own files. Empty or absent: the host's "/". Read afresh on every call; safe from any
// thread. Nothing here writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The prefix of the facts: the setting "/sys_root", else "/".
std::filesystem::path SysRoot();
// True when the setting names a fixture tree (a non-empty "/sys_root").
bool SysRootIsFixture();
// The host path of an absolute machine path ("/proc/cpuinfo") below the prefix.
std::filesystem::path SysRootPath(std::string_view absolute);
// The whole content of such a file; none when it cannot be read.
std::optional<std::string> ReadSysFile(std::string_view absolute);
// The first line of such a file without its line end; none when it cannot be read.
std::optional<std::string> ReadSysLine(std::string_view absolute);

// One field of /proc/meminfo ("MemTotal", "MemAvailable") in KiB, below `sys_root` (the first
// form) or below SysRoot(); none when the file or the field cannot be read.
std::optional<uint64_t> MeminfoKib(const std::filesystem::path& sys_root, std::string_view field);
std::optional<uint64_t> MeminfoKib(std::string_view field);

}  // namespace platform
