/*
 * Tests how report parameters are formatted, gathered and probed on a fake machine root. Formats
 * checks the pure helpers. ParamsTest sets the multi-instance name and binds the reporter's client
 * operations before each test. The tests then read the report config, the static map and the
 * volatile getters from registry values and settings they write themselves. The probe tests swap
 * the process-wide Probes hooks for lambdas and run ProbeVirtualization under a fake clock. They
 * then put the saved hooks back and check which HyperVState and VtState QWORDs were written under
 * the product key.
 */
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/probe/dexil_sdk.h"
#include "common/report/report_params.h"
#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "platform/base/clock.h"
#include "platform/stores/registry.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "report/reporter_binding.h"
#include "report/vantor_client.h"
#include "support/process_log.h"
#include "support/test_root.h"

namespace {
using quorvas_test::RootTest;

// This HKLM key holds the debug switch, and it is where the probe writes HyperVState and VtState.
const std::wstring kProductKey = L"SOFTWARE\\Halcyte\\Quorvas";

TEST(ReportParams, Formats) {
  EXPECT_EQ(param::UIntToString(0), "0");
  EXPECT_EQ(param::UIntToString(4294967295u), "4294967295");
  // Casting -1000 to uint32_t wraps it to 2^32 − 1000 = 4294966296, which is printed unsigned.
  EXPECT_EQ(param::UIntToString(static_cast<uint32_t>(-1000)), "4294966296");
  // The results match the value divided by 96 and printed with two decimals: 120 / 96 = 1.25, and
  // 0 gives 0.00.
  EXPECT_EQ(param::detail::DpiScale(96), "1.00");
  EXPECT_EQ(param::detail::DpiScale(120), "1.25");
  EXPECT_EQ(param::detail::DpiScale(0), "0.00");
  // The result matches the diagonal of 527 × 296 mm: √(527² + 296²) ≈ 604.4 mm, and 604.4 / 25.4 ≈
  // 23.8 inches.
  EXPECT_EQ(param::detail::ScreenInch(527, 296), "23.8");
  // Each flag is a decimal digit. With the fourth flag false the result is 111, so the fourth is
  // the highest digit and its zero drops out as a leading zero.
  EXPECT_EQ(param::detail::InstructionCode(true, true, true, false), 111u);
  EXPECT_EQ(param::detail::InstructionCode(true, true, true, true), 1111u);
  // A first argument of 16777216 gives 16, i.e. 16 × 1024 × 1024 per GiB. With it 0, the byte
  // count of 15.9 GiB rounds to 16.
  EXPECT_EQ(param::detail::PhysicalMemoryGiB(16777216, 0), 16u);
  EXPECT_EQ(param::detail::PhysicalMemoryGiB(0, static_cast<uint64_t>(15.9 * (1ull << 30))), 16u);
  // A nonzero first argument gives 1 whatever follows. Otherwise -1 passes through, and 1 counts
  // only when the flag is true; 0 stays 0.
  EXPECT_EQ(param::detail::VtState(1, -1, false), 1);
  EXPECT_EQ(param::detail::VtState(0, -1, true), -1);
  EXPECT_EQ(param::detail::VtState(0, 1, true), 1);
  EXPECT_EQ(param::detail::VtState(0, 1, false), 0);
  EXPECT_EQ(param::detail::VtState(0, 0, true), 0);
}

class ParamsTest : public RootTest {
 protected:
  void SetUp() override {
    MultiInst::Init(L"Quorvas");
    quorvas_report::Reporter::Instance().BindClient(reporter_binding::ClientOps());  // as the boot does
  }
};

TEST_F(ParamsTest, ReportConfig) {
  const struct {
    bool qword;
    uint64_t value;
    bool debug;
  } cases[] = {{true, 1, true}, {true, 2, false}, {true, 0, false}, {false, 1, false}};
  for (const auto& c : cases) {
    if (c.qword) {
      win_util::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"DEV_enable_vantor_debug", c.value);
    } else {
      // Deleting the tree first removes the QWORD left by earlier cases, so only the string value
      // remains.
      win_util::RegDeleteTree(HKEY_LOCAL_MACHINE, kProductKey);
      win_util::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, L"DEV_enable_vantor_debug", L"1");
    }
    quorvas_report::ReportConfig config;
    // transport is set beforehand to show that InitReportConfig leaves it alone.
    config.transport = 1;
    param::InitReportConfig(config);
    EXPECT_EQ(config.debug, c.debug) << c.value;
    EXPECT_EQ(config.transport, 1);
    EXPECT_EQ(config.app_key, dexil_sdk::ApplicationKey());
    EXPECT_TRUE(std::regex_match(config.app_key, std::regex("[A-Z0-9]{16}")));
    EXPECT_EQ(config.db_path, platform::ToUtf8(MultiInst::GetAppDataSubDir(4)));
  }
  // The setting overrides the key taken from dexil_sdk::ApplicationKey().
  ASSERT_TRUE(platform::SetSetting("/report/app_key", "OTHERKEY00000001"));
  quorvas_report::ReportConfig config;
  param::InitReportConfig(config);
  EXPECT_EQ(config.app_key, "OTHERKEY00000001");
}

