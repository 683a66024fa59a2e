/*
 * Checks the simulated drive table and the drive choices built on it. Each test installs a table
 * through the fixture's SetDrives, or keeps the fixture's default machine. It then asks the
 * platform drive queries, the sys_info predicates and pickers, or GlobalConfig::InitDefaultDirs
 * what they see. Drive builds one table entry as JSON, and AsSet compares letter lists without
 * regard to order. Tests that loop over cases call SetDrives again at the start of each case, so
 * every case's queries read the table that case installed.
 */
#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/probe/disk_probe.h"
#include "config/config_test_util.h"
#include "global_config.h"
#include "platform/files/drives.h"
#include "platform/files/root.h"

namespace {

using config_test::ConfigTest;
using config_test::kGiB;
using nlohmann::json;
namespace fs = std::filesystem;

// Builds one drive-table entry with free space given in GiB and stored in bytes, so Drive("D", 30)
// carries 30 * 2^30 = 32212254720 free bytes. The defaults describe a fixed, solid-state, NTFS,
// non-USB drive.
json Drive(const char* letter, uint64_t free_gib, bool ssd = true, const char* file_system = "NTFS",
           bool usb = false, const char* kind = "fixed") {
  return json{{"letter", letter}, {"free_bytes", free_gib * kGiB}, {"ssd", ssd},
              {"file_system", file_system}, {"usb", usb}, {"kind", kind}};
}

// Collapses a letter list into a set, so a comparison ignores both order and duplicates.
std::set<wchar_t> AsSet(const std::vector<wchar_t>& letters) {
  return std::set<wchar_t>(letters.begin(), letters.end());
}

// With no SetDrives call, the fixture's machine has only drive C.
TEST_F(ConfigTest, DefaultMachineHasOneFixedSolidStateNtfsDriveC) {
  const auto table = platform::drives::Table();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].letter, L'C');
  // The logical-drive mask has one bit per letter counted from A, so C alone is bit 2, value 4.
  EXPECT_EQ(platform::drives::LogicalDrives(), 1u << 2);
  EXPECT_EQ(platform::drives::DriveType(L'C'), platform::drives::kDriveFixed);
  EXPECT_EQ(platform::drives::DriveType(L'D'), platform::drives::kDriveNoRootDir);
  EXPECT_TRUE(sys_info::IsNtfsOrRefs(L'C'));
  // A lower-case letter does not match drive C.
  EXPECT_FALSE(sys_info::IsNtfsOrRefs(L'c'));
  EXPECT_FALSE(sys_info::IsUsbDrive(L'C'));
  EXPECT_TRUE(sys_info::TestDriveWritable(L'C'));
  // The writability probe must leave no probe file behind in C's host folder.
  EXPECT_FALSE(fs::exists(platform::Root() / "drives/C/quorvas_temp.txt"));
  auto free_bytes = platform::drives::FreeBytesAvailable(L'C');
  ASSERT_TRUE(free_bytes.has_value());
  EXPECT_GT(*free_bytes, 0u);
  // Each drive letter is backed by a folder under the test root.
  EXPECT_TRUE(fs::is_directory(platform::Root() / "drives/C"));
}

TEST_F(ConfigTest, DriveTests) {
  // D gives its file system as lower-case refs and still counts as NTFS/ReFS. H is described only
  // as read-only.
  SetDrives(json::array({Drive("C", 10), Drive("D", 10, false, "refs"), Drive("E", 10, true, "FAT32"),
                         Drive("F", 10, true, "NTFS", true), Drive("G", 10, true, "NTFS", false, "removable"),
                         json{{"letter", "H"}, {"read_only", true}}}));
  EXPECT_TRUE(sys_info::IsNtfsOrRefs(L'D'));
  EXPECT_FALSE(sys_info::IsNtfsOrRefs(L'E'));
  // Q is absent and '@' is no drive letter at all; both are answered with false.
  EXPECT_FALSE(sys_info::IsNtfsOrRefs(L'Q'));
  EXPECT_FALSE(sys_info::IsNtfsOrRefs(L'@'));
  EXPECT_EQ(sys_info::GetVolumeFileSystem(L'E'), std::wstring(L"FAT32"));
  EXPECT_FALSE(sys_info::GetVolumeFileSystem(L'Q').has_value());
  EXPECT_TRUE(sys_info::IsUsbDrive(L'F'));
  EXPECT_FALSE(sys_info::IsUsbDrive(L'Q'));
  EXPECT_EQ(platform::drives::DriveType(L'G'), platform::drives::kDriveRemovable);
  EXPECT_FALSE(sys_info::TestDriveWritable(L'H'));
  EXPECT_FALSE(sys_info::TestDriveWritable(L'Q'));
  // The rotating drive D is writable, so writability does not depend on the media type.
  EXPECT_TRUE(sys_info::TestDriveWritable(L'D'));
}

