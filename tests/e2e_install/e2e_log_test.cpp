// End to end: what the real QuorvasInstaller writes to its log, run silently in a fresh machine
// against the local backend serving the demo product. A normal run's log reads as a normal run
// (a fault repeated through the run stands once with its count, no tag twice in a line); every
// run's last line before the end banner names its exit code and what it means.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/win_util.h"
#include "platform/files/root.h"
#include "support/backend_process.h"
#include "support/files.h"
#include "support/installer_process.h"
#include "support/other_user.h"
#include "support/test_root.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Halcyte\\Quorvas";
using quorvas_test::BackendProcess;
using quorvas_test::RunResult;
using quorvas_test::TempDir;
using quorvas_test::TempRoot;

// A bracketed tag ("[json.exception.parse_error.101]") or a leading "word: " prefix that stands
// twice in one message, as when a caught error's text is prefixed once more.
bool HasDoubledPrefix(const std::string& message) {
  size_t open = message.find('[');
  while (open != std::string::npos) {
    const size_t close = message.find(']', open);
    if (close == std::string::npos) break;
    const std::string tag = message.substr(open, close - open + 1);
    if (tag.size() > 2 && message.find(tag, close + 1) != std::string::npos) return true;
    open = message.find('[', close + 1);
  }
  for (const char* word : {"error: error:", "fail: fail:", "failed: failed:", "parse error: parse error"}) {
    if (message.find(word) != std::string::npos) return true;
  }
  return false;
}

class E2eLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVAS_FAKE_LOG", (scratch_.path() / "fake.log").c_str(), 1);
    ASSERT_TRUE(backend_.ok()) << "quorvas-backend --demo did not start";
  }
  void TearDown() override { ::unsetenv("QUORVAS_FAKE_LOG"); }

  RunResult Run(const std::vector<std::string>& args) {
    return quorvas_test::RunInstaller(args, scratch_.path() / "installer.out");
  }
  // The last run's messages, checked to end with the run's end line and the end banner.
  std::vector<std::string> CheckedLastRun(const std::string& end_line) {
    const std::string log = quorvas_test::InstallerLog();
    std::vector<std::string> lines = quorvas_test::LastRunMessages(log);
    EXPECT_GE(lines.size(), 3u) << log;
    if (lines.size() < 3) return lines;
    EXPECT_EQ(lines[lines.size() - 3], end_line) << log;
    EXPECT_TRUE(lines[lines.size() - 2].ends_with(" log end")) << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), std::string(65, '='));
    return lines;
  }

  TempRoot root_;
  TempDir scratch_;
  BackendProcess backend_{BackendProcess::Options{.extra_args = {"--demo"}}};
};

TEST_F(E2eLogTest, ANormalRunsLogReadsAsANormalRunAndLeavesNoEmptyFolder) {
  const RunResult result = Run({"--mode=2", "--engine-type=1", "--pullup-type=0"});
  ASSERT_EQ(result.exit_code, 0) << result.output << quorvas_test::InstallerLog();
  const std::vector<std::string> lines = CheckedLastRun("run end, exit code 0: success");

  std::map<std::string, int> seen;
  for (const std::string& message : lines) {
    if (message.empty() || message.ends_with(" log end") || message.front() == '=') continue;
    ++seen[message];
    EXPECT_FALSE(HasDoubledPrefix(message)) << message;
    // The list request's first try succeeded: no retry is logged.
    EXPECT_FALSE(message.starts_with("retry update api")) << message;
  }
  EXPECT_EQ(seen["install_task exit, success"], 1);
  // Every probe failure stands once, however often the probe ran; its count comes at the end.
  for (const auto& [message, count] : seen) {
    if (message.starts_with("Wlan")) {
      EXPECT_EQ(count, 1) << message;
    }
  }
  int wlan_lines = 0;
  for (const std::string& message : lines) wlan_lines += message.starts_with("WlanOpenHandle failed") ? 1 : 0;
  EXPECT_LE(wlan_lines, 2);

  // A probe that only looks a folder up makes none: no empty folder stands in the product's
  // folders after the install.
  for (const char* folder : {"C:\\Program Files\\Halcyte\\Quorvas", "C:\\Program Files\\QuorvasBox",
                             "C:\\QuorvasData"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(platform::HostPath(std::string(folder)), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory() && !it->is_symlink()) {
        EXPECT_FALSE(fs::is_empty(it->path())) << it->path();
      }
    }
  }
  EXPECT_FALSE(fs::exists(platform::HostPath("C:\\Program Files\\Halcyte\\Quorvas\\Application\\1.0.0.0")));
}

