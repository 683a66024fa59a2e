// Processor, system, board, disc-type and virtualization probes.
#include <gtest/gtest.h>

#include <map>

#include "common/probe/board_probe.h"
#include "common/probe/cpu_probe.h"
#include "common/probe/disk_probe.h"
#include "common/probe/os_probe.h"
#include "common/probe/virtualization.h"
#include "platform/stores/registry.h"
#include "probe_fixture.h"

namespace {
using namespace probe_test;
using sys_info::CpuidRegs;

// A processor described by its CPUID leaves (missing leaves read as zeros).
sys_info::CpuidFunction FakeCpu(std::map<uint32_t, CpuidRegs> leaves) {
  // The map is captured by value, so the returned function does not depend on the caller's map.
  return [leaves](uint32_t leaf) {
    auto it = leaves.find(leaf);
    return it == leaves.end() ? CpuidRegs{0, 0, 0, 0} : it->second;
  };
}

// Packs four characters into a register value in memory order, the way CPUID returns vendor and
// brand text.
uint32_t Word(const char* four) {
  uint32_t value = 0;
  std::memcpy(&value, four, 4);
  return value;
}

// Leaf 0 of a vendor text of 12 characters (EBX, EDX, ECX order).
CpuidRegs VendorLeaf(const char* text, uint32_t max_leaf = 0x16) {
  // Registers are in EAX, EBX, ECX, EDX order, so characters 8 to 11 go to the third slot and
  // characters 4 to 7 to the fourth.
  return {max_leaf, Word(text), Word(text + 8), Word(text + 4)};
}

// Builds a Hyper-V guest: leaf 1 sets ECX bit 31, leaf 0x40000000 gives the maximum leaf
// 0x4000000B and the vendor "Microsoft Hv", and leaf 0x40000003 carries `privileges` in EBX.
std::map<uint32_t, CpuidRegs> HyperV(uint32_t privileges) {
  return {{0, VendorLeaf("GenuineIntel")},
          {1, {0, 0, 1u << 31, 0}},
          {0x40000000u, {0x4000000B, Word("Micr"), Word("osof"), Word("t Hv")}},
          {0x40000001u, {0x31237648, 0, 0, 0}},
          {0x40000003u, {0, privileges, 0, 0}}};
}

TEST(CpuProbe, BrandAndVendor) {
  auto leaves = std::map<uint32_t, CpuidRegs>{{0, VendorLeaf("AuthenticAMD")}};
  // The brand is 48 characters with blanks at both ends, spread 16 bytes each over leaves
  // 0x80000002 to 0x80000004.
  const char brand48[49] = "  AMD Ryzen 7 5800X 8-Core Processor            ";
  for (uint32_t i = 0; i < 3; ++i) {
    CpuidRegs r;
    std::memcpy(r.data(), brand48 + 16 * i, 16);
    leaves[0x80000002u + i] = r;
  }
  int vendor = -1;
  std::string brand = "old";
  // Also returns the vendor code: 2 for AMD, and per the cases below 1 for Intel, 3 for Hygon and
  // 0 when leaf 0 reports a maximum leaf of 0. Brand leaves that read as zeros leave the brand
  // untouched.
  EXPECT_EQ(sys_info::detail::GetCpuBrandFrom(FakeCpu(leaves), &vendor, &brand), 2);
  EXPECT_EQ(vendor, sys_info::kCpuVendorAmd);
  EXPECT_EQ(brand, brand48);  // blanks kept on both ends

  // No brand leaves: the brand stays; vendor by leaf 0.
  const struct {
    CpuidRegs leaf0;
    int vendor;
  } cases[] = {{VendorLeaf("GenuineIntel"), 1}, {VendorLeaf("HygonGenuine"), 3},
               {VendorLeaf("GenuineIntel", 0), 0}};
  for (const auto& c : cases) {
    brand = "old";
    EXPECT_EQ(sys_info::detail::GetCpuBrandFrom(FakeCpu({{0, c.leaf0}}), &vendor, &brand), c.vendor);
    EXPECT_EQ(brand, "old");
  }
  // The real processor answers without failing.
  sys_info::GetCpuBrand(&vendor, &brand);
  // Only the range 0 to 3 is checked, since the real vendor varies.
  EXPECT_GE(vendor, 0);
  EXPECT_LE(vendor, 3);
}

TEST(CpuProbe, VirtualizationSupportAndHyperV) {
  using sys_info::detail::HypervisorPresentFrom;
  using sys_info::detail::VirtualizationEnabledFrom;
  using sys_info::detail::VtSupportFrom;
  // Intel support is bit 5 of leaf 1 ECX; the next check sets every other bit and gets 0.
  EXPECT_EQ(VtSupportFrom(FakeCpu({{0, VendorLeaf("GenuineIntel")}, {1, {0, 0, 1u << 5, 0}}})), 1);
  EXPECT_EQ(VtSupportFrom(FakeCpu({{0, VendorLeaf("GenuineIntel")}, {1, {0, 0, ~(1u << 5), 0}}})), 0);
  // AMD support comes from value 4, bit 2, of leaf 0x80000001 ECX, and any other vendor gives -1
  // even with all bits set.
  EXPECT_EQ(VtSupportFrom(FakeCpu({{0, VendorLeaf("AuthenticAMD")}, {0x80000001u, {0, 0, 4, 0}}})), 1);
  EXPECT_EQ(VtSupportFrom(FakeCpu({{0, VendorLeaf("CentaurHauls")}, {1, {0, 0, ~0u, 0}}})), -1);

  // Hyper-V counts only with privilege bit 11 set, the "Microsoft Hv" vendor and a maximum
  // hypervisor leaf above 0x40000004.
  EXPECT_EQ(HypervisorPresentFrom(FakeCpu(HyperV(1u << 11))), 1);
  EXPECT_EQ(HypervisorPresentFrom(FakeCpu(HyperV(0))), 0);
  auto kvm = HyperV(1u << 11);
  kvm[0x40000000u] = {0x40000005, Word("KVMK"), Word("VMKV"), Word("M\0\0\0")};
  EXPECT_EQ(HypervisorPresentFrom(FakeCpu(kvm)), 0);
  auto old = HyperV(1u << 11);
  old[0x40000000u][0] = 0x40000004;
  EXPECT_EQ(HypervisorPresentFrom(FakeCpu(old)), 0);

  // The arguments are the Hyper-V answer, the VT support answer and the firmware flag. Without
  // Hyper-V, an unknown VT answer stays -1, and otherwise both VT support and the firmware flag
  // are needed.
  EXPECT_EQ(VirtualizationEnabledFrom(1, 0, false), 1);  // Hyper-V whatever the VT bits
  EXPECT_EQ(VirtualizationEnabledFrom(0, -1, true), -1);
  EXPECT_EQ(VirtualizationEnabledFrom(0, 1, true), 1);
  EXPECT_EQ(VirtualizationEnabledFrom(0, 1, false), 0);
  EXPECT_EQ(VirtualizationEnabledFrom(0, 0, true), 0);
  // Cached for the process.
  EXPECT_EQ(sys_info::GetVtSupport(), sys_info::GetVtSupport());
  EXPECT_EQ(sys_info::IsHypervisorPresent(), sys_info::IsHypervisorPresent());
}

using SystemProbe = ProbeTest;

TEST_F(SystemProbe, FirmwareFlagFromCpuinfo) {
  const fs::path tree = SysRoot();
  EXPECT_FALSE(sys_info::IsVirtFirmwareEnabled());  // absent
  // "vmx" counts only as a whole word of the "flags" line; "vmxx", "svm_lock" and the "vmx flags"
  // line do not.
  WriteFile(tree / "proc/cpuinfo", "processor\t: 0\nflags\t\t: fpu vme vmx sse\nvmx flags\t: ept\n");
  EXPECT_TRUE(sys_info::IsVirtFirmwareEnabled());
  WriteFile(tree / "proc/cpuinfo", "processor\t: 0\nflags\t\t: fpu vmxx svm_lock\nvmx flags\t: vmx\n");
  EXPECT_FALSE(sys_info::IsVirtFirmwareEnabled());
}

TEST_F(SystemProbe, OsVersionIsTheEmulatedWindowsNotTheKernel) {
  // With no setting, the version is the default 10.0.22631.
  EXPECT_EQ(sys_info::GetOsVersion(), "10.0.22631");
  platform::SetSetting("/windows_version", "6.1.7601");
  EXPECT_EQ(sys_info::GetOsVersion(), "6.1.7601");
  platform::SetSetting("/windows_version", "10.0.89999");
  // The build wraps at 16 bits: 89999 - 65536 = 24463.
  EXPECT_EQ(sys_info::GetOsVersion(), "10.0.24463");  // build cut to 16 bits
  // A text that is no version is refused when the file is loaded, and reads as the default.
  platform::SetSetting("/windows_version", "garbage");
  EXPECT_EQ(sys_info::GetOsVersion(), "10.0.22631");
}

TEST(SystemNames, NativeArchitecture) {
  const struct {
    const char* machine;
    const char* name;
  } cases[] = {{"x86_64", "x64"}, {"aarch64", "ARM64"}, {"i686", "x86"}, {"armv7l", "ARM"},
               {"ia64", "IA64"}, {"riscv64", "Unknown"}};
  // Any machine name not in the table maps to "Unknown".
  for (const auto& c : cases) EXPECT_EQ(sys_info::detail::NativeArchFrom(c.machine), c.name);
  EXPECT_NE(sys_info::GetNativeArch(), "");
}

TEST_F(SystemProbe, BoardManufacturer) {
  const fs::path tree = SysRoot();
  // GetBoardManufacturer refreshes the stored value that BoardManufacturer() returns, so it is
  // called before each read.
  sys_info::GetBoardManufacturer();
  EXPECT_EQ(sys_info::BoardManufacturer(), "");  // absent
  WriteFile(tree / "sys/class/dmi/id/board_vendor", "Acme Boards Inc.\n");
  sys_info::GetBoardManufacturer();
  // Blanks and the line end are removed from the stored value.
  EXPECT_EQ(sys_info::BoardManufacturer(), "AcmeBoardsInc.");
  // The header word, the blanks and the line breaks, including the doubled "\r", are dropped,
  // leaving the value "X".
  EXPECT_EQ(sys_info::detail::BoardManufacturerFrom("Manufacturer  \r\r\nManufacturer X\r\n"), "X");
}

TEST(FormatPathTest, FitsOrFails) {
  wchar_t buffer[sys_info::kFormatPathSize];
  // The call returns the formatted length, 6 here.
  EXPECT_EQ(sys_info::FormatPath(buffer, L"\\\\?\\{}:", L'C'), 6);
  EXPECT_EQ(std::wstring(buffer), L"\\\\?\\C:");
  // The buffer holds 259 characters plus the terminator. 260 characters do not fit, so the call
  // returns -1 and leaves an empty string.
  EXPECT_EQ(sys_info::FormatPath(buffer, L"{}", std::wstring(259, L'a')), 259);
  EXPECT_EQ(sys_info::FormatPath(buffer, L"{}", std::wstring(260, L'a')), -1);
  EXPECT_EQ(buffer[0], L'\0');
}

TEST_F(SystemProbe, ImageBusTypeFollowsTheImageDrive) {
  platform::SetSetting("/elevated", true);
  platform::SetSetting("/drives", nlohmann::json::array({
      {{"letter", "C"}, {"kind", "fixed"}, {"file_system", "NTFS"}},
      {{"letter", "D"}, {"kind", "fixed"}, {"usb", true}, {"file_system", "NTFS"}}}));
  sys_info::ProbeImageDiskBusType();
  // The default install drive C: is not USB, so the bus type is not 7.
  EXPECT_NE(sys_info::ImageDiskBusType(), 7u);
  ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halcyte\\Quorvas",
                                       L"InstallPath", L"D:\\Quorvas"));
  sys_info::ProbeImageDiskBusType();
  // With InstallPath on D:, the USB drive, the bus type becomes 7.
  EXPECT_EQ(sys_info::ImageDiskBusType(), 7u);
  platform::SetSetting("/elevated", false);
  sys_info::ProbeImageDiskBusType();
  // When unelevated, the probe yields 0.
  EXPECT_EQ(sys_info::ImageDiskBusType(), 0u);
}

