// End to end: what the real QuorvasInstaller says and leaves when a run does not install: a run
// ended by a signal says so in its log and on stderr and ends with 128 + the signal; a failed run
// leaves no empty folder behind; a dropped install-config record reaches neither the registry nor
// any event. Each run takes the shortest way to the case it shows.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/win_util.h"
#include "platform/named_mutex.h"
#include "platform/root.h"
#include "platform/special_folders.h"
#include "platform/text.h"
#include "support/backend_process.h"
#include "support/files.h"
#include "support/installer_process.h"
#include "support/line_child.h"
#include "support/test_root.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvas_test::BackendProcess;
using quorvas_test::BinDir;
using quorvas_test::InstallerLog;
using quorvas_test::ReadFile;
using quorvas_test::TempDir;
using quorvas_test::TempRoot;

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Halcyte\\Quorvas";
constexpr char kListPath[] = "/v3/zidaz_client_update";

// The line before the end banner of the last run ("" when the run has no end banner).
std::string RunEndLine(const std::vector<std::string>& lines) {
  if (lines.size() < 3 || !lines[lines.size() - 2].ends_with(" log end")) return "";
  return lines[lines.size() - 3];
}

// Every empty folder at or below `folder` (a missing folder gives none).
std::vector<std::string> EmptyFolders(const fs::path& folder) {
  std::vector<std::string> empty;
  std::error_code ec;
  if (fs::is_directory(folder, ec) && fs::is_empty(folder, ec)) empty.push_back(folder.string());
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory() && !it->is_symlink() && fs::is_empty(it->path())) empty.push_back(it->path().string());
  }
  return empty;
}

class E2eRunEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVAS_REPORT_LOG", report_log().c_str(), 1);
    ::setenv("QUORVAS_FAKE_LOG", (scratch_.path() / "fake.log").c_str(), 1);
    ASSERT_TRUE(backend_.ok()) << "quorvas-backend --demo did not start";
  }
  void TearDown() override {
    ::unsetenv("QUORVAS_REPORT_LOG");
    ::unsetenv("QUORVAS_FAKE_LOG");
  }
  fs::path report_log() const { return scratch_.path() / "reports.jsonl"; }

  TempRoot root_;
  TempDir scratch_;
  BackendProcess backend_{BackendProcess::Options{.extra_args = {"--demo"}}};
};

// SIGTERM and SIGINT while the component list is asked for again and again: the run stops
// through its shut-down, writes its counted lines and a last line naming the signal, prints its
// one stderr line and ends with 128 + the signal.
TEST_F(E2eRunEndTest, ASignalWhileTheListIsRetriedEndsTheRunWithItsLinesAnd128PlusTheSignal) {
  backend_.WriteFaults({{kListPath, {{"status", 500}}}});
  struct Case {
    int signal;
    int exit_code;
    const char* name;
  };
  // SIGHUP (129) takes the same way; two cases keep the run time down (each waits for the engine's
  // stop, which the list's series does not see).
  const Case cases[] = {{SIGTERM, 143, "SIGTERM"}, {SIGINT, 130, "SIGINT"}};
  size_t run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out_file = scratch_.path() / "installer.out";
    const fs::path err_file = scratch_.path() / "installer.err";
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_TRUE(in >= 0 && out >= 0 && err >= 0);
    const pid_t pid = quorvas_test::SpawnChild((BinDir() / "QuorvasInstaller").string(),
                                               {"--mode=2", "--engine-type=1", "--pullup-type=0"}, out, err, {}, in);
    for (int fd : {in, out, err}) ::close(fd);
    ASSERT_GT(pid, 0);
    // The signal comes once this run's list has been refused: its series of tries runs.
    const bool retried = quorvas_test::WaitFor(
        [&] {
          const std::string log = InstallerLog();
          size_t runs = 0;
          for (size_t at = log.find(" log start\n"); at != std::string::npos; at = log.find(" log start\n", at + 1)) ++runs;
          if (runs != run + 1) return false;
          for (const std::string& message : quorvas_test::LastRunMessages(log)) {
            if (message.starts_with("retry update api")) return true;
          }
          return false;
        },
        std::chrono::seconds(30));
    ++run;
    if (!retried) {
      ::kill(pid, SIGKILL);
      quorvas_test::WaitChild(pid, std::chrono::seconds(10));
    }
    ASSERT_TRUE(retried) << InstallerLog();
    ASSERT_EQ(::kill(pid, c.signal), 0);
    std::optional<int> code = quorvas_test::WaitChild(pid, std::chrono::seconds(60));
    if (!code) {
      ::kill(pid, SIGKILL);
      quorvas_test::WaitChild(pid, std::chrono::seconds(10));
    }
    ASSERT_TRUE(code) << "the installer did not end after " << c.name;
    EXPECT_EQ(*code, c.exit_code);

    const std::string log = InstallerLog();
    const std::vector<std::string> lines = quorvas_test::LastRunMessages(log);
    EXPECT_EQ(RunEndLine(lines), std::string("run end, exit code ") + std::to_string(c.exit_code) +
                                     ": ended by " + c.name)
        << log;
    int received = 0;
    int counted = 0;
    for (const std::string& message : lines) {
      received += message == std::string(c.name) + " received, ending the run" ? 1 : 0;
      counted += message.ends_with(" times in all)") ? 1 : 0;
    }
    EXPECT_EQ(received, 1) << log;
    // The faults met again and again before the signal are written with their counts.
    EXPECT_GE(counted, 1) << log;

    const std::string err_text = ReadFile(err_file);
    EXPECT_EQ(err_text.rfind(std::string("QuorvasInstaller: exit code ") + std::to_string(c.exit_code) +
                                 ", ended by " + c.name + "; log: ",
                             0),
              0u)
        << err_text;
    EXPECT_EQ(std::count(err_text.begin(), err_text.end(), '\n'), 1) << err_text;
  }
}

