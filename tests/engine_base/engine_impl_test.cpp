// The engine base: states and their notifications, the failure exit, the run-end wait, the start
// toast, and the app-state records with their store rows.
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "engine_base/engine_test_util.h"
#include "global_config.h"
#include "product_records.h"
#include "platform/base/clock.h"
#include "platform/files/root.h"
#include "platform/desktop/toast.h"

namespace {

using engine_test::EngineRecord;
using engine_test::EngineTest;
using engine_test::FakeEngine;
using engine_test::RecordingSilent;
using nlohmann::json;

// Reads the stored install-state JSON for one package from install_states.db under app-data
// subdirectory 4. It returns nothing when the database file does not exist yet or holds no row for
// the package, so tests can tell "never written" apart from a written row. The existence check
// comes first and the open is read-only, so looking never creates the file.
std::optional<json> StoredState(const std::string& package) {
  const auto path = platform::HostPath(MultiInst::GetAppDataSubDir(4) + L"\\install_states.db");
  if (!std::filesystem::exists(path)) return std::nullopt;
  SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT install_state FROM install_states WHERE package_name = ?");
  q.bind(1, package);
  if (!q.executeStep()) return std::nullopt;
  return json::parse(q.getColumn(0).getString());
}

// Each test gets the machine state reset by EngineTest::SetUp, a recording front end and a fake
// engine scripted to complete. The engine and the test share one EngineRecord.
class EngineImplTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The engine keeps only a weak reference to this front end, so resetting front_ in a test
    // takes the front end away from the engine.
    front_ = InstallWrapper::Create<RecordingSilent>();
    record_ = std::make_shared<EngineRecord>();
    engine_ = std::make_unique<FakeEngine>(front_, FakeEngine::Script::kComplete, record_);
  }
  std::shared_ptr<RecordingSilent> front_;
  std::shared_ptr<EngineRecord> record_;
  std::unique_ptr<FakeEngine> engine_;
};

// The scripted complete run reports start (1), install start (5), two installing notices (6),
// install end (7) and complete (8). It never reports 2, 3 or 4; state 3 is the one the download
// cases below start from.
TEST_F(EngineImplTest, ACompleteRunTellsEveryStateButFour) {
  engine_->Run();
  auto statuses = front_->statuses();
  std::vector<int> states;
  for (const auto& s : statuses) states.push_back(s.state);
  EXPECT_EQ(states, (std::vector<int>{1, 5, 6, 6, 7, 8}));
  // Two components: 50 then 100, with the count and the component type.
  EXPECT_EQ(statuses[2].progress, 50.0);
  EXPECT_EQ(statuses[2].count, 2u);
  EXPECT_EQ(statuses[2].type, ComponentType::Application);
  EXPECT_EQ(statuses[3].progress, 100.0);
  EXPECT_EQ(statuses[3].type, ComponentType::QuorvasBox);
  // Only the two installing notices, at indexes 2 and 3, carry type, progress and count. The other
  // four leave all three unset.
  for (int i : {0, 1, 4, 5}) {
    EXPECT_FALSE(statuses[i].type.has_value());
    EXPECT_FALSE(statuses[i].progress.has_value());
    EXPECT_FALSE(statuses[i].count.has_value());
  }
  EXPECT_EQ(engine_->state(), 8);
  // Notification lines carry their own names.
  auto messages = log_.Messages();
  std::vector<std::string> notify;
  for (const auto& m : messages) {
    // rfind from position 0 is a prefix test, so "Notify" matches only at the start of a message.
    if (m.rfind("Notify", 0) == 0) notify.push_back(m);
  }
  EXPECT_EQ(notify, (std::vector<std::string>{"NotifyStart", "NotifyInstallStart", "NotifyInstalling",
                                              "NotifyInstalling", "NotifyInstallEnd", "NotifyComplete"}));
  // Reports: install start, one engine install (type 2 only), install complete.
  EXPECT_EQ(engine_test::ReportsNamed("installer_install_start").size(), 1u);
  EXPECT_EQ(engine_test::ReportsNamed("engine_install").size(), 1u);
  auto complete = engine_test::ReportsNamed("installer_install_complete");
  ASSERT_EQ(complete.size(), 1u);
  // A result of "0" marks success. The BadExit table below expects "-1" for a failure and "-2" for
  // a cancel.
  EXPECT_EQ(complete[0]["params"]["result"], "0");
}

