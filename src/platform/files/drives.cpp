/*
 * Reads the emulated drive table from the "/drives" setting on every call, turns each usable entry
 * into a Drive, and answers the Windows-style drive queries from it. Every query goes through
 * Table, via Find or a scan, so a changed setting is seen by the next call. The drive folder under
 * Root is made on demand by the free-space and read-only queries.
 */
#include "platform/files/drives.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cwctype>

#include "platform/base/bounded_json.h"
#include "platform/files/root.h"
#include "platform/files/safe_path.h"
#include "platform/files/settings.h"
#include "platform/base/text.h"

namespace platform::drives {
namespace fs = std::filesystem;

namespace {

wchar_t Upper(wchar_t letter) {
  if (letter >= L'a' && letter <= L'z') return static_cast<wchar_t>(letter - L'a' + L'A');
  return letter;
}

Drive DefaultDrive() { return Drive{}; }

std::optional<Drive> ParseDrive(const nlohmann::json& entry, uint32_t index) {
  if (!entry.is_object()) return std::nullopt;
  auto letter_it = entry.find("letter");
  if (letter_it == entry.end() || !letter_it->is_string()) return std::nullopt;
  const std::string text = letter_it->get<std::string>();
  if (text.empty()) return std::nullopt;
  // Only the first byte is taken as the letter, so "d", "D:" and "d:\\" all name drive D; any
  // other suffix drops the entry.
  const wchar_t letter = Upper(static_cast<wchar_t>(text[0]));
  if (letter < L'A' || letter > L'Z') return std::nullopt;
  if (text.size() > 1 && text.substr(1) != ":" && text.substr(1) != ":\\") return std::nullopt;
  Drive drive;
  drive.letter = letter;
  // The disk number defaults to the entry's position in the array, counting skipped entries; an
  // explicit "disk" below overrides it.
  drive.disk = index;
  if (auto it = entry.find("kind"); it != entry.end() && it->is_string()) {
    // Any kind string other than "removable" counts as fixed; a kind that is not a string keeps
    // the default.
    drive.fixed = it->get<std::string>() != "removable";
  }
  if (auto it = entry.find("usb"); it != entry.end() && it->is_boolean()) drive.usb = it->get<bool>();
  if (auto it = entry.find("file_system"); it != entry.end() && it->is_string()) {
    drive.file_system = FromUtf8(it->get<std::string>());
  }
  if (auto it = entry.find("ssd"); it != entry.end() && it->is_boolean()) drive.ssd = it->get<bool>();
  if (auto it = entry.find("disk"); it != entry.end()) {
    if (const auto disk = BoundedInteger(*it, 0, UINT32_MAX)) drive.disk = static_cast<uint32_t>(*disk);
  }
  if (auto it = entry.find("read_only"); it != entry.end() && it->is_boolean()) {
    drive.read_only = it->get<bool>();
  }
  if (auto it = entry.find("free_bytes"); it != entry.end()) {
    // BoundedInteger accepts only values in range; anything else leaves free_bytes empty, so
    // statvfs decides.
    if (const auto bytes = BoundedInteger(*it, 0, INT64_MAX)) drive.free_bytes = static_cast<uint64_t>(*bytes);
  }
  return drive;
}

}  // namespace

std::vector<Drive> Table() {
  // A table that is not what the drive table takes (settings.h) reads as none.
  const nlohmann::json table = CheckedSetting("/drives");
  std::vector<Drive> drives;
  if (table.is_array()) {
    uint32_t index = 0;
    for (const auto& entry : table) {
      if (auto drive = ParseDrive(entry, index)) {
        bool duplicate = false;
        // A later entry with a letter already seen is dropped, so the first one wins; the index
        // still advances past it.
        for (const auto& d : drives) duplicate = duplicate || d.letter == drive->letter;
        if (!duplicate) drives.push_back(*drive);
      }
      ++index;
    }
    return drives;
  }
  // Only a missing or non-array setting yields the default C:; an array whose entries are all
  // invalid yields no drives at all.
  drives.push_back(DefaultDrive());
  return drives;
}

std::optional<Drive> Find(wchar_t letter) {
  letter = Upper(letter);
  for (const auto& drive : Table()) {
    if (drive.letter == letter) return drive;
  }
  return std::nullopt;
}

uint32_t LogicalDrives() {
  uint32_t mask = 0;
  // Letters are A to Z here, so the shift is 0 to 25. Example: drives C and D give 0b1100, which
  // is 12.
  for (const auto& drive : Table()) mask |= 1u << (drive.letter - L'A');
  return mask;
}

uint32_t DriveType(wchar_t letter) {
  auto drive = Find(letter);
  if (!drive) return kDriveNoRootDir;
  return drive->fixed ? kDriveFixed : kDriveRemovable;
}

fs::path DriveFolder(wchar_t letter, bool create) {
  // The folder name is the upper-case letter alone, for example <root>/drives/D.
  const char name[2] = {static_cast<char>(Upper(letter)), 0};
  fs::path folder = Root() / "drives" / name;
  if (create) {
    // A drive is reached by every user of the machine: its folder is 0755 whatever the umask.
    SafeDirOptions options;
    options.create = true;
    options.mode = 0755;
    options.parent_mode = 0755;
    OpenSafeDir(folder, options);
  }
  return folder;
}

std::optional<uint32_t> VolumeDeviceNumber(wchar_t letter) {
  auto drive = Find(letter);
  // A missing drive and a caller that is not elevated get the same empty answer.
  if (!drive || !IsElevated()) return std::nullopt;
  return drive->disk;
}

std::optional<uint32_t> VolumeBusType(wchar_t letter) {
  auto drive = Find(letter);
  if (!drive) return std::nullopt;
  return drive->usb ? kBusTypeUsb : kBusTypeSata;
}

std::optional<std::wstring> VolumeFileSystem(wchar_t letter) {
  auto drive = Find(letter);
  if (!drive || drive->file_system.empty()) return std::nullopt;
  return drive->file_system;
}

std::optional<bool> RootIsReadOnly(wchar_t letter) {
  auto drive = Find(letter);
  if (!drive) return std::nullopt;
  // The drive folder is created as a side effect, although the answer comes only from the table.
  DriveFolder(drive->letter, true);
  return drive->read_only;
}

std::optional<uint64_t> FreeBytesAvailable(wchar_t letter) {
  auto drive = Find(letter);
  if (!drive) return std::nullopt;
  const fs::path folder = DriveFolder(drive->letter, true);
  // A configured free_bytes wins over statvfs, but the folder is created first either way.
  if (drive->free_bytes) return *drive->free_bytes;
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts the blocks free to unprivileged users, in units of f_frsize. Example: 1000
  // blocks of 4096 bytes give 4096000.
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

std::optional<DiskMedia> PhysicalDiskMedia(uint32_t disk) {
  for (const auto& drive : Table()) {
    // Table order decides: the first drive on the disk fixes the answer. A drive that is not an
    // SSD reports a seek penalty and 7200 rpm; an SSD keeps the DiskMedia defaults.
    if (drive.disk != disk) continue;
    DiskMedia media;
    if (!drive.ssd) {
      media.seek_penalty = true;
      media.rotation_rate = 7200;
    }
    return media;
  }
  return std::nullopt;
}

}  // namespace platform::drives
