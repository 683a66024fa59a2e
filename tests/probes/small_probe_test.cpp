// Power status, antivirus, Wi-Fi, the OpenGL demo and the GPU profile.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "common/probe/antivirus.h"
#include "common/probe/opengl_probe.h"
#include "common/probe/power_status.h"
#include "common/probe/wifi_helper.h"
#include "platform/stores/registry.h"
#include "probe_fixture.h"

namespace {
using namespace probe_test;

// ---- power ------------------------------------------------------------------------------------

TEST(PowerRules, FromTheSystemAnswer) {
  // Each case is one answer from the system: the raw AC line status, battery flag, percent, life
  // time and full life time, then the online state, battery presence, battery fraction (0 to 1)
  // and remaining seconds expected from them. A percent of 255 reads as 1.0, and 0xFFFFFFFF marks
  // an unknown time.
  const struct {
    uint8_t line, flag, percent;
    uint32_t life, full;
    bool online, present;
    double battery, remaining;
  } cases[] = {
      {255, 128, 255, 0xFFFFFFFF, 0xFFFFFFFF, true, false, 1.0, 0.0},  // desktop
      {1, 1, 100, 0xFFFFFFFF, 0xFFFFFFFF, true, true, 1.0, 0.0},       // mains, full
      {1, 8, 40, 0xFFFFFFFF, 3600, true, true, 0.4, 3600.0},           // charging
      {1, 8, 40, 0xFFFFFFFF, 0xFFFFFFFF, true, true, 0.4, -1.0},
      {0, 0, 55, 5400, 9999, false, true, 0.55, 5400.0},               // on battery
      {0, 0, 255, 0xFFFFFFFF, 0, false, true, 1.0, -1.0},
  };
  // Remaining time comes from the life time when on battery (5400 even though the full time says
  // 9999), from the full time while charging (3600), and is -1 when neither is known.
  for (const auto& c : cases) {
    SYSTEM_POWER_STATUS system;
    system.ACLineStatus = c.line;
    system.BatteryFlag = c.flag;
    system.BatteryLifePercent = c.percent;
    system.BatteryLifeTime = c.life;
    system.BatteryFullLifeTime = c.full;
    // Each case starts from a default PowerStatus, so no value carries over from the previous
    // case.
    PowerStatus status;
    PowerStatus::Apply(status, true, system);
    EXPECT_EQ(status.acOnline, c.online);
    EXPECT_EQ(status.batteryPresent, c.present);
    EXPECT_DOUBLE_EQ(status.batteryPercent, c.battery);
    EXPECT_DOUBLE_EQ(status.remainingSeconds, c.remaining);
    EXPECT_EQ(status.acLineStatus, c.line);
    EXPECT_EQ(status.powerStrategy, 0u);
  }
  // A failed query keeps the line status and battery presence it already had, but still reports
  // mains power and a full battery.
  PowerStatus failed;
  failed.acLineStatus = 7;
  failed.batteryPresent = true;
  PowerStatus::Apply(failed, false, SYSTEM_POWER_STATUS{});
  EXPECT_TRUE(failed.acOnline);
  EXPECT_DOUBLE_EQ(failed.batteryPercent, 1.0);
  EXPECT_EQ(failed.acLineStatus, 7u);  // untouched
  EXPECT_TRUE(failed.batteryPresent);
}

class PowerTest : public ProbeTest {
 protected:
  // Writes one file per attribute, each ending in a newline, under the supply's folder in the
  // fixture tree. Only the named keys are rewritten, so files from earlier calls stay in place.
  void Supply(const std::string& name, std::map<std::string, std::string> attributes) {
    for (const auto& [key, value] : attributes) {
      WriteFile(tree_ / "sys/class/power_supply" / name / key, value + "\n");
    }
  }
  fs::path tree_;
};

TEST_F(PowerTest, FromTheSupplyFolder) {
  // SysRoot points "/sys_root" at a fresh tree, so the supply folder is read from the fixture
  // rather than the host.
  tree_ = SysRoot();
  SYSTEM_POWER_STATUS system;
  // With no power_supply folder the system query itself fails.
  EXPECT_FALSE(GetSystemPowerStatus(&system));  // absent folder

  // An empty supply folder is a machine without a battery: mains power and a full battery.
  fs::create_directories(tree_ / "sys/class/power_supply");  // a desktop
  PowerStatus desktop;
  PowerStatus::Query(desktop);
  EXPECT_FALSE(desktop.batteryPresent);
  EXPECT_TRUE(desktop.acOnline);
  EXPECT_DOUBLE_EQ(desktop.batteryPercent, 1.0);

  Supply("AC", {{"type", "Mains"}, {"online", "0"}});
  Supply("BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "55"},
                  {"energy_now", "30000000"}, {"power_now", "10000000"}});
  // A battery with scope Device does not count as the machine's battery; BAT0's 55 percent is the
  // one reported.
  Supply("hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "5"}});
  PowerStatus laptop;
  PowerStatus::Query(laptop);
  EXPECT_FALSE(laptop.acOnline);
  EXPECT_EQ(laptop.acLineStatus, 0u);
  EXPECT_TRUE(laptop.batteryPresent);
  EXPECT_DOUBLE_EQ(laptop.batteryPercent, 0.55);
  // 30000000 energy divided by 10000000 power gives 3 hours, which is 10800 seconds.
  EXPECT_DOUBLE_EQ(laptop.remainingSeconds, 10800.0);

  Supply("AC", {{"online", "1"}});
  // The energy_now and power_now files from the previous step are still present; only these three
  // keys change.
  Supply("BAT0", {{"status", "Charging"}, {"time_to_full_now", "1800"}, {"capacity", "garbage"}});
  PowerStatus charging;
  PowerStatus::Query(charging);
  EXPECT_TRUE(charging.acOnline);
  EXPECT_DOUBLE_EQ(charging.batteryPercent, 1.0);  // unreadable percentage
  // With the capacity unreadable, the 1800 of time_to_full_now is not reported; it is reported
  // once the capacity reads as 80.
  EXPECT_DOUBLE_EQ(charging.remainingSeconds, 0.0);
  Supply("BAT0", {{"capacity", "80"}});
  PowerStatus::Query(charging);
  EXPECT_DOUBLE_EQ(charging.remainingSeconds, 1800.0);
}

// ---- antivirus --------------------------------------------------------------------------------

TEST(AntivirusFlags, DistinctFlagsInTableOrder) {
  // Each name counts for at most one flag: the first table entry it matches. A flag counts once
  // however many names match it, so two 360 products sum to 10, not 20.
  const struct {
    std::vector<std::wstring> names;
    int32_t sum;
  } cases[] = {
      {{L"360安全卫士", L"360杀毒"}, 10},
      {{L"火绒安全", L"360安全卫士"}, 10010},
      {{L"Windows Defender"}, 0},
      {{L"金山360", L"瑞星"}, 1010},  // "360" comes first in the table
      {{L"守机坊", L"金山毒霸", L"瑞星", L"火绒", L"360"}, 11111},
      {{}, 0},
  };
  // Flags are summed as decimal digits. The five-name case shows that each of the five table
  // entries owns a different digit of 11111.
  for (const auto& c : cases) EXPECT_EQ(SecurityDetector::SumFlags(c.names), c.sum);
}

class AntivirusTest : public ProbeTest {
 protected:
  // nullopt means the value is absent, which is distinct from a stored 0.
  std::optional<uint64_t> Stored() {
    if (!win_util::RegHasQwordHklm(kKey, L"SecuritySoftwareType")) return std::nullopt;
    return win_util::RegReadQword(HKEY_LOCAL_MACHINE, kKey, L"SecuritySoftwareType", 0);
  }
  // The security center catalogue is a JSON file in the test root, with an AntiVirusProduct array
  // of objects carrying displayName.
  void Catalogue(const std::string& text) { WriteFile(root_.path() / "wmi/SecurityCenter2.json", text); }
  const std::wstring kKey = L"SOFTWARE\\Halcyte\\Quorvas";
};

TEST_F(AntivirusTest, ComputeWritesTheSumEvenAfterFailures) {
  // Without a catalogue the computation still stores 0 rather than leaving the value absent.
  SecurityDetector::ComputeSecuritySoftwareType();  // no security center
  EXPECT_EQ(Stored(), std::optional<uint64_t>(0));
  Catalogue(R"({"AntiVirusProduct":[{"displayName":"火绒安全"},{"displayName":""},{"x":1},)"
            R"({"displayName":"360杀毒"}]})");
  // Entries with an empty displayName or none at all are skipped, and the order of the catalogue
  // is kept.
  std::vector<std::wstring> names;
  SecurityDetector::QueryAntivirus(names);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"火绒安全", L"360杀毒"}));
  SecurityDetector::ComputeSecuritySoftwareType();
  EXPECT_EQ(Stored(), std::optional<uint64_t>(10010));
  // Malformed JSON overwrites the earlier 10010 with 0.
  Catalogue("{ not json");
  SecurityDetector::ComputeSecuritySoftwareType();
  EXPECT_EQ(Stored(), std::optional<uint64_t>(0));
}