TEST_F(EngineImplTest, FirstOfThreeComponentsShowsAThird) {
  // Only the size of components_ matters here: three default components.
  engine_->components_ = std::vector<data::Component>(3);
  engine_->NotifyInstalling(0, 1);
  auto statuses = front_->statuses();
  ASSERT_EQ(statuses.size(), 1u);
  // The first of three components reports one third, 33.33%, where with two components the same
  // call reports 50%.
  EXPECT_NEAR(*statuses[0].progress, 33.3333, 0.001);
  EXPECT_EQ(statuses[0].count, 3u);
}

TEST_F(EngineImplTest, AGoneFrontEndIsSkippedButTheStateStillChanges) {
  front_.reset();
  // The front end's reference has expired, so no status is recorded. Even so, the notice still
  // moves the state to 5 and still writes its report.
  engine_->NotifyInstallStart();
  EXPECT_EQ(engine_->state(), 5);
  EXPECT_EQ(engine_test::ReportsNamed("installer_install_start").size(), 1u);
}

// The install's time (reported as duration_time) is measured on the steady clock: a wall clock
// stepped back an hour during the install neither makes it negative nor changes it.
TEST_F(EngineImplTest, TheInstallTimeIsMeasuredOnTheSteadyClock) {
  // Steady time advances by 1000 + 1500 = 2500 ms, giving the 25000000 ticks below. The one-hour
  // wall step adds nothing to that.
  platform::ScopedFakeClock clock;
  engine_->NotifyStart();
  clock->Advance(std::chrono::milliseconds(1000));
  clock->StepWall(-std::chrono::hours(1));
  clock->Advance(std::chrono::milliseconds(1500));
  engine_->NotifyComplete();
  EXPECT_EQ(GlobalConfig::Instance().install_duration, 25000000);  // 2.5 s in 100 ns ticks
}

TEST_F(EngineImplTest, WaitRunEndUntilReturnsAtOnceWhenEnded) {
  engine_->NotifyComplete();
  // The clock is created after NotifyComplete, so TotalSlept counts only what the wait itself
  // sleeps.
  platform::ScopedFakeClock clock;
  std::unique_lock<std::mutex> lock(engine_->run_end_mutex());
  EXPECT_TRUE(engine_->WaitRunEndUntil(lock, platform::SteadyNow() + std::chrono::seconds(3)));
  EXPECT_EQ(clock->TotalSlept().count(), 0);
}

TEST_F(EngineImplTest, WaitRunEndUntilIsWokenByTheFinalState) {
  // After 30 real ms, NotifyError on another thread moves the engine to its final state, 100, and
  // wakes the waiter well before the 30 s deadline.
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    engine_->NotifyError();
  });
  // WaitRunEndUntil takes the caller's lock on run_end_mutex, in the manner of a
  // condition-variable wait.
  std::unique_lock<std::mutex> lock(engine_->run_end_mutex());
  EXPECT_TRUE(engine_->WaitRunEndUntil(lock, platform::SteadyNow() + std::chrono::seconds(30)));
  EXPECT_EQ(engine_->state(), 100);
  // The lock is released before joining, so the finisher never waits on a mutex this thread holds.
  lock.unlock();
  finisher.join();
}

