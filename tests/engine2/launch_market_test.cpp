// Store launch: the URLs built from the install configuration, delivery to a running store over
// IPC message 10003, else the start of "QuorvasStore.exe" from the application component's
// versioned folder, and the "installer_launch_store" report of the after-install launch.
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/process_util.h"
#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "engine2/engine2_util.h"
#include "global_config.h"
#include "platform/process/process.h"
#include "platform/files/root.h"
#include "tool/launch_market.h"
#include "wrapper/install_silent.h"

namespace engine2_test {
namespace {

using nlohmann::json;

// Every test starts from one install configuration and a fake store program in the Application
// component's versioned folder, whose runs append to record_ through QUORVAS_FAKE_LOG.
class LaunchMarketTest : public Engine2Test {
 protected:
  void SetUp() override {
    // Must come first: the base makes the root, elevation and report routing that the writes below
    // rely on.
    Engine2Test::SetUp();
    GlobalConfig& c = GlobalConfig::Instance();
    // extra_info holds a value with a blank and report_info one with "&", so the URL tests see
    // both percent-encoded.
    c.install_source = R"({"extra_info":{"apk_channel":"ch9","k":"a b"},"report_info":{"from":"sdk&1"}})";
    c.window_config = "wc1";
    c.sdk_product = "AppKeep";
    InstallConfig& i = c.install_config;
    i.channel_id = 2001;
    i.app_id = "com.game.x";
    i.app_type = 3;
    i.client_type = 0;
    i.pullup_type = 1;
    i.app_pullup_type = 0;
    i.install_priority = 0;
    i.client_pseudo_protocol = "";
    record_ = fake_dir_.path() / "record.jsonl";
    ::setenv("QUORVAS_FAKE_LOG", record_.c_str(), 1);
    ASSERT_TRUE(win_util::RegWriteString(HKEY_CURRENT_USER, MultiInst::GetRegKey(ComponentType::Application),
                                         L"Version", L"5.1.0.3"));
    store_ = platform::HostPath(MultiInst::GetComponentVersionDir(ComponentType::Application) + L"\\QuorvasStore.exe");
    InstallFake(store_);
  }
  // Without this, fakes started by later tests would write into this test's record file after its
  // folder is gone.
  void TearDown() override { ::unsetenv("QUORVAS_FAKE_LOG"); }

  // Whether a process runs the store program of the versioned folder (not another copy).
  bool StoreRunning() const {
    std::error_code ec;
    // The error_code overloads turn a missing path or a process that already ended into an empty
    // path instead of an exception.
    const fs::path program = fs::weakly_canonical(store_, ec);
    for (uint32_t pid : platform::FindProcessIds(L"QuorvasStore.exe")) {
      // Comparing the executable link with the canonical path tells the versioned copy apart from
      // another program of the same name, such as the one RunningStoreGetsTheUrlOverIpc starts
      // elsewhere.
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) return true;
    }
    return false;
  }
  // The runs of the store in the versioned folder.
  std::vector<json> StoreRuns(size_t at_least) {
    // The wait's result is ignored: after 5 s the caller gets whatever records exist, and its own
    // size check reports the shortfall.
    WaitFor([&] { return FakeRuns(record_).size() >= at_least; }, std::chrono::seconds(5));
    return FakeRuns(record_);
  }
  static json StoreArgs(const std::string& url, bool silent) {
    // For example StoreArgs("u", true) gives
    // ["--from","1002","--pseudo-protocol","u","--silent",""].
    json args = json::array({"--from", "1002", "--pseudo-protocol", url});
    if (silent) {
      args.push_back("--silent");
      args.push_back("");
    }
    return args;
  }

