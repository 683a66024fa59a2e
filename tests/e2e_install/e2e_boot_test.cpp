// End to end: the installer's boot and shut-down order, its configuration from the file trailer
// and the command line, and the single-instance rule, seen from outside the real process.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/win_util.h"
#include "platform/firewall.h"
#include "platform/named_mutex.h"
#include "platform/root.h"
#include "platform/special_folders.h"
#include "platform/text.h"
#include "support/backend_process.h"
#include "support/installer_process.h"
#include "support/test_root.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvas_test::BackendProcess;
using quorvas_test::BinDir;
using quorvas_test::InstallerLog;
using quorvas_test::ReadFile;
using quorvas_test::RunInstaller;
using quorvas_test::RunResult;
using quorvas_test::TempDir;
using quorvas_test::TempRoot;

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Halcyte\\Quorvas";
constexpr wchar_t kFirewallRuleName[] = L"Quorvas Installer";

std::vector<json> Events(const fs::path& path) { return quorvas_test::ReadJsonLines(path); }

class E2eBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVAS_REPORT_LOG", report_log().c_str(), 1);
    ::setenv("QUORVAS_FAKE_LOG", (scratch_.path() / "fake.log").c_str(), 1);
    ASSERT_TRUE(backend_.ok());
  }
  void TearDown() override {
    ::unsetenv("QUORVAS_REPORT_LOG");
    ::unsetenv("QUORVAS_FAKE_LOG");
  }
  fs::path report_log() const { return scratch_.path() / "reports.jsonl"; }

  RunResult Run(const std::vector<std::string>& args, const fs::path& program = {}) {
    return RunInstaller(args, scratch_.path() / "installer.out", program);
  }

  TempRoot root_;
  TempDir scratch_;
  BackendProcess backend_{BackendProcess::Options{.extra_args = {"--demo"}}};
};

TEST_F(E2eBootTest, BootAndShutDownRunInOrderAroundASilentInstall) {
  RunResult result = Run({"--mode=2", "--engine-type=1", "--pullup-type=0"});
  ASSERT_EQ(result.exit_code, 0) << result.output << InstallerLog();

  const std::string log = InstallerLog();
  const std::string banner(65, '=');
  ASSERT_EQ(log.find("\n\n" + banner + "\n["), 0u) << log.substr(0, 200);
  EXPECT_NE(log.find("]  log start\n"), std::string::npos);
  EXPECT_NE(log.find("[Initialize]: [cmd]: " + (BinDir() / "QuorvasInstaller").string() +
                     " --mode=2 --engine-type=1 --pullup-type=0\n"),
            std::string::npos);
  const std::string tail = "]  log end\n" + banner + "\n";
  ASSERT_GE(log.size(), tail.size());
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail);

  // The temporary resource folder is removed at boot; the 7-Zip library written later by the
  // install stage is the only thing that may bring it back.
  const fs::path resources =
      platform::HostPath(platform::GetTempPathW() + L"Halcyte\\Quorvas\\install-resources");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(resources, ec)) {
    EXPECT_EQ(entry.path().filename(), "7za.dll");
  }

  const std::vector<json> events = Events(report_log());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["name"], "installer_stage");
  EXPECT_EQ(events.front()["params"]["begin"], "1");
  EXPECT_EQ(events.back()["name"], "installer_stage");
  EXPECT_EQ(events.back()["params"]["begin"], "0");
  EXPECT_GT(std::stol(events.back()["params"]["duration"].get<std::string>()), 0);
  bool env_status = false;
  for (const auto& e : events) env_status = env_status || e["name"] == "env_status";
  EXPECT_TRUE(env_status);

  // The device id is kept in both hives.
  const std::wstring svid_lm = win_util::RegReadString(HKEY_LOCAL_MACHINE, std::wstring(kProductKey) + L"\\Env", L"svid", L"");
  EXPECT_EQ(svid_lm.size(), 32u);
  EXPECT_EQ(win_util::RegReadString(HKEY_CURRENT_USER, std::wstring(kProductKey) + L"\\Env", L"svid", L""), svid_lm);
  // The firewall rule lives only while the installer runs (FirewallRuleAllowsTheInstallerOnlyWhileItRuns).
  EXPECT_EQ(platform::firewall::GetRule(kFirewallRuleName, nullptr), 2u);
}

