// Drive and disk probes: the fixed-disk map, USB and file-system tests, the writable test, the
// drive with the most free space, the solid-state disk with the most free space, the image
// folder's disc type and bus type (processor, system and board probes: cpu_probe.h, os_probe.h,
// board_probe.h). Every probe turns a failed system call into its neutral answer; none throws or
// logs. Drive facts come from platform/files/drives.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>
#include <cwchar>

#include <fmt/format.h>
#include <fmt/xchar.h>

namespace sys_info {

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