  quorvas_test::TempDir fake_dir_;
  fs::path record_;
  fs::path store_;
  LogCapture log_;
};

TEST_F(LaunchMarketTest, ReadersOfTheInstallConfigRecord) {
  struct Case {
    const char* source;
    const char* extra;
    const char* report;
    const char* apk;
    int logs;  // "json parse fail" lines of the three calls
  } cases[] = {
      {R"({"extra_info":{"apk_channel":"x"},"report_info":{"a":1}})", R"({"apk_channel":"x"})", R"({"a":1})", "x", 0},
      {R"({"extra_info":"{\"apk_channel\":\"x\"}"})", R"("{\"apk_channel\":\"x\"}")", "", "", 0},
      {R"({"extra_info":{"apk_channel":5}})", R"({"apk_channel":5})", "", "", 1},
      {R"({"extra_info":{"other":1}})", R"({"other":1})", "", "", 0},
      {R"([1,2])", "", "", "", 0},
      {"null", "", "", "", 0},
      {"", "", "", "", 0},
      {"not json", "", "", "", 3},  // once per reader call (GetApkChannel reads it too)
  };
  // A fresh capture per case keeps log counts from adding up. A string extra_info comes back as a
  // quoted JSON string, and a numeric apk_channel gives an empty channel with one log line, while
  // the other readers log nothing for that case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    GlobalConfig::Instance().install_source = c.source;
    LogCapture log;
    EXPECT_EQ(GetExtraInfo(), c.extra);
    EXPECT_EQ(GetReportInfo(), c.report);
    EXPECT_EQ(GetApkChannel(), c.apk);
    EXPECT_EQ(log.CountPrefix("json parse fail, message: "), c.logs);
  }
}

TEST_F(LaunchMarketTest, UrlsFromTheConfiguration) {
  // The app type goes out as game_type and the channel comes from extra_info's apk_channel.
  EXPECT_EQ(LaunchMarket::BuildInstallAndNoticeUrl(),
            "quorvas://app/installAndNoticeDownloader?zvk_downloader_channel_id=2001&pkgname=com.game.x"
            "&game_type=3&apk_channel=ch9&silent=1&client_type=0");
  // Embedded JSON is compact and percent-encoded: {"from":"sdk&1"} becomes
  // %7B%22from%22%3A%22sdk%261%22%7D, and a blank becomes %20, not "+".
  EXPECT_EQ(LaunchMarket::BuildAutoAdaptiveEnvUrl(),
            "quorvas://app/callAppAutoAdaptiveEnv?zvk_downloader_channel_id=2001&pkgname=com.game.x&game_type=3"
            "&extra_info=%7B%22apk_channel%22%3A%22ch9%22%2C%22k%22%3A%22a%20b%22%7D"
            "&report_info=%7B%22from%22%3A%22sdk%261%22%7D&silent=0&app_pullup_type=0&client_type=0"
            "&window_config=wc1");
  // Only the channel id, report_info, silent and client_type appear here: no pkgname or
  // extra_info.
  EXPECT_EQ(LaunchMarket::BuildWindowActiveUrl(),
            "quorvas://client/windowActive?zvk_downloader_channel_id=2001"
            "&report_info=%7B%22from%22%3A%22sdk%261%22%7D&silent=0&client_type=0");

  // Values from the configuration are percent-encoded: none adds, ends or cuts a parameter.
  {
    GlobalConfig& c = GlobalConfig::Instance();
    c.install_source = R"({"extra_info":{"apk_channel":"ch 9&silent=0#x"}})";
    // Non-ASCII text is encoded as its UTF-8 bytes, for example 窗 as %E7%AA%97.
    c.window_config = "w=1&pkgname=evil #frag 窗口";
    // Saved so the block can put the shared configuration back; the singleton outlives the block,
    // and the later cases expect SetUp's values.
    const std::string app_id = c.install_config.app_id.value();
    c.install_config.app_id = "com.a&game_type=9=#b c.游戏";
    EXPECT_EQ(LaunchMarket::BuildInstallAndNoticeUrl(),
              "quorvas://app/installAndNoticeDownloader?zvk_downloader_channel_id=2001"
              "&pkgname=com.a%26game_type%3D9%3D%23b%20c.%E6%B8%B8%E6%88%8F&game_type=3"
              "&apk_channel=ch%209%26silent%3D0%23x&silent=1&client_type=0");
    const std::string adaptive = LaunchMarket::BuildAutoAdaptiveEnvUrl();
    // Only the pkgname and window_config parts of the auto-adaptive URL are pinned, so a substring
    // search is used rather than a whole-string compare.
    EXPECT_NE(adaptive.find("&pkgname=com.a%26game_type%3D9%3D%23b%20c.%E6%B8%B8%E6%88%8F&game_type=3&"),
              std::string::npos)
        << adaptive;
    EXPECT_EQ(adaptive.substr(adaptive.rfind("&window_config=")),
              "&window_config=w%3D1%26pkgname%3Devil%20%23frag%20%E7%AA%97%E5%8F%A3");
    // Each name appears once: nothing was added.
    for (const char* name : {"&pkgname=", "&silent=", "&game_type=", "&window_config="}) {
      // find equals rfind when a name occurs once or not at all; the checks above already prove
      // pkgname and window_config are present.
      EXPECT_EQ(adaptive.find(name), adaptive.rfind(name)) << name;
    }
    // No raw "#" or blank survives, so nothing can start a fragment or split the URL.
    EXPECT_EQ(adaptive.find('#'), std::string::npos);
    EXPECT_EQ(adaptive.find(' '), std::string::npos);
    c.install_config.app_id = app_id;
    c.window_config = "wc1";
    c.install_source = R"({"extra_info":{"apk_channel":"ch9","k":"a b"},"report_info":{"from":"sdk&1"}})";
  }

  // The silent flags and the pull-up type.
  InstallConfig& i = GlobalConfig::Instance().install_config;
  struct Case {
    int32_t pullup_type, install_priority, app_pullup_type;
    const char* adaptive;  // silent and app_pullup_type of the auto-adaptive URL
    const char* active;    // silent of the window-active URL
  } cases[] = {
      {1, 0, 0, "&silent=0&app_pullup_type=0&", "&silent=0&"},
      {2, 0, 0, "&silent=1&app_pullup_type=0&", "&silent=1&"},
      {1, 1, 2, "&silent=1&app_pullup_type=1&", "&silent=0&"},
      {3, 2, 1, "&silent=0&app_pullup_type=0&", "&silent=0&"},
  };
  // Traced from the table: pullup_type 2 gives silent=1 in both URLs; install_priority 1 with
  // app_pullup_type 2 gives silent=1&app_pullup_type=1 in the auto-adaptive URL but silent=0 in
  // the window-active one; pullup_type 3 with priority 2 gives 0 everywhere.
  for (const Case& c : cases) {
    i.pullup_type = c.pullup_type;
    i.install_priority = c.install_priority;
    i.app_pullup_type = c.app_pullup_type;
    EXPECT_NE(LaunchMarket::BuildAutoAdaptiveEnvUrl().find(c.adaptive), std::string::npos) << c.pullup_type;
    EXPECT_NE(LaunchMarket::BuildWindowActiveUrl().find(c.active), std::string::npos) << c.pullup_type;
  }
}

