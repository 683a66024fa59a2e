// Drive and disk probes: the fixed-disk map, USB and file-system tests, the writable test, the
// drive with the most free space and the solid-state disk with the most free space. They serve the
// choice of the default install and data folders and the folder picker's advice.
// Every probe turns a failed system call into its neutral answer; none throws or logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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

}  // namespace sys_info

using FixedDiskDriveMap = sys_info::DiskMap;

// The fixed volumes by physical disk number. Opening a volume needs administrator rights; without
// them the map stays empty.
FixedDiskDriveMap GetFixedDiskDriveMap();