TEST_F(ConfigTest, LargestFreeDrive) {
  struct Case {
    json drives;
    wchar_t letter;
    uint64_t gib;
  };
  // The second case shows that media type does not matter here: the rotating D with 30 GiB beats C
  // with 10.
  const Case cases[] = {
      // Only fixed, NTFS/ReFS, non-USB, writable drives count.
      {json::array({Drive("C", 10), Drive("D", 50, true, "FAT32"), Drive("E", 60, true, "NTFS", true),
                    Drive("F", 70, true, "NTFS", false, "removable"),
                    json{{"letter", "G"}, {"read_only", true}, {"free_bytes", 80 * kGiB}}}),
       L'C', 10},
      {json::array({Drive("C", 10), Drive("D", 30, false)}), L'D', 30},
      // Equal amounts go to the later letter.
      {json::array({Drive("C", 30), Drive("D", 30), Drive("E", 20)}), L'D', 30},
      // None qualifies: C with 0 bytes.
      {json::array({Drive("C", 30, true, "FAT32"), Drive("D", 30, true, "exFAT")}), L'C', 0},
      // A and B are never considered.
      {json::array({Drive("A", 90), Drive("B", 90), Drive("C", 1)}), L'C', 1},
  };
  // free_space is in bytes, hence the comparison with gib * kGiB. The two pickers must agree on
  // the letter in every case.
  for (const auto& c : cases) {
    SetDrives(c.drives);
    const sys_info::DrivePick pick = sys_info::PickLargestFreeDrive();
    EXPECT_EQ(pick.letter, c.letter) << c.drives.dump();
    EXPECT_EQ(pick.free_space, c.gib * kGiB) << c.drives.dump();
    EXPECT_EQ(sys_info::GetDrivesFreeSpace().letter, c.letter);
  }
}

TEST_F(ConfigTest, FixedDiskMapAndMediaInfo) {
  json drives = json::array({Drive("C", 10), Drive("D", 500, false), Drive("E", 30), Drive("F", 100, true, "NTFS", true),
                             Drive("G", 90, true, "NTFS", false, "removable")});
  // Entries without a disk key each sit on a disk of their own. With E also set to disk 2, the map
  // holds four disks, and D is found alone on disk 1.
  drives[4]["disk"] = 2u;  // G shares E's disk but is removable: not in the map
  drives[2]["disk"] = 2u;
  SetDrives(drives);
  FixedDiskDriveMap map = GetFixedDiskDriveMap();
  EXPECT_EQ(map.disks.size(), 4u);
  EXPECT_EQ(map.disks.at(2), std::vector<wchar_t>{L'E'});
  EXPECT_EQ(map.disks.at(1), std::vector<wchar_t>{L'D'});
  // The disks table keeps the unordered-container default maximum load factor of 1.
  EXPECT_EQ(map.disks.max_load_factor(), 1.0f);

  // With strict set, E wins over both the 500 GiB rotating D and the 100 GiB USB drive F. Its
  // free_space comes back as 30, so this value is counted in GiB, not bytes.
  auto strict = sys_info::GetDiskMediaInfo(map, true);
  ASSERT_TRUE(strict.has_value());
  EXPECT_EQ(strict->letter, L'E');
  EXPECT_EQ(strict->free_space, 30u);
  // After the strict call, map.letters holds C, E and F and leaves out the rotating D.
  EXPECT_EQ(AsSet(map.letters), (std::set<wchar_t>{L'C', L'E', L'F'}));

  // The loose call gets a map of its own; without the strict filter, the USB drive F with 100
  // wins.
  FixedDiskDriveMap loose_map = GetFixedDiskDriveMap();
  auto loose = sys_info::GetDiskMediaInfo(loose_map, false);
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(loose->letter, L'F');
  EXPECT_EQ(loose->free_space, 100u);
}