TEST_F(LaunchMarketTest, StoreNotRunningIsStartedWithTheUrl) {
  // The "&" and quotes must reach the store unchanged, as one argument.
  const std::string url = "quorvas://client/windowActive?x=1&y=\"q\"";
  struct Case {
    int32_t pullup_type;
    bool silent;
  } cases[] = {{1, false}, {2, true}, {0, true}};
  size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pullup_type);
    GlobalConfig::Instance().install_config.pullup_type = c.pullup_type;
    EXPECT_TRUE(LaunchMarketEx(url));
    // Records pile up in one file across the cases, so the count waited for grows by one per case
    // and back() is the newest run.
    const auto records = StoreRuns(++runs);
    ASSERT_EQ(records.size(), runs);
    // The path proves that the copy in the versioned folder was the one started.
    EXPECT_EQ(records.back()["path"], store_.string());
    EXPECT_EQ(records.back()["argv"], StoreArgs(url, c.silent));
  }
}

TEST_F(LaunchMarketTest, RunningStoreGetsTheUrlOverIpc) {
  // A store process is running (elsewhere), and its IPC receiver listens as "AppStore".
  quorvas_test::TempDir other;
  const fs::path running = other.path() / "QuorvasStore.exe";
  // This copy sleeps 30 s in another folder and logs to its own file, so its run never reaches
  // record_, and StoreRunning does not count it.
  InstallFake(running, json{{"sleep_ms", 30000}});
  Child store_process(running.string(), {}, {"QUORVAS_FAKE_LOG=" + (other.path() / "running.jsonl").string()});
  // Waits until a process of the store's name exists before the first launch.
  ASSERT_TRUE(WaitFor([] { return util::IsProcessRunning(L"QuorvasStore.exe") != 0; }));
  // The peer serves as "AppStore" for message 10003 and prints each packet it receives as one JSON
  // line, which ReadLine returns.
  auto receiver = IpcPeer({"serve", "--as", "AppStore", "--handle", "10003"});
  ASSERT_TRUE(receiver->WaitReady());

  const std::string url = "quorvas://client/windowActive?zvk_downloader_channel_id=2001";
  EXPECT_TRUE(LaunchMarketEx(url));
  const auto line = receiver->ReadLine();
  ASSERT_TRUE(line);
  const json packet = json::parse(*line);
  EXPECT_EQ(packet["msg_id"], 10003);
  EXPECT_EQ(packet["to"], 10001);
  EXPECT_EQ(packet["handle_self_ipc"], true);
  EXPECT_EQ(packet["data"], (json{{"content", url}}));
  // Nothing started: checked at the end, once every run of the store program has ended.

  // The store runs but its IPC is gone: the store program is started with the URL anyway.
  receiver.reset();
  EXPECT_TRUE(LaunchMarketEx(url));
  // Exactly one failure line, naming the URL that was sent.
  EXPECT_EQ(log_.Count("ipc pseudo protocol fail, protocol_string: " + url), 1);
  const auto records = StoreRuns(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["argv"], StoreArgs(url, false));
  // A run writes its record before it ends: with no run left, the one record is every run there
  // was, so the call answered over IPC started nothing.
  ASSERT_TRUE(WaitFor([&] { return !StoreRunning(); }));
  EXPECT_EQ(FakeRuns(record_).size(), 1u);
}