// Outside the store nothing is computed; the value is cached only once present.
TEST_F(AntivirusTest, ReadersOutsideTheStore) {
  quorvas_test::TempDir dir;
  // The child runs as a program named probe_reader, so it is not the store program and must not
  // compute.
  EXPECT_EQ(RunChild("AntivirusReader", "probe_reader", dir.path()), 0u);
  EXPECT_EQ(Stored(), std::optional<uint64_t>(100));
}

// Skipped in an ordinary run; only RunChild sets the variable that InChild checks.
TEST(ProbeChild, AntivirusReader) {
  if (!InChild()) GTEST_SKIP() << "runs in a child process";
  MultiInst::Init(L"Quorvas");
  const std::wstring key = L"SOFTWARE\\Halcyte\\Quorvas";
  EXPECT_EQ(SecurityDetector::GetSecuritySoftwareType(), 0);
  EXPECT_EQ(SecurityDetector::GetSecuritySoftwareType(), 0);
  ::usleep(200000);
  EXPECT_FALSE(win_util::RegHasQwordHklm(key, L"SecuritySoftwareType"));  // never computed
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_LOCAL_MACHINE, key, L"SecuritySoftwareType", 100));
  EXPECT_EQ(SecurityDetector::GetSecuritySoftwareType(), 100);
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_LOCAL_MACHINE, key, L"SecuritySoftwareType", 10));
  // The first value seen in the process is kept: rewriting the registry to 10 does not change the
  // answer.
  EXPECT_EQ(SecurityDetector::GetSecuritySoftwareType(), 100);  // cached for the process
  // Puts 100 back so the parent's check of the stored value sees the value the child read.
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_LOCAL_MACHINE, key, L"SecuritySoftwareType", 100));
}

