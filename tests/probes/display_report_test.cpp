// The display report our report program writes: adapters, drivers and memory from fixture trees
// under "/sys_root", monitors from given X facts, and the whole run through the real program.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/probe/display_report.h"
#include "common/probe/display_report_writer.h"
#include "common/probe/graphic_info.h"
#include "common/probe/pci_display.h"
#include "platform/desktop/screen.h"
#include "probe_fixture.h"
#include "xvfb_screen.h"

namespace {
using namespace probe_test;

// Checks the display report the report program writes and how it is parsed into DisplayCard
// records. DisplayReportTest builds a fixture tree under SysRoot(): a small pci.ids name table,
// the kernel release and version text, PCI functions with their class, ids and revision, and
// drivers bound through symbolic links the way the kernel lays them out. BuildReport reads that
// tree and optional X facts. ParseReportFile and GraphicInfoDetector::ParseDxdiag read the report
// back. Each test checks the card fields, or searches the report text for lines the parser does
// not keep.
constexpr char kPciIds[] =
    "# pci.ids fixture\n"
    "8086  Intel Corporation\n"
    "\t4680  AlderLake-S GT1\n"
    "\t7ad0  Alder Lake-S PCH HD Audio\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t73df  Navi 22 [Radeon RX 6700/6700 XT/6750 XT / 6800M/6850M XT]\n"
    "10de  NVIDIA Corporation\n"
    "\t2504  GA106 [GeForce RTX 3060 Lite Hash Rate]\n";

class DisplayReportTest : public ProbeTest {
 protected:
  void SetUp() override {
    // The base SetUp must run first; SysRoot then gives the tree the probes read.
    ProbeTest::SetUp();
    tree_ = SysRoot();
    WriteFile(tree_ / "usr/share/misc/pci.ids", kPciIds);
    // The release serves as the driver version of in-tree modules, and the date inside the version
    // text becomes every driver's date.
    WriteFile(tree_ / "proc/sys/kernel/osrelease", "6.1.0-28-amd64\n");
    WriteFile(tree_ / "proc/sys/kernel/version",
              "#1 SMP PREEMPT_DYNAMIC Debian 6.1.119-1 (2024-11-22)\n");
  }

  // A PCI function of `pci_class` in the fixture tree.
  fs::path Device(const char* slot, const char* pci_class, const char* vendor, const char* id) {
    const fs::path dir = tree_ / "sys/bus/pci/devices" / slot;
    // The class decides whether a function counts as a display adapter: the 0x03 classes count,
    // the 0x0403 audio function does not.
    WriteFile(dir / "class", std::string(pci_class) + "\n");
    WriteFile(dir / "vendor", std::string(vendor) + "\n");
    WriteFile(dir / "device", std::string(id) + "\n");
    // These fixed subsystem ids and the revision show up in the Device Key as
    // SUBSYS_88821043&REV_0C.
    WriteFile(dir / "subsystem_vendor", "0x1043\n");
    WriteFile(dir / "subsystem_device", "0x8882\n");
    WriteFile(dir / "revision", "0x0c\n");
    return dir;
  }
  // Binds kernel module `module` to the device, with an optional version and loaded size.
  void Bind(const fs::path& device, const char* module, const char* version, const char* size) {
    const fs::path driver = tree_ / "sys/bus/pci/drivers" / module;
    const fs::path module_dir = tree_ / "sys/module" / module;
    fs::create_directories(driver);
    fs::create_directories(module_dir);
    // Devices bound to the same module share one driver folder, so its module link is made only
    // once.
    if (!fs::exists(driver / "module")) fs::create_symlink(module_dir, driver / "module");
    // The device's driver link names the driver folder, whose name appears as the Driver Name.
    fs::create_symlink(driver, device / "driver");
    if (version) WriteFile(module_dir / "version", std::string(version) + "\n");
    if (size) WriteFile(module_dir / "coresize", std::string(size) + "\n");
  }

  static std::vector<DisplayCard> Parse(const std::string& report, const fs::path& dir) {
    WriteFile(dir / "report.log", report);
    std::vector<DisplayCard> cards;
    // Fails the test if parsing fails, but still returns whatever was read.
    EXPECT_TRUE(display_report::ParseReportFile(dir / "report.log", &cards));
    return cards;
  }

