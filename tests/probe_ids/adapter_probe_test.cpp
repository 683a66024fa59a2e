// Adapter choice and disk texts from fixture /sys trees.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child.h"
#include "common/probe/adapter_probe.h"
#include "common/probe/machine_id.h"
#include "platform/files/root.h"
#include "support/test_root.h"

namespace {
namespace fs = std::filesystem;
using namespace ZJMacID;
using probe_ids_test::WriteFile;

AdapterRecord Adapter(uint8_t last, uint32_t type, int rank) {
  AdapterRecord r;
  r.name = "a" + std::to_string(last);
  const uint8_t address[6] = {0x02, 0, 0, 0, 0, last};
  std::memcpy(r.address, address, 6);
  r.type = type;
  r.rank = rank;
  return r;
}

uint8_t Chosen(const std::vector<AdapterRecord>& adapters) {
  uint8_t address[6] = {};
  ChooseAdapter(adapters, address);
  return address[5];
}

TEST(AdapterRank, Table) {
  EXPECT_EQ(AdapterRank(1u, true), 0);
  EXPECT_EQ(AdapterRank(2u, true), 1);
  EXPECT_EQ(AdapterRank(2u, false), 1);
  EXPECT_EQ(AdapterRank(1u, false), 2);
  EXPECT_EQ(AdapterRank(3u, true), 3);
  EXPECT_EQ(AdapterRank(std::nullopt, true), 3);
}

TEST(ChooseAdapter, PreferenceRules) {
  // Two of rank 0: the first stays.
  EXPECT_EQ(Chosen({Adapter(1, MIB_IF_TYPE_ETHERNET, 0), Adapter(2, MIB_IF_TYPE_ETHERNET, 0)}), 1);
  // A rank-0 Ethernet adapter after a rank-1 one replaces it; PPP counts as well.
  EXPECT_EQ(Chosen({Adapter(1, IF_TYPE_IEEE80211, 1), Adapter(2, MIB_IF_TYPE_ETHERNET, 0)}), 2);
  EXPECT_EQ(Chosen({Adapter(1, MIB_IF_TYPE_ETHERNET, 2), Adapter(2, MIB_IF_TYPE_PPP, 1)}), 2);
  // The first is taken whatever its type; a later one needs type 6/23 and a lower rank.
  EXPECT_EQ(Chosen({Adapter(1, MIB_IF_TYPE_OTHER, 3), Adapter(2, IF_TYPE_IEEE80211, 0)}), 1);
  EXPECT_EQ(Chosen({Adapter(1, MIB_IF_TYPE_OTHER, 3), Adapter(2, MIB_IF_TYPE_ETHERNET, 3)}), 1);
  EXPECT_EQ(Chosen({}), 0);
}

// A fixture /sys tree with network interfaces.
class SysTree : public quorvas_test::RootTest {
 protected:
  fs::path sys() const { return root_.path() / "sysroot"; }
  void AddDevice(const std::string& path, const std::string& subsystem) {
    fs::create_directories(sys() / "sys/devices" / path);
    fs::create_directories(sys() / "sys/bus" / subsystem);
    fs::create_symlink(fs::relative(sys() / "sys/bus" / subsystem, sys() / "sys/devices" / path),
                       sys() / "sys/devices" / path / "subsystem");
  }
  void AddNet(const std::string& name, int index, int type, const std::string& mac,
              const std::string& device = {}, bool wireless = false) {
    const fs::path dir = sys() / "sys/class/net" / name;
    fs::create_directories(dir);
    WriteFile(dir / "ifindex", std::to_string(index) + "\n");
    WriteFile(dir / "type", std::to_string(type) + "\n");
    WriteFile(dir / "address", mac + "\n");
    if (wireless) fs::create_directories(dir / "wireless");
    if (!device.empty()) {
      fs::create_symlink(fs::relative(sys() / "sys/devices" / device, dir), dir / "device");
    }
  }
};

TEST_F(SysTree, ListsAdaptersInIndexOrderWithRanks) {
  AddDevice("pci0000:00/0000:00:03.0", "pci");
  AddDevice("pci0000:00/0000:00:03.0/virtio0", "virtio");
  AddDevice("pci0000:00/0000:00:14.0", "pci");
  AddDevice("pci0000:00/0000:00:14.0/usb1/1-1", "usb");
  AddDevice("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", "usb");
  AddDevice("pci0000:00/0000:00:1c.0", "pci");
  AddNet("lo", 1, 772, "00:00:00:00:00:00");
  AddNet("wlan0", 4, 1, "02:00:00:00:00:04", "pci0000:00/0000:00:1c.0", true);
  AddNet("usbnet", 3, 1, "02:00:00:00:00:03", "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0");
  AddNet("ens3", 2, 1, "52:54:00:12:34:56", "pci0000:00/0000:00:03.0/virtio0");
  AddNet("tun0", 5, 65534, "", "");
  AddNet("ppp0", 6, 512, "", "");
  const auto adapters = ListAdapters(sys());
  ASSERT_TRUE(adapters);
  ASSERT_EQ(adapters->size(), 5u);
  EXPECT_EQ((*adapters)[0].name, "ens3");  // virtio on PCI: rank 0
  EXPECT_EQ((*adapters)[0].type, MIB_IF_TYPE_ETHERNET);
  EXPECT_EQ((*adapters)[0].rank, 0);
  EXPECT_EQ((*adapters)[0].address[0], 0x52);
  EXPECT_EQ((*adapters)[0].address[5], 0x56);
  EXPECT_EQ((*adapters)[1].name, "usbnet");  // wired, not on PCI: rank 2
  EXPECT_EQ((*adapters)[1].rank, 2);
  EXPECT_EQ((*adapters)[2].name, "wlan0");
  EXPECT_EQ((*adapters)[2].type, IF_TYPE_IEEE80211);
  EXPECT_EQ((*adapters)[2].rank, 1);
  EXPECT_EQ((*adapters)[3].type, MIB_IF_TYPE_OTHER);
  EXPECT_EQ((*adapters)[3].rank, 3);  // no device: no connection entry
  EXPECT_EQ((*adapters)[4].type, MIB_IF_TYPE_PPP);

  ASSERT_TRUE(platform::SetSetting("/sys_root", sys().string()));
  uint8_t address[6] = {};
  EXPECT_TRUE(GetNetbiosMac(address));
  EXPECT_EQ(MacToHex(address), "525400123456");
}

TEST_F(SysTree, TooManyAdaptersGiveTheNetbiosAnswerAndNoneTheFallbackAddress) {
  // More adapters than the list holds: the NetBIOS answer, the first adapter with an address.
  AddNet("dummy0", 2, 1, "00:00:00:00:00:00");
  for (int i = 1; i < 17; ++i) {
    AddNet("eth" + std::to_string(i), i + 2, 1, fmt::format("02:00:00:00:00:{:02x}", i));
  }
  EXPECT_FALSE(ListAdapters(sys()));
  ASSERT_TRUE(platform::SetSetting("/sys_root", sys().string()));
  uint8_t address[6] = {};
  EXPECT_FALSE(GetAdapterMacs(address));
  EXPECT_TRUE(GetNetbiosMac(address));
  EXPECT_EQ(MacToHex(address), "020000000001");

  // No adapter with an address: the fallback address.
  const uint8_t fallback[6] = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};
  fs::remove_all(sys() / "sys/class/net");
  AddNet("tun0", 2, 65534, "");
  std::memset(address, 0, 6);
  EXPECT_TRUE(GetNetbiosMac(address));
  EXPECT_EQ(std::memcmp(address, fallback, 6), 0);

