// Self update against the local HTTPS backend: the policy request and its answers, the download
// of the newer installer (verified HTTPS only, a private file of its own) and the start of
// exactly that file with "--disable-self-update".
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "engine2/engine2_util.h"
#include "global_config.h"
#include "platform/base/clock.h"
#include "platform/files/root.h"
#include "platform/files/run_folder.h"
#include "platform/files/special_folders.h"
#include "platform/base/text.h"
#include "support/backend_process.h"
#include "support/hostile_server.h"
#include "support/installer_process.h"
#include "support/spawned_process.h"
#include "tool/self_update.h"

namespace engine2_test {
namespace {

using nlohmann::json;

constexpr char kInstallerFile[] = "dl/QuorvasInstaller.exe";

json Policy(const json& need_update, const std::string& url = "{base}/dl/QuorvasInstaller.exe") {
  return {{"need_update", need_update}, {"policy_id", 7}, {"supply_id", 9}, {"download_url", url}};
}

json WithField(json policy, const char* key, const json& value) {
  policy[key] = value;
  return policy;
}

class SelfUpdateTest : public Engine2Test {
 protected:
  void SetUp() override {
    Engine2Test::SetUp();
    GlobalConfig& c = GlobalConfig::Instance();
    c.install_json = R"({"channel_id":2001,"version":"3.0.0.1"})";
    c.install_config.version = "3.0.0.1";
    SelfUpdate::ResetForTesting();
    record_ = fake_dir_.path() / "record.jsonl";
    ::setenv("QUORVAS_FAKE_LOG", record_.c_str(), 1);
    ASSERT_TRUE(backend_.ok());
    backend_.WriteFile(kInstallerFile, FakeProgramBytes());
  }
  void TearDown() override {
    ::unsetenv("QUORVAS_FAKE_LOG");
    SelfUpdate::ResetForTesting();
  }

  // The logged requests of `path`; a line is logged once its answer went out, so this waits (up
  // to 5 s) for `expected` of them.
  std::vector<json> Requests(const std::string& path, size_t expected = 0) {
    std::vector<json> out;
    WaitFor([&] {
      out.clear();
      for (const json& r : backend_.RequestLog()) {
        if (r["path"] == path) out.push_back(r);
      }
      return out.size() >= expected;
    });
    return out;
  }
  fs::path InstallerHost() { return platform::HostPath(SelfUpdate::InstallerPath()); }

