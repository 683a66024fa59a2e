// Machine id: the profile "GlobalMgr.db" and its fingerprint rules, and the shared id slot between
// real processes of this program.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "common/probe/machine_id.h"
#include "platform/files/byte_lock.h"
#include "platform/base/clock.h"
#include "platform/process/process.h"
#include "platform/files/root.h"
#include "platform/files/special_folders.h"
#include "support/test_root.h"

namespace {
namespace fs = std::filesystem;
using namespace ZJMacID;
using probe_ids_test::ReadFile;
using probe_ids_test::WriteFile;

// Checks how the machine id is derived and kept: an MD5 over the adapter and disk texts, stored
// with fingerprint hashes in the profile GlobalMgr.db, and shared through a slot file between
// running processes of this program. The profile cases drive ComputeMachineId with made-up
// HardwareFacts and compare both the id and the rewritten file. The slot cases start real children
// running Child.DeviceId and read their "id flag" answers, where the flag is 1 when that child
// computed the id itself. A slot holds a 4-byte state word, a 16-byte id field and a guard byte at
// offset 64, and it empties once its last holder ends.
const std::string kBrand = "  Test CPU @ 3.00GHz";

// Fixed facts: the MAC 00:11:22:33:44:05, a disk whose serial holds a zero byte, and kBrand with
// its leading spaces; disk = false clears has_disk and sets no disk texts.
HardwareFacts Facts(bool disk = true, const std::string& brand = kBrand) {
  HardwareFacts facts;
  const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x05};
  std::memcpy(facts.mac, mac, 6);
  facts.has_disk = disk;
  if (disk) facts.disk = {std::string("SER\0X1", 6), "MODEL", "FW01"};
  facts.cpu_brand = brand;
  return facts;
}

// Lower-case MD5 hex of the text, the form written into the profile.
std::string Hex(const std::string& text) { return Md5Text(text).hex; }
std::string MacText() { return "001122334405"; }
// The length-taking constructor keeps the zero byte, where a plain literal would end at it.
std::string DiskText() { return std::string("SER\0X1", 6) + "MODEL" + "FW01"; }

// Builds the profile text with CRLF line ends; a null c5 leaves out config5, as an earlier
// writer's file does.
std::string Profile(const std::string& c1, const std::string& c2, const std::string& c3,
                    const std::string& c4, const char* c5 = "1") {
  std::string text = "[Profile]\r\nconfig1=" + c1 + "\r\nconfig2=" + c2 + "\r\nconfig3=" + c3 +
                     "\r\nconfig4=" + c4 + "\r\n";
  if (c5) text += std::string("config5=") + c5 + "\r\n";
  return text;
}

class MachineIdTest : public quorvas_test::RootTest {
 protected:
  fs::path ProfilePath() const {
    return platform::HostPath(platform::SpecialFolderPath(platform::Csidl::kAppData) +
                              L"\\Halcyte\\vantor\\GlobalMgr.db");
  }
  // Fails the test when ComputeMachineId reports failure, then gives the 16 bytes as text.
  std::string Compute(const HardwareFacts& facts) {
    MachineId id{};
    EXPECT_TRUE(ComputeMachineId(facts, id.data()));
    return IdToText(id);
  }
};

TEST(MachineIdText, DigestsAndHexForms) {
  // The MD5 values of "" and "abc" are the standard test vectors.
  EXPECT_EQ(Md5Text("").hex, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Text("abc").hex, "900150983cd24fb0d6963f7d28e17f72");
  const uint8_t mac[6] = {0x05, 0xA0, 0, 0xFF, 0x10, 0x01};
  // Two lower-case digits per byte, with leading zeros kept.
  EXPECT_EQ(MacToHex(mac), "05a000ff1001");
  MachineId id{};
  id[0] = 0x05;
  // The first byte comes first in the text.
  EXPECT_EQ(IdToText(id), "05000000000000000000000000000000");
}

TEST_F(MachineIdTest, FirstRunWritesTheProfile) {
  const std::string id = Compute(Facts());
  // The disk texts enter with their zero bytes; the CPU brand does not enter.
  EXPECT_EQ(id, Hex(MacText() + DiskText()));
  // The profile holds the id and the MD5s of the MAC text, the disk text and the CPU brand, then
  // config5=1.
  EXPECT_EQ(ReadFile(ProfilePath()),
            "[Profile]\r\nconfig1=" + id + "\r\nconfig2=" + Hex(MacText()) + "\r\nconfig3=" +
                Hex(DiskText()) + "\r\nconfig4=" + Hex(kBrand) + "\r\nconfig5=1\r\n");
}