TEST_F(AntivirusTest, TheStoreComputesOnce) {
  Catalogue(R"({"AntiVirusProduct":[{"displayName":"360安全卫士"},{"displayName":"瑞星"}]})");
  quorvas_test::TempDir dir;
  // Under the store's program name the first call computes: 360安全卫士 gives 10 and 瑞星 gives 1000,
  // for 1010.
  EXPECT_EQ(RunChild("AntivirusStore", "QuorvasStore.exe", dir.path()), 0u);
  EXPECT_EQ(Stored(), std::optional<uint64_t>(1010));
}

TEST(ProbeChild, AntivirusStore) {
  if (!InChild()) GTEST_SKIP() << "runs in a child process";
  MultiInst::Init(L"Quorvas");
  // The first call starts the computation (its own answer races with it).
  SecurityDetector::GetSecuritySoftwareType();
  ASSERT_TRUE(WaitFor([] { return SecurityDetector::GetSecuritySoftwareType() == 1010; }));
}

// ---- Wi-Fi ------------------------------------------------------------------------------------

class WifiTest : public ProbeTest {
 protected:
  // Builds a fake interface under sys/class/net. A wireless subfolder marks it as Wi-Fi, and an
  // absent ssid file makes its query fail.
  void Interface(const std::string& name, const std::string& operstate,
                 std::optional<std::string> ssid, bool wireless = true) {
    const fs::path dir = tree_ / "sys/class/net" / name;
    WriteFile(dir / "operstate", operstate + "\n");
    if (wireless) fs::create_directories(dir / "wireless");
    if (ssid) WriteFile(dir / "wireless/ssid", *ssid);
  }
  fs::path tree_;
};

