// The drives of the emulated machine. The drive table lives in platform.json under "/drives":
//
//   "drives": [ {"letter": "C", "kind": "fixed", "usb": false, "file_system": "NTFS", "ssd": true},
//               {"letter": "D", "kind": "removable", "usb": true, "file_system": "FAT32"} ]
//
// Optional per-drive fields: "disk" (physical disk number; default: the drive's position in the
// table), "read_only" (the root carries the read-only attribute), "free_bytes" (free space
// reported instead of the statvfs answer of the drive folder). Without a table the machine has
// one fixed solid-state NTFS drive C:. Drive X: is the folder <root>/drives/X/.
//
// The functions answer what the Windows calls of the same purpose answer; each notes its call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::drives {

struct Drive {
  wchar_t letter = L'C';
  bool fixed = true;
  bool usb = false;
  std::wstring file_system = L"NTFS";
  bool ssd = true;
  uint32_t disk = 0;
  bool read_only = false;
  std::optional<uint64_t> free_bytes;
};

// GetDriveTypeW results.
constexpr uint32_t kDriveUnknown = 0;
constexpr uint32_t kDriveNoRootDir = 1;
constexpr uint32_t kDriveRemovable = 2;
constexpr uint32_t kDriveFixed = 3;

// Storage bus types (STORAGE_BUS_TYPE).
constexpr uint32_t kBusTypeSata = 11;
constexpr uint32_t kBusTypeUsb = 7;

// The drive table in table order (the default table when platform.json has none or it is
// unusable; entries without a valid letter are skipped).
std::vector<Drive> Table();
// One drive by letter (either case).
std::optional<Drive> Find(wchar_t letter);

// GetLogicalDrives: bit i set for drive 'A' + i.
uint32_t LogicalDrives();
// GetDriveTypeW of "<letter>:\".
uint32_t DriveType(wchar_t letter);
// The drive's folder <root>/drives/<X>/, created when `create` is set.
std::filesystem::path DriveFolder(wchar_t letter, bool create = true);

// IOCTL_STORAGE_GET_DEVICE_NUMBER on the volume "\\.\X:". Opening a volume needs administrator
// rights (geteuid() == 0, or the "/elevated" setting): none without them or for a missing drive.
std::optional<uint32_t> VolumeDeviceNumber(wchar_t letter);
// IOCTL_STORAGE_QUERY_PROPERTY (device descriptor) on "\\?\X:": the bus type, none when the
// volume cannot be opened.
std::optional<uint32_t> VolumeBusType(wchar_t letter);
// GetVolumeInformationW on "<letter>:\": the file-system name, none for a missing drive.
std::optional<std::wstring> VolumeFileSystem(wchar_t letter);
// GetFileAttributesW of the drive root: none when the drive is missing; true when read-only.
std::optional<bool> RootIsReadOnly(wchar_t letter);
// GetDiskFreeSpaceExW: free bytes available to the caller; none for a missing drive or when
// statvfs fails.
std::optional<uint64_t> FreeBytesAvailable(wchar_t letter);

// The media facts of a physical disk "\\?\PhysicalDrive<n>" (the first drive of that disk in the
// table decides); none when no such disk exists (the open fails).
struct DiskMedia {
  bool seek_penalty = false;
  bool trim_enabled = true;
  uint16_t rotation_rate = 1;  // ATA IDENTIFY word 217: 1 = non-rotating
};
std::optional<DiskMedia> PhysicalDiskMedia(uint32_t disk);

}  // namespace platform::drives