// A temporary folder the settings name that another user holds is passed over for the user's own,
// and the log says which and why.
TEST_F(E2eLogTest, AConfiguredTemporaryFolderThatIsPassedOverIsNamedInTheLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const fs::path theirs = scratch_.path() / "their-temp";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), quorvas_test::kNobody, quorvas_test::kNobody), 0);
  ASSERT_TRUE(platform::SetSetting("/special_folders/temp", theirs.string()));
  const RunResult result = Run({"--mode=2", "--engine-type=1", "--pullup-type=0"});
  ASSERT_EQ(result.exit_code, 0) << result.output << quorvas_test::InstallerLog();
  const std::vector<std::string> lines = CheckedLastRun("run end, exit code 0: success");
  int named = 0;
  for (const std::string& message : lines) {
    named += message == "the configured temporary folder is passed over for the user's own: " + theirs.string() +
                            ": owned by uid 65534"
                 ? 1
                 : 0;
  }
  EXPECT_EQ(named, 1) << quorvas_test::InstallerLog();
  EXPECT_TRUE(fs::is_empty(theirs));
}

TEST_F(E2eLogTest, AFailedRunIsNotLoggedAsASuccessAndItsLastLineNamesTheCause) {
  // The first archive's MD5 in the list is wrong: the run ends with 7.
  json list = json::parse(quorvas_test::ReadFile(backend_.files_dir() / "client_update.json"));
  list["components"][0]["md5"] = "0123456789abcdef0123456789abcdef";
  std::ofstream(backend_.files_dir() / "client_update.json", std::ios::trunc) << list.dump();

  const RunResult result = Run({"--mode=2", "--engine-type=1", "--pullup-type=0"});
  ASSERT_EQ(result.exit_code, 7) << result.output;
  const std::vector<std::string> lines =
      CheckedLastRun("run end, exit code 7: a downloaded archive did not match its MD5");
  int success = 0;
  int error_code = 0;
  for (const std::string& message : lines) {
    success += message == "install_task exit, success" ? 1 : 0;
    error_code += message == "install_task exit, error_code: 7" ? 1 : 0;
    EXPECT_FALSE(HasDoubledPrefix(message)) << message;
  }
  EXPECT_EQ(success, 0);
  EXPECT_EQ(error_code, 1);
}

TEST_F(E2eLogTest, AnInstallActionThatNamesNoStageSaysSoAndEndsWith0) {
  const RunResult result = Run({"--mode=2", "--engine-type=1", "--pullup-type=0", "--install-action=7"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("--install-action=7 names no stage"), std::string::npos) << result.output;
  // The run did nothing: its last line says so, not "success".
  const std::vector<std::string> lines = CheckedLastRun("run end, exit code 0: the install action names no stage");
  int notes = 0;
  for (const std::string& message : lines) {
    notes += message == "install-action 7 names no stage: nothing is downloaded or installed" ? 1 : 0;
  }
  EXPECT_EQ(notes, 1);
  // No stage ran: no list request, no archive.
  for (const json& request : backend_.RequestLog()) {
    EXPECT_NE(request.value("path", ""), "/v3/zidaz_client_update");
  }
  EXPECT_FALSE(fs::exists(platform::HostPath("C:\\QuorvasData\\Component")));
  // Nor does it write the install's boot records: none of them can fail it.
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource", L"<absent>"), L"<absent>");
  EXPECT_FALSE(win_util::RegHasQwordHklm(kProductKey, L"ChannelId"));
}

// On an installed product a run whose install action names no stage says so as well: its last
// line and its stderr name the action, not success, and it writes no boot record.
TEST_F(E2eLogTest, AnInstallActionThatNamesNoStageSaysSoOnAnInstalledProductToo) {
  const RunResult install = Run({"--mode=2", "--pullup-type=0", "--auto-start-market=0"});
  ASSERT_EQ(install.exit_code, 0) << install.output << quorvas_test::InstallerLog();
  ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource", L"before"));
  const RunResult result = Run({"--mode=2", "--pullup-type=0", "--auto-start-market=0", "--install-action=7"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("--install-action=7 names no stage"), std::string::npos) << result.output;
  CheckedLastRun("run end, exit code 0: the install action names no stage");
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource", L"<absent>"), L"before");
}

}  // namespace