  fs::remove_all(sys() / "sys/class/net");
  std::memset(address, 0, 6);
  EXPECT_TRUE(GetNetbiosMac(address));
  EXPECT_EQ(std::memcmp(address, fallback, 6), 0);
}

// IDENTIFY words holding `text` from word `first` on (two characters a word, first one high).
void PutText(uint16_t* words, int first, const std::string& text) {
  for (size_t i = 0; i + 1 < text.size() + 1; i += 2) {
    const unsigned char hi = static_cast<unsigned char>(text[i]);
    const unsigned char lo = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : ' ';
    words[first + i / 2] = static_cast<uint16_t>(hi << 8 | lo);
  }
}

TEST(IdentifyText, KeepsLeadingBlanksAndZeroBytesDropsTrailingBlanks) {
  uint16_t words[256] = {};
  PutText(words, 10, "    WD-WX1234567890 ");  // 20 characters with padding
  EXPECT_EQ(IdentifyText(words, 10, 19), "    WD-WX1234567890");
  words[20] = 0x4100;  // 'A' then a zero byte
  EXPECT_EQ(IdentifyText(words, 20, 20), std::string("A\0", 2));
}

std::string Decode(const std::string& stored, bool swap) {
  std::vector<char> descriptor(2048, '\0');
  std::memcpy(descriptor.data() + 40, stored.data(), stored.size());
  char out[256];
  return DecodeDescriptorText(descriptor.data(), 40, swap, out);
}