  quorvas_test::BackendProcess backend_;
  quorvas_test::TempDir fake_dir_;
  fs::path record_;
  LogCapture log_;
};

TEST_F(SelfUpdateTest, NoUpdateWhenThePolicySaysSo) {
  EXPECT_FALSE(IsNeedSelfUpdate());
  const auto requests = Requests(kDownloaderPolicyPath, 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  const json body = json::parse(requests[0]["body"].get<std::string>());
  EXPECT_TRUE(body["env_info"].is_object());
  EXPECT_EQ(body["report_data"], GlobalConfig::Instance().install_json);
  EXPECT_EQ(body["version"], "3.0.0.1");
  EXPECT_EQ(body.size(), 3u);
  EXPECT_EQ(ReportsNamed("cgi_monitor").size(), 1u);
  // The answer parsed: its empty URL is kept, and nothing can be downloaded or started.
  EXPECT_EQ(SelfUpdate::DownloadUrl(), "");
  EXPECT_FALSE(SelfUpdate::Update());
  EXPECT_FALSE(SelfUpdate::RunUpdatedInstaller({}).has_value());
  EXPECT_TRUE(FakeRuns(record_).empty());
}

TEST_F(SelfUpdateTest, PolicyAnswers) {
  const std::string url = backend_.Url("/dl/QuorvasInstaller.exe");
  struct Case {
    const char* name;
    json data;        // written as downloader_policy.json when `raw` is empty
    std::string raw;  // a scripted answer body instead
    bool need;
    int parse_fail_logs;
    std::string download_url;
  };
  json no_policy_id = Policy(1);
  no_policy_id.erase("policy_id");
  const std::vector<Case> cases = {
      {"true counts as 1", Policy(true), "", true, 0, url},
      {"1", Policy(1), "", true, 0, url},
      {"0 keeps the url", Policy(0), "", false, 0, url},
      {"2", Policy(2), "", false, 0, url},
      {"false", Policy(false), "", false, 0, url},
      {"policy_id missing", no_policy_id, "", false, 1, ""},
      {"need_update as text", Policy("1"), "", false, 1, ""},
      {"download_url not text", Policy(1, "x"), "", false, 1, ""},
      // Numbers out of the 32-bit range, or with a fraction, are refused by the checked reader.
      {"need_update 1e300", Policy(1e300), "", false, 1, ""},
      {"need_update 1.5", Policy(1.5), "", false, 1, ""},
      {"need_update 1.0 counts as 1", Policy(1.0), "", true, 0, url},
      {"supply_id 2^64-1", WithField(Policy(1), "supply_id", UINT64_MAX), "", false, 1, ""},
      {"policy_id 2^31", WithField(Policy(1), "policy_id", int64_t{1} << 31), "", false, 1, ""},
      {"policy_id -2^31", WithField(Policy(1), "policy_id", INT32_MIN), "", true, 0, url},
      {"msg not SUCCESS", nullptr, R"({"msg":"FAIL","data":{"need_update":1,"policy_id":1,"supply_id":1,"download_url":"https://a"}})", false, 0, ""},
      {"msg missing", nullptr, R"({"data":{}})", false, 1, ""},
      {"not JSON", nullptr, "<html>", false, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelfUpdate::ResetForTesting();
    json data = c.data;
    if (std::string(c.name) == "download_url not text") data["download_url"] = 5;
    if (c.raw.empty()) {
      backend_.WriteScript(json::object());
      backend_.WriteFile("downloader_policy.json", data.dump());
    } else {
      backend_.WriteScript({{kDownloaderPolicyPath, {{"body", c.raw}}}});
    }
    LogCapture log;
    EXPECT_EQ(IsNeedSelfUpdate(), c.need);
    EXPECT_EQ(log.CountPrefix("json parse fail, message: "), c.parse_fail_logs);
    EXPECT_EQ(SelfUpdate::DownloadUrl(), c.download_url);
  }
}

TEST_F(SelfUpdateTest, PolicyRequestFallsBackToWinHttpOnce) {
  backend_.WriteFile("downloader_policy.json", Policy(1).dump());
  backend_.WriteFaults({{kDownloaderPolicyPath, {{"status", 500}, {"fail_first", 1}}}});
  EXPECT_TRUE(IsNeedSelfUpdate());
  auto requests = Requests(kDownloaderPolicyPath, 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["body"], requests[1]["body"]);
  EXPECT_EQ(ReportsNamed("cgi_monitor").size(), 2u);

  // Both stacks failing: logged, no update.
  backend_.WriteFaults({{kDownloaderPolicyPath, {{"status", 503}}}});
  SelfUpdate::ResetForTesting();
  EXPECT_FALSE(IsNeedSelfUpdate());
  EXPECT_EQ(log_.Count("http request fail, error_code: 0, http_code: 503"), 1);
  EXPECT_EQ(SelfUpdate::DownloadUrl(), "");
}

TEST_F(SelfUpdateTest, PolicyUrlFollowsTheApiDebugMode) {
  platform::SetSetting("/backend/production", "https://127.0.0.1:1");
  platform::SetSetting("/backend/test", "https://127.0.0.1:2");
  EXPECT_EQ(DownloaderPolicyUrl(), "https://127.0.0.1:1/pc_zvk/zidaz_get_downloader_policy");
  win_util::RegWriteQword(HKEY_CURRENT_USER, MultiInst::ProductKey(), L"api_debug_mode", 1);
  EXPECT_EQ(DownloaderPolicyUrl(), "https://127.0.0.1:2/pc_zvk/zidaz_get_downloader_policy");
}

TEST_F(SelfUpdateTest, UpdateSavesPrivatelyRunsExactlyThatFileWithTheRunsOptionsAndRemovesIt) {
  backend_.WriteFile("downloader_policy.json", Policy(1).dump());
  ASSERT_TRUE(IsNeedSelfUpdate());

  ASSERT_TRUE(SelfUpdate::Update());
  // A file of its own in a folder of this run's own, made new: nobody else's and no guessable name
  // another run shares.
  const fs::path installer = InstallerHost();
  EXPECT_EQ(installer.filename(), "QuorvasInstaller.exe");
  EXPECT_TRUE(installer.parent_path().filename().string().starts_with("run-")) << installer;
  EXPECT_EQ(installer.parent_path().parent_path(), platform::HostPath(MultiInst::FindTempDir(2)));
  EXPECT_EQ(ReadFile(installer), FakeProgramBytes());
  struct stat st {};
  ASSERT_EQ(::lstat(installer.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // the user's own, nobody else's
  ASSERT_EQ(::lstat(installer.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(Requests("/dl/QuorvasInstaller.exe", 1).size(), 1u);

  // The run's options (the program and the self-update switch left out) reach it; it is waited
  // for, its code comes back, and its file goes.
  const std::vector<std::wstring> forwarded = SelfUpdate::ForwardedArguments(
      {L"QuorvasInstaller", L"--mode=2", L"--disable-self-update", L"0", L"--sdk-product", L"App",
       L"--disable-self-update=0", L"--download-directory=D:\\dl"});
  EXPECT_EQ(forwarded, (std::vector<std::wstring>{L"--mode=2", L"--sdk-product", L"App", L"--download-directory=D:\\dl"}));
  const std::optional<uint32_t> code = SelfUpdate::RunUpdatedInstaller(forwarded);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);
  const auto runs = FakeRuns(record_);
  ASSERT_EQ(runs.size(), 1u);  // recorded before its end: no wait needed
  EXPECT_EQ(runs[0]["path"], installer.string());
  EXPECT_EQ(runs[0]["argv"], json::array({"--mode=2", "--sdk-product", "App", "--download-directory=D:\\dl",
                                          "--disable-self-update", "1"}));
  EXPECT_FALSE(fs::exists(installer));
  // Started once only.
  EXPECT_FALSE(SelfUpdate::RunUpdatedInstaller(forwarded).has_value());
}

// A stop during the download ends the wait for it at once; the installer is never started, also
// when its download completes later.
TEST_F(SelfUpdateTest, AStopDuringTheDownloadStartsNothing) {
  backend_.WriteFile("downloader_policy.json", Policy(1).dump());
  backend_.WriteFaults({{"/dl/QuorvasInstaller.exe", {{"stall_after_bytes", 1024}, {"stall_ms", 1500}}}});
  ASSERT_TRUE(IsNeedSelfUpdate());
  static SelfUpdate::Stop* const stop = new SelfUpdate::Stop();  // outlives the abandoned download
  std::future<bool> update = std::async(std::launch::async, [] { return SelfUpdate::Update(stop); });
  ASSERT_TRUE(WaitFor([&] { return log_.HasPrefix("self update: downloading the newer installer from "); }));
  stop->Request();
  EXPECT_FALSE(update.get());
  EXPECT_EQ(log_.Count("self update: stopped during the download of the newer installer; it is not started"), 1);
  EXPECT_FALSE(SelfUpdate::RunUpdatedInstaller({}, stop).has_value());
  EXPECT_TRUE(FakeRuns(record_).empty());
}

TEST_F(SelfUpdateTest, FailedCurlDownloadIsRetriedOnceOverWinHttp) {
  backend_.WriteFile("downloader_policy.json", Policy(1).dump());
  backend_.WriteFaults({{"/dl/QuorvasInstaller.exe", {{"status", 404}, {"fail_first", 1}}}});
  ASSERT_TRUE(IsNeedSelfUpdate());
  ASSERT_TRUE(SelfUpdate::Update());
  const auto gets = Requests("/dl/QuorvasInstaller.exe", 2);
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0]["status"], 404);
  EXPECT_EQ(gets[1]["status"], 200);
  EXPECT_EQ(ReadFile(InstallerHost()), FakeProgramBytes());
}

TEST_F(SelfUpdateTest, BadDownloadsAreNeverStarted) {
  // A second backend whose test CA this machine does not trust.
  quorvas_test::BackendProcess::Options other_options;
  other_options.configure_platform = false;
  quorvas_test::BackendProcess untrusted(other_options);
  ASSERT_TRUE(untrusted.ok());
  untrusted.WriteFile(kInstallerFile, FakeProgramBytes());

  struct Case {
    const char* name;
    std::string url;
    json faults;
    int gets;  // requests that reached the trusted backend's file
  };
  const std::vector<Case> cases = {
      {"404 on both stacks", "{base}/dl/QuorvasInstaller.exe", {{"/dl/QuorvasInstaller.exe", {{"status", 404}}}}, 2},
      {"plain HTTP", "http://127.0.0.1:" + std::to_string(backend_.port()) + "/dl/QuorvasInstaller.exe", json::object(), 0},
      {"untrusted certificate", untrusted.Url("/dl/QuorvasInstaller.exe"), json::object(), 0},
      {"empty url", "", json::object(), 0},
  };
  size_t good_gets = 0;  // requests of the file the backend has answered so far
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelfUpdate::ResetForTesting();
    // A good download first, so a later failure must also forget it.
    backend_.WriteFaults(json::object());
    backend_.WriteFile("downloader_policy.json", Policy(1).dump());
    ASSERT_TRUE(IsNeedSelfUpdate());
    ASSERT_TRUE(SelfUpdate::Update());
    good_gets += 1;
    const size_t gets_before = Requests("/dl/QuorvasInstaller.exe", good_gets).size();

    backend_.WriteFaults(c.faults);
    backend_.WriteFile("downloader_policy.json", Policy(1, c.url).dump());
    ASSERT_TRUE(IsNeedSelfUpdate());
    EXPECT_FALSE(SelfUpdate::Update());
    EXPECT_FALSE(fs::exists(InstallerHost()));
    EXPECT_EQ(Requests("/dl/QuorvasInstaller.exe", gets_before + c.gets).size() - gets_before,
              static_cast<size_t>(c.gets));
    good_gets += c.gets;
    EXPECT_FALSE(SelfUpdate::RunUpdatedInstaller({}).has_value());
  }
  EXPECT_EQ(log_.Count("http download fail, error_code: 0, http_code: 404"), 1);
  EXPECT_TRUE(untrusted.RequestLog().empty());
  // No case left an installer file behind (checked above), so there was nothing to start.
  EXPECT_TRUE(FakeRuns(record_).empty());
}

TEST_F(SelfUpdateTest, DownloadPastTheCapFailsOnBothStacksAndLeavesNothing) {
  // A peer that declares a 1 TiB installer and then never stops sending.
  quorvas_test::HostileOptions options;
  options.behaviour = quorvas_test::Hostility::kHugeLength;
  options.cert_file = backend_.state_dir() / "server.pem";
  options.key_file = backend_.state_dir() / "server-key.pem";
  options.time_cap = std::chrono::seconds(30);
  quorvas_test::HostileServer peer(options);
  ASSERT_TRUE(peer.ok());
  backend_.WriteFile("downloader_policy.json", Policy(1, peer.Url("/dl/QuorvasInstaller.exe")).dump());
  ASSERT_TRUE(IsNeedSelfUpdate());

  EXPECT_FALSE(SelfUpdate::Update());

  EXPECT_EQ(peer.Requests(), 2);  // libcurl, then WinHTTP
  EXPECT_FALSE(peer.CapReached());
  EXPECT_FALSE(fs::exists(InstallerHost()));
  // No part of either try is left beside it.
  for (const auto& entry : fs::directory_iterator(InstallerHost().parent_path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".winhttp-") || name.starts_with("QuorvasInstaller")) << name;
  }
  EXPECT_EQ(log_.Count("curl download fail cause: Maximum file size exceeded"), 1);
  EXPECT_EQ(log_.Count("http download fail cause: the answer is larger than allowed"), 1);
  EXPECT_FALSE(SelfUpdate::RunUpdatedInstaller({}).has_value());
}

// The boot's self-update road in the real installer: the policy, the download, the start of the
// newer installer and the "installer_update" events of each step.
class SelfUpdateBootTest : public SelfUpdateTest {
 protected:
  quorvas_test::RunResult Boot(const std::vector<std::string>& args) {
    return quorvas_test::RunInstaller(args, fake_dir_.path() / "installer.out");
  }
  // (update_step, result) of each "installer_update" event, in order.
  static std::vector<std::pair<std::string, std::string>> UpdateSteps() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const json& e : ReportsNamed("installer_update")) {
      out.emplace_back(e["params"]["update_step"].get<std::string>(), e["params"]["result"].get<std::string>());
    }
    return out;
  }
  using Steps = std::vector<std::pair<std::string, std::string>>;
};

TEST_F(SelfUpdateBootTest, NewerInstallerRunsWithTheRunsOptionsAndGivesTheRunItsExitCode) {
  // The newer installer records its arguments and fails with 3, as one that could not install
  // would; the run that started it ends with that code and says so.
  const fs::path args_file = fake_dir_.path() / "newer-args.txt";
  backend_.WriteFile(kInstallerFile, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file.string() + "'\nexit 3\n");
  backend_.WriteFile("downloader_policy.json", Policy(1).dump());

  const quorvas_test::RunResult run =
      Boot({"--mode=2", "--engine-type=1", "--install-action=2", "--download-directory=D:\\dl"});

  EXPECT_EQ(run.exit_code, 3) << run.output << quorvas_test::InstallerLog();
  EXPECT_EQ(ReadFile(args_file),
            "--mode=2\n--engine-type=1\n--install-action=2\n--download-directory=D:\\dl\n--disable-self-update\n1\n");
  EXPECT_EQ(UpdateSteps(), (Steps{{"0", "1"}, {"1", "1"}}));
  const std::vector<std::string> messages = quorvas_test::LastRunMessages(quorvas_test::InstallerLog());
  ASSERT_GE(messages.size(), 1u);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "self update: the newer installer ended with exit code 3"),
            messages.end());
  bool run_end = false;
  for (const std::string& m : messages) {
    run_end = run_end || (m.starts_with("run end, exit code 3: ") &&
                          m.ends_with("the newer installer (self update) ended with exit code 3"));
  }
  EXPECT_TRUE(run_end) << quorvas_test::InstallerLog();
  // The boot ended there: no component list was asked for, and nothing of the download is left.
  EXPECT_TRUE(Requests("/v3/zidaz_client_update").empty());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(platform::HostPath(MultiInst::FindTempDir(2)), ec)) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
}