TEST_F(MachineIdTest, AcceptedProfileGivesTheStoredIdAndStaysUntouched) {
  // An upper-case MAC hash is still accepted, so the comparison ignores case.
  std::string upper_mac = Hex(MacText());
  for (char& c : upper_mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string stored = "0102030405060708090A0B0C0D0E0F10";
  const std::string text =
      Profile(stored, upper_mac, Hex(DiskText()), Hex(kBrand)) + "; kept\r\n";
  WriteFile(ProfilePath(), text);
  // The stored id comes back in lower case, and the file, including its extra line, is left as it
  // was.
  EXPECT_EQ(Compute(Facts()), "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(ReadFile(ProfilePath()), text);
}

TEST_F(MachineIdTest, FingerprintCases) {
  const std::string stored = "ffeeddccbbaa99887766554433221100";
  const std::string fresh = Hex(MacText() + DiskText());
  struct Case {
    const char* name;
    std::string profile;
    HardwareFacts facts;
    std::string expected_id;
    bool rewritten;
  } cases[] = {
      {"unchanged", Profile(stored, Hex(MacText()), Hex(DiskText()), Hex(kBrand)), Facts(),
       stored, false},
      {"only the adapter changed", Profile(stored, Hex("other"), Hex(DiskText()), Hex(kBrand)),
       Facts(), stored, false},
      {"a disk answers where none did", Profile(stored, Hex(MacText()), "", Hex(kBrand)),
       Facts(), fresh, true},
      {"the CPU changed", Profile(stored, Hex(MacText()), Hex(DiskText()), Hex("old cpu")),
       Facts(), fresh, true},
      {"config1 not 32 characters",
       Profile(stored.substr(1), Hex(MacText()), Hex(DiskText()), Hex(kBrand)), Facts(), fresh,
       true},
      {"earlier writer, CPU mark",
       Profile(stored, Hex(MacText()), "", Hex(kBrand), nullptr), Facts(false),
       Hex(MacText() + kBrand), true},
      {"earlier writer accepted with a disk",
       Profile(stored, Hex(MacText()), Hex(DiskText()), Hex(kBrand), nullptr), Facts(), stored,
       false},
      {"no CPU brand stored nor present",
       Profile(stored, Hex(MacText()), "", ""), Facts(false, ""), stored, false},
  };
  // Example, "the CPU changed": config4 differs from Hex(kBrand), so a fresh id MD5(MAC text +
  // disk text) is computed and every hash is rewritten. When only the adapter changes, the stored
  // id is kept.
  for (const Case& c : cases) {
    WriteFile(ProfilePath(), c.profile);
    // In "earlier writer, CPU mark", config5 is missing and no disk answers, so the brand stands
    // in for the disk: the id is MD5(MAC text + kBrand).
    EXPECT_EQ(Compute(c.facts), c.expected_id) << c.name;
    const std::string after = ReadFile(ProfilePath());
    if (!c.rewritten) {
      EXPECT_EQ(after, c.profile) << c.name;
      continue;
    }
    // A rewrite stores an empty hash for an absent brand or disk.
    const std::string cpu_hash = c.facts.cpu_brand.empty() ? "" : Hex(c.facts.cpu_brand);
    const std::string disk_hash = c.facts.has_disk ? Hex(DiskText()) : "";
    // The default c5 of Profile means every rewritten file is expected to carry config5=1.
    EXPECT_EQ(after, Profile(c.expected_id, Hex(MacText()), disk_hash, cpu_hash)) << c.name;
  }
}

// ---- the shared slot, with real processes of this program ----

struct ChildAnswer {
  std::string id;
  // True when this child computed the id itself rather than copying it from the slot.
  bool computed = false;
};

ChildAnswer Parse(const std::string& text) {
  ChildAnswer answer;
  answer.id = text.substr(0, text.find(' '));
  // The answer is 32 hex characters, a space and the flag, so the flag sits at index 33; a shorter
  // text counts as not computed.
  answer.computed = text.size() > 33 && text[33] == '1';
  return answer;
}

TEST(Child, DeviceId) {
  if (!probe_ids_test::InChild()) GTEST_SKIP() << "child mode only";
  bool computed = false;
  // Sets computed to whether this process derived the id itself.
  const MachineId id = ObtainMachineId(&computed);
  WriteFile(probe_ids_test::ChildOutput(), IdToText(id) + (computed ? " 1" : " 0"));
  // PROBE_IDS_HOLD names a file to wait for, for up to 2000 x 5 ms = 10 s, which keeps this child
  // and its hold on the slot alive after it has answered.
  if (const char* hold = std::getenv("PROBE_IDS_HOLD")) {
    for (int i = 0; i < 2000 && !fs::exists(hold); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

class SlotTest : public quorvas_test::RootTest {
 protected:
  fs::path Out(const std::string& name) const { return root_.path() / "out" / name; }
  // The slot path is derived from the executable path, so every process of this program uses the
  // same file.
  fs::path SlotFile() const { return SharedIdSlot::SlotPath(platform::ExecutablePath()); }
};

TEST_F(SlotTest, StableAcrossProcessesAndFreshAfterTheLastEnds) {
  // Each child ends before the next one starts.
  const ChildAnswer first = Parse(probe_ids_test::RunChild("DeviceId", Out("1")));
  const ChildAnswer second = Parse(probe_ids_test::RunChild("DeviceId", Out("2")));
  ASSERT_EQ(first.id.size(), 32u);
  EXPECT_EQ(first.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(second.id, first.id);
  // Each ran alone: the slot started empty both times, and the profile kept the id.
  EXPECT_TRUE(first.computed);
  EXPECT_TRUE(second.computed);
}

TEST_F(SlotTest, ARunningInstanceSharesItsIdAndTheSlotClearsAfterTheLast) {
  const std::string fake = "00112233445566778899aabbccddeeff";
  {
    // Holding the slot open here keeps it alive while the child runs.
    SharedIdSlot mine(SlotFile());
    ASSERT_TRUE(mine.ok());
    EXPECT_EQ(mine.state(), kSlotEmpty);
    // The bytes 0x00, 0x11, … 0xff spell out fake.
    for (int i = 0; i < 16; ++i) mine.id_field()[i] = static_cast<uint8_t>(i * 0x11);
    const uint32_t ready = kSlotReady;
    // Setting the state word to ready after the id is written lets the child copy the id without
    // computing it.
    std::memcpy(mine.data(), &ready, 4);
    const ChildAnswer copied = Parse(probe_ids_test::RunChild("DeviceId", Out("1")));
    EXPECT_EQ(copied.id, fake);
    EXPECT_FALSE(copied.computed);
  }
  // mine has closed, so the slot was cleared and this child computes the id from the profile.
  const ChildAnswer alone = Parse(probe_ids_test::RunChild("DeviceId", Out("2")));
  EXPECT_TRUE(alone.computed);
  EXPECT_NE(alone.id, fake);
}

// A lock byte held by a process that never lets go (another user's, say) leaves the slot
// unavailable after the bounded wait; opening never hangs.
TEST_F(SlotTest, AHeldGuardLeavesTheSlotUnavailableInsteadOfHanging) {
  fs::create_directories(SlotFile().parent_path());
  // O_CLOEXEC keeps this descriptor out of the children the program starts.
  const int holder = ::open(SlotFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(platform::LockByte(holder, F_WRLCK, 64));  // the guard byte
  {
    // The fake clock records the sleeps, so the wait of at least 2000 ms is measured through its
    // record.
    platform::ScopedFakeClock clock;
    SharedIdSlot blocked(SlotFile());
    EXPECT_FALSE(blocked.ok());
    EXPECT_GE(clock->TotalSlept(), std::chrono::milliseconds(2000));
  }
  ::close(holder);
  SharedIdSlot free_again(SlotFile());
  EXPECT_TRUE(free_again.ok());
}

TEST_F(SlotTest, AClaimLeftByAnEndedInstanceIsTakenOver) {
  SharedIdSlot mine(SlotFile());
  ASSERT_TRUE(mine.ok());
  const uint32_t computing = kSlotComputing;
  std::memcpy(mine.data(), &computing, 4);  // claimed, but nobody holds the compute lock
  const ChildAnswer answer = Parse(probe_ids_test::RunChild("DeviceId", Out("1")));
  // The child finds the stale claim, computes the id itself and publishes it: the state becomes
  // ready and the id field holds the child's id.
  EXPECT_TRUE(answer.computed);
  EXPECT_EQ(answer.id.size(), 32u);
  EXPECT_EQ(mine.state(), kSlotReady);
  MachineId shared{};
  std::memcpy(shared.data(), mine.id_field(), 16);
  EXPECT_EQ(IdToText(shared), answer.id);
}

TEST_F(SlotTest, ConcurrentInstancesComputeOnce) {
  constexpr int kChildren = 4;
  const fs::path release = root_.path() / "release";
  std::vector<int> pids;
  for (int i = 0; i < kChildren; ++i) {
    // All four start together, and each holds the slot until the release file appears.
    pids.push_back(probe_ids_test::StartChild("DeviceId", Out(std::to_string(i)),
                                              {{"PROBE_IDS_HOLD", release.string()}}));
  }
  // Every child has answered while all are alive, then they may end.
  for (int i = 0; i < kChildren; ++i) {
    // 34 characters means the id, the space and the flag are all written; the wait is at most 10 s
    // per child.
    for (int wait = 0; wait < 2000 && ReadFile(Out(std::to_string(i))).size() < 34; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The children may end only after every one has answered, so all four shared one live slot.
  WriteFile(release, "go");
  int computed = 0;
  std::string id;
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_EQ(probe_ids_test::WaitChild(pids[i]), 0);
    const ChildAnswer answer = Parse(ReadFile(Out(std::to_string(i))));
    computed += answer.computed ? 1 : 0;
    if (i == 0) id = answer.id;
    EXPECT_EQ(answer.id, id);
  }
  // Exactly one child computed the id, and the other three copied it.
  EXPECT_EQ(computed, 1);
  EXPECT_EQ(id.size(), 32u);
}

}  // namespace