TEST(DecodeDescriptorText, Table) {
  struct Case {
    std::string stored;
    bool swap;
    std::string expected;
  } cases[] = {
      {"3132333435363738", false, "12345678"},  // hexadecimal digits decode
      {"3132333435363738", true, "21436587"},   // then the pairs swap
      {"3A3B3c3D", false, ":;<="},               // either letter case
      {"3 32", false, "02"},                      // white space counts as the digit 0
      {"31003233", false, "1"},                   // a decoded zero byte ends the text
      {"313", false, "1"},                        // an odd last digit is dropped
      {"ABCDE", true, "BADC"},                    // odd length: the last character is lost
      {"S3Z9NB0K", false, "S3Z9NB0K"},            // not hexadecimal: copied
      {"  S3Z9NB0K  ", false, "S3Z9NB0K"},        // trimmed on both ends
      {"0102", false, "0102"},                    // byte 0x01 ends the attempt: copied
      {"AB\x01" "CD", false, ""},                 // a byte that is not printable: empty
      {"7F41", false, "7F41"},                    // 0x7F not printable: copied as it stands
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.stored, c.swap), c.expected) << c.stored << " swap " << c.swap;
  }
  char out[256];
  const char descriptor[64] = "xxxx";
  EXPECT_STREQ(DecodeDescriptorText(descriptor, 0, false, out), "");
}

class DiskTree : public SysTree {
 protected:
  void AddBlock(const std::string& name, const std::string& device) {
    fs::create_directories(sys() / "sys/block" / name);
    if (!device.empty()) {
      fs::create_symlink(fs::relative(sys() / "sys/devices" / device, sys() / "sys/block" / name),
                         sys() / "sys/block" / name / "device");
    }
  }
};

TEST_F(DiskTree, AtaIdentifyDumpAnswersMethodOne) {
  const std::string port = "pci0000:00/0000:00:1f.2/ata1";
  AddDevice(port + "/host0/target0:0:0/0:0:0:0", "scsi");
  fs::create_directories(sys() / "sys/devices" / port / "link1/dev1.0/ata_device/dev1.0");
  uint16_t words[256] = {};
  PutText(words, 10, "    WD-WX1234567890 ");
  PutText(words, 23, "01.01A01");
  PutText(words, 27, "WDC WD10EZEX-08WN4A0                    ");  // 40, blank-padded
  std::string dump;
  for (int i = 0; i < 256; ++i) {
    char word[8];
    std::snprintf(word, sizeof word, "%04x%c", words[i], (i % 8 == 7) ? '\n' : ' ');
    dump += word;
  }
  WriteFile(sys() / "sys/devices" / port / "link1/dev1.0/ata_device/dev1.0/id", dump);
  AddBlock("loop0", "");
  AddBlock("sda", port + "/host0/target0:0:0/0:0:0:0");

  DiskTexts texts;
  ASSERT_TRUE(GetDiskSerialSmart(sys(), texts));
  EXPECT_EQ(texts.serial, "    WD-WX1234567890");
  EXPECT_EQ(texts.firmware, "01.01A01");
  EXPECT_EQ(texts.model, "WDC WD10EZEX-08WN4A0");
}