TEST_F(ConfigTest, MediaInfoPicksPerDiskAndNeverZero) {
  json drives = json::array({Drive("C", 40), Drive("D", 40), Drive("E", 0)});
  drives[1]["disk"] = 0u;  // C and D on one disk: the first of equal amounts wins
  SetDrives(drives);
  FixedDiskDriveMap map = GetFixedDiskDriveMap();
  EXPECT_EQ(map.disks.at(0), (std::vector<wchar_t>{L'C', L'D'}));
  auto pick = sys_info::GetDiskMediaInfo(map, true);
  ASSERT_TRUE(pick.has_value());
  EXPECT_EQ(pick->letter, L'C');

  // A lone drive with 0 free gives no pick, yet C is still listed in letters.
  SetDrives(json::array({Drive("C", 0)}));
  FixedDiskDriveMap zero_map = GetFixedDiskDriveMap();
  EXPECT_FALSE(sys_info::GetDiskMediaInfo(zero_map, false).has_value());
  EXPECT_EQ(zero_map.letters, std::vector<wchar_t>{L'C'});
}

TEST_F(ConfigTest, DefaultFolders) {
  struct Case {
    json drives;
    json elevated;
    wchar_t drive;
    wchar_t ssd_drive;
    std::set<wchar_t> ssd_drives;
  };
  const Case cases[] = {
      // A solid-state disk with more than 20 GiB wins.
      {json::array({Drive("C", 10), Drive("D", 500, false), Drive("E", 30), Drive("F", 100, true, "NTFS", true)}),
       nullptr, L'E', L'E', {L'C', L'E'}},
      // 20 GiB is not more than 20: the largest free drive.
      {json::array({Drive("C", 10), Drive("D", 500, false), Drive("E", 20)}), nullptr, L'D', 0, {L'C', L'E'}},
      // Without administrator rights no volume opens: no solid-state drive is known.
      {json::array({Drive("C", 100), Drive("D", 50, false)}), false, L'C', 0, {}},
      // Nothing qualifies: drive C.
      {json::array({Drive("D", 100, false, "FAT32")}), nullptr, L'C', 0, {}},
      // A ReFS solid-state disk counts; a FAT32 one is no ssd drive.
      {json::array({Drive("C", 10, false), Drive("R", 64, true, "ReFS"), Drive("S", 10, true, "FAT32")}),
       nullptr, L'R', L'R', {L'R'}},
  };
  for (const auto& c : cases) {
    SetDrives(c.drives);
    // A null elevated value leaves the setting untouched. Otherwise it is written to /elevated
    // before the configuration is built.
    if (!c.elevated.is_null()) {
      ASSERT_TRUE(platform::SetSetting("/elevated", c.elevated));
    }
    GlobalConfig config({L"prog"}, L"Z:\\none.exe");
    config.InitDefaultDirs();
    EXPECT_EQ(config.ssd_drive, c.ssd_drive) << c.drives.dump();
    EXPECT_EQ(AsSet(config.ssd_drives), c.ssd_drives) << c.drives.dump();
    // The chosen letter d is the one drive that the install, data and download folders all share.
    const std::wstring d(1, c.drive);
    EXPECT_EQ(config.install_dir, d + L":\\Program Files\\Halcyte\\Quorvas") << c.drives.dump();
    EXPECT_EQ(config.data_dir, d + L":\\QuorvasData");
    EXPECT_EQ(config.download_dir, d + L":\\QuorvasData\\Component");
  }
}

}  // namespace
