// The install engine against the local backend: runs of the three install actions, the component
// filter, the archive cache, MD5 checks, the downloader's retries, the WinHTTP fallback, the stall
// watchdog, stop handling and the stop query to a download-only installer.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process_log.h"
#include "common/data/config_table.h"
#include "common/util/crypto_util.h"
#include "common/util/logger.h"
#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "global_config.h"
#include "product_records.h"
#include "impl/archive_check.h"
#include "impl/install.h"
#include "tool/oem.h"
#include "platform/archive/archive.h"
#include "platform/base/clock.h"
#include "platform/files/part_file.h"
#include "platform/files/root.h"
#include "platform/files/special_folders.h"
#include "platform/files/sync_point.h"
#include "platform/base/text.h"
#include "install_stage/stage_fixture.h"
#include "platform/stores/registry.h"
#include "support/backend_process.h"
#include "support/files.h"
#include "support/line_child.h"
#include "support/range_server.h"
#include "support/test_root.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- the installer log, started once per process in a folder of its own ----

[[maybe_unused]] const bool kLogFirst = quorvas_test::StartLogBeforeTests();

using quorvas_test::LogWatch;

// ---- a clock for the runs ----

// Sleeps return at once; every reading of the clock moves it 600 ms on, so each progress report
// is past the notice throttle. A hook can run on each sleep.
class SteppingClock : public platform::Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    system_ += std::chrono::milliseconds(600);
    return system_;
  }
  std::chrono::steady_clock::time_point Steady() override {
    std::lock_guard<std::mutex> lock(mutex_);
    steady_ += std::chrono::milliseconds(600);
    return steady_;
  }
  void Sleep(std::chrono::milliseconds duration) override {
    std::function<void(std::chrono::milliseconds)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sleeps_.push_back(duration);
      system_ += duration;
      steady_ += duration;
      hook = on_sleep_;
    }
    if (hook) hook(duration);
  }
  void OnSleep(std::function<void(std::chrono::milliseconds)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_sleep_ = std::move(hook);
  }
  int CountSleeps(std::chrono::milliseconds duration) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(sleeps_.begin(), sleeps_.end(), duration));
  }

 private:
  std::mutex mutex_;
  std::chrono::system_clock::time_point system_ = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void(std::chrono::milliseconds)> on_sleep_;
};

// ---- a recording front end ----

class RecordingFrontEnd : public IInstallNotify {
 public:
  void NotifyInstallStatus(const InstallStatus& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.push_back(status);
  }
  void NotifyAppStatus(const AppStatus&) override {}
  void OnInstallStatus(const InstallStatus&) override {}
  void OnAppStatus(const AppStatus&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}

  // The states told, a run of equal states counted once.
  std::vector<int> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> states;
    for (const InstallStatus& s : statuses_) {
      if (states.empty() || states.back() != s.state) states.push_back(s.state);
    }
    return states;
  }
  std::vector<InstallStatus> Statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }

 private:
  std::mutex mutex_;
  std::vector<InstallStatus> statuses_;
};

// ---- a child process whose output we read (quorvas-ipc) ----

class Child : public quorvas_test::LineChild {
 public:
  explicit Child(const std::vector<std::string>& args) : LineChild((quorvas_test::BinDir() / "quorvas-ipc").string(), args) {}
  // Asks the child to end (SIGTERM) and returns its whole stdout.
  std::string Terminate() {
    Signal(SIGTERM);
    return Output();
  }
  // Waits for the end of the child and returns its whole stdout.
  std::string Output() {
    std::string text = ReadRest();
    Wait();
    return text;
  }
};

// ---- archives and the component list ----

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(n, '\0');
  for (char& c : data) c = static_cast<char>(gen() & 0xFF);
  return data;
}

struct ComponentSpec {
  std::string name;
  int type = 1;
};

// The files of a component archive: the application carries what the integrity check looks for;
// every component has a "Setup.exe" that ends with 0, and some incompressible padding.
std::vector<platform::archive::Entry> ArchiveEntries(const ComponentSpec& spec, unsigned seed) {
  using Entry = platform::archive::Entry;
  std::vector<Entry> entries;
  Entry setup;
  setup.name = "Setup.exe";
  setup.data = "#!/bin/sh\nexit 0\n";
  setup.mode = 0755;
  entries.push_back(setup);
  if (spec.type == 1) {
    for (const char* name : {"QuorvasLauncher.exe", "Uninstall.exe", "QuorvasStore.exe", "Quorvas.exe",
                             "resources/icon/apk.ico"}) {
      Entry e;
      e.name = name;
      e.data = std::string("file ") + name;
      entries.push_back(e);
    }
  }
  Entry padding;
  padding.name = "padding.bin";
  padding.data = RandomBytes(96 * 1024, seed);
  entries.push_back(padding);
  return entries;
}

std::string Md5Of(const fs::path& file) { return crypto_util::FileMd5Hex(platform::WinPath(file)); }

class EngineTest : public quorvas_test::RootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.ok());
    ::setenv("QUORVAS_REPORT_LOG", (root_.path() / "report.jsonl").c_str(), 1);
    MultiInst::Init(L"Quorvas");
    ResetInstallStateForTesting();
    product_records::ResetForTesting();
    InstallImpl::ResetProgressNoticeThrottleForTesting();
    Install::ResetWatchdogForTesting();
    Install::SetDownloaderSetupForTesting({});
    platform::SetClock(&clock_);

    GlobalConfig& c = GlobalConfig::Instance();
    c.exit_code.ResetForTesting();
    c.detail_code_0 = c.detail_code_1 = c.detail_code_2 = c.detail_code_3 = 0;
    c.error_message.clear();
    c.error_message_1.clear();
    c.current_component.clear();
    c.full_install = false;
    c.show_install_tips = false;
    c.engine_type = 1;
    c.install_action = 0;
    c.install_ui = 0;
    c.sdk_product.clear();
    c.install_config = InstallConfig();
    c.install_config.channel_id = 2000;
    c.install_dir = L"C:\\Program Files\\Halcyte\\Quorvas";
    c.data_dir = L"C:\\QuorvasData";
    c.download_dir = L"C:\\QuorvasData\\Component";
    c.SetExperimentId("");
  }
  void TearDown() override {
    Install::SetDownloaderSetupForTesting({});
    platform::SetClock(nullptr);
    ::unsetenv("QUORVAS_REPORT_LOG");
  }

  // Makes the archives in the backend's files folder and the list that names them.
  void Publish(const std::vector<ComponentSpec>& specs, const std::string& exp_id = "exp_9") {
    json components = json::array();
    unsigned seed = 1;
    for (const ComponentSpec& spec : specs) {
      const fs::path file = backend_.files_dir() / (spec.name + ".7z");
      const platform::archive::Result r = platform::archive::WriteArchive(file, ArchiveEntries(spec, seed++));
      ASSERT_EQ(r.code, 0u) << r.message;
      components.push_back({{"name", spec.name},
                            {"type", spec.type},
                            {"size", fs::file_size(file)},
                            {"md5", Md5Of(file)},
                            {"url", "{base}/" + spec.name + ".7z"},
                            {"version", "1.0.0.0"}});
    }
    list_ = {{"version", "2.3.4.5"}, {"components", components}};
    if (!exp_id.empty()) list_["exp_id"] = exp_id;
    WriteList();
  }
  void WriteList() { backend_.WriteFile("client_update.json", list_.dump()); }

  fs::path DownloadPath(const std::string& name) {
    return platform::HostPath(std::wstring(L"C:\\QuorvasData\\Component\\") + platform::FromUtf8(name) + L".7z");
  }
  // A download-only run with fast speed reports, which must end as a timed-out download; its log.
  std::string RunDownloadThatTimesOut() {
    Install::SetDownloaderSetupForTesting([](teemo::Teemo& t) {
      t.setReportIntervals(std::chrono::milliseconds(5), std::chrono::milliseconds(20));
    });
    GlobalConfig::Instance().install_action = 1;
    LogWatch log;
    Engine e;
    EXPECT_EQ(e.install->Run(), kExitDownloadFailed);
    EXPECT_EQ(GlobalConfig::Instance().detail_code_0, teemo::kTimeout);
    return log.Text();
  }
  // Puts the published archive (or other bytes) into the download folder.
  void Preload(const std::string& name, const std::string* bytes = nullptr) {
    const fs::path target = DownloadPath(name);
    fs::create_directories(target.parent_path());
    if (bytes) {
      std::ofstream(target, std::ios::binary) << *bytes;
    } else {
      fs::copy_file(backend_.files_dir() / (name + ".7z"), target, fs::copy_options::overwrite_existing);
    }
  }
  // GET requests of one archive (kit and WinHTTP).
  int Gets(const std::string& name) {
    int n = 0;
    for (const json& entry : backend_.RequestLog()) {
      if (entry.value("method", "") == "GET" && entry.value("path", "") == "/" + name + ".7z") ++n;
    }
    return n;
  }
  int ListRequests() {
    int n = 0;
    for (const json& entry : backend_.RequestLog()) {
      if (entry.value("path", "") == "/v3/zidaz_client_update") ++n;
    }
    return n;
  }

  struct Engine {
    std::shared_ptr<RecordingFrontEnd> front = std::make_shared<RecordingFrontEnd>();
    std::unique_ptr<Install> install = std::make_unique<Install>(front);
  };

  quorvas_test::BackendProcess backend_;
  SteppingClock clock_;
  json list_;
};

