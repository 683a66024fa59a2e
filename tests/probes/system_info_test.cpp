// The machine description of the diagnosis report.
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/probe/cpu_probe.h"
#include "common/probe/os_probe.h"
#include "common/probe/system_info.h"
#include "platform/base/clock.h"
#include "platform/stores/registry.h"
#include "probe_fixture.h"

namespace {
using namespace probe_test;

using SystemInfoTest = ProbeTest;

// Builds the architecture part of the expected OS text from the value the code under test reports,
// so the expectations hold on any machine; any value other than the two compared gives an empty
// suffix.
std::wstring ArchSuffix() {
  const uint16_t arch = sys_info::GetNativeArchitecture();
  return arch == 9 ? L" 64位" : arch == 0 ? L" 32位" : L"";
}

TEST_F(SystemInfoTest, OperatingSystemText) {
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  // With neither ReleaseId nor DisplayVersion written, the version slot is empty but its leading
  // space stays, so the text ends in a space.
  EXPECT_EQ(sys_info::GetOsDisplayText(), L"Microsoft Windows 11" + ArchSuffix() + L" ");
  ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, key, L"ReleaseId", L"2009"));
  ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, key, L"DisplayVersion", L"23H2"));
  // A non-empty DisplayVersion is shown in place of ReleaseId: "23H2" appears although ReleaseId
  // is "2009".
  EXPECT_EQ(sys_info::GetOsDisplayText(), L"Microsoft Windows 11" + ArchSuffix() + L" 23H2");
  const struct {
    const char* version;
    std::wstring name;
  } cases[] = {{"10.0.19045", L"10"}, {"6.3.9600", L"8.1"}, {"6.2.9200", L"8"},
               {"6.1.7601", L"7"},     {"6.0.6002", L""},    {"5.1.2600", L""},
               // Refused when the file is loaded: the default's name.
               {"bad", L"11"}};
  // An empty DisplayVersion makes the text fall back to ReleaseId, which is why every case below
  // ends in " 2009".
  ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, key, L"DisplayVersion", L""));
  for (const auto& c : cases) {
    // The "/windows_version" setting picks the name: 6.0 and 5.1 give an empty name, and "bad",
    // refused when the file is loaded, leaves the default name "11".
    platform::SetSetting("/windows_version", c.version);
    EXPECT_EQ(sys_info::GetOsDisplayText(), L"Microsoft Windows " + c.name + ArchSuffix() + L" 2009")
        << c.version;
  }
}

TEST(SystemInfoRows, MemoryText) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // Available memory is rounded down to whole GiB (4 GiB minus one byte gives 3GB), while the
  // total is rounded up (8 GiB plus one byte gives 9GB).
  EXPECT_EQ(sys_info::FormatMemoryText(4 * kGiB - 1, 16 * kGiB), L"3GB（可用）/ 16GB（总内存）");
  EXPECT_EQ(sys_info::FormatMemoryText(kGiB, 8 * kGiB + 1), L"1GB（可用）/ 9GB（总内存）");
  // A zero total gives an empty text even when some memory is available.
  EXPECT_EQ(sys_info::FormatMemoryText(5, 0), L"");
}

TEST_F(SystemInfoTest, PerformanceMode) {
  const std::wstring key = L"SOFTWARE\\Halcyte\\Quorvas\\Settings\\Common";
  EXPECT_EQ(sys_info::GetPerformanceModeText(), L"");
  // Only the low 32 bits of the QWORD count: 0x100000000 reads as 0 and gives the same text as 0,
  // while 4 is out of range and gives an empty text.
  const std::pair<uint64_t, std::wstring> cases[] = {
      {0, L"高"}, {1, L"中"}, {2, L"低"}, {3, L"自定义"}, {4, L""}, {0x100000000ull, L"高"}};
  for (const auto& [value, text] : cases) {
    ASSERT_TRUE(win_util::RegWriteQword(HKEY_CURRENT_USER, key, L"PerformanceMode", value));
    EXPECT_EQ(sys_info::GetPerformanceModeText(), text) << value;
  }
  // The same bytes stored as a DWORD read as 1 but still give an empty text, so the value must be
  // a QWORD.
  ASSERT_EQ(platform::reg::SetValue(HKEY_CURRENT_USER, key, L"PerformanceMode",
                                    platform::reg::kRegDword, {1, 0, 0, 0}),
            0u);
  EXPECT_EQ(sys_info::GetPerformanceModeText(), L"");
}