TEST_F(WifiTest, Cases) {
  tree_ = SysRoot();
  // Interfaces are added cumulatively, so each later step sees all earlier ones.
  EXPECT_EQ(wifi_helper::WifiParam(), "");  // no network folder: no service
  Interface("eth0", "up", std::nullopt, false);
  EXPECT_EQ(wifi_helper::WifiParam(), "");  // no wireless adapter
  Interface("wlan0", "down", std::string("Home"));
  EXPECT_EQ(wifi_helper::WifiParam(), "");  // not connected
  Interface("wlan0", "up", std::string("Home"));
  EXPECT_EQ(wifi_helper::WifiParam(), "Home");
  Interface("wlan1", "up", std::string("Office"));
  // When several interfaces are connected, the last one found wins.
  EXPECT_EQ(wifi_helper::WifiParam(), "Office");  // the later one in the list
  Interface("wlan2", "up", std::nullopt);            // its query fails: the search goes on
  EXPECT_EQ(wifi_helper::WifiParam(), "Office");
  Interface("wlan1", "up", std::string("Caf\xE9 \xFF"));
  // Each byte that is not valid UTF-8 becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(wifi_helper::WifiParam(), "Caf\xEF\xBF\xBD \xEF\xBF\xBD");
  const std::string ssid32(32, 'x');
  Interface("wlan1", "up", ssid32 + "yy");
  // The SSID is cut to 32 bytes.
  EXPECT_EQ(wifi_helper::WifiParam(), ssid32);
}

// ---- OpenGL demo ------------------------------------------------------------------------------

class DemoTest : public ProbeTest {
 protected:
  // Puts a script where the checker program is expected. The script appends its working directory
  // to the log and exits with `code`, which becomes the stored result.
  void Demo(int code) {
    WriteScript(Host(VersionDir() + L"\\opengl_checker.exe"),
                "pwd >> '" + log_.string() + "'\nexit " + std::to_string(code) + "\n");
  }
  std::optional<uint64_t> Stored() {
    if (!win_util::RegHasQwordHklm(kEnv, L"OpenglDemoResult")) return std::nullopt;
    return win_util::RegReadQword(HKEY_LOCAL_MACHINE, kEnv, L"OpenglDemoResult", 0);
  }
  quorvas_test::TempDir dir_;
  fs::path log_ = dir_.path() / "demo.log";
  // The result lives under the Env subkey, not the key the antivirus value uses.
  const std::wstring kEnv = L"SOFTWARE\\Halcyte\\Quorvas\\Env";
};

TEST_F(DemoTest, RunDemo) {
  // If the program is missing, nothing is stored, so a later call will try again.
  OpenglChecker::RunDemo();  // missing: nothing stored
  EXPECT_EQ(Stored(), std::nullopt);
  Demo(7);
  OpenglChecker::RunDemo();
  EXPECT_EQ(Stored(), std::optional<uint64_t>(7));
  EXPECT_EQ(ReadFile(log_), Host(VersionDir()).string() + "\n");  // run in its folder
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_LOCAL_MACHINE, kEnv, L"OpenglDemoResult", 0));
  // Any stored result, 0 included, stops a rerun; the log keeps its single line.
  OpenglChecker::RunDemo();  // stored 0: not run again
  EXPECT_EQ(CountLines(log_), 1u);
  EXPECT_EQ(OpenglChecker::GetDemoResult(), 0);
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_LOCAL_MACHINE, kEnv, L"OpenglDemoResult",
                                      0xFFFFFFFFFFFFFFFEull));
  // The stored qword is read as a signed number, so 0xFFFFFFFFFFFFFFFE gives -2.
  EXPECT_EQ(OpenglChecker::GetDemoResult(), -2);
}