const std::vector<ComponentSpec> kTwo = {{"Application", 1}, {"QuorvasBox", 2}};

// ---- runs of the three install actions ----

TEST_F(EngineTest, NormalInstallPassesEveryStateAndInstalls) {
  Publish(kTwo);
  backend_.WriteFaults({{"*", {{"rate", 400 * 1024}}}});
  Install::SetDownloaderSetupForTesting([](teemo::Teemo& t) {
    t.setReportIntervals(std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  });
  Engine e;
  EXPECT_EQ(e.install->Run(), 0);
  EXPECT_EQ(GlobalConfig::Instance().exit_code, 0);
  EXPECT_EQ(e.front->States(), (std::vector<int>{1, 3, 5, 6, 7, 8}));
  EXPECT_EQ(e.install->state(), 8);
  // Two components installed: 50 and 100 with a count of 2.
  std::vector<double> installing;
  for (const InstallStatus& s : e.front->Statuses()) {
    if (s.state == 6) {
      installing.push_back(s.progress.value_or(-1));
      EXPECT_EQ(s.count, std::optional<uint64_t>(2));
    }
    if (s.state == 3) {
      ASSERT_TRUE(s.progress.has_value());
      EXPECT_GE(*s.progress, 0.0);
      EXPECT_LE(*s.progress, 100.0);
    }
  }
  EXPECT_EQ(installing, (std::vector<double>{50.0, 100.0}));
  EXPECT_EQ(Gets("Application") > 0, true);
  EXPECT_EQ(e.install->total_size(), e.install->downloaded_size());
  EXPECT_EQ(GlobalConfig::Instance().install_config.quorvas_main_version, std::optional<std::string>("2.3.4.5"));
  EXPECT_EQ(GlobalConfig::Instance().GetGuardedString(), "exp_9");
  EXPECT_TRUE(fs::exists(platform::HostPath(L"C:\\QuorvasData\\Component\\Application\\Uninstall.exe")));
}

// The engine itself makes the store's links, then passes its sync point, then records the
// product's Version: a front end that never hears "complete" (a window already gone) changes
// nothing of what the install leaves.
TEST_F(EngineTest, AnInstallMakesItsLinksAndSyncsBeforeItsDoneMarkWhateverItsFrontEnd) {
  Publish(kTwo);
  GlobalConfig& c = GlobalConfig::Instance();
  c.install_config.create_desktop_link = 1;
  c.install_config.create_start_menu_link = 1;
  c.desktop_link_changed = false;
  // The launcher the links start (the demo's setups put it there; these setups do nothing).
  const fs::path launcher = platform::HostPath(shortcut::StoreLauncherPath());
  fs::create_directories(launcher.parent_path());
  std::ofstream(launcher) << "launcher";
  const fs::path desktop = platform::HostPath(platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory));
  const fs::path start_menu = platform::HostPath(platform::SpecialFolderPath(platform::Csidl::kCommonPrograms));
  const uint64_t syncs = platform::SyncPointsPassed();
  LogWatch log;
  Engine e;
  EXPECT_EQ(e.install->Run(), 0);
  EXPECT_TRUE(e.install->links_made());
  auto links = [](const fs::path& folder) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) n += entry.path().extension() == ".desktop";
    return n;
  };
  EXPECT_EQ(links(desktop), 1);
  EXPECT_EQ(links(start_menu), 1);
  EXPECT_EQ(platform::SyncPointsPassed(), syncs + 1);
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(0), L"Version", L""), L"2.3.4.5");
  const std::string text = log.Text();
  const size_t synced = text.find("sync point: the install's files and records are on disk");
  const size_t marked = text.find("the product's version 2.3.4.5 is recorded: the install is whole");
  ASSERT_NE(synced, std::string::npos) << text;
  ASSERT_NE(marked, std::string::npos) << text;
  EXPECT_LT(synced, marked);
}

// The order of the hive writes at the install's own call site: the product's machine Version is
// the last value the run writes, after both links are there and after the one sync point; every
// other record (the user's Version among them) is written before that sync point.
TEST_F(EngineTest, TheDoneMarkIsTheRunsLastWriteAfterItsLinksAndItsSyncPoint) {
  Publish(kTwo);
  GlobalConfig& c = GlobalConfig::Instance();
  c.install_config.create_desktop_link = 1;
  c.install_config.create_start_menu_link = 1;
  c.desktop_link_changed = false;
  const fs::path launcher = platform::HostPath(shortcut::StoreLauncherPath());
  fs::create_directories(launcher.parent_path());
  std::ofstream(launcher) << "launcher";
  const fs::path desktop = platform::HostPath(platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory));
  const fs::path start_menu = platform::HostPath(platform::SpecialFolderPath(platform::Csidl::kCommonPrograms));
  auto links = [&] {
    int n = 0;
    std::error_code ec;
    for (const fs::path& folder : {desktop, start_menu}) {
      for (const auto& entry : fs::directory_iterator(folder, ec)) n += entry.path().extension() == ".desktop";
    }
    return n;
  };
  struct Write {
    HKEY root;
    std::string key;
    std::string name;
    int links;
    uint64_t syncs;
  };
  std::mutex mutex;
  std::vector<Write> writes;
  const uint64_t syncs = platform::SyncPointsPassed();
  platform::reg::SetWriteObserverForTesting([&](HKEY root, std::wstring_view key, std::wstring_view name) {
    std::lock_guard<std::mutex> lock(mutex);
    writes.push_back({root, platform::ToUtf8(std::wstring(key)), platform::ToUtf8(std::wstring(name)), links(),
                      platform::SyncPointsPassed()});
  });
  Engine e;
  const int code = e.install->Run();
  platform::reg::SetWriteObserverForTesting({});
  ASSERT_EQ(code, 0);
  ASSERT_GE(writes.size(), 2u);
  const Write& mark = writes.back();
  EXPECT_TRUE(mark.root == HKEY_LOCAL_MACHINE && mark.key == "SOFTWARE\\Halcyte\\Quorvas" && mark.name == "Version")
      << "the last write is " << mark.key << " " << mark.name;
  EXPECT_EQ(mark.links, 2);
  EXPECT_EQ(mark.syncs, syncs + 1);
  bool user_version = false;
  for (size_t i = 0; i + 1 < writes.size(); ++i) {
    SCOPED_TRACE(writes[i].key + " " + writes[i].name);
    EXPECT_EQ(writes[i].syncs, syncs);
    user_version = user_version || (writes[i].root == HKEY_CURRENT_USER && writes[i].name == "Version");
  }
  EXPECT_TRUE(user_version);
}