TEST_F(EngineImplTest, WaitRunEndUntilGivesUpAtTheDeadlineOfTheInjectedClock) {
  platform::ScopedFakeClock clock;
  const auto start = platform::SteadyNow();
  std::atomic<bool> done{false};
  // Nothing ends the run, so the wait can only return false at the deadline. The advancer moves
  // fake steady time 100 ms per real millisecond, so 3 s of fake time pass in roughly 30 real ms.
  std::thread advancer([&] {
    while (!done) {
      clock->Advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::unique_lock<std::mutex> lock(engine_->run_end_mutex());
  EXPECT_FALSE(engine_->WaitRunEndUntil(lock, start + std::chrono::seconds(3)));
  EXPECT_GE(platform::SteadyNow() - start, std::chrono::seconds(3));
  // done is set only after the wait has returned, so fake time keeps moving until the deadline is
  // reached.
  done = true;
  advancer.join();
}

// ---- BadExit ----

struct BadExitCase {
  const char* what;
  int32_t exit_code;
  // The state forced just before BadExit. It decides which phase's report is written.
  int32_t state_before;
  // 100 for a failure and 101 for a cancel; the cancel cases use exit code 102.
  int expected_state;
  const char* report_name;
  const char* result;
};
// Test names show the case, not its bytes.
void PrintTo(const BadExitCase& c, std::ostream* os) { *os << c.what; }

class BadExitTest : public EngineImplTest, public ::testing::WithParamInterface<BadExitCase> {};

// BadExit returns the configured exit code and moves to the final state. It tells the front end
// exactly once and writes one report for the phase that state_before puts it in. It logs the
// message once, plus either NotifyCancel or NotifyError.
TEST_P(BadExitTest, EndsInTheFinalStateOfItsCode) {
  const BadExitCase& c = GetParam();
  GlobalConfig::Instance().exit_code = c.exit_code;
  engine_->state_.store(c.state_before);
  EXPECT_EQ(engine_->BadExit("download failed"), c.exit_code);
  EXPECT_EQ(engine_->state(), c.expected_state);
  auto statuses = front_->statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].state, c.expected_state);
  auto reports = engine_test::ReportsNamed(c.report_name);
  ASSERT_EQ(reports.size(), 1u) << c.what;
  EXPECT_EQ(reports[0]["params"]["result"], c.result);
  EXPECT_EQ(reports[0]["params"]["error_code"], std::to_string(c.exit_code));
  EXPECT_EQ(log_.Count("download failed"), 1);
  EXPECT_EQ(log_.Count(c.expected_state == 101 ? "NotifyCancel" : "NotifyError"), 1);
}

// State 3 yields the download report and state 6 the install report. Exit code 102 yields state
// 101 with result "-2"; codes 2 and 5 yield state 100 with "-1".
INSTANTIATE_TEST_SUITE_P(
    Table, BadExitTest,
    ::testing::Values(BadExitCase{"download failure", 2, 3, 100, "installer_download_complete", "-1"},
                      BadExitCase{"install failure", 5, 6, 100, "installer_install_complete", "-1"},
                      BadExitCase{"cancel while downloading", 102, 3, 101, "installer_download_complete", "-2"},
                      BadExitCase{"cancel while installing", 102, 6, 101, "installer_install_complete", "-2"}));

// Writes three values: one under the product's machine key, one under a machine subkey, and one
// under the same subkey for the current user. An ASSERT failing here returns only from this
// helper, not from the calling test.
void WriteProductValues() {
  const std::wstring key = MultiInst::GetRegKey(0);
  ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, key, L"InstallPath", L"C:\\x"));
  ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, key + L"\\Sub", L"A", L"1"));
  ASSERT_TRUE(win_util::RegWriteString(HKEY_CURRENT_USER, key + L"\\Sub", L"B", L"2"));
}

// Whether each value WriteProductValues wrote is still there.
std::vector<bool> ProductValuesPresent() {
  std::vector<bool> present;
  for (const auto& [root, sub, name] : {std::tuple{HKEY_LOCAL_MACHINE, L"", L"InstallPath"},
                                        std::tuple{HKEY_LOCAL_MACHINE, L"\\Sub", L"A"},
                                        std::tuple{HKEY_CURRENT_USER, L"\\Sub", L"B"}}) {
    present.push_back(win_util::RegReadString(root, MultiInst::GetRegKey(0) + sub, name, L"<none>") != L"<none>");
  }
  return present;
}