// ---- disc type: once per process -------------------------------------------------------------

const std::wstring kProductKey = L"SOFTWARE\\Halcyte\\Quorvas";

TEST_F(SystemProbe, DiscTypeIsProbedOncePerProcess) {
  platform::SetSetting("/elevated", true);
  quorvas_test::TempDir dir;
  // The child checks the caching in its own process, and the parent then sees the value 1 that the
  // child leaves behind.
  EXPECT_EQ(RunChild("DiscType", "probe_child", dir.path()), 0u);
  EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"VDIImageDiscType", 9), 1u);
}

TEST_F(SystemProbe, DiscTypeOfARotatingDisk) {
  platform::SetSetting("/elevated", true);
  platform::SetSetting("/drives", nlohmann::json::array({
      {{"letter", "C"}, {"kind", "fixed"}, {"file_system", "NTFS"}, {"ssd", false}}}));
  sys_info::ProbeVdiImageDiscType();
  // A C: drive that is not solid-state stores 0.
  EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"VDIImageDiscType", 9), 0u);
}

TEST(ProbeChild, DiscType) {
  if (!InChild()) GTEST_SKIP() << "runs in a child process";
  MultiInst::Init(L"Quorvas");
  // Never written: 0 and the probe starts (it may already have written when the call reads).
  const int first = sys_info::GetVdiImageDiscType();
  EXPECT_TRUE(first == 0 || first == 1);
  ASSERT_TRUE(WaitFor([] { return win_util::RegHasQwordHklm(kProductKey, L"VDIImageDiscType"); }));
  EXPECT_EQ(sys_info::GetVdiImageDiscType(), 1);  // the default C: is solid-state
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"VDIImageDiscType", 0));
  EXPECT_EQ(sys_info::GetVdiImageDiscType(), 1);  // cached
  // Restores 1 so that the parent's check after the child exits sees the probed value.
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"VDIImageDiscType", 1));
}