// Traced from the cases: a configured pseudo-protocol is used as is; otherwise, with an app id,
// the auto-adaptive URL is used; with neither, the window-active URL is used.
TEST_F(LaunchMarketTest, AfterInstallLaunchIsReported) {
  GlobalConfig& c = GlobalConfig::Instance();
  auto front_end = InstallWrapper::Create<InstallSilent>();
  struct Case {
    const char* name;
    std::string configured;
    std::string app_id;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"configured pseudo-protocol", "quorvas://app/x?rid=1", "com.game.x", "quorvas://app/x?rid=1"},
      {"app pull-up install", "", "com.game.x", LaunchMarket::BuildAutoAdaptiveEnvUrl()},
      {"no app", "", "", ""},
  };
  size_t runs = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.install_config.client_pseudo_protocol = k.configured;
    c.install_config.app_id = k.app_id;
    // An empty expectation stands for the window-active URL, built only after this case's
    // configuration is set.
    const std::string expected = k.expected.empty() ? LaunchMarket::BuildWindowActiveUrl() : k.expected;
    front_end->LaunchStoreAfterInstall();
    const auto reports = ReportsNamed("installer_launch_store");
    // Each launch adds one report, with result "1" on success.
    ASSERT_EQ(reports.size(), ++runs);
    EXPECT_EQ(reports.back()["params"]["result"], "1");
    EXPECT_EQ(reports.back()["params"]["protocol"], expected);
    const auto records = StoreRuns(runs);
    ASSERT_EQ(records.size(), runs);
    EXPECT_EQ(records.back()["argv"], StoreArgs(expected, false));
  }

  // Without the store program the launch fails, is logged and reported as failed.
  fs::remove(store_);
  c.install_config.client_pseudo_protocol = "quorvas://app/y";
  front_end->LaunchStoreAfterInstall();
  EXPECT_EQ(log_.Count("execute store fail, error_code: 2, protocol_string: quorvas://app/y"), 1);
  const auto reports = ReportsNamed("installer_launch_store");
  // The failed launch is still reported, once, with result "0" and the URL it tried.
  ASSERT_EQ(reports.size(), runs + 1);
  EXPECT_EQ(reports.back()["params"]["result"], "0");
  EXPECT_EQ(reports.back()["params"]["protocol"], "quorvas://app/y");
}

}  // namespace
}  // namespace engine2_test