// Each record the install writes, refused by its hive, ends the run with 4 and without the done
// mark; the next run, the hive taking it again, writes it and ends whole.
TEST_F(EngineTest, ARecordTheHiveRefusesEndsWith4WithoutTheMarkAndTheNextRunWritesIt) {
  Publish(kTwo);
  GlobalConfig& c = GlobalConfig::Instance();
  c.install_config.create_desktop_link = 1;
  c.install_config.create_start_menu_link = 1;
  c.desktop_link_changed = false;
  const fs::path launcher = platform::HostPath(shortcut::StoreLauncherPath());
  fs::create_directories(launcher.parent_path());
  std::ofstream(launcher) << "launcher";
  const std::wstring key = MultiInst::GetRegKey(0);
  struct Case {
    HKEY root;
    const char* refused;  // lower case, as the hive folds it
  };
  const std::vector<Case> cases = {
      {HKEY_LOCAL_MACHINE, "clienttype"},
      {HKEY_LOCAL_MACHINE, "experimentid"},
      {HKEY_LOCAL_MACHINE, "displayversion"},
      {HKEY_CURRENT_USER, "url protocol"},
      {HKEY_LOCAL_MACHINE, "quorvasautostartswitch"},
      {HKEY_LOCAL_MACHINE, "appstoreautostartswitch"},
      {HKEY_LOCAL_MACHINE, "oemcounter"},
      {HKEY_CURRENT_USER, "lastlnk"},
      {HKEY_CURRENT_USER, "zidaz.sdk.desktop_link.mark"},
      {HKEY_CURRENT_USER, "zidaz.sdk.start_menu_link.mark"},
      {HKEY_CURRENT_USER, "version"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.refused);
    // A machine the value never reached: the counter and the mark are written only when missing.
    win_util::RegDeleteValue(HKEY_LOCAL_MACHINE, key, L"OemCounter");
    win_util::RegDeleteTree(HKEY_CURRENT_USER, key + L"\\Mark");
    oem::GetOemChannelFlags().updated = false;
    c.exit_code.ResetForTesting();
    {
      stage_test::HiveWrites writes(row.root);
      writes.FailValue(row.refused);
      LogWatch log;
      Engine e;
      EXPECT_EQ(e.install->Run(), kExitRegistryFailed);
      EXPECT_EQ(log.CountPrefix("the record "), 1) << log.Text();
    }
    EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, key, L"Version", L"none"), L"none");
    // The next run (a new process: the counter's one update not yet used).
    oem::GetOemChannelFlags().updated = false;
    c.exit_code.ResetForTesting();
    {
      stage_test::HiveWrites writes(row.root);
      Engine e;
      EXPECT_EQ(e.install->Run(), 0);
      EXPECT_GE(writes.Count(row.refused), 1);
    }
    EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, key, L"Version", L"none"), L"2.3.4.5");
  }
}

TEST_F(EngineTest, DownloadOnlyThenInstallOnlyUsesAndDeletesTheCache) {
  Publish(kTwo);
  backend_.WriteFaults({{"*", {{"rate", 400 * 1024}}}});
  Install::SetDownloaderSetupForTesting([](teemo::Teemo& t) {
    t.setReportIntervals(std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  });
  GlobalConfig& c = GlobalConfig::Instance();
  c.sdk_product = "AppKeep";
  c.install_config.channel_id = 4321;
  oem::OemTable cache;
  {
    c.install_action = 1;
    Engine e;
    EXPECT_EQ(e.install->Run(), 0);
    EXPECT_EQ(e.front->States(), (std::vector<int>{1, 3, 8}));
    EXPECT_TRUE(fs::exists(DownloadPath("Application")));
    EXPECT_TRUE(fs::exists(DownloadPath("QuorvasBox")));
    EXPECT_TRUE(cache.GetClientUpdateInfo(4321).has_value());
  }
  const int list_requests = ListRequests();
  {
    c.install_action = 2;
    Engine e;
    EXPECT_EQ(e.install->Run(), 0);
    EXPECT_EQ(e.front->States(), (std::vector<int>{1, 5, 6, 7, 8}));
    EXPECT_TRUE(e.install->list_from_cache());
    EXPECT_EQ(e.install->components().size(), 2u);
  }
  EXPECT_EQ(ListRequests(), list_requests);  // the install-only run asked nobody
  EXPECT_FALSE(cache.GetClientUpdateInfo(4321).has_value());
}

// A cached list is dropped by a run that fails with it: one whose download was stopped after it
// cached the list, and one that took a cached list whose archive no longer matches it (the backend
// published a new one). The run after it asks the backend and ends 0.
TEST_F(EngineTest, ACachedListARunFailedWithIsDroppedAndTheNextRunAsksTheBackend) {
  Publish(kTwo);
  GlobalConfig& c = GlobalConfig::Instance();
  c.sdk_product = "AppKeep";
  c.install_config.channel_id = 4321;
  oem::OemTable cache;
  const data::ClientUpdateInfo published = list_.get<data::ClientUpdateInfo>();

  // A download-only run stopped once the list is cached: the stop drops what it cached.
  {
    backend_.WriteFaults({{"*", {{"rate", 64 * 1024}}}});
    c.install_action = 1;
    c.exit_code.ResetForTesting();
    Engine e;
    std::thread stopper([&] {
      quorvas_test::WaitFor([&] { return cache.GetClientUpdateInfo(4321).has_value(); }, std::chrono::seconds(30));
      e.install->Stop();
    });
    EXPECT_NE(e.install->Run(), 0);
    stopper.join();
    EXPECT_FALSE(cache.GetClientUpdateInfo(4321).has_value());
    backend_.WriteFaults(json::object());
  }

  // A list cached by an earlier run, then the backend publishes a new Application archive: the
  // run that takes the cached list fails its MD5 (7) and drops the row; the next run ends 0.
  data::ClientUpdateInfo stale = published;
  for (data::Component& component : stale.components) component.url = backend_.BaseUrl() + "/" + component.name + ".7z";
  stale.components[0].md5 = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(cache.Set({oem::OemTable::CacheKey(4321), json(stale).dump(), false, ""}));
  const int asked = ListRequests();
  {
    c.install_action = 0;
    c.exit_code.ResetForTesting();
    LogWatch log;
    Engine e;
    EXPECT_EQ(e.install->Run(), kExitMd5Mismatch) << log.Text();
    EXPECT_TRUE(e.install->list_from_cache());
  }
  EXPECT_EQ(ListRequests(), asked);
  EXPECT_FALSE(cache.GetClientUpdateInfo(4321).has_value());
  {
    c.exit_code.ResetForTesting();
    Engine e;
    EXPECT_EQ(e.install->Run(), 0);
    EXPECT_FALSE(e.install->list_from_cache());
  }
  EXPECT_EQ(ListRequests(), asked + 1);
}

TEST_F(EngineTest, InstallOnlyWithoutCachedListFailsWithItsOwnCode) {
  GlobalConfig& c = GlobalConfig::Instance();
  c.install_action = 2;
  for (const std::string product : {"", "AppKeep"}) {
    SCOPED_TRACE(product);
    c.sdk_product = product;
    c.exit_code = 0;
    Engine e;
    const int r = e.install->Run();
    EXPECT_EQ(r, kExitNoCachedComponentList);
    EXPECT_EQ(c.exit_code, kExitNoCachedComponentList);
    EXPECT_EQ(e.front->States(), (std::vector<int>{1, 5, 100}));
  }
  EXPECT_EQ(ListRequests(), 0);
}

TEST_F(EngineTest, ListThatFiltersToNothingFailsAsAnUnusableList) {
  // Only a QuorvasBox component, and engine-type 0: nothing of the list is for this run, so the
  // download stage ends at the list, whatever kind of run it is, and nothing is fetched.
  Publish({{"QuorvasBox", 2}});
  GlobalConfig& c = GlobalConfig::Instance();
  c.engine_type = 0;
  for (const int32_t action : {0, 1}) {
    for (const std::string product : {"", "AppKeep"}) {
      SCOPED_TRACE(testing::Message() << "install-action " << action << ", sdk-product '" << product << "'");
      c.install_action = action;
      c.sdk_product = product;
      c.exit_code = 0;
      LogWatch log;
      Engine e;
      EXPECT_EQ(e.install->Run(), kExitInvalidComponentList);
      EXPECT_EQ(c.exit_code, kExitInvalidComponentList);
      EXPECT_EQ(e.front->States(), (std::vector<int>{1, 100}));
      EXPECT_NE(log.Text().find("component list holds no component for this run (1 listed"), std::string::npos)
          << log.Text();
    }
  }
  EXPECT_EQ(Gets("QuorvasBox"), 0);
  // A run that failed with a list it cached leaves no cached list behind.
  EXPECT_FALSE(oem::OemTable().GetClientUpdateInfo(2000).has_value());
  // An install-only run whose cached list filters to nothing fails the same way.
  oem::OemTable().SetClientUpdateInfo(2000, list_.get<data::ClientUpdateInfo>());
  c.install_action = 2;
  c.exit_code = 0;
  Engine e;
  EXPECT_EQ(e.install->Run(), kExitInvalidComponentList);
  EXPECT_EQ(e.front->States(), (std::vector<int>{1, 5, 100}));
}

TEST_F(EngineTest, FailedFreshInstallExitsNonZeroAndRemovesTheProductKey) {
  // The archive is no 7z archive (its MD5 matches, so only the extraction fails).
  Publish({{"Application", 1}});
  const std::string garbage = RandomBytes(4096, 7);
  backend_.WriteFile("Application.7z", garbage);
  list_["components"][0]["md5"] = Md5Of(backend_.files_dir() / "Application.7z");
  list_["components"][0]["size"] = garbage.size();
  WriteList();
  LogWatch log;
  // As the boot does once the install's mutex is held: no record of the product was there.
  product_records::TakeStock(true);
  Engine e;
  const int r = e.install->Run();
  EXPECT_NE(r, 0);
  EXPECT_EQ(r, GlobalConfig::Instance().exit_code);
  EXPECT_EQ(e.front->States().back(), 100);
  EXPECT_EQ(GlobalConfig::Instance().current_component, "Application");
  // The pre-install values were written, then the failure removed the product key trees.
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halcyte\\Quorvas", L"InstallPath", L"absent"),
            L"absent");
  const std::string text = log.Text();
  EXPECT_NE(text.find("set pre registery success"), std::string::npos);
  EXPECT_NE(text.find("install comps fail"), std::string::npos);
}