  fs::path tree_;
};

platform::screen::DisplayInfo TwoMonitors() {
  platform::screen::DisplayInfo x;
  // The screen spans both monitors side by side: 2560 + 1920 = 4480 wide.
  x.width = 4480;
  x.height = 1440;
  x.depth = 24;
  x.dpi = 96;
  platform::screen::Monitor primary;
  primary.output = "DP-1";
  primary.primary = true;
  primary.width = 2560;
  primary.height = 1440;
  primary.refresh_hz = 144;
  primary.native_width = 2560;
  primary.native_height = 1440;
  // The side monitor starts as a copy of the primary and overrides only the output, the primary
  // flag, the mode and the refresh rate.
  platform::screen::Monitor side = primary;
  side.output = "HDMI-1";
  side.primary = false;
  side.width = 1920;
  side.height = 1080;
  side.refresh_hz = 60;
  x.monitors = {primary, side};
  return x;
}

TEST_F(DisplayReportTest, OneBlockPerAdapterWithDriverMemoryAndMonitors) {
  const fs::path intel = Device("0000:00:02.0", "0x030000", "0x8086", "0x4680");
  Device("0000:00:1f.3", "0x040380", "0x8086", "0x7ad0");  // audio: not a display adapter
  const fs::path amd = Device("0000:03:00.0", "0x030000", "0x1002", "0x73df");
  WriteFile(intel / "boot_vga", "0\n");
  WriteFile(amd / "boot_vga", "1\n");  // the X display hangs on the adapter the firmware used
  WriteFile(amd / "mem_info_vram_total", "12868124672\n");
  Bind(intel, "i915", nullptr, "3784704");  // in-tree: the kernel release is its version
  Bind(amd, "amdgpu", "23.20.5", nullptr);

  const std::string report = display_report::BuildReport(TwoMonitors());
  const std::vector<DisplayCard> cards = Parse(report, root_.path());
  // Two cards in slot order, Intel at 00:02.0 before AMD at 03:00.0; the parsed fields keep a
  // leading space.
  ASSERT_EQ(cards.size(), 2u) << report;
  EXPECT_EQ(cards[0].cardName, " AlderLake-S GT1");
  EXPECT_EQ(cards[0].manufacturer, " Intel Corporation");
  EXPECT_EQ(cards[0].driverVersion, " 6.1.0-28-amd64");
  // The date 2024-11-22 in the kernel version text becomes 11/22/2024 for both drivers.
  EXPECT_EQ(cards[0].driverDate, " 11/22/2024");
  EXPECT_EQ(cards[1].cardName, " Navi 22 [Radeon RX 6700/6700 XT/6750 XT / 6800M/6850M XT]");
  EXPECT_EQ(cards[1].manufacturer, " Advanced Micro Devices, Inc. [AMD/ATI]");
  EXPECT_EQ(cards[1].driverVersion, " 23.20.5");
  EXPECT_EQ(cards[1].driverDate, " 11/22/2024");

  const size_t second = report.find("Navi 22");
  ASSERT_NE(second, std::string::npos);
  const std::string first_block = report.substr(0, second);
  const std::string second_block = report.substr(second);
  // SUBSYS is the subsystem device followed by the vendor (8882, then 1043), and REV is the
  // revision in upper-case hex.
  EXPECT_NE(first_block.find("Device Key: Enum\\PCI\\VEN_8086&DEV_4680&SUBSYS_88821043&REV_0C"),
            std::string::npos);
  EXPECT_NE(first_block.find("Driver Name: i915\r\n"), std::string::npos);
  EXPECT_NE(first_block.find("Driver Date/Size: 11/22/2024, 3784704 bytes\r\n"), std::string::npos);
  // Monitors go only to the boot_vga adapter, so the Intel block has none.
  EXPECT_EQ(first_block.find("Monitor Name:"), std::string::npos);
  // 12868124672 bytes / 1048576 = exactly 12272 MB.
  EXPECT_NE(second_block.find("Display Memory: 12272 MB\r\n"), std::string::npos);
  EXPECT_NE(second_block.find("Monitor Name: DP-1\r\n        Current Mode: 2560 x 1440 (24 bit) "
                              "(144Hz)\r\n         Native Mode: 2560 x 1440\r\n"),
            std::string::npos);
  EXPECT_NE(second_block.find("Monitor Name: HDMI-1\r\n        Current Mode: 1920 x 1080 (24 bit) "
                              "(60Hz)\r\n"),
            std::string::npos);
  // Without an X display no adapter names monitors.
  EXPECT_EQ(display_report::BuildReport(std::nullopt).find("Monitor Name:"), std::string::npos);
}

TEST_F(DisplayReportTest, AdapterWithoutNamesOrDriverIsUnknown) {
  Device("0000:01:00.0", "0x030200", "0x1234", "0x5678");  // not in pci.ids, no driver bound
  const std::string report = display_report::BuildReport(std::nullopt);
  const std::vector<DisplayCard> cards = Parse(report, root_.path());
  ASSERT_EQ(cards.size(), 1u) << report;
  // Unknown ids and no bound driver give Unknown in every field; class 0x030200 still counts as a
  // display adapter.
  EXPECT_EQ(cards[0].cardName, " Unknown");
  EXPECT_EQ(cards[0].manufacturer, " Unknown");
  EXPECT_EQ(cards[0].driverVersion, " Unknown");
  EXPECT_EQ(cards[0].driverDate, " Unknown");
}

TEST_F(DisplayReportTest, NamesCannotEndACardOrTheSection) {
  // Hostile names: the report's own words and a line break inside pci.ids names.
  WriteFile(tree_ / "usr/share/misc/pci.ids",
            "10de  Sound Devices\n\t2504  X Driver Date/Size: 1/1/1999\rCard name: Y\n");
  // Both devices use the same hostile pci.ids entry, so both cards exercise the escaping.
  Device("0000:01:00.0", "0x030000", "0x10de", "0x2504");
  Device("0000:02:00.0", "0x030000", "0x10de", "0x2504");
  const std::vector<DisplayCard> cards = Parse(display_report::BuildReport(std::nullopt), root_.path());
  ASSERT_EQ(cards.size(), 2u);
  // The colons become underscores and the carriage return becomes a space, so no name can start a
  // new report line.
  EXPECT_EQ(cards[0].cardName, " X Driver Date/Size_ 1/1/1999 Card name_ Y");
  // A vendor name equal to the "Sound Devices" heading loses its last letter to an underscore, so
  // it cannot open that section.
  EXPECT_EQ(cards[1].manufacturer, " Sound Device_");
  // The date-like text inside the name does not become a driver date.
  EXPECT_EQ(cards[1].driverDate, " Unknown");
}

TEST_F(DisplayReportTest, MemoryWhereTheKernelShowsIt) {
  const fs::path device = Device("0000:01:00.0", "0x030000", "0x10de", "0x2504");
  const struct {
    const char* vram_total;  // nullptr: no such file
    const char* resource;
    uint64_t expected;
  } cases[] = {
      {"8573157376\n", "", 8573157376},
      {"0\n", "0x00000000fb000000 0x00000000fbffffff 0x0000000000040200\n"
              "0x000000e000000000 0x000000e1ffffffff 0x000000000014220c\n"
              "0x000000e200000000 0x000000e201ffffff 0x000000000014220c\n", 8ull << 30},
      {nullptr, "0x00000000fb000000 0x00000000fbffffff 0x0000000000040200\n", 0},  // not prefetchable
      {"lots\n", "garbage\n0x10 0x0f 0x2200\n", 0},
      {nullptr, "", 0},
  };
  // Second case, worked through: a vram total of 0 is passed over for the resource lines. The 16
  // MiB window is not prefetchable, and of the prefetchable 8 GiB and 32 MiB windows the answer is
  // 8 GiB, not their sum. Unparsable numbers and an end below the start give 0.
  for (const auto& c : cases) {
    // Removing the file first lets the cases without it run after cases that wrote it.
    fs::remove(device / "mem_info_vram_total");
    if (c.vram_total) WriteFile(device / "mem_info_vram_total", c.vram_total);
    WriteFile(device / "resource", c.resource);
    EXPECT_EQ(pci::AdapterMemoryBytes(device), c.expected) << c.resource;
  }
}

TEST_F(DisplayReportTest, TheReportProgramWritesWhatTheDetectorReads) {
  // The list starts with one card, so an empty result shows that the earlier contents were
  // dropped.
  std::vector<DisplayCard> cards{DisplayCard{}};
  // A machine without display adapters: a report with an empty section, so no cards.
  GraphicInfoDetector::ParseDxdiag(cards);
  EXPECT_TRUE(cards.empty());
  // The report path is a Windows path, and Host maps it to the host file the program wrote.
  const std::wstring path = display_report::ReportFilePath();
  EXPECT_NE(ReadFile(Host(path)).find("Display Devices"), std::string::npos);

  Bind(Device("0000:01:00.0", "0x030000", "0x10de", "0x2504"), "nvidia", "535.183.01", "58458112");
  Device("0000:00:02.0", "0x030000", "0x8086", "0x4680");
  GraphicInfoDetector::ParseDxdiag(cards);
  // Cards follow slot order, so the Intel adapter at 0000:00:02.0 comes first even though it was
  // added second.
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].cardName, " AlderLake-S GT1");
  EXPECT_EQ(cards[1].cardName, " GA106 [GeForce RTX 3060 Lite Hash Rate]");
  EXPECT_EQ(cards[1].manufacturer, " NVIDIA Corporation");
  EXPECT_EQ(cards[1].driverVersion, " 535.183.01");
  EXPECT_EQ(cards[1].driverDate, " 11/22/2024");

  // A report that cannot be written fails the run: no cards.
  fs::remove(Host(path));
  // A folder in the report's place makes the write fail, and the run then leaves no cards.
  fs::create_directory(Host(path));
  GraphicInfoDetector::ParseDxdiag(cards);
  EXPECT_TRUE(cards.empty());
}

TEST_F(DisplayReportTest, MonitorsOfARealXDisplay) {
  XvfbScreen x;
  if (!XvfbScreen::Program()) GTEST_SKIP() << "Xvfb is not installed";
  // Starts an Xvfb screen of 1600x900 at depth 24, which the report must show as the current mode.
  ASSERT_TRUE(x.Start("1600x900x24", 120));
  Device("0000:00:02.0", "0x030000", "0x8086", "0x4680");
  std::vector<DisplayCard> cards;
  GraphicInfoDetector::ParseDxdiag(cards);  // the program inherits DISPLAY
  // There is one adapter and no boot_vga file, yet the monitor's mode still appears in the report.
  ASSERT_EQ(cards.size(), 1u);
  const std::string report = ReadFile(Host(display_report::ReportFilePath()));
  EXPECT_NE(report.find("Current Mode: 1600 x 900 (24 bit)"), std::string::npos) << report;
}

}  // namespace
