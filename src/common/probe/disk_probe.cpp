/*
 * Implements the drive probes on top of platform/files/drives.h and keeps two process-wide
 * results: the image disc type and the image bus type. The disc type comes from a chain.
 * GetFixedDiskDriveMap groups the letters by disk, and GetDiskMediaInfo collects the solid-state
 * letters. ProbeVdiImageDiscType then compares those letters with the image folder's root letter
 * and writes the registry value. GetVdiImageDiscType starts that probe once per process on a
 * detached thread and answers from the registry. So it returns whatever a finished probe recorded,
 * and 0 while none has.
 */
#include "common/probe/disk_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cwctype>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "platform/files/drives.h"
#include "common/util/logger.h"
#include "platform/base/thread_start.h"
#include "platform/files/root.h"
#include "platform/base/text.h"

namespace sys_info {
namespace fs = std::filesystem;

namespace {

// The process-wide values of the disk probes.
std::atomic<uint32_t> g_disk_bus_type{0};
// -1 means nothing is cached. A value read from the registry replaces it for the rest of the
// process.
std::atomic<int> g_vdi_disc_type{-1};
std::once_flag g_vdi_probe_once;

std::wstring UpperAscii(std::wstring text) {
  for (auto& c : text) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return text;
}

// 56 UTF-16 characters and their terminating NUL: 114 bytes.
constexpr char16_t kWriteTestText[] = u"Quorvas installer drive write test, this file is removed";
// sizeof counts the terminator: 57 char16_t of 2 bytes each make 114.
static_assert(sizeof(kWriteTestText) == 114);

}  // namespace

bool IsUsbDrive(wchar_t letter) {
  auto bus = platform::drives::VolumeBusType(letter);
  return bus && *bus == platform::drives::kBusTypeUsb;
}

bool TestDriveWritable(wchar_t letter) {
  auto read_only = platform::drives::RootIsReadOnly(letter);
  // An unreadable read-only state or a read-only root gives false without touching the disk.
  if (!read_only || *read_only) return false;
  const fs::path file = platform::drives::DriveFolder(letter, true) / "quorvas_temp.txt";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const ssize_t written = ::write(fd, kWriteTestText, sizeof(kWriteTestText));
  ::close(fd);
  ::unlink(file.c_str());
  // The test succeeds only when all 114 bytes were written by one write call. The file is closed
  // and unlinked whether or not that happened.
  return written == static_cast<ssize_t>(sizeof(kWriteTestText));
}

std::optional<std::wstring> GetVolumeFileSystem(wchar_t letter) {
  return platform::drives::VolumeFileSystem(letter);
}

bool IsNtfsOrRefs(wchar_t letter) {
  // Lower-case letters are rejected before any volume query.
  if (letter < L'A' || letter > L'Z') return false;
  auto name = GetVolumeFileSystem(letter);
  if (!name) return false;
  const std::wstring upper = UpperAscii(*name);
  return upper == L"NTFS" || upper == L"REFS";
}

DrivePick PickLargestFreeDrive() {
  DrivePick pick{0, L'C'};
  const uint32_t mask = platform::drives::LogicalDrives();
  // The scan starts at C, so A and B are never checked. The `>=` lets a later letter win a tie: D
  // and E with equal free bytes give E.
  for (wchar_t letter = L'C'; letter <= L'Z'; ++letter) {
    if (!(mask & (1u << (letter - L'A')))) continue;
    if (platform::drives::DriveType(letter) != platform::drives::kDriveFixed) continue;
    if (!IsNtfsOrRefs(letter) || IsUsbDrive(letter) || !TestDriveWritable(letter)) continue;
    auto free_bytes = platform::drives::FreeBytesAvailable(letter);
    if (!free_bytes) continue;
    if (*free_bytes >= pick.free_space) pick = DrivePick{*free_bytes, letter};
  }
  return pick;
}

std::optional<DrivePick> GetDiskMediaInfo(DiskMap& map, bool strict) {
  std::optional<DrivePick> best;
  for (const auto& [disk, letters] : map.disks) {
    auto media = platform::drives::PhysicalDiskMedia(disk);
    if (!media) continue;
    // A disk counts as solid-state when it has no seek penalty, TRIM is enabled and the rotation
    // rate is below 2. Its letters are appended to map.letters before any free-space test, so a
    // full solid-state disk still contributes them.
    const bool solid_state = !media->seek_penalty && media->trim_enabled && media->rotation_rate < 2;
    if (!solid_state) continue;
    map.letters.insert(map.letters.end(), letters.begin(), letters.end());
    std::optional<DrivePick> disk_best;
    for (wchar_t letter : letters) {
      auto free_bytes = platform::drives::FreeBytesAvailable(letter);
      if (!free_bytes) continue;
      // Free space is shifted to whole GiB: 1.5 GiB gives 1, and anything under 1 GiB is skipped.
      const uint64_t gib = *free_bytes >> 30;
      if (gib == 0) continue;
      if (!disk_best || gib > disk_best->free_space) disk_best = DrivePick{gib, letter};
    }
    if (!disk_best) continue;
    // Only strictly more GiB replaces the pick. The disks come in unordered_map order, so which
    // disk wins a tie depends on that order. A disk rejected by `strict` leaves the current best
    // in place.
    if (best && disk_best->free_space <= best->free_space) continue;
    if (strict && (IsUsbDrive(disk_best->letter) || !IsNtfsOrRefs(disk_best->letter))) continue;
    best = disk_best;
  }
  return best;
}

namespace {

// The drive letter of the root of a Windows path text ("C:\\..."), 0 when it has none.
wchar_t RootLetter(const std::wstring& path) {
  if (path.size() >= 2 && path[1] == L':' && std::iswalpha(path[0])) return path[0];
  return 0;
}

wchar_t UpperLetter(wchar_t c) { return (c >= L'a' && c <= L'z') ? c - L'a' + L'A' : c; }

}  // namespace

int GetVdiImageDiscType() {
  const int cached = g_vdi_disc_type.load();
  if (cached != -1) return cached;
  // Only the first caller of the process tries to start the thread. A failure is logged and is not
  // retried in this process.
  std::call_once(g_vdi_probe_once, [] {
    // No thread (a task limit): the recorded value (or 0) is given; a later process probes.
    if (platform::ThreadStart started = platform::StartDetachedThread("disk image probe", ProbeVdiImageDiscType);
        !started) {
      QLOG("{}", started.cause);
    }
  });
  const std::wstring key = MultiInst::GetRegKey(ComponentType::Data);
  // When the value is absent, 0 is returned without caching, so later calls read the registry
  // again.
  if (!win_util::RegHasQwordHklm(key, L"VDIImageDiscType")) return 0;
  const int value =
      static_cast<int>(win_util::RegReadQword(HKEY_LOCAL_MACHINE, key, L"VDIImageDiscType", 0));
  g_vdi_disc_type.store(value);
  return value;
}

void ProbeVdiImageDiscType() {
  DiskMap map = GetFixedDiskDriveMap();
  GetDiskMediaInfo(map, false);
  // A path without a drive letter, such as a UNC path, gives 0 and leaves the type at 0. Both
  // sides are upper-cased, so "d:\..." matches a drive letter 'D'.
  const wchar_t letter = UpperLetter(RootLetter(MultiInst::FindComponentVersionDir(ComponentType::Image)));
  uint64_t type = 0;
  // map.letters holds every solid-state letter, whatever its free space; the pick from
  // GetDiskMediaInfo is not used here.
  for (wchar_t ssd : map.letters) {
    if (letter != 0 && UpperLetter(ssd) == letter) type = 1;
  }
  win_util::RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(ComponentType::Data),
                          L"VDIImageDiscType", type);
}