TEST_F(SelfUpdateBootTest, ASignalDuringTheDownloadEndsTheRunAndStartsNothing) {
  const fs::path args_file = fake_dir_.path() / "newer-args.txt";
  backend_.WriteFile(kInstallerFile, "#!/bin/sh\ntouch '" + args_file.string() + "'\nexit 0\n");
  backend_.WriteFile("downloader_policy.json", Policy(1).dump());
  // The download hangs after its first bytes, on both stacks.
  backend_.WriteFaults({{"/dl/QuorvasInstaller.exe", {{"stall_after_bytes", 8}, {"stall_ms", 4000}}}});

  quorvas_test::SpawnedProcess installer({(quorvas_test::BinDir() / "QuorvasInstaller").string(), "--mode=2"},
                                         fake_dir_.path() / "installer.out");
  ASSERT_TRUE(installer.started());
  auto has = [](const std::string& prefix) {
    for (const std::string& m : quorvas_test::LastRunMessages(quorvas_test::InstallerLog())) {
      if (m.starts_with(prefix)) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor([&] { return has("self update: downloading the newer installer from "); },
                      std::chrono::seconds(30)))
      << quorvas_test::InstallerLog();
  ASSERT_TRUE(installer.Signal(SIGTERM));
  const std::optional<int> code = installer.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 143) << quorvas_test::InstallerLog();
  EXPECT_TRUE(has("self update: stopped during the download of the newer installer; it is not started"))
      << quorvas_test::InstallerLog();
  EXPECT_FALSE(fs::exists(args_file));
  EXPECT_TRUE(Requests("/v3/zidaz_client_update").empty());
}

