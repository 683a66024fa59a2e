// The environment record: its JSON form, the machine facts from fixture trees and the per-call
// facts from the registry.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child.h"
#include "common/probe/cpu_probe.h"
#include "common/probe/os_probe.h"
#include "common/probe/env_info.h"
#include "common/probe/graphic_info.h"
#include "common/probe/machine_id.h"
#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "platform/files/root.h"
#include "support/test_root.h"

namespace {
namespace fs = std::filesystem;
using probe_ids_test::WriteFile;

// Checks the environment record in three ways: the JSON form of a default record, the memory and
// machine facts read from a fixture tree that the "/sys_root" setting names, and the facts
// CollectEnvInfo reads from the registry on each call while keeping the ones set once per process.
// EnvFixture builds the fixture files under the test root; a test either sets "/sys_root" to sys()
// or passes sys() to the probe itself.
TEST(EnvInfoJson, DefaultRecordHasAllMembersWithTheirDefaults) {
  const nlohmann::json j = EnvInfo();
  // 29 members in all: 17 texts, 3 unsigned numbers and 9 other integers, each checked below.
  ASSERT_EQ(j.size(), 29u);
  const std::set<std::string> texts = {
      "nexlo_version", "quorvas_version", "architecture", "cpu_vendor",   "cpu_model",
      "graphics_model", "graphics_vendor", "guid",        "image_version", "locale",
      "login_openid",  "login_type",      "main_version", "media_channel", "dexil",
      "region",        "system_version"};
  for (const std::string& key : texts) {
    ASSERT_TRUE(j.contains(key)) << key;
    EXPECT_EQ(j[key], "") << key;
  }
  for (const char* key : {"max_disk_size", "zvk_install_time", "zvk_open_time"}) {
    EXPECT_TRUE(j[key].is_number_unsigned()) << key;
    EXPECT_EQ(j[key], 0u) << key;
  }
  EXPECT_EQ(j["client_type"], -1);
  EXPECT_EQ(j["vt_state"], -2);
  EXPECT_EQ(j["hyperv_state"], -2);
  EXPECT_EQ(j["is_support_hyperv"], 1);
  for (const char* key : {"oem_type", "cpu_core_number", "physical_memory",
                          "is_auto_pre_download", "is_open_market"}) {
    EXPECT_EQ(j[key], 0) << key;
  }
  // The dump is compact; no value holds a space, so any space would have to come from formatting.
  EXPECT_EQ(j.dump().find(' '), std::string::npos);
}

class EnvFixture : public quorvas_test::RootTest {
 protected:
  fs::path sys() const { return root_.path() / "sysroot"; }
  // block_size_bytes is hexadecimal, so "8000000" means 128 MiB per block; each memoryN folder
  // counts as one block.
  void Blocks(int count, const std::string& block_size_hex) {
    const fs::path memory = sys() / "sys/devices/system/memory";
    WriteFile(memory / "block_size_bytes", block_size_hex + "\n");
    for (int i = 0; i < count; ++i) fs::create_directories(memory / ("memory" + std::to_string(i)));
    fs::create_directories(memory / "power");  // not a block
  }
  // MemTotal is given in kB, and the MemFree line is there to be ignored.
  void MemTotal(uint64_t kib) {
    WriteFile(sys() / "proc/meminfo",
              "MemTotal:       " + std::to_string(kib) + " kB\nMemFree:          1000 kB\n");
  }
};

TEST_F(EnvFixture, PhysicalMemoryRules) {
  using env_info_detail::PhysicalMemoryGiB;
  // Installed memory from the memory blocks: whole GiB, remainder dropped.
  Blocks(64, "8000000");  // 64 x 128 MiB
  // MemTotal of 1 kB is ignored while blocks exist, so the answer is 64 x 128 MiB = 8 GiB.
  MemTotal(1);
  EXPECT_EQ(PhysicalMemoryGiB(sys()), 8);
  // A 65th block makes 8320 MiB, which still gives 8 because the remainder is dropped.
  fs::create_directories(sys() / "sys/devices/system/memory/memory64");
  EXPECT_EQ(PhysicalMemoryGiB(sys()), 8);
  // Without blocks: the total memory in GiB, rounded up.
  fs::remove_all(sys() / "sys");
  MemTotal(8ull * 1024 * 1024);
  EXPECT_EQ(PhysicalMemoryGiB(sys()), 8);
  // 8 GiB plus 1 kB rounds up to 9.
  MemTotal(8ull * 1024 * 1024 + 1);
  EXPECT_EQ(PhysicalMemoryGiB(sys()), 9);
  // The same rounding applies to bytes: 8 GiB plus one byte gives 9.
  EXPECT_EQ(env_info_detail::MemoryGiB((8ull << 30) + 1), 9);
}

TEST(EnvInfoCpu, VendorNames) {
  // Vendor codes 0 to 3 map to these names.
  EXPECT_EQ(env_info_detail::CpuVendorName(0), "Unknown");
  EXPECT_EQ(env_info_detail::CpuVendorName(1), "Intel");
  EXPECT_EQ(env_info_detail::CpuVendorName(2), "AMD");
  EXPECT_EQ(env_info_detail::CpuVendorName(3), "Other");
}

TEST_F(EnvFixture, StaticFactsFromTheMachineAndTheFixtureTree) {
  // 32 x 128 MiB = 4 GiB, which is the value expected in physical_memory.
  Blocks(32, "8000000");  // 4 GiB installed
  // Points the probes at the fixture tree instead of the host's own root.
  ASSERT_TRUE(platform::SetSetting("/sys_root", sys().string()));
  EnvInfo info;
  InitStaticEnvInfo(info);
  EXPECT_EQ(info.physical_memory, 4);
  EXPECT_EQ(info.cpu_model, ZJMacID::CpuBrand());
  int vendor = 0;
  std::string brand;
  sys_info::GetCpuBrand(&vendor, &brand);
  EXPECT_EQ(info.cpu_vendor, env_info_detail::CpuVendorName(vendor));
  EXPECT_EQ(info.architecture, sys_info::GetNativeArch());
  EXPECT_EQ(info.system_version, "10.0.22631");
  EXPECT_GT(info.cpu_core_number, 0);
  // guid is the device id text, 32 characters long.
  EXPECT_EQ(info.guid, ZJMacID::DeviceIdText());
  EXPECT_EQ(info.guid.size(), 32u);
  GraphicInfoDetector& graphics = GraphicInfoDetector::Instance();
  EXPECT_EQ(info.graphics_vendor, graphics.GetVendorClass());
  EXPECT_EQ(info.graphics_model, graphics.GetOpenglRenderer());
}

TEST_F(EnvFixture, PerCallFactsFollowTheRegistry) {
  // Sets up MultiInst for the product before CollectEnvInfo, which reads registry keys derived
  // from it.
  MultiInst::Init(L"Quorvas");
  EnvInfo first = CollectEnvInfo();
  EXPECT_EQ(first.is_auto_pre_download, 1);  // absent: the default
  // Other programs on this machine may run a "QuorvasStore.exe" of their own.
  EXPECT_TRUE(first.is_open_market == 0 || first.is_open_market == 1);
  EXPECT_EQ(first.dexil, "");  // no identifier library beside the test program
  EXPECT_EQ(first.oem_type, 0);
  EXPECT_EQ(first.zvk_open_time, 0u);
  // Before any ChannelId is written, the channel is "2000".
  EXPECT_EQ(first.media_channel, "2000");
  EXPECT_EQ(first.hyperv_state, sys_info::IsHypervisorPresent());
  EXPECT_EQ(first.vt_state, sys_info::IsVirtualizationEnabled());  // not Windows 7

  // These writes touch only per-call facts: PreDownloadSwitch in the store settings, the launch
  // time under the product key, and ChannelId under HKLM.
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_CURRENT_USER, MultiInst::GetStoreSettingsKey(),
                                      L"PreDownloadSwitch", 0));
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_CURRENT_USER, MultiInst::ProductKey() + L"\\Quorvas",
                                      L"AppStoreLaunchTime", 1700000000123ull));
  // 3000000000 is above the signed 32-bit maximum of 2147483647, so reading it as signed would
  // give a negative channel.
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::ProductKey(), L"ChannelId", 3000000000ull));
  EnvInfo second = CollectEnvInfo();
  EXPECT_EQ(second.media_channel, "3000000000");  // channel ids are unsigned 32-bit
  EXPECT_EQ(second.is_auto_pre_download, 0);
  EXPECT_EQ(second.zvk_open_time, 1700000000123ull);
  // The once-per-process facts stay.
  EXPECT_EQ(second.guid, first.guid);
  EXPECT_EQ(second.physical_memory, first.physical_memory);
  EXPECT_EQ(second.max_disk_size, first.max_disk_size);
  EXPECT_EQ(second.cpu_model, first.cpu_model);

  // The JSON of a collected record still has all 29 members, and the login fields stay empty.
  const nlohmann::json j = second;
  EXPECT_EQ(j.size(), 29u);
  EXPECT_EQ(j["login_openid"], "");
  EXPECT_EQ(j["login_type"], "");
  EXPECT_EQ(j["guid"], first.guid);
  EXPECT_EQ(j["zvk_open_time"], 1700000000123ull);
}

TEST(EnvInfoTime, CreationTimeOfAMissingPathIsZero) {
  // A path that does not exist gives 0 rather than an error.
  EXPECT_EQ(env_info_detail::CreationTimeSeconds("/nonexistent/quorvas/path"), 0u);
  const uint64_t tmp = env_info_detail::CreationTimeSeconds(fs::temp_directory_path());
  // A file system without birth times reports 0; one with them a time after 2000.
  EXPECT_TRUE(tmp == 0 || tmp > 946684800u);
}

}  // namespace