// ---- the virtualization driver -----------------------------------------------------------------

class VtDriverTest : public ProbeTest {
 protected:
  // Every case starts elevated, with the driver file present in the version folder.
  void SetUp() override {
    ProbeTest::SetUp();
    platform::SetSetting("/elevated", true);
    WriteFile(Host(VersionDir() + L"\\cpuinfo_signed.sys"), "driver");
  }
  // The processor's IA32_FEATURE_CONTROL register in the fixture tree (none: no register file).
  void Msr(std::optional<uint64_t> feature_control, size_t bytes = 8) {
    const fs::path tree = SysRoot();
    if (!feature_control) return;
    // The register file is read at offset 0x3A, so that many zero bytes come first; a `bytes`
    // value below 8 gives a short read.
    std::string content(0x3A, '\0');
    content.append(reinterpret_cast<const char*>(&*feature_control), bytes);
    WriteFile(tree / "dev/cpu/0/msr", content);
  }
  // An absent VtState value reads as nullopt, which sets it apart from a stored 0.
  std::optional<uint64_t> VtState() {
    if (!win_util::RegHasQwordHklm(kProductKey, L"VtState")) return std::nullopt;
    return win_util::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"VtState", 0);
  }
};

TEST_F(VtDriverTest, AnswersFromTheDriver) {
  const struct {
    uint64_t msr;
    size_t bytes;
    int32_t state;
  } cases[] = {{0x5, 8, 1}, {0x1, 8, 0}, {0x4, 8, 0}, {0x5, 4, -1}};
  for (const auto& c : cases) {
    quorvas_test::TempRoot fresh;
    SetUp();
    Msr(c.msr, c.bytes);
    vt_driver::Probe probe;
    EXPECT_EQ(probe.Query(), c.state) << c.msr;
    // The stored value is the state sign-extended, so -1 is stored as all ones.
    EXPECT_EQ(VtState(), std::optional<uint64_t>(static_cast<uint64_t>(static_cast<int64_t>(c.state))));
    // Each query removes the driver service afterwards.
    EXPECT_FALSE(vt_driver::ServiceInstalled());  // removed again
  }
}