TEST_F(ParamsTest, StaticAndVolatileMaps) {
  param::StaticParams statics;
  param::InitStaticParams(statics);
  // The 18 static entries are fixed when built. The 39 getters below are called on each use, so
  // registry writes made later still show through.
  EXPECT_EQ(statics.size(), 18u);
  EXPECT_EQ(statics["biz_id"], "Quorvas");
  EXPECT_EQ(statics["system_type"], "windows");
  EXPECT_EQ(statics["system_version"], "10.0.22631");
  EXPECT_EQ(statics["power_strategy"], "0");
  EXPECT_TRUE(std::regex_match(statics["session_id"],
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_TRUE(statics["laptop"] == "0" || statics["laptop"] == "1");

  param::ParamGetters getters;
  param::InitVolatileParams(getters);
  EXPECT_EQ(getters.size(), 39u);
  EXPECT_EQ(getters["hyperv_enable"](), "");  // absent, not "-2"
  EXPECT_EQ(getters["vt_enable"](), "");
  EXPECT_EQ(getters["client_type"](), "");
  EXPECT_EQ(getters["region"](), "CN");
  EXPECT_EQ(getters["ordel32"](), "");
  EXPECT_EQ(getters["ordel40"](), "");
  EXPECT_EQ(getters["dx36"](), "");
  EXPECT_EQ(getters["guid"](), VantorClient::VantorDeviceId());
  // This is -1 while no tray-mode value is in the registry.
  EXPECT_EQ(getters["is_system_tray_mode"](), "-1");
  EXPECT_EQ(getters["image_boot_count"](), "0");
  EXPECT_TRUE(std::regex_match(getters["memory_avail_phys"](), std::regex("[0-9]+MB")));
  EXPECT_TRUE(std::regex_match(getters["cpu_special_instruction"](), std::regex("[01]{1,4}")));

  // These are written after the getters were built; each getter call reads the current values.
  win_util::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"HyperVState", 1);
  win_util::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"VtState", 0);
  win_util::RegWriteString(HKEY_CURRENT_USER, MultiInst::GetRegKey(1), L"CurrentDpi", L"1.5");
  win_util::RegWriteQword(HKEY_CURRENT_USER, MultiInst::GetRegKey(1), L"is_system_tray_mode", 1);
  MultiInst::SetClientType(3);
  EXPECT_EQ(getters["hyperv_enable"](), "1");
  EXPECT_EQ(getters["vt_enable"](), "0");
  EXPECT_EQ(getters["dpi"](), "1.5");
  EXPECT_EQ(getters["is_system_tray_mode"](), "1");
  EXPECT_EQ(getters["client_type"](), "3");
}

// Describes one probe run: the Windows version setting and the hook results, plus what HyperVState
// and VtState read afterwards.
struct ProbeCase {
  const char* windows_version;
  int hypervisor, vt;
  bool firmware;
  const char* hyperv_state;  // "" when not written
  const char* vt_state;
};