// ---- the component list ----

TEST_F(EngineTest, FilterTable) {
  struct Case {
    int type;
    int engine_type;
    int client_type;
    bool kept;
  };
  const Case cases[] = {
      {1, 0, -1, true},  {1, 2, 4, true},   {2, 0, -1, false}, {2, 1, -1, true},  {2, 2, 4, false},
      {3, 0, -1, false}, {3, 1, -1, true},  {4, 0, -1, false}, {4, 1, -1, false}, {4, 2, -1, true},
      {4, 0, 4, true},   {0, 1, 4, false},  {5, 1, 4, false},  {6, 2, 4, false},  {7, 1, 4, false},
  };
  GlobalConfig& c = GlobalConfig::Instance();
  for (const Case& k : cases) {
    c.engine_type = k.engine_type;
    c.install_config.client_type = k.client_type;
    EXPECT_EQ(Install::KeepComponentType(k.type, c), k.kept)
        << "type " << k.type << " engine " << k.engine_type << " client " << k.client_type;
  }
}

TEST_F(EngineTest, RequestCompInfoFiltersInOrderUnlessFullInstall) {
  Publish({{"Data", 0}, {"Image", 3}, {"Application", 1}, {"ZmpfRuntime", 4}, {"QuorvasBox", 2}}, "");
  struct Case {
    bool full;
    int engine_type;
    int client_type;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {true, 0, -1, {"Data", "Image", "Application", "ZmpfRuntime", "QuorvasBox"}},
      {false, 0, -1, {"Application"}},
      {false, 1, -1, {"Image", "Application", "QuorvasBox"}},
      {false, 0, 4, {"Application", "ZmpfRuntime"}},
  };
  GlobalConfig& c = GlobalConfig::Instance();
  for (const Case& k : cases) {
    c.full_install = k.full;
    c.engine_type = k.engine_type;
    c.install_config.client_type = k.client_type;
    Engine e;
    e.install->EnterRequestState();
    ASSERT_TRUE(e.install->RequestCompInfo());
    std::vector<std::string> names;
    uint64_t total = 0;
    for (const data::Component& comp : e.install->components()) {
      names.push_back(comp.name);
      total += comp.size;
    }
    EXPECT_EQ(names, k.names);
    EXPECT_EQ(e.install->total_size(), total);
    EXPECT_EQ(c.GetGuardedString(), "Empty");  // no exp_id in the answer
    // A second call changes nothing.
    c.SetExperimentId("kept");
    EXPECT_TRUE(e.install->RequestCompInfo());
    EXPECT_EQ(c.GetGuardedString(), "kept");
  }
}

// Sizes near 2^64 never wrap the list's total: a list whose sizes add up past the bound is an
// invalid list (6); and a progress report out of range (a percent past 100 or below 0, not a
// number, a size past the total) is clamped before any cast: what the front end gets stays within
// 0 to 100.
TEST_F(EngineTest, SizesThatOverflowAreAnInvalidListAndProgressIsClamped) {
  GlobalConfig& c = GlobalConfig::Instance();
  c.full_install = true;
  Publish(kTwo);
  for (const uint64_t huge : {UINT64_MAX - 1000, uint64_t{INT64_MAX}}) {
    SCOPED_TRACE(huge);
    list_["components"][0]["size"] = huge;
    WriteList();
    c.exit_code = 0;
    Engine e;
    e.install->EnterRequestState();
    EXPECT_FALSE(e.install->RequestCompInfo());
    EXPECT_EQ(c.exit_code, 6);
    EXPECT_TRUE(e.install->components().empty());
  }

  Publish(kTwo);
  c.exit_code = 0;
  Engine e;
  e.install->EnterRequestState();
  ASSERT_TRUE(e.install->RequestCompInfo());
  const double inf = std::numeric_limits<double>::infinity();
  for (const double percent : {1e300, 250.0, -40.0, std::nan(""), inf, -inf, 50.0}) {
    e.install->OnProgress(percent, UINT64_MAX, 1);
    e.install->OnProgress(percent, e.install->total_size(), 1);
  }
  int reports = 0;
  for (const InstallStatus& s : e.front->Statuses()) {
    if (s.state != 3) continue;
    ++reports;
    ASSERT_TRUE(s.progress.has_value());
    EXPECT_GE(*s.progress, 0.0);
    EXPECT_LE(*s.progress, 100.0);
  }
  EXPECT_GT(reports, 0);
}

// ---- the archive cache and MD5 ----

TEST_F(EngineTest, ArchivePresentWithRightMd5IsNotDownloaded) {
  Publish(kTwo);
  Preload("Application");
  Preload("QuorvasBox");
  GlobalConfig::Instance().install_action = 1;
  LogWatch log;
  Engine e;
  EXPECT_EQ(e.install->Run(), 0);
  EXPECT_EQ(Gets("Application"), 0);
  EXPECT_EQ(Gets("QuorvasBox"), 0);
  EXPECT_EQ(e.front->States(), (std::vector<int>{1, 8}));  // no state 3
  const std::string text = log.Text();
  EXPECT_NE(text.find("Application.7z already download md5 "), std::string::npos);
  EXPECT_NE(text.find("download success"), std::string::npos);
}

TEST_F(EngineTest, ArchivePresentWithWrongMd5IsDeletedAndFetchedAgain) {
  Publish(kTwo);
  Preload("Application");
  const std::string wrong = "not the archive";
  Preload("QuorvasBox", &wrong);
  GlobalConfig::Instance().install_action = 1;
  Engine e;
  EXPECT_EQ(e.install->Run(), 0);
  EXPECT_EQ(Gets("Application"), 0);
  EXPECT_GT(Gets("QuorvasBox"), 0);
  EXPECT_EQ(Md5Of(DownloadPath("QuorvasBox")), Md5Of(backend_.files_dir() / "QuorvasBox.7z"));
  EXPECT_EQ(e.install->downloaded_size(), e.install->total_size());
}

// Only an archive this run checked counts as downloaded: a dangling link or a FIFO at an
// archive's name is removed (never followed, never waited on) and the archive fetched.
TEST_F(EngineTest, WhatIsNotAPlainArchiveOfOursAtItsNameIsFetchedAgain) {
  Publish(kTwo);
  fs::create_directories(DownloadPath("Application").parent_path());
  fs::create_symlink("/nonexistent/Application.7z", DownloadPath("Application"));
  ASSERT_EQ(::mkfifo(DownloadPath("QuorvasBox").c_str(), 0600), 0);
  GlobalConfig::Instance().install_action = 1;
  Engine e;
  EXPECT_EQ(e.install->Run(), 0);
  EXPECT_GT(Gets("Application"), 0);
  EXPECT_GT(Gets("QuorvasBox"), 0);
  for (const char* name : {"Application", "QuorvasBox"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(DownloadPath(name)))) << name;
    EXPECT_EQ(Md5Of(DownloadPath(name)), Md5Of(backend_.files_dir() / (std::string(name) + ".7z"))) << name;
  }
}

// A full run reads each archive for its MD5 once: the install stage extracts the descriptor the
// download step checked.
TEST_F(EngineTest, AFullRunHashesEachArchiveOnce) {
  Publish(kTwo);
  const uint64_t before = archive_check::HashPasses();
  Engine e;
  EXPECT_EQ(e.install->Run(), 0);
  EXPECT_EQ(archive_check::HashPasses() - before, 2u);
  EXPECT_TRUE(fs::exists(platform::HostPath(L"C:\\QuorvasData\\Component\\Application\\Uninstall.exe")));
}

// A download folder open to other users' writes is not used: the download fails (exit 2) with a
// line that names the folder and why, and nothing is fetched.
TEST_F(EngineTest, ADownloadFolderOthersCanWriteFailsTheDownload) {
  Publish(kTwo);
  const fs::path folder = DownloadPath("Application").parent_path();
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(01777));
  GlobalConfig::Instance().install_action = 1;
  LogWatch log;
  Engine e;
  EXPECT_NE(e.install->Run(), 0);
  EXPECT_EQ(GlobalConfig::Instance().exit_code, 2);
  EXPECT_EQ(Gets("Application"), 0);
  EXPECT_NE(log.Text().find(folder.string() + ": writable by others (a shared sticky folder)"), std::string::npos)
      << log.Text();
  fs::permissions(folder, fs::perms(0755));
}