TEST(GpuIds, ClassAndIds) {
  // The lower-case "10de" is classed 0, while "VEN_10DE" gives 3 below, so the class lookup is
  // case-sensitive; the extractors return the id as written.
  EXPECT_EQ(gpu::ClassifyGpuVendor(L"PCI\\VEN_10de&DEV_1C82"), 0);
  EXPECT_EQ(gpu::ExtractVendorId(L"PCI\\VEN_10de&DEV_1C82"), L"10de");
  EXPECT_EQ(gpu::ExtractDeviceId(L"PCI\\VEN_10de&DEV_1C82"), L"1C82");
  // The class comes from the order of the vendor table, not the order in the id: 8086 comes first
  // in the string, yet the 10DE entry wins.
  EXPECT_EQ(gpu::ClassifyGpuVendor(L"PCI\\VEN_8086&DEV_4680&VEN_10DE"), 3);  // table order
  EXPECT_EQ(gpu::ClassifyGpuVendor(L"PCI\\VEN_1002&DEV_73BF"), 2);
  EXPECT_EQ(gpu::ClassifyGpuVendor(L"ACPI\\VEN_QCOM&DEV_5143"), 0);
  // A vendor id shorter than four characters yields an empty text.
  EXPECT_EQ(gpu::ExtractVendorId(L"PCI\\VEN_12"), L"");
  GpuInfo info;
  info.description = L"Intel(R) UHD Graphics 770";
  info.driverDate = L"4-1-2023";
  EXPECT_EQ(gpu::FormatGpuEntry(info), L"Intel(R) UHD Graphics 770(4-1-2023)");
}

TEST_F(SystemInfoTest, DisplayAdaptersFromThePciTree) {
  const fs::path tree = SysRoot();
  // An empty tree has no PCI devices, so there are no adapters and the list text is empty.
  EXPECT_TRUE(gpu::EnumDisplayAdapters().empty());
  EXPECT_EQ(gpu::FormatGpuList(), L"");
  auto device = [&](const char* slot, const char* cls, const char* vendor, const char* id) {
    const fs::path dir = tree / "sys/bus/pci/devices" / slot;
    WriteFile(dir / "class", std::string(cls) + "\n");
    WriteFile(dir / "vendor", std::string(vendor) + "\n");
    WriteFile(dir / "device", std::string(id) + "\n");
    WriteFile(dir / "subsystem_vendor", "0x1043\n");
    WriteFile(dir / "subsystem_device", "0x8882\n");
    WriteFile(dir / "revision", "0x0c\n");
  };
  // Only class codes beginning 0x03 count as display adapters: the audio device at 0x040380 and
  // the unreadable "garbage" class are skipped, which leaves two adapters.
  device("0000:00:02.0", "0x030000", "0x8086", "0x4680");
  device("0000:00:1f.3", "0x040380", "0x8086", "0x7ad0");  // audio: not a display
  device("0000:01:00.0", "0x030200", "0x10de", "0x2504");
  WriteFile(tree / "sys/bus/pci/devices/0000:02:00.0/class", "garbage\n");
  // Descriptions come from pci.ids: a vendor line, then a tab-indented device line under it.
  WriteFile(tree / "usr/share/misc/pci.ids",
            "# comment\n8086  Intel Corporation\n\t4680  AlderLake-S GT1\n"
            "10de  NVIDIA Corporation\n\t2504  GA106 [GeForce RTX 3060 Lite Hash Rate]\n");
  // The test expects this date on the second adapter, which has no kernel driver bound.
  ASSERT_TRUE(win_util::RegWriteString(
      HKEY_LOCAL_MACHINE,
      L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0001",
      L"DriverDate", L"3-15-2023"));
  // The first adapter has a kernel driver bound; the second's facts come from the registry.
  fs::create_directories(tree / "sys/bus/pci/drivers/i915");
  fs::create_directories(tree / "sys/module/i915");
  // The driver link leads to a module that has no version file, so the driver version falls back
  // to the kernel's osrelease.
  fs::create_symlink(tree / "sys/bus/pci/drivers/i915", tree / "sys/bus/pci/devices/0000:00:02.0/driver");
  fs::create_symlink(tree / "sys/module/i915", tree / "sys/bus/pci/drivers/i915/module");
  WriteFile(tree / "proc/sys/kernel/osrelease", "6.1.0-28-amd64\n");
  // The year-month-day in parentheses at the end of the kernel version is reordered to
  // month-day-year to give the driver date.
  WriteFile(tree / "proc/sys/kernel/version", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.119-1 (2024-11-22)\n");
  const std::vector<GpuInfo> adapters = gpu::EnumDisplayAdapters();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].driverVersion, L"6.1.0-28-amd64");
  EXPECT_EQ(adapters[0].driverDate, L"11-22-2024");
  EXPECT_EQ(adapters[0].vendorClass, 1);
  EXPECT_EQ(adapters[0].vendorId, L"8086");
  EXPECT_EQ(adapters[0].deviceId, L"4680");
  EXPECT_EQ(adapters[0].description, L"AlderLake-S GT1");
  EXPECT_EQ(adapters[1].vendorClass, 3);
  EXPECT_EQ(adapters[1].driverDate, L"3-15-2023");
  // With no bound driver, the version stays empty even though the date is found.
  EXPECT_EQ(adapters[1].driverVersion, L"");
  // Entries are joined by a newline in enumeration order, each formatted as "description(date)".
  EXPECT_EQ(gpu::FormatGpuList(),
            L"AlderLake-S GT1(11-22-2024)\nGA106 [GeForce RTX 3060 Lite Hash Rate](3-15-2023)");
  // A module that states its own version gives that version.
  WriteFile(tree / "sys/module/i915/version", "1.6.0\n");
  // A version file in the module takes precedence over osrelease.
  EXPECT_EQ(gpu::EnumDisplayAdapters()[0].driverVersion, L"1.6.0");
}