class ProbeTest : public ParamsTest, public testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, WritesStates) {
  const ProbeCase c = GetParam();
  ASSERT_TRUE(platform::SetSetting("/windows_version", c.windows_version));
  param::detail::Probes& probes = param::detail::CurrentProbes();
  // The probes are process-wide; they are saved and put back right after the probe so no other
  // test runs with these lambdas.
  const param::detail::Probes saved = probes;
  int opengl = 0;
  probes.hypervisor_present = [&c] { return c.hypervisor; };
  probes.vt_support = [&c] { return c.vt; };
  probes.firmware_enabled = [&c] { return c.firmware; };
  probes.fetch_opengl_info = [&opengl] { ++opengl; };
  // The fake clock records sleeps instead of sleeping; the probe must sleep 500 ms in all and
  // fetch OpenGL info once.
  platform::ScopedFakeClock clock;
  param::ProbeVirtualization();
  probes = saved;
  EXPECT_EQ(clock->TotalSlept(), std::chrono::milliseconds(500));
  EXPECT_EQ(opengl, 1);
  // Returns "" when the QWORD is absent, otherwise its value as a signed number.
  auto read = [](const wchar_t* name) {
    if (!win_util::RegHasQwordHklm(kProductKey, name)) return std::string();
    return std::to_string(static_cast<int64_t>(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, name, 0)));
  };
  EXPECT_EQ(read(L"HyperVState"), c.hyperv_state);
  EXPECT_EQ(read(L"VtState"), c.vt_state);
}

TEST_F(ParamsTest, ProbeRecordsNothingAfterTheProductRecordsWereWithdrawn) {
  // A failed fresh install removes the product key; a late probe must not bring it back.
  param::detail::Probes& probes = param::detail::CurrentProbes();
  const param::detail::Probes saved = probes;
  probes.hypervisor_present = [] { return 1; };
  probes.vt_support = [] { return 1; };
  probes.firmware_enabled = [] { return true; };
  probes.fetch_opengl_info = [] {};
  platform::ScopedFakeClock clock;
  // Withdrawing before the probe means the probe must write neither record.
  // ResetMachineStatesForTesting lifts the withdrawal for later tests.
  param::WithdrawMachineStates();
  param::ProbeVirtualization();
  param::ResetMachineStatesForTesting();
  probes = saved;
  EXPECT_FALSE(win_util::RegHasQwordHklm(kProductKey, L"HyperVState"));
  EXPECT_FALSE(win_util::RegHasQwordHklm(kProductKey, L"VtState"));
}

// The states are best effort: one the hive refuses is logged, and the next run's probe writes it.
TEST_F(ParamsTest, AStateTheHiveRefusesIsLoggedAndTheNextProbeWritesIt) {
  param::detail::Probes& probes = param::detail::CurrentProbes();
  const param::detail::Probes saved = probes;
  probes.hypervisor_present = [] { return 0; };
  probes.vt_support = [] { return 1; };
  probes.firmware_enabled = [] { return true; };
  probes.fetch_opengl_info = [] {};
  platform::ScopedFakeClock clock;
  quorvas_test::LogWatch log;
  // Writes to the product key fail until the keys are cleared, so the first probe logs one line
  // for each record.
  platform::reg::SetDeniedKeyForTesting(HKEY_LOCAL_MACHINE, kProductKey);
  param::ProbeVirtualization();
  platform::reg::ClearDeniedKeysForTesting();
  EXPECT_EQ(log.Count("the record HyperVState cannot be written; the next run writes it again"), 1) << log.Text();
  EXPECT_EQ(log.Count("the record VtState cannot be written; the next run writes it again"), 1);
  // With the key writable again, the second probe writes both records; 9 is what RegReadQword
  // returns when a value is missing.
  param::ProbeVirtualization();
  probes = saved;
  EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"HyperVState", 9), 0u);
  EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"VtState", 9), 1u);
}

// Version 6.1.7601 writes neither record. A hypervisor result of -1 leaves HyperVState unwritten.
// With a hypervisor present, VtState is 1 even when vt is -1.
INSTANTIATE_TEST_SUITE_P(Cases, ProbeTest,
                         testing::Values(ProbeCase{"6.1.7601", 1, 1, true, "", ""},
                                         ProbeCase{"10.0.22631", 0, -1, true, "0", ""},
                                         ProbeCase{"10.0.22631", 1, -1, false, "1", "1"},
                                         ProbeCase{"10.0.22631", 0, 1, true, "0", "1"},
                                         ProbeCase{"10.0.22631", 0, 1, false, "0", "0"},
                                         ProbeCase{"10.0.22631", -1, 0, true, "", "0"}));

}  // namespace