TEST_F(EngineTest, Md5MismatchAfterDownloadEndsWithExit7) {
  Publish({{"Application", 1}});
  list_["components"][0]["md5"] = "0123456789ABCDEF0123456789ABCDEF";
  WriteList();
  GlobalConfig::Instance().install_action = 1;
  LogWatch log;
  Engine e;
  EXPECT_EQ(e.install->Run(), kExitMd5Mismatch);
  const GlobalConfig& c = GlobalConfig::Instance();
  EXPECT_EQ(c.exit_code, 7);
  EXPECT_EQ(c.detail_code_0, 0);  // the archive is removed
  EXPECT_EQ(c.error_message, backend_.BaseUrl() + "/Application.7z");
  const std::string local = Md5Of(backend_.files_dir() / "Application.7z");
  EXPECT_EQ(c.error_message_1, local);
  EXPECT_EQ(c.current_component, "Application");
  EXPECT_FALSE(fs::exists(DownloadPath("Application")));  // no later run finds it
  EXPECT_EQ(e.front->States().back(), 100);
  EXPECT_NE(log.Text().find("compare md5 fail, local md5 " + local + ", expect md5 0123456789ABCDEF"),
            std::string::npos);
}

// ---- retries and the WinHTTP fallback ----

TEST_F(EngineTest, KitFailingButWinHttpPassingSucceeds) {
  Publish({{"Application", 1}});
  // Only the WinHTTP stack sends the installer's user agent.
  backend_.WriteFaults({{"/Application.7z", {{"require_user_agent", "quorvas_install"}}}});
  GlobalConfig::Instance().install_action = 1;
  LogWatch log;
  Engine e;
  EXPECT_EQ(e.install->Run(), 0);
  const GlobalConfig& c = GlobalConfig::Instance();
  EXPECT_EQ(c.exit_code, 0);
  EXPECT_EQ(c.detail_code_0, 0);
  EXPECT_EQ(Md5Of(DownloadPath("Application")), Md5Of(backend_.files_dir() / "Application.7z"));
  const std::string text = log.Text();
  // 15 tries failed the same way: the first is logged with its cause, the others are counted.
  EXPECT_EQ(LogWatch::Occurrences(text, " times, result 10"), 1u);
  EXPECT_EQ(LogWatch::Occurrences(text, "download 1 times, result 10"), 1u);
  EXPECT_EQ(LogWatch::Occurrences(text, "/Application.7z failed, result 10: http status 403 (15 times in all)"), 1u);
  EXPECT_EQ(LogWatch::Occurrences(text, "curl download error, code: 10"), 1u);
  EXPECT_EQ(clock_.CountSleeps(std::chrono::milliseconds(2000)), 15);
}

TEST_F(EngineTest, KitAndWinHttpFailingEndsWithExit2After15Attempts) {
  Publish({{"Application", 1}});
  backend_.WriteFaults({{"/Application.7z", {{"status", 404}}}});
  GlobalConfig::Instance().install_action = 1;
  LogWatch log;
  Engine e;
  EXPECT_EQ(e.install->Run(), kExitDownloadFailed);
  const GlobalConfig& c = GlobalConfig::Instance();
  EXPECT_EQ(c.exit_code, 2);
  EXPECT_EQ(c.detail_code_0, 10);  // the kit's HTTP failure
  EXPECT_EQ(c.detail_code_1, 0);
  EXPECT_EQ(c.detail_code_2, 404);
  EXPECT_EQ(e.front->States().back(), 100);
  const std::string text = log.Text();
  // The first try names the URL and the status; the 14 that failed the same way are counted.
  EXPECT_EQ(LogWatch::Occurrences(text, "download 1 times, result 10"), 1u);
  EXPECT_EQ(LogWatch::Occurrences(text, " times, result 10"), 1u);
  EXPECT_EQ(LogWatch::Occurrences(text, "download " + backend_.Url("/Application.7z") + " failed, result 10: http status 404"), 2u);
  EXPECT_NE(text.find("/Application.7z failed, result 10: http status 404 (15 times in all)"), std::string::npos);
  EXPECT_NE(text.find("winhttp download error, httpcode 404, errorcode 0"), std::string::npos);
  EXPECT_EQ(clock_.CountSleeps(std::chrono::milliseconds(2000)), 15);
}

// The names of the fallback's part files in the download folder.
std::vector<std::string> WinHttpParts(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".winhttp-")) names.push_back(name);
  }
  return names;
}

// A stop while the WinHTTP fallback runs ends it at once and removes its part; a later run sweeps
// the parts of runs that have ended (a killed one's), never one a live download holds.
TEST_F(EngineTest, AStopDuringTheWinHttpFallbackEndsItAndNoPartOutlivesItsWriter) {
  Publish({{"Application", 1}});
  // Every request stalls after its head, the fallback's too; the kit gives up at the stall
  // deadline (on the stepping clock), and the fallback would wait a minute for a byte.
  backend_.WriteFaults({{"/Application.7z", {{"stall_after_bytes", 0}, {"stall_ms", 120000}}}});
  platform::SetSetting("/download/stall_deadline_ms", 3000);
  platform::SetSetting("/http/winhttp_timeouts/receive", 60000);
  Install::SetDownloaderSetupForTesting([](teemo::Teemo& t) {
    t.setReportIntervals(std::chrono::milliseconds(5), std::chrono::milliseconds(20));
  });
  GlobalConfig::Instance().install_action = 1;
  const fs::path folder = DownloadPath("Application").parent_path();
  {
    LogWatch log;
    Engine e;
    Install* engine = e.install.get();
    std::thread stopper([&] {
      // The fallback runs once its part stands in the folder.
      quorvas_test::WaitFor([&] { return !WinHttpParts(folder).empty() || engine->IsRunEnded(); },
                            std::chrono::seconds(120));
      engine->Stop();
    });
    EXPECT_EQ(e.install->Run(), kExitCancelled) << log.Text();
    stopper.join();
    // The fallback ended by the stop, not by its own time-out.
    EXPECT_NE(log.Text().find("/Application.7z failed: the operation was cancelled"), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("the download of Application was stopped"), std::string::npos) << log.Text();
    EXPECT_TRUE(WinHttpParts(folder).empty());
  }

  // What a killed run left (a part no one holds), and a part a live download holds; and the
  // user's own files whose names start as the parts' do, which are no part of any download.
  const fs::path left = folder / ".winhttp-0123456789ab";
  std::ofstream(left) << std::string(1000, 'k');
  const std::vector<std::string> users = {".curl-notes.txt", ".winhttp-settings.bak", ".winhttp-0123456789abc",
                                          ".curl-0123456789AB"};
  for (const std::string& user : users) std::ofstream(folder / user) << "the user's own";
  platform::PartFile live;
  ASSERT_TRUE(platform::CreatePartFile(folder, ".winhttp-", live));
  backend_.WriteFaults(json::object());
  GlobalConfig::Instance().exit_code.ResetForTesting();
  {
    Engine e;
    EXPECT_EQ(e.install->Run(), 0);
  }
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(live.path));
  for (const std::string& user : users) EXPECT_EQ(quorvas_test::ReadFile(folder / user), "the user's own") << user;
  std::vector<std::string> expected = {live.path.filename().string(), ".winhttp-settings.bak", ".winhttp-0123456789abc"};
  std::vector<std::string> found = WinHttpParts(folder);
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);
}

TEST_F(EngineTest, EndlessAnswerStopsPastTheDeclaredSizeAndLeavesNothing) {
  // A file server that answers 200 without a length and never ends (it stops itself at its cap).
  quorvas_test::RangeServer files;
  files.Serve("/Application.7z", quorvas_test::RangeServer::MakeData(512 * 1024, 3));
  files.SetEndless(true);
  Publish({{"Application", 1}});
  list_["components"][0]["url"] = files.Url("/Application.7z");
  list_["components"][0]["size"] = 1000000;
  WriteList();
  GlobalConfig::Instance().install_action = 1;
  LogWatch log;
  Engine e;
  EXPECT_EQ(e.install->Run(), kExitDownloadFailed);
  const GlobalConfig& c = GlobalConfig::Instance();
  EXPECT_EQ(c.detail_code_0, teemo::kLargerThanDeclared);
  const std::string text = log.Text();
  EXPECT_NE(text.find("download larger than the declared size 1000000"), std::string::npos) << text;
  // Asking again, or with the other HTTP stack, would get the same answer.
  EXPECT_EQ(LogWatch::Occurrences(text, "download 1 times, result 17\n"), 1u);
  EXPECT_EQ(text.find("download 2 times"), std::string::npos);
  EXPECT_EQ(text.find("winhttp download error"), std::string::npos);
  EXPECT_EQ(clock_.CountSleeps(std::chrono::milliseconds(2000)), 0);
  // Nothing of it is left, and the server was not drained: a few MiB in flight at most.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(DownloadPath("Application").parent_path(), ec));
  EXPECT_LT(files.BytesSent(), int64_t{64} << 20);
}