TEST_F(DemoTest, StartedOncePerProcess) {
  Demo(3);
  ::setenv("FAKE_DEMO_LOG", log_.c_str(), 1);
  // The child appends to the same log, so the line count shows how often the demo ran across the
  // child's calls.
  EXPECT_EQ(RunChild("DemoOnce", "probe_demo", dir_.path()), 0u);
  ::unsetenv("FAKE_DEMO_LOG");
  EXPECT_EQ(CountLines(log_), 1u);
  EXPECT_EQ(Stored(), std::optional<uint64_t>(3));
}

TEST(ProbeChild, DemoOnce) {
  if (!InChild()) GTEST_SKIP() << "runs in a child process";
  MultiInst::Init(L"Quorvas");
  // While the demo is still running, each call returns kNoResult instead of starting another run.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(OpenglChecker::GetDemoResult(), OpenglChecker::kNoResult);
  ASSERT_TRUE(WaitFor([] { return OpenglChecker::GetDemoResult() == 3; }));
}

// ---- GPU profile ------------------------------------------------------------------------------

// A driver interface in memory: named profiles with their applications and settings.
struct FakeDriver {
  // Maps each profile name to the application names added to it.
  std::map<std::u16string, std::vector<std::u16string>> profiles;
  // Each SetSetting call as a pair of setting id and value, in call order.
  std::vector<std::pair<uint32_t, uint32_t>> settings;
  // Records init, destroy and unload in order, so tests can check teardown.
  std::vector<std::string> calls;
  // The code Save returns; a nonzero value makes saving fail.
  int32_t save_result = 0;
  // The profile that the most recent Find or CreateProfile selected; CreateApplication adds to it.
  std::u16string current;
};
// The free functions below reach the fake only through this pointer, so a test must set it before
// installing Query.
FakeDriver* g_driver = nullptr;
int32_t Initialize() { g_driver->calls.push_back("init"); return 0; }
int32_t Unload() { g_driver->calls.push_back("unload"); return 0; }
int32_t CreateSession(void** session) { *session = g_driver; return 0; }
int32_t Session(void*) { return 0; }
int32_t Destroy(void*) { g_driver->calls.push_back("destroy"); return 0; }
int32_t Save(void*) { return g_driver->save_result; }
int32_t Find(void*, char16_t* name, void** profile) {
  // An unknown name gets a nonzero code, which sends the caller on to creating the profile.
  if (!g_driver->profiles.count(name)) return -163;
  g_driver->current = name;
  *profile = g_driver;
  return 0;
}
int32_t CreateProfile(void*, nvdrs::Profile* record, void** profile) {
  EXPECT_EQ(record->version, nvdrs::kProfileVersion);
  g_driver->current = record->profileName;
  // operator[] inserts an empty application list for the new profile.
  g_driver->profiles[g_driver->current];
  *profile = g_driver;
  return 0;
}
int32_t CreateApplication(void*, void*, nvdrs::Application* app) {
  EXPECT_EQ(app->version, nvdrs::kApplicationVersion);
  EXPECT_EQ(std::u16string(app->userFriendlyName), u"QuorvasAssistant");
  g_driver->profiles[g_driver->current].push_back(app->appName);
  return 0;
}
int32_t SetSetting(void*, void*, nvdrs::Setting* setting) {
  EXPECT_EQ(setting->version, nvdrs::kSettingVersion);
  // The fake requires the predefined value to equal the current value of every setting it is sent.
  EXPECT_EQ(setting->predefinedValue.u32Value, setting->currentValue.u32Value);
  g_driver->settings.emplace_back(setting->settingId, setting->currentValue.u32Value);
  return 0;
}
// Stands in for the driver's query interface: each known id maps to a fake entry point, and any
// other id gets nullptr.
void* Query(uint32_t id) {
  switch (id) {
    case nvdrs::kInitialize: return reinterpret_cast<void*>(&Initialize);
    case nvdrs::kCreateSession: return reinterpret_cast<void*>(&CreateSession);
    case nvdrs::kDestroySession: return reinterpret_cast<void*>(&Destroy);
    case nvdrs::kUnload: return reinterpret_cast<void*>(&Unload);
    case nvdrs::kLoadSettings: return reinterpret_cast<void*>(&Session);
    case nvdrs::kCreateProfile: return reinterpret_cast<void*>(&CreateProfile);
    case nvdrs::kCreateApplication: return reinterpret_cast<void*>(&CreateApplication);
    case nvdrs::kSaveSettings: return reinterpret_cast<void*>(&Save);
    case nvdrs::kSetSetting: return reinterpret_cast<void*>(&SetSetting);
    case nvdrs::kFindProfileByName: return reinterpret_cast<void*>(&Find);
    default: return nullptr;
  }
}