TEST_F(SystemInfoTest, NineRowsFromAFixtureMachine) {
  const fs::path tree = SysRoot();
  // MemAvailable 4194303 kB is one KiB short of 4 GiB, which rounds down to 3GB; MemTotal 16777216
  // kB is exactly 16 GiB; MemFree is not used.
  WriteFile(tree / "proc/meminfo", "MemTotal:       16777216 kB\nMemFree: 1 kB\nMemAvailable:    4194303 kB\n");
  WriteFile(tree / "sys/class/dmi/id/board_name", "PRIME Z790-P\n");
  const SystemInfoTable table = sys_info::CollectSystemInfo();
  const std::vector<std::wstring> labels = {L"操作系统", L"CPU型号", L"主板", L"内存", L"显卡型号",
                                            L"OpenGL版本", L"栈果仓版本", L"栈果仓路径", L"性能配置"};
  ASSERT_EQ(table.size(), labels.size());
  for (size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(table[i].first, labels[i]);
  EXPECT_EQ(table[2].second, L"PRIME Z790-P");
  EXPECT_EQ(table[3].second, L"3GB（可用）/ 16GB（总内存）");
  // The tree has no PCI devices, so the GPU row is empty.
  EXPECT_EQ(table[4].second, L"");
  EXPECT_EQ(table[6].second, MultiInst::GetInstalledVersion());
  EXPECT_EQ(table[7].second, VersionDir());
  EXPECT_EQ(table[8].second, L"");
  std::string brand;
  sys_info::GetCpuBrand(nullptr, &brand);
  EXPECT_EQ(table[1].second, platform::FromUtf8(brand));

  // Without proc and sys, the board and memory rows become empty but all nine rows remain.
  fs::remove_all(tree / "proc");  // no memory figures: an empty row, still nine rows
  fs::remove_all(tree / "sys");
  const SystemInfoTable bare = sys_info::CollectSystemInfo();
  ASSERT_EQ(bare.size(), 9u);
  EXPECT_EQ(bare[2].second, L"");
  EXPECT_EQ(bare[3].second, L"");
}

TEST(WmiQuery, OnlyKnownTexts) {
  // All three queries give no value: an unknown class, a statement that is not a SELECT, and even
  // Win32_Processor with Caption.
  EXPECT_EQ(sys_info::QueryWmiText(L"SELECT * FROM Win32_Fan", L"Name"), std::nullopt);
  EXPECT_EQ(sys_info::QueryWmiText(L"DROP TABLE x", L"Name"), std::nullopt);
  EXPECT_EQ(sys_info::QueryWmiText(L"SELECT * FROM Win32_Processor", L"Caption"), std::nullopt);
}

TEST(ProcessSamplers, CpuUsageWithoutAValue) {
  // The fake clock records each requested sleep instead of waiting, so the sleep count below can
  // be checked exactly.
  platform::ScopedFakeClock clock;
  // Pid 0 answers -1 at once, without a single sleep.
  EXPECT_EQ(sys_info::GetProcessCpuUsage(0), -1);
  EXPECT_TRUE(clock->Sleeps().empty());
  // A process that does not exist never gives a value: three answers, three sleeps.
  EXPECT_EQ(sys_info::GetProcessCpuUsage(0x7FFFFFF0u), -1);
  // For a process that does not exist, each of the three attempts sleeps 250 ms before it gives
  // up.
  EXPECT_EQ(clock->Sleeps(), std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(250)));
}

TEST(ProcessSamplers, CpuUsageOfARunningProcess) {
  // Real time: a new sampler answers once two samples lie more than 250 ms apart.
  const int32_t usage = sys_info::GetProcessCpuUsage(static_cast<uint32_t>(::getpid()));
  // For the test's own process, the usage is a percentage from 0 to 100.
  EXPECT_GE(usage, 0);
  EXPECT_LE(usage, 100);
}

TEST(ProcessSamplers, PrivateMemory) {
  // A null process gives 0.
  EXPECT_EQ(sys_info::GetProcessPrivateMemoryKB(nullptr), 0u);
  auto self = platform::Process::Open(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  // Filling the 8 MiB with 1 touches every page, so the whole block counts as private memory, at
  // least 8 × 1024 KB.
  std::vector<char> block(8 << 20, 1);  // 8 MiB of private memory in use
  EXPECT_GE(sys_info::GetProcessPrivateMemoryKB(self.get()), 8u * 1024);
}

}  // namespace