TEST_F(VtDriverTest, TheAnswerIsKeptForTheProcess) {
  Msr(0x5);
  vt_driver::Probe probe;
  EXPECT_EQ(probe.Query(), 1);
  ASSERT_EQ(platform::reg::DeleteValue(HKEY_LOCAL_MACHINE, kProductKey, L"VtState"), 0u);
  Msr(0x1);
  // The same Probe returns its first answer without reading the register or storing again.
  EXPECT_EQ(probe.Query(), 1);
  EXPECT_EQ(VtState(), std::nullopt);  // not asked again, not written again
}

TEST_F(VtDriverTest, NoDeviceLeavesTheServiceAndWritesNothing) {
  Msr(std::nullopt);  // the stand-in driver has no register to read
  vt_driver::Probe probe;
  // Without the register file, the query gives -1, stores nothing and leaves the service
  // installed.
  EXPECT_EQ(probe.Query(), -1);
  EXPECT_EQ(VtState(), std::nullopt);
  EXPECT_TRUE(vt_driver::ServiceInstalled());
  // The next process removes the left-over service and installs it again.
  Msr(0x5);
  vt_driver::Probe next;
  // A later Probe removes the service left behind, installs it again and answers.
  EXPECT_EQ(next.Query(), 1);
  EXPECT_FALSE(vt_driver::ServiceInstalled());
}

TEST_F(VtDriverTest, FailuresBeforeTheDevice) {
  Msr(0x5);
  platform::SetSetting("/elevated", false);  // no access to the service manager
  vt_driver::Probe unelevated;
  // When unelevated, the service cannot be set up.
  EXPECT_EQ(unelevated.Query(), -1);
  platform::SetSetting("/elevated", true);
  fs::remove(Host(VersionDir() + L"\\cpuinfo_signed.sys"));  // the driver cannot start
  vt_driver::Probe no_driver;
  // Without the driver file the query fails as well, and neither failure stores VtState.
  EXPECT_EQ(no_driver.Query(), -1);
  EXPECT_EQ(VtState(), std::nullopt);
}

TEST_F(VtDriverTest, WriteVtStateSignExtends) {
  EXPECT_TRUE(param::WriteVtState(-1));
  EXPECT_EQ(VtState(), std::optional<uint64_t>(0xFFFFFFFFFFFFFFFFull));
}

}  // namespace