class NvidiaTest : public ProbeTest {
 protected:
  // Removes the hook and the pointer, so no later test reaches this fixture's destroyed driver.
  void TearDown() override {
    NvidiaProfile::SetQueryInterfaceForTesting(nullptr);
    g_driver = nullptr;
  }
  FakeDriver driver_;
  const std::wstring kAssistant = L"C:\\Program Files\\Halcyte\\Quorvas\\QuorvasAssistant.exe";
};

TEST_F(NvidiaTest, WithoutTheLibraryNothingChanges) {
  // Neither a hook nor a library is present, so Apply fails.
  EXPECT_FALSE(NvidiaProfile::Apply(kAssistant));
  // A library another user could change is not loaded.
  const fs::path dll = Host(L"C:\\Windows\\System32\\nvapi64.dll");
  // A world-writable file at the library's path is rejected, so Apply still fails.
  WriteFile(dll, "not a library");
  ::chmod(dll.c_str(), 0666);
  EXPECT_FALSE(NvidiaProfile::Apply(kAssistant));
}

TEST_F(NvidiaTest, CreatesOrReusesTheProfile) {
  g_driver = &driver_;
  NvidiaProfile::SetQueryInterfaceForTesting(&Query);
  ASSERT_TRUE(NvidiaProfile::Apply(kAssistant));
  ASSERT_EQ(driver_.profiles.count(u"QuorvasAssistant Nvidia Profile"), 1u);
  // The application is added by its file name alone, taken from the full path.
  EXPECT_EQ(driver_.profiles[u"QuorvasAssistant Nvidia Profile"],
            std::vector<std::u16string>{u"QuorvasAssistant.exe"});
  // The expected value is derived from this machine's thread count, so the test holds on any core
  // count.
  const uint32_t thread_control = NvidiaProfile::ThreadControlValue(std::thread::hardware_concurrency());
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {0x20C1221E, thread_control}, {0x10F9DC80, 1}, {0x10F9DC81, 1}, {0x10F9DC84, 0}};
  EXPECT_EQ(driver_.settings, expected);
  // A successful Apply destroys the session but does not unload.
  EXPECT_EQ(driver_.calls, (std::vector<std::string>{"init", "destroy"}));

  driver_.settings.clear();
  // The second run finds the existing profile, so no application is added, but all four settings
  // are written again.
  ASSERT_TRUE(NvidiaProfile::Apply(kAssistant));  // reused: no second application
  EXPECT_EQ(driver_.profiles[u"QuorvasAssistant Nvidia Profile"].size(), 1u);
  EXPECT_EQ(driver_.settings, expected);

  driver_.save_result = -1;
  driver_.calls.clear();
  EXPECT_FALSE(NvidiaProfile::Apply(kAssistant));
  // When saving fails, Apply returns false and unload follows destroy.
  EXPECT_EQ(driver_.calls, (std::vector<std::string>{"init", "destroy", "unload"}));
}

TEST(NvidiaRules, ThreadedOptimisation) {
  // 4 and 5 threads give 2, while 6 and 8 give 0.
  EXPECT_EQ(NvidiaProfile::ThreadControlValue(4), 2u);
  EXPECT_EQ(NvidiaProfile::ThreadControlValue(5), 2u);
  EXPECT_EQ(NvidiaProfile::ThreadControlValue(6), 0u);
  EXPECT_EQ(NvidiaProfile::ThreadControlValue(8), 0u);
}

}  // namespace