void ProbeImageDiskBusType() {
  const wchar_t letter = RootLetter(MultiInst::FindComponentVersionDir(ComponentType::Image));
  uint32_t bus = 0;
  if (letter != 0) {
    // Opening "\\.\X:" for reading and writing needs administrator rights.
    if (win_util::IsElevated()) bus = platform::drives::VolumeBusType(letter).value_or(0);
  }
  g_disk_bus_type.store(bus);
}

uint32_t ImageDiskBusType() { return g_disk_bus_type.load(); }

}  // namespace sys_info

FixedDiskDriveMap GetFixedDiskDriveMap() {
  FixedDiskDriveMap map;
  const uint32_t mask = platform::drives::LogicalDrives();
  // All 32 mask bits are scanned, unlike the C..Z range of PickLargestFreeDrive. Letters are
  // visited in ascending bit order, so each disk's list is ascending.
  for (uint32_t i = 0; i < 32; ++i) {
    if (!(mask & (1u << i))) continue;
    const wchar_t letter = static_cast<wchar_t>(L'A' + i);
    if (platform::drives::DriveType(letter) != platform::drives::kDriveFixed) continue;
    auto number = platform::drives::VolumeDeviceNumber(letter);
    if (!number) continue;
    map.disks[*number].push_back(letter);
  }
  return map;
}