// A run whose component list fails makes no folder it would leave empty: none of the product's
// folders, none of the temporary "install-resources".
TEST_F(E2eRunEndTest, AFailedListRunLeavesNoEmptyFolder) {
  backend_.WriteFaults({{kListPath, {{"status", 500}}}});
  // The list's series of tries gives up at once.
  platform::SetSetting("/http/component_list_deadline_ms", 1);
  const quorvas_test::RunResult result = quorvas_test::RunInstaller(
      {"--mode=2", "--engine-type=1", "--pullup-type=0"}, scratch_.path() / "installer.out");
  ASSERT_EQ(result.exit_code, 1) << result.output << InstallerLog();

  for (const char* folder : {"C:\\Program Files\\Halcyte", "C:\\Program Files\\QuorvasBox", "C:\\QuorvasData"}) {
    EXPECT_EQ(EmptyFolders(platform::HostPath(std::string(folder))), std::vector<std::string>{}) << folder;
  }
  const fs::path temp = platform::HostPath(platform::GetTempPathW() + L"Halcyte");
  EXPECT_EQ(EmptyFolders(temp), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(temp / "Quorvas" / "install-resources"));
}

// A record dropped for a value out of range (or of the wrong type, or not an object) is dropped
// everywhere: "InstallSource" stays empty and no event carries its text.
TEST_F(E2eRunEndTest, ADroppedRecordReachesNeitherTheRegistryNorAnyEvent) {
  // The run ends at the boot (another installer of the same kind holds the single-instance
  // mutex), after the record has been read and "InstallSource" written, with an event reported.
  bool existed = true;
  auto held = platform::NamedMutex::Create("Global\\QuorvasInstaller.exe", true, &existed);
  ASSERT_TRUE(held);
  const fs::path stamped = scratch_.path() / "QuorvasInstaller";
  const json record = {{"channel_id", -1}, {"app_id", "com.dropped.record"}};
  const std::string stamp = (BinDir() / "quorvas-stamp").string() + " " + (BinDir() / "QuorvasInstaller").string() +
                            " " + stamped.string() + " '" + record.dump() + "'";
  ASSERT_EQ(std::system(stamp.c_str()), 0);
  fs::permissions(stamped, fs::perms::owner_all, fs::perm_options::add);

  const quorvas_test::RunResult result =
      quorvas_test::RunInstaller({"--mode=2"}, scratch_.path() / "installer.out", stamped);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const std::string log = InstallerLog();
  EXPECT_NE(log.find("install config record dropped"), std::string::npos) << log;

  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource", L"<absent>"), L"");
  const std::string events = ReadFile(report_log());
  EXPECT_NE(events.find("qx_error"), std::string::npos) << events;
  EXPECT_EQ(events.find("com.dropped.record"), std::string::npos) << events;
}

}  // namespace