TEST_F(EngineTest, LongestArchiveNameTheFolderTakesIsDownloaded) {
  // "<name>.7z" of 255 bytes: the downloader's side files beside it must fit as well.
  const std::string name(252, 'a');
  Publish({{name, 1}});
  GlobalConfig::Instance().install_action = 1;
  LogWatch log;
  Engine e;
  EXPECT_EQ(e.install->Run(), 0) << log.Text();
  EXPECT_EQ(Md5Of(DownloadPath(name)), Md5Of(backend_.files_dir() / (name + ".7z")));
  EXPECT_EQ(LogWatch::Occurrences(log.Text(), "download 1 times, result 0\n"), 1u);
  // Nothing but the archive is left in the download folder.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(DownloadPath(name).parent_path())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{DownloadPath(name)});
}

TEST_F(EngineTest, ArchiveNameTooLongForTheFileSystemFailsTheDownloadAtOnce) {
  // "<name>.7z" itself does not fit.
  Publish({{"Application", 1}});
  const std::string name(253, 'a');
  list_["components"][0]["name"] = name;
  WriteList();
  GlobalConfig::Instance().install_action = 1;
  LogWatch log;
  Engine e;
  EXPECT_EQ(e.install->Run(), kExitDownloadFailed);
  const GlobalConfig& c = GlobalConfig::Instance();
  EXPECT_EQ(c.detail_code_0, teemo::kLocalWriteError);
  EXPECT_EQ(c.detail_code_1, ENAMETOOLONG);
  EXPECT_EQ(Gets("Application"), 0);
  EXPECT_EQ(clock_.CountSleeps(std::chrono::milliseconds(2000)), 0);
  const std::string text = log.Text();
  EXPECT_EQ(LogWatch::Occurrences(text, "download 1 times, result 16\n"), 1u);
  EXPECT_EQ(text.find("download 2 times"), std::string::npos);
  EXPECT_NE(text.find("download write fail, File name too long"), std::string::npos);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(DownloadPath(name), ec));
}

TEST_F(EngineTest, StopDuringTheWaitBetweenAttemptsCancelsTheRun) {
  Publish({{"Application", 1}});
  backend_.WriteFaults({{"/Application.7z", {{"status", 404}}}});
  GlobalConfig::Instance().install_action = 1;
  LogWatch log;
  Engine e;
  Install* engine = e.install.get();
  clock_.OnSleep([engine](std::chrono::milliseconds d) {
    if (d == std::chrono::milliseconds(2000)) std::thread([engine] { engine->Stop(); }).join();
  });
  EXPECT_EQ(e.install->Run(), kExitCancelled);
  clock_.OnSleep({});
  EXPECT_EQ(e.install->state(), 101);
  EXPECT_EQ(e.front->States().back(), 101);
  const std::string text = log.Text();
  EXPECT_NE(text.find("download 1 times"), std::string::npos);
  EXPECT_EQ(text.find("download 2 times"), std::string::npos);
  EXPECT_EQ(text.find("winhttp download error"), std::string::npos);
}