// What a failing run finds when it holds its mutex decides what its failure takes away: only an
// install holding the install that found no record of the product made the product's trees.
TEST_F(EngineImplTest, BadExitRemovesTheProductTreesOnlyWhenThisInstallMadeThem) {
  struct Case {
    const char* label;
    int32_t install_action;
    bool holds_install;
    bool recorded_before;  // the product's values were there when the run took stock
    // Whether BadExit is expected to delete all three values.
    bool removed;
  };
  // Removal happens only for install actions 0 and 2, holding the install's mutex, with no prior
  // record. Action 1 never removes, even while holding the mutex.
  const Case cases[] = {
      {"a fresh install", 0, true, false, true},
      {"a fresh install-only run", 2, true, false, true},
      {"a download-only run", 1, false, false, false},
      {"a download-only run that held the install's mutex", 1, true, false, false},
      {"a run over a recorded install", 0, true, true, false},
      {"an install-only run over a recorded install", 2, true, true, false},
      {"a run without the install's mutex", 0, false, false, false},
  };
  // Each case clears the records and both registry trees, so no case sees another case's values.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    product_records::ResetForTesting();
    win_util::RegDeleteTree(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(0));
    win_util::RegDeleteTree(HKEY_CURRENT_USER, MultiInst::GetRegKey(0));
    GlobalConfig::Instance().install_action = c.install_action;
    // Values present before TakeStock make the product count as already recorded.
    if (c.recorded_before) WriteProductValues();
    product_records::TakeStock(c.holds_install);
    // Every case writes the values after the stock is taken, so removal rests only on what
    // TakeStock saw.
    WriteProductValues();
    GlobalConfig::Instance().exit_code.ResetForTesting(2);
    engine_->BadExit("failure");
    EXPECT_EQ(ProductValuesPresent(), std::vector<bool>(3, !c.removed));
  }
  GlobalConfig::Instance().install_action = 0;
}

// Without a stock taken (a reduced-mode switch runs without the install's mutex), nothing goes.
TEST_F(EngineImplTest, BadExitOfAReducedModeSwitchKeepsTheProductTrees) {
  // Installed (its done mark, the product's machine "Version", written), "BrandCode" 10 and no
  // store UI library: a reduced-mode switch.
  const std::wstring app_key = MultiInst::GetRegKey(ComponentType::Application);
  ASSERT_TRUE(win_util::RegWriteString(HKEY_CURRENT_USER, app_key, L"Version", L"5.1.0.3"));
  ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(0), L"Version", L"5.0.0.1"));
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_CURRENT_USER, app_key, L"BrandCode", 10));
  const std::wstring folder = MultiInst::GetComponentVersionDir(ComponentType::Application);
  std::filesystem::create_directories(platform::HostPath(folder));  // the lookup makes no folder
  for (const wchar_t* name : {L"\\QuorvasStore.exe", L"\\Quorvas.exe"}) {
    std::ofstream(platform::HostPath(folder + name)) << "x";
  }
  for (const wchar_t* name : {L"\\QuorvasLauncher.exe", L"\\Uninstall.exe"}) {
    std::ofstream(platform::HostPath(MultiInst::GetComponentDir(ComponentType::Application) + name)) << "x";
  }
  // The install state is reset so that IsReinstall judges the registry values and files written
  // just above.
  ResetInstallStateForTesting();
  ASSERT_TRUE(IsReinstall());
  // The stock is taken without the install's mutex.
  product_records::TakeStock(false);
  // These values are written after the stock and must all survive the failure.
  WriteProductValues();
  GlobalConfig::Instance().exit_code = 3;
  engine_->BadExit("switch failure");
  EXPECT_EQ(ProductValuesPresent(), std::vector<bool>(3, true));
  // Even without removal, the failure still ends in the final state, 100.
  EXPECT_EQ(engine_->state(), 100);
}

// ---- toast ----

TEST_F(EngineImplTest, NoToastWithoutShowInstallTips) {
  // The toast kit is one process-wide instance, so the count is compared against its value before
  // the call rather than against zero.
  const int before = WinToastLib::WinToast::instance()->initializeCalls();
  engine_->NotifyStart();
  EXPECT_EQ(WinToastLib::WinToast::instance()->initializeCalls(), before);
  EXPECT_EQ(log_.Count("WinToast::initialize fail"), 0);
  // Without tips, only the start status reaches the front end.
  EXPECT_EQ(front_->statuses().size(), 1u);
}