TEST_F(DiskTree, NvmeControllerAnswersMethodTwo) {
  WriteFile(sys() / "sys/class/nvme/nvme0/model", "Samsung SSD 970 EVO Plus 1TB            \n");
  WriteFile(sys() / "sys/class/nvme/nvme0/serial", "S4EWNX0R123456      \n");
  WriteFile(sys() / "sys/class/nvme/nvme0/firmware_rev", "2B2QEXM7\n");
  DiskTexts texts;
  ASSERT_TRUE(GetDiskSerialScsi(sys(), texts));
  EXPECT_EQ(texts.serial, "S4EWNX0R123456");
  EXPECT_EQ(texts.model, "Samsung SSD 970 EVO Plus 1TB");
  EXPECT_EQ(texts.firmware, "2B2QEXM7");
  // No answer leaves the texts untouched.
  DiskTexts untouched{"s", "m", "f"};
  EXPECT_FALSE(GetDiskSerialSmart(sys(), untouched));
  EXPECT_EQ(untouched.serial, "s");
}

TEST_F(DiskTree, StorageQueryDecodesSwapsAndSkipsUnusableSerials) {
  AddDevice("pci0000:00/0000:00:04.0/virtio1/block", "block");
  AddDevice("pci0000:00/0000:00:05.0/host2/target2:0:0/2:0:0:0", "scsi");
  // vda: a serial without a letter or digit at 0 and 19: skipped.
  AddBlock("vda", "pci0000:00/0000:00:04.0/virtio1/block");
  WriteFile(sys() / "sys/block/vda/serial", "--------\n");
  // vdb: a hexadecimal serial, decoded and then swapped.
  AddBlock("vdb", "pci0000:00/0000:00:05.0/host2/target2:0:0/2:0:0:0");
  WriteFile(sys() / "sys/block/vdb/device/model", "QEMU HARDDISK   \n");
  WriteFile(sys() / "sys/block/vdb/device/rev", "2.5+\n");
  WriteFile(sys() / "sys/block/vdb/device/serial", "3132333435\n");
  DiskTexts texts;
  ASSERT_TRUE(GetDiskSerialStorage(sys(), texts));
  EXPECT_EQ(texts.serial, "3132333435");  // the drive's own serial, whatever its characters
  EXPECT_EQ(texts.model, "QEMU HARDDISK");
  EXPECT_EQ(texts.firmware, "2.5+");
  // The methods in order: the first that answers wins.
  DiskTexts any;
  EXPECT_TRUE(GetDiskSerial(sys(), any));
  EXPECT_EQ(any.serial, "3132333435");
}

TEST_F(DiskTree, StorageQueryGivesBackTheDriveSerialOfAnyLength) {
  AddDevice("pci0000:00/0000:00:05.0/host2/target2:0:0/2:0:0:0", "scsi");
  AddBlock("sda", "pci0000:00/0000:00:05.0/host2/target2:0:0/2:0:0:0");
  WriteFile(sys() / "sys/block/sda/device/model", "DISK\n");
  for (const std::string serial : {"S3Z8NB0K123456", "WD-WX31A19ABC7", "ABC12", "1", "4142434445"}) {
    SCOPED_TRACE(serial);
    WriteFile(sys() / "sys/block/sda/device/serial", serial + "\n");
    DiskTexts texts;
    ASSERT_TRUE(GetDiskSerialStorage(sys(), texts));
    EXPECT_EQ(texts.serial, serial);
  }
}

}  // namespace