// The installer allows itself through the firewall for as long as it runs: the store under the
// root holds the enabled allow rule naming the installer's file while the install is under way
// (the first archive comes slowly), and no rule of that name once the run has ended.
TEST_F(E2eBootTest, FirewallRuleAllowsTheInstallerOnlyWhileItRuns) {
  backend_.WriteFaults({{"/Application.7z", {{"rate", 300000}}}});
  auto run = std::async(std::launch::async, [this] { return Run({"--mode=2", "--engine-type=1", "--pullup-type=0"}); });
  std::optional<platform::firewall::Rule> seen;
  while (run.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    platform::firewall::Rule rule;
    if (!seen && platform::firewall::GetRule(kFirewallRuleName, &rule) == 0) seen = rule;
  }
  const RunResult result = run.get();
  ASSERT_EQ(result.exit_code, 0) << result.output << InstallerLog();
  ASSERT_TRUE(seen) << "no firewall rule while the installer ran";
  EXPECT_EQ(seen->application_name.value_or(L"<none>"), platform::WinPath(BinDir() / "QuorvasInstaller"));
  EXPECT_TRUE(seen->enabled);
  EXPECT_EQ(seen->action, platform::firewall::kActionAllow);
  EXPECT_EQ(seen->profiles, platform::firewall::kProfilesAll);
  EXPECT_EQ(platform::firewall::GetRule(kFirewallRuleName, nullptr), 2u);
  EXPECT_TRUE(platform::firewall::ListRules().empty());
}

TEST_F(E2eBootTest, StampedRecordAndCommandLineReachTheRegistry) {
  // A failed fresh install removes the product key again, so this run ends at the boot: another
  // installer of the same kind holds the single-instance mutex.
  bool existed = true;
  auto held = platform::NamedMutex::Create("Global\\QuorvasInstaller.exe", true, &existed);
  ASSERT_TRUE(held);
  const fs::path stamped = scratch_.path() / "QuorvasInstaller";
  const json record = {{"channel_id", 7},
                       {"version", "2.0.0.1"},
                       {"client_pseudo_protocol", "quorvas://open?rid=abc"},
                       {"app_id", "com.example.game"}};
  const std::string stamp = (BinDir() / "quorvas-stamp").string() + " " +
                            (BinDir() / "QuorvasInstaller").string() + " " + stamped.string() +
                            " '" + record.dump() + "'";
  ASSERT_EQ(std::system(stamp.c_str()), 0);
  fs::permissions(stamped, fs::perms::owner_all, fs::perm_options::add);

  RunResult result = Run({"--mode=2", R"(--from-source={"display_name":"Demo"})",
                          "--force-channel=4294967301"},
                         stamped);
  EXPECT_EQ(result.exit_code, 0) << result.output;

  const std::string log = InstallerLog();
  EXPECT_NE(log.find("[ForceChannel][Origin]:7 [Force]: 4294967301"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(install source after merge: {"app_id":"com.example.game","channel_id":7,"client_pseudo_protocol":"quorvas://open?rid=abc","display_name":"Demo","version":"2.0.0.1"})"),
            std::string::npos)
      << log;

  EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0), 5u);
  const std::string source = platform::ToUtf8(
      win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource", L""));
  EXPECT_EQ(source, R"({"app_id":"com.example.game","channel_id":7,"client_pseudo_protocol":"","display_name":"Demo","version":"2.0.0.1"})");

  // The registry CLI shows the same values.
  const std::string dump = (BinDir() / "quorvas-reg").string() + " dump 'HKLM\\SOFTWARE\\Halcyte\\Quorvas' > " +
                           (scratch_.path() / "dump.txt").string();
  ASSERT_EQ(std::system(dump.c_str()), 0);
  const std::string shown = ReadFile(scratch_.path() / "dump.txt");
  EXPECT_NE(shown.find("ChannelId"), std::string::npos) << shown;
  EXPECT_NE(shown.find("InstallSource"), std::string::npos) << shown;
}

TEST_F(E2eBootTest, SecondInstallerOfTheSameKindEndsWithZeroAndReports101) {
  bool existed = true;
  auto held = platform::NamedMutex::Create("Global\\QuorvasInstaller.exe", true, &existed);
  ASSERT_TRUE(held);
  ASSERT_FALSE(existed);

  RunResult result = Run({"--mode=2"});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_TRUE(Events(report_log()).size() >= 3u);
  bool reported_101 = false;
  for (const auto& e : Events(report_log())) {
    if (e["name"] == "qx_error") reported_101 = e["params"]["error_code"] == "101";
  }
  EXPECT_TRUE(reported_101);
  for (const auto& request : backend_.RequestLog()) {
    EXPECT_NE(request["path"], "/v3/zidaz_client_update") << "no component list may be asked for";
  }
  EXPECT_NE(InstallerLog().find("]  log end"), std::string::npos);
}

TEST_F(E2eBootTest, HelpPrintsTheOptionsAndInstallsNothing) {
  RunResult result = Run({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  for (const char* option : {"--mode", "--install-action", "--from-source", "--window-config"}) {
    EXPECT_NE(result.output.find(option), std::string::npos) << option;
  }
  EXPECT_TRUE(InstallerLog().empty());
  EXPECT_TRUE(backend_.RequestLog().empty());
}

}  // namespace