TEST_F(EngineImplTest, ToastWithoutANotificationServerIsLoggedAndTheRunGoesOn) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  // With the session-bus variables unset there is no notification server, so initialization fails.
  // The failure is logged, and NotifyStart still sets state 1.
  GlobalConfig::Instance().show_install_tips = true;
  engine_->NotifyStart();
  EXPECT_EQ(WinToastLib::WinToast::instance()->initializeCalls(), 1);
  EXPECT_EQ(log_.Count("WinToast::initialize fail"), 1);
  EXPECT_EQ(engine_->state(), 1);
  ASSERT_EQ(front_->statuses().size(), 1u);
  // The kit is set up once per process.
  engine_->NotifyStart();
  // The earlier failure is not retried; initialize is still called only once.
  EXPECT_EQ(WinToastLib::WinToast::instance()->initializeCalls(), 1);
}

// ---- app-state records ----

TEST(AppStatePercentTest, CFormatWhateverTheLocale) {
  const struct {
    float percent;
    const char* text;
  } cases[] = {{0.0f, ""}, {-0.0f, ""}, {50.0f, "50.000000"}, {0.25f, "0.250000"}, {100.0f, "100.000000"},
               {0.1f, "0.100000"}, {1e-7f, "0.000000"}, {33.333332f, "33.333332"}};
  // Zero and negative zero both give an empty string. Any other value gets six decimals with a
  // '.', so 1e-7 prints "0.000000" rather than an empty string.
  for (const auto& c : cases) EXPECT_EQ(FormatStatePercent(c.percent), c.text) << c.percent;
  // The locale name is copied into a std::string because the next setlocale call may overwrite the
  // returned text.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
    GTEST_SKIP() << "de_DE.UTF-8 not installed";
  }
  // Under de_DE the decimal separator is a comma, and the output must still use '.'.
  for (const auto& c : cases) EXPECT_EQ(FormatStatePercent(c.percent), c.text) << c.percent;
  // EXPECT failures do not return early, so the saved locale is restored even when a case fails.
  // It is not restored on the skip path, but there the locale was never changed.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(AppStateMapTest, StoredWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"Installed", "Installed"},     {"NeedUpdate", "Installed"},    {"BeginLaunch", "Installed"},
      {"CompleteLaunch", "Installed"}, {"LaunchError", "Installed"},  {"paused", "paused"},
      {"active", "paused"},           {"error", "paused"},           {"complete", "paused"},
      {"BeginInstall", "paused"},     {"InstallError", "paused"},    {"Installing", "paused"},
      {"BeginUninstall", "paused"},   {"UnInstalling", "paused"},    {"UnInstallError", "paused"},
      {"INIT", nullptr},              {"removed", nullptr},          {"EndUninstall", nullptr},
      {"waiting", nullptr},           {"installed", nullptr},        {"Active", nullptr}};
  // Launch and update words map to "Installed", while download, install and uninstall words map to
  // "paused". Anything else maps to nothing, including "installed" and "Active", because the
  // matching is case-sensitive.
  for (const auto& [in, out] : cases) {
    AppStateNotification n;
    n.status = in;
    n.pkgname = "p";
    auto mapped = MapInstallState(n);
    if (!out) {
      EXPECT_FALSE(mapped.has_value()) << in;
      continue;
    }
    ASSERT_TRUE(mapped.has_value()) << in;
    EXPECT_EQ(mapped->status, out);
    EXPECT_EQ(mapped->pkgname, "p");
  }
}

TEST(AppStateJsonTest, ANewRecordAndAFullOne) {
  AppStateNotification n;
  // A default record serializes every string as empty, both flags as false and gameType as 0. The
  // optional fields are left out, and the keys come out sorted.
  EXPECT_EQ(json(n).dump(),
            R"({"actualPkgname":"","completedLength":"","downloadSpeed":"","engineProgress":false,)"
            R"("gameType":0,"installing_market":false,"percent":"","pkgname":"","status":"","totalLength":""})");
  // Going by the output below, the fields run in the order percent, completed_length,
  // total_length, download_speed.
  n.progress_info = ProgressInfo{0.5f, 1, 2, 3};
  n.applet_report_info = AppletReportInfo{};
  n.applet_report_info->appname = "x";
  n.code = 4;
  json j = n;
  EXPECT_EQ(j["progress_info"].dump(),
            R"({"completed_length":1,"download_speed":3,"percent":0.5,"total_length":2})");
  // percent stays a float even though the other progress fields are integers.
  EXPECT_TRUE(j["progress_info"]["percent"].is_number_float());
  EXPECT_EQ(j["applet_report_info"].dump(), R"({"appname":"x"})");
  EXPECT_EQ(j["code"], 4);
}