TEST_F(SelfUpdateBootTest, FailedDownloadIsReportedAndTheBootGoesOn) {
  backend_.WriteFile("downloader_policy.json", Policy(1).dump());
  backend_.WriteFaults({{"/dl/QuorvasInstaller.exe", {{"status", 404}}}});

  // An install-only run with no cached list ends right after the boot.
  const quorvas_test::RunResult run = Boot({"--mode=2", "--install-action=2"});

  EXPECT_EQ(run.exit_code, 11) << run.output << quorvas_test::InstallerLog();
  EXPECT_EQ(UpdateSteps(), (Steps{{"0", "1"}, {"1", "0"}}));
  EXPECT_EQ(Requests("/dl/QuorvasInstaller.exe", 2).size(), 2u);  // libcurl, then WinHTTP
  EXPECT_TRUE(FakeRuns(record_).empty());
  const std::string log = quorvas_test::InstallerLog();
  EXPECT_NE(log.find("http download fail, error_code: 0, http_code: 404"), std::string::npos) << log;
  EXPECT_EQ(log.find("self update, exit..."), std::string::npos) << log;
}

TEST_F(SelfUpdateTest, NothingIsStartedWithoutADownload) {
  EXPECT_TRUE(SelfUpdate::InstallerPath().empty());  // no download: nothing that could be started
  EXPECT_FALSE(SelfUpdate::RunUpdatedInstaller({}).has_value());
  EXPECT_TRUE(FakeRuns(record_).empty());
}

}  // namespace
}  // namespace engine2_test