TEST_F(EngineTest, StopDuringATransferCancelsTheRun) {
  Publish({{"Application", 1}});
  backend_.WriteFaults({{"/Application.7z", {{"rate", 16 * 1024}}}});
  GlobalConfig::Instance().install_action = 1;
  Engine e;
  Install* engine = e.install.get();
  std::thread stopper([engine] {
    while (engine->state() != 3 && !engine->IsRunEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    engine->Stop();
  });
  // State 3 comes with the first progress report of the (slow) transfer.
  Install::SetDownloaderSetupForTesting([](teemo::Teemo& t) {
    t.setReportIntervals(std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  });
  LogWatch log;
  EXPECT_EQ(e.install->Run(), kExitCancelled);
  stopper.join();
  EXPECT_EQ(e.front->States().back(), 101);
  const std::string text = log.Text();
  EXPECT_NE(text.find("download 1 times, result 12\n"), std::string::npos);
  EXPECT_EQ(text.find("download 2 times"), std::string::npos);
}

// The status words the SDK peer received, in order, with the packets' data.
std::vector<json> StateNotices(const std::string& output) {
  std::vector<json> notices;
  size_t start = 0;
  for (size_t end = output.find('\n'); end != std::string::npos; start = end + 1, end = output.find('\n', start)) {
    const json packet = json::parse(output.substr(start, end - start), nullptr, false);
    if (!packet.is_object()) continue;
    json data = packet.value("data", json());
    if (data.is_string()) data = json::parse(data.get<std::string>(), nullptr, false);
    if (data.is_object() && data.contains("status")) notices.push_back(data);
  }
  return notices;
}

TEST_F(EngineTest, PauseDuringATransferSendsOnePausedNoticeAndResumeGoesOn) {
  Publish({{"Application", 1}});
  backend_.WriteFaults({{"/Application.7z", {{"rate", 96 * 1024}}}});
  Install::SetDownloaderSetupForTesting([](teemo::Teemo& t) {
    t.setReportIntervals(std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  });
  Child peer({"listen", "VuzodAde", "--scope", "global"});
  ASSERT_TRUE(peer.WaitReady());
  GlobalConfig::Instance().install_action = 1;
  GlobalConfig::Instance().sdk_product = "AppKeep";
  Engine e;
  Install* engine = e.install.get();
  std::thread user([engine] {
    while (engine->state() != 3 && !engine->IsRunEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    engine->Pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    engine->Resume();
  });
  EXPECT_EQ(e.install->Run(), 0);
  user.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last notices reach the peer
  const std::vector<json> notices = StateNotices(peer.Terminate());
  std::vector<std::string> words;
  for (const json& n : notices) {
    const std::string word = n.value("status", "");
    if (words.empty() || words.back() != word) words.push_back(word);
  }
  // Each notice goes out in the Global and the Local scope; only the Global one is heard here.
  ASSERT_GE(words.size(), 4u);
  EXPECT_EQ(words.front(), "INIT");
  EXPECT_EQ(words.back(), "complete");
  int paused = 0;
  for (const json& n : notices) paused += n.value("status", "") == "paused" ? 1 : 0;
  EXPECT_EQ(paused, 1);
  // The last "active" carries 100 and the total size in both byte texts.
  const json* last_active = nullptr;
  for (const json& n : notices) {
    if (n.value("status", "") == "active") last_active = &n;
  }
  ASSERT_NE(last_active, nullptr);
  const std::string total = std::to_string(e.install->total_size());
  EXPECT_EQ(last_active->value("percent", ""), "100.000000");
  EXPECT_EQ(last_active->value("completedLength", ""), total);
  EXPECT_EQ(last_active->value("totalLength", ""), total);
  EXPECT_EQ(Md5Of(DownloadPath("Application")), Md5Of(backend_.files_dir() / "Application.7z"));
}

// ---- the stall watchdog ----

TEST_F(EngineTest, StalledTransferIsResumedThreeTimesThenRestarted) {
  Publish({{"Application", 1}});
  // The first request (the kit's probe) stalls until the server stops, however slowly the watchdog
  // counts on a loaded machine; every later one is served.
  backend_.WriteFaults({{"/Application.7z", {{"fail_first", 1}, {"stall_after_bytes", 0}}}});
  Install::SetDownloaderSetupForTesting([](teemo::Teemo& t) {
    t.setReportIntervals(std::chrono::milliseconds(5), std::chrono::milliseconds(2));
  });
  GlobalConfig::Instance().install_action = 1;
  LogWatch log;
  Engine e;
  EXPECT_EQ(e.install->Run(), 0);
  const std::string text = log.Text();
  SCOPED_TRACE(text);
  const size_t r1 = text.find("resume teemo 1 times");
  const size_t r2 = text.find("resume teemo 2 times");
  const size_t r3 = text.find("resume teemo 3 times");
  const size_t restart = text.find("restart teemo");
  ASSERT_NE(r1, std::string::npos);
  ASSERT_NE(r2, std::string::npos);
  ASSERT_NE(r3, std::string::npos);
  ASSERT_NE(restart, std::string::npos);
  EXPECT_LT(r1, r2);
  EXPECT_LT(r2, r3);
  EXPECT_LT(r3, restart);
  EXPECT_EQ(text.find("resume teemo 4 times"), std::string::npos);
  EXPECT_NE(text.find("download 1 times, result 12\n"), std::string::npos);
  EXPECT_NE(text.find("download 2 times, result 0\n"), std::string::npos);
  // The three pauses of the first try (the ordered lines above); the served second try may be
  // paused too when a loaded machine's sample of its speed comes out empty.
  EXPECT_GE(clock_.CountSleeps(std::chrono::milliseconds(1000)), 3);
  EXPECT_EQ(clock_.CountSleeps(std::chrono::milliseconds(2000)), 1);  // before the new attempt
}

// A pause the SDK orders while the watchdog holds a stalled transfer for its one second is a hold
// of its own: the watchdog's resume leaves the transfer paused, the SDK is told "paused", and the
// watchdog counts no further stall until the SDK resumes. The pause comes from inside the
// watchdog's sleep (the injectable clock's seam), through the engine's own Pause.
TEST_F(EngineTest, APauseDuringTheWatchdogsPauseOutlastsItsResume) {
  Publish({{"Application", 1}});
  // The first two requests (the kit's one-byte probe, then the archive's one slice) stall after
  // their first byte, so the transfer reports its progress while it stalls; every later one is
  // served.
  backend_.WriteFaults({{"/Application.7z", {{"fail_first", 2}, {"stall_after_bytes", 1}}}});
  // A pause bound no stepping of the clock reaches during the test.
  platform::SetSetting("/download/peer_wait_ms", 86400000);
  std::atomic<teemo::Teemo*> kit{nullptr};
  Install::SetDownloaderSetupForTesting([&kit](teemo::Teemo& t) {
    t.setReportIntervals(std::chrono::milliseconds(5), std::chrono::milliseconds(2));
    kit.store(&t);
  });
  Child peer({"listen", "VuzodAde", "--scope", "global"});
  ASSERT_TRUE(peer.WaitReady());
  GlobalConfig::Instance().install_action = 1;
  GlobalConfig::Instance().sdk_product = "AppKeep";
  LogWatch log;
  Engine e;
  Install* engine = e.install.get();
  std::atomic<bool> paused{false};
  clock_.OnSleep([engine, &paused](std::chrono::milliseconds d) {
    if (d == std::chrono::milliseconds(1000) && !paused.exchange(true)) std::thread([engine] { engine->Pause(); }).join();
  });
  std::promise<int> ended;
  std::future<int> result = ended.get_future();
  std::thread run([&] { ended.set_value(e.install->Run()); });
  // The "paused" word goes out from a progress report of the transfer's own thread, the one the
  // watchdog runs on: it comes after the watchdog's resume. The peer hears every word; the wait
  // ends at the run's end too.
  bool told = false;
  for (int quiet = 0; !told && quiet < 20;) {
    const std::optional<std::string> line = peer.ReadLine();
    if (!line) {
      ++quiet;
      continue;
    }
    for (const json& n : StateNotices(*line + "\n")) told = told || n.value("status", "") == "paused";
  }
  EXPECT_TRUE(told) << "the SDK was not told of its pause";
  EXPECT_TRUE(paused.load());
  ASSERT_NE(kit.load(), nullptr);
  EXPECT_EQ(kit.load()->state(), teemo::TransferState::kPaused) << "the watchdog's resume undid the pause";
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the run went on while paused";
  const std::string while_paused = log.Text();
  EXPECT_EQ(while_paused.find("resume teemo 2 times"), std::string::npos) << while_paused;
  EXPECT_EQ(while_paused.find("download 1 times"), std::string::npos) << while_paused;
  engine->Resume();
  run.join();
  clock_.OnSleep({});
  EXPECT_EQ(result.get(), 0);
  const std::string text = log.Text();
  SCOPED_TRACE(text);
  // Resumed, the stalled transfer goes through the watchdog's cycles and is restarted.
  EXPECT_NE(text.find("resume teemo 3 times"), std::string::npos);
  EXPECT_NE(text.find("download 2 times, result 0\n"), std::string::npos);
  EXPECT_EQ(Md5Of(DownloadPath("Application")), Md5Of(backend_.files_dir() / "Application.7z"));
}

TEST_F(EngineTest, StalledDownloadIsHandledByTheWatchdogWithinTheStallDeadline) {
  Publish({{"Application", 1}});
  // Every request stalls after its headers, the WinHTTP fallback's too.
  backend_.WriteFaults({{"/Application.7z", {{"stall_after_bytes", 0}}}});
  // A transport low-speed abort far shorter than the watchdog's cycles (in real time): it must
  // not be the one that ends an attempt.
  platform::SetSetting("/http/low_speed_time_ms", 1000);
  platform::SetSetting("/http/winhttp_timeouts/receive", 500);
  // On the stepping clock every speed report is 600 ms: the first restart comes at about 80 s,
  // the deadline in the second attempt.
  platform::SetSetting("/download/stall_deadline_ms", 120000);
  const std::string text = RunDownloadThatTimesOut();
  SCOPED_TRACE(text);
  const size_t r3 = text.find("resume teemo 3 times");
  const size_t restart = text.find("restart teemo");
  const size_t deadline = text.find("nothing received for 120000 ms, the download gives up");
  ASSERT_NE(r3, std::string::npos);
  ASSERT_NE(restart, std::string::npos);
  ASSERT_NE(deadline, std::string::npos);
  EXPECT_LT(r3, restart);
  EXPECT_LT(restart, deadline);
  EXPECT_NE(text.find("download 1 times, result 12\n"), std::string::npos);
  EXPECT_EQ(text.find("result 9\n"), std::string::npos);  // no attempt ended by the transport
  EXPECT_EQ(text.find("download 4 times"), std::string::npos);
  EXPECT_EQ(LogWatch::Occurrences(text, "the download gives up"), 1u);
  EXPECT_NE(text.find("winhttp download error"), std::string::npos);
}

TEST_F(EngineTest, TricklingDownloadEndsAtTheDownloadDeadline) {
  Publish({{"Application", 1}});
  // Every request trickles: data keeps coming, so nothing ever stalls.
  backend_.WriteFaults({{"/Application.7z", {{"rate", 64}}}});
  // On the stepping clock every speed report is 600 ms on: the deadline comes in the first
  // attempt, long before the stall deadline. The WinHTTP fallback has the same deadline.
  platform::SetSetting("/http/download_timeout_ms", 3000);
  platform::SetSetting("/download/stall_deadline_ms", 600000);
  const std::string text = RunDownloadThatTimesOut();
  SCOPED_TRACE(text);
  EXPECT_EQ(LogWatch::Occurrences(text, "the download took longer than 3000 ms, the download gives up"), 1u);
  EXPECT_EQ(text.find("nothing received for"), std::string::npos);
  EXPECT_EQ(text.find("download 2 times"), std::string::npos);
  EXPECT_NE(text.find("winhttp download error"), std::string::npos);
  EXPECT_FALSE(fs::exists(DownloadPath("Application")));
}

TEST_F(EngineTest, WatchdogCountsAndBonus) {
  Engine e;
  std::atomic<double> bonus{0.0};
  LogWatch log;
  // A non-zero report, then the first zero only records it.
  EXPECT_FALSE(e.install->SpeedBasedRetryStrategy(100, bonus));
  EXPECT_FALSE(e.install->SpeedBasedRetryStrategy(0, bonus));
  for (int i = 1; i <= 30; ++i) EXPECT_FALSE(e.install->SpeedBasedRetryStrategy(0, bonus));
  EXPECT_EQ(bonus.load(), 6.0);  // at counts 5, 10, ..., 30
  EXPECT_EQ(log.Text().find("resume teemo"), std::string::npos);
  EXPECT_FALSE(e.install->SpeedBasedRetryStrategy(0, bonus));  // count 31: a pause cycle
  EXPECT_NE(log.Text().find("resume teemo 1 times"), std::string::npos);
  // Two more cycles of 31, then the restart.
  for (int cycle = 2; cycle <= 3; ++cycle) {
    for (int i = 1; i <= 31; ++i) EXPECT_FALSE(e.install->SpeedBasedRetryStrategy(0, bonus));
  }
  for (int i = 1; i <= 30; ++i) EXPECT_FALSE(e.install->SpeedBasedRetryStrategy(0, bonus));
  EXPECT_TRUE(e.install->SpeedBasedRetryStrategy(0, bonus));
  EXPECT_EQ(bonus.load(), 24.0);
  const std::string text = log.Text();
  EXPECT_EQ(LogWatch::Occurrences(text, "resume teemo"), 3u);
  EXPECT_EQ(LogWatch::Occurrences(text, "restart teemo"), 1u);
}

// ---- the stop query to a download-only installer ----

// The download-only run listens in the Global scope when elevated and in its user's own scope
// when not: the stop query reaches it in either.
TEST_F(EngineTest, NormalRunWithSdkProductAsksTheDownloadOnlyInstallerToStopInEitherScope) {
  Publish({{"Application", 1}});
  Preload("Application");
  struct Case {
    const char* what;
    const char* scope;
    bool elevated;
  };
  const Case cases[] = {{"an elevated download-only run", "global", true},
                        {"a download-only run of a user who is not elevated", "local", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::SetSetting("/elevated", c.elevated);
    Child listener({"listen", "InstallerDownloader", "--scope", c.scope, "--count", "1", "--timeout-ms", "15000"});
    ASSERT_TRUE(listener.WaitReady());
    GlobalConfig& config = GlobalConfig::Instance();
    config.sdk_product = "AppKeep";
    config.install_config.channel_id = 777;
    config.install_action = 0;
    Engine e;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(e.install->DownloadStage(), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Nobody answers: the engine waits out the query's 5 s.
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    const std::string out = listener.Output();
    ASSERT_FALSE(out.empty());
    const json packet = json::parse(out.substr(0, out.find('\n')));
    EXPECT_NE(packet.dump().find("50001"), std::string::npos) << packet.dump();
    EXPECT_NE(packet.dump().find("\"channel_id\":777"), std::string::npos) << packet.dump();
  }
}

// ---- waits on another run ----

// Another run holds the archive's part (its lock) for longer than both the stall deadline and the
// download deadline: the wait is time held, not a stall nor download time. When that run commits
// the archive, it is taken as it is (checked, never fetched again nor removed); when it stops and
// leaves its part, this run fetches the archive into that part.
TEST_F(EngineTest, AWaitForAnotherRunsPartIsNeitherAStallNorDownloadTime) {
  Publish({{"Application", 1}});
  platform::SetSetting("/download/stall_deadline_ms", 100000);
  platform::SetSetting("/http/download_timeout_ms", 100000);
  platform::SetSetting("/download/peer_wait_ms", 3600000);
  Install::SetDownloaderSetupForTesting([](teemo::Teemo& t) {
    t.setReportIntervals(std::chrono::milliseconds(5), std::chrono::milliseconds(1));
  });
  // The other run's part is held for 600 looks at it (each moves the clock 700 ms: 420 s).
  constexpr int kHeldLooks = 600;
  struct Case {
    const char* what;
    bool commits;
  };
  const Case cases[] = {{"the other run commits the archive", true}, {"the other run stops, leaving its part", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = DownloadPath("Application");
    fs::create_directories(target.parent_path());
    fs::remove(target);
    const fs::path part = target.string() + ".part";
    int held = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const std::string archive = quorvas_test::ReadFile(backend_.files_dir() / "Application.7z");
    const int gets_before = Gets("Application");
    int looks = 0;
    ino_t committed = 0;
    clock_.OnSleep([&](std::chrono::milliseconds d) {
      if (d != std::chrono::milliseconds(100) || held < 0 || ++looks < kHeldLooks) return;
      if (c.commits) {
        struct stat st {};
        if (::pwrite(held, archive.data(), archive.size(), 0) == static_cast<ssize_t>(archive.size()) &&
            ::fsync(held) == 0 && ::rename(part.c_str(), target.c_str()) == 0 && ::fstat(held, &st) == 0) {
          committed = st.st_ino;
        }
      }
      ::close(held);
      held = -1;
    });
    GlobalConfig::Instance().install_action = 1;
    LogWatch log;
    Engine e;
    EXPECT_EQ(e.install->Run(), 0);
    clock_.OnSleep({});
    if (held >= 0) ::close(held);
    const std::string text = log.Text();
    SCOPED_TRACE(text);
    EXPECT_EQ(looks, kHeldLooks);
    EXPECT_EQ(LogWatch::Occurrences(text, "is written by another transfer"), 1u);
    EXPECT_EQ(text.find("the download gives up"), std::string::npos);
    EXPECT_EQ(text.find("curl download error"), std::string::npos);
    EXPECT_TRUE(quorvas_test::ReadFile(target) == archive);
    if (c.commits) {
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_NE(committed, 0u);
      EXPECT_EQ(st.st_ino, committed);
      EXPECT_EQ(Gets("Application"), gets_before + 1);  // the first request only, before the wait
    }
    fs::remove(target);
  }
}

// Another run that holds the archive's part past the peer wait: the series ends there, after one
// attempt, without a fallback download over that run's file (exit 2).
TEST_F(EngineTest, AnotherRunsPartHeldPastThePeerWaitEndsTheDownloadOnce) {
  Publish({{"Application", 1}});
  platform::SetSetting("/download/peer_wait_ms", 3000);
  const fs::path target = DownloadPath("Application");
  fs::create_directories(target.parent_path());
  const fs::path part = target.string() + ".part";
  const int held = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  GlobalConfig::Instance().install_action = 1;
  LogWatch log;
  Engine e;
  EXPECT_EQ(e.install->Run(), kExitDownloadFailed);
  ::close(held);
  const std::string text = log.Text();
  SCOPED_TRACE(text);
  EXPECT_EQ(LogWatch::Occurrences(text, "is written by another transfer"), 1u);
  EXPECT_NE(text.find("another run has written"), std::string::npos);
  EXPECT_EQ(text.find("download 2 times"), std::string::npos);
  EXPECT_EQ(text.find("winhttp"), std::string::npos);
  EXPECT_FALSE(fs::exists(target));
}

// Another run that replaces its part under the name (a new file, locked, renamed over the old one
// before the old one's lock goes) does not renew the wait: every open of the part draws on the
// archive's one peer wait, and the series ends at it (exit 2). The other run replaces the part every
// three looks at it (each moves the injectable clock at least 700 ms), and stops after a cap.
TEST_F(EngineTest, APartReplacedUnderItsNameAgainAndAgainWaitsOnePeerWait) {
  Publish({{"Application", 1}});
  platform::SetSetting("/download/peer_wait_ms", 6000);
  const fs::path target = DownloadPath("Application");
  fs::create_directories(target.parent_path());
  const fs::path part = target.string() + ".part";
  const fs::path next = target.string() + ".next";
  int held = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  constexpr int kLooksBetween = 3;
  constexpr int kCapLooks = 300;
  int looks = 0;
  int replaced = 0;
  clock_.OnSleep([&](std::chrono::milliseconds d) {
    if (d != std::chrono::milliseconds(100) || held < 0) return;
    if (++looks >= kCapLooks) {
      ::close(held);
      held = -1;
      return;
    }
    if (looks % kLooksBetween != 0) return;
    const int fd = ::open(next.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX) != 0 || ::rename(next.c_str(), part.c_str()) != 0) {
      ::close(fd);
      return;
    }
    ::close(held);
    held = fd;
    ++replaced;
  });
  GlobalConfig::Instance().install_action = 1;
  LogWatch log;
  Engine e;
  EXPECT_EQ(e.install->Run(), kExitDownloadFailed);
  clock_.OnSleep({});
  if (held >= 0) ::close(held);
  const std::string text = log.Text();
  SCOPED_TRACE(text);
  // 6 s of waits take at most 9 looks: the part is replaced at most three times meanwhile.
  EXPECT_LE(looks, 10);
  EXPECT_LE(replaced, 3);
  EXPECT_GE(replaced, 1);
  EXPECT_EQ(LogWatch::Occurrences(text, "is written by another transfer"), 1u);
  EXPECT_NE(text.find("another run has written"), std::string::npos);
  EXPECT_EQ(text.find("winhttp"), std::string::npos);
  EXPECT_FALSE(fs::exists(target));
}

// A pause a peer ordered, and never ended, ends at the peer wait: the download goes on.
TEST_F(EngineTest, APauseNobodyEndsEndsAtThePeerWait) {
  Publish({{"Application", 1}});
  platform::SetSetting("/download/peer_wait_ms", 1000);
  GlobalConfig::Instance().install_action = 1;
  LogWatch log;
  Engine e;
  e.install->Pause();  // the peer that paused the run is gone
  std::promise<int> ended;
  std::future<int> result = ended.get_future();
  std::thread run([&] { ended.set_value(e.install->Run()); });
  const bool done = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!done) e.install->Stop();
  run.join();
  ASSERT_TRUE(done) << log.Text();
  EXPECT_EQ(result.get(), 0) << log.Text();
  EXPECT_EQ(LogWatch::Occurrences(log.Text(), "the download was held paused for longer than 1000 ms"), 1u)
      << log.Text();
  EXPECT_TRUE(fs::is_regular_file(DownloadPath("Application")));
}

}  // namespace