TEST(SharedContextTest, OneDefaultRecord) {
  const SharedContext& a = GetSharedContext();
  // Every call returns the same object.
  EXPECT_EQ(&a, &GetSharedContext());
  EXPECT_EQ(a.id, 0);
  EXPECT_EQ(a.opt_int_0, 1);
  EXPECT_EQ(a.opt_text_2, "");
  EXPECT_FALSE(a.opt_text_1.has_value());
  EXPECT_EQ(a.text_6, "");
}

TEST_F(EngineImplTest, StoreRowsFollowTheMappedWords) {
  // "INIT" maps to nothing, so no row is written.
  InstallImpl::SendStateWord("INIT");
  EXPECT_FALSE(StoredState("com.example.app").has_value());
  InstallImpl::SendStateWord("Installing");
  auto row = StoredState("com.example.app");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)["status"], "paused");
  // source comes from sdk_product "AppKeep", recommend_id from rid "rid-7", and the row's key from
  // install_config.app_id, all set in PrepareMachine.
  EXPECT_EQ((*row)["source"], "AppKeep");
  EXPECT_EQ((*row)["recommend_id"], "rid-7");
  EXPECT_EQ((*row)["notify_source"], 2);
  EXPECT_EQ((*row)["installing_market"], true);
  InstallImpl::SendStateWord("Installed");
  EXPECT_EQ((*StoredState("com.example.app"))["status"], "Installed");
  // "removed" maps to nothing, so the row keeps "Installed".
  InstallImpl::SendStateWord("removed");
  EXPECT_EQ((*StoredState("com.example.app"))["status"], "Installed");
}

TEST_F(EngineImplTest, ADownloadOnlyRunNamesThePackageAfterItsProduct) {
  // With install action 1 (download only), the row is keyed by a package name built from the
  // product "AppKeep" instead of app_id.
  GlobalConfig::Instance().install_action = 1;
  InstallImpl::SendStateWord("active", 0.5f, "5", "10");
  auto row = StoredState("com.vuzodade.install.AppKeep");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)["pkgname"], "com.vuzodade.install.AppKeep");
  EXPECT_EQ((*row)["source"], "AppKeep");
  // The float 0.5 is stored as the formatted text "0.500000". The two lengths are passed in and
  // stored as text.
  EXPECT_EQ((*row)["percent"], "0.500000");
  EXPECT_EQ((*row)["completedLength"], "5");
  EXPECT_EQ((*row)["totalLength"], "10");
  EXPECT_FALSE(StoredState("com.example.app").has_value());
}

// The throttle runs on the steady clock: a wall clock stepped either way in the middle of a
// download changes nothing (stepped back an hour, the wall clock would hold every notice for it).
TEST(ProgressThrottleTest, FirstCallOnlyStartsTheClockThenEvery500ms) {
  const struct {
    const char* name;
    std::chrono::milliseconds wall_step;
  } kCases[] = {
      {"wall clock left alone", std::chrono::milliseconds(0)},
      {"wall clock stepped back an hour", -std::chrono::hours(1)},
      {"wall clock stepped back a minute", -std::chrono::minutes(1)},
      {"wall clock stepped forward an hour", std::chrono::hours(1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::ScopedFakeClock clock;
    InstallImpl::ResetProgressNoticeThrottleForTesting();
    std::vector<int> due_at;
    // The call at 100 ms only starts the throttle. Notices then fall due every 500 steady ms: 600,
    // 1100 and 1600. At 2000 ms the next one is still 100 ms away.
    for (int t = 100; t <= 2000; t += 100) {
      clock->Advance(std::chrono::milliseconds(100));
      // The step happens at 700, after the first notice at 600 has fired.
      if (t == 700) clock->StepWall(c.wall_step);  // after the first notice
      if (InstallImpl::ProgressNoticeDue()) due_at.push_back(t);
    }
    EXPECT_EQ(due_at, (std::vector<int>{600, 1100, 1600}));
  }
}

}  // namespace