namespace engine2_test {
namespace {

TEST_F(SelfUpdateTest, FailedCurlTrysFileIsRemovedBeforeTheWinHttpTry) {
  // libcurl gets the backend's 404 page and writes it; the WinHTTP try (its own user agent) gets
  // its answer held back, which gives the time to look at the folder while it runs.
  constexpr char kMissing[] = "/dl/missing.exe";
  backend_.WriteFile("downloader_policy.json", Policy(1, std::string("{base}") + kMissing).dump());
  backend_.WriteFaults({{kMissing,
                         {{"reject_user_agent", "quorvas_install"}, {"status", 0},
                          {"stall_after_bytes", 0}, {"stall_ms", 3000}}}});
  ASSERT_TRUE(IsNeedSelfUpdate());
  fs::path folder;
  std::string cause;
  ASSERT_TRUE(platform::OwnRunFolder(platform::HostPath(MultiInst::FindTempDir(2)), &folder, &cause)) << cause;
  auto files_named = [&](const std::string& prefix) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    }
    return found;
  };

  std::future<bool> update = std::async(std::launch::async, [] { return SelfUpdate::Update(); });
  // (The run's own folder is the process's: the same one the update writes into.)
  // The WinHTTP try has begun once its part file stands beside the installer's name.
  const bool second_try = WaitFor([&] { return !files_named(".winhttp-").empty(); });
  std::string first_try_bytes;
  for (const fs::path& file : files_named("QuorvasInstaller.exe")) first_try_bytes += ReadFile(file);
  EXPECT_FALSE(update.get());

  ASSERT_TRUE(second_try);
  // The 404 page libcurl wrote is gone before the second try begins: at most the new, empty
  // file that takes the name again is there.
  EXPECT_EQ(first_try_bytes, "");
  EXPECT_EQ(Requests(kMissing, 2).size(), 2u);
  EXPECT_FALSE(fs::exists(InstallerHost()));
  EXPECT_TRUE(files_named("QuorvasInstaller.exe").empty());
  EXPECT_FALSE(SelfUpdate::RunUpdatedInstaller({}).has_value());
}

}  // namespace
}  // namespace engine2_test
