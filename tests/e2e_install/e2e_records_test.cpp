// End to end: what a real install (QuorvasInstaller against quorvas-backend --demo) leaves for the
// next run when it is killed at any moment. The product's done mark is its machine "Version",
// written last: a run killed anywhere before it leaves an unfinished install that the next run
// completes, so every killed run followed by a second run ends with the records, links and files
// of an uninterrupted install; and the mark comes only after the run's sync point.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/stores/registry.h"
#include "platform/files/root.h"
#include "platform/files/special_folders.h"
#include "platform/base/text.h"
#include "support/backend_process.h"
#include "support/files.h"
#include "support/installer_process.h"
#include "support/machine_outcome.h"
#include "support/spawned_process.h"
#include "support/test_root.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using quorvas_test::BackendProcess;
using quorvas_test::BinDir;
using quorvas_test::InstallerLog;
using quorvas_test::LastRunMessages;
using quorvas_test::SpawnedProcess;
using quorvas_test::TempDir;
using quorvas_test::TempRoot;

// The application alone (engine type 3): every record and link of an install, in the shortest run.
const std::vector<std::string> kInstall = {"--mode=2", "--engine-type=3", "--pullup-type=0",
                                           "--auto-start-market=0"};

// What an install leaves in the machine of the current root: the values below the product's keys,
// its links, its files.
std::vector<std::string> Outcome() {
  return quorvas_test::MachineOutcome(
      {
          {HKEY_LOCAL_MACHINE, "HKLM", L"SOFTWARE\\Halcyte\\Quorvas"},
          {HKEY_CURRENT_USER, "HKCU", L"SOFTWARE\\Halcyte\\Quorvas"},
          {HKEY_LOCAL_MACHINE, "HKLM", L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvas"},
          {HKEY_CURRENT_USER, "HKCU", L"Software\\Classes\\Quorvas"},
      },
      {
          {platform::HostPath(platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory, false)), "desktop"},
          {platform::HostPath(platform::SpecialFolderPath(platform::Csidl::kCommonPrograms, false)), "start menu"},
          {platform::HostPath(std::string("C:\\Program Files\\Halcyte\\Quorvas")), "install"},
      });
}

// The index of the first message that starts with `start` (nothing when none does).
std::optional<size_t> MessageIndex(const std::vector<std::string>& messages, const std::string& start) {
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].rfind(start, 0) == 0) return i;
  }
  return std::nullopt;
}

class E2eRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVAS_FAKE_LOG", (scratch_.path() / "fake.log").c_str(), 1);
    ASSERT_TRUE(backend_.ok()) << "quorvas-backend --demo did not start";
  }
  void TearDown() override { ::unsetenv("QUORVAS_FAKE_LOG"); }

  TempRoot root_;
  TempDir scratch_;
  BackendProcess backend_{BackendProcess::Options{.extra_args = {"--demo"}}};
};

// The uninterrupted install: its outcome, and its log's messages, whose count spreads the kill
// points over the run. Its sync point comes before the mark, and the mark is its last record.
TEST_F(E2eRecordsTest, AnInstallKilledAtAnyPointIsCompletedByTheNextRun) {
  std::vector<std::string> expected;
  std::vector<std::string> messages;
  {
    TempRoot machine;
    backend_.ConfigurePlatform();
    const quorvas_test::RunResult run = quorvas_test::RunInstaller(kInstall, scratch_.path() / "whole.out");
    ASSERT_EQ(run.exit_code, 0) << run.output << InstallerLog();
    expected = Outcome();
    messages = LastRunMessages(InstallerLog());
  }
  // The run's own trace: the sync point, then the mark.
  const std::optional<size_t> synced = MessageIndex(messages, "sync point: the install's files and records are on disk");
  const std::optional<size_t> marked = MessageIndex(messages, "the product's version 5.0.0.1 is recorded");
  ASSERT_TRUE(synced && marked) << fmt::format("{}", fmt::join(messages, "\n"));
  EXPECT_LT(*synced, *marked);
  ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), [](const std::string& line) {
    return line.rfind("HKLM\\SOFTWARE\\Halcyte\\Quorvas\\Version ", 0) == 0;
  })) << "the uninterrupted install recorded no Version";

  // Nine points spread over the run's messages, and the moments around the records and the mark.
  std::vector<size_t> kill_after;
  for (size_t i = 1; i <= 9; ++i) kill_after.push_back(std::max<size_t>(1, messages.size() * i / 10));
  if (const auto post = MessageIndex(messages, "set post registery success")) kill_after.push_back(*post + 1);
  kill_after.push_back(*synced + 1);
  std::sort(kill_after.begin(), kill_after.end());
  kill_after.erase(std::unique(kill_after.begin(), kill_after.end()), kill_after.end());

  for (const size_t after : kill_after) {
    SCOPED_TRACE(fmt::format("killed after message {} of {}", after, messages.size()));
    TempRoot machine;
    backend_.ConfigurePlatform();
    {
      std::vector<std::string> args = {(BinDir() / "QuorvasInstaller").string()};
      args.insert(args.end(), kInstall.begin(), kInstall.end());
      SpawnedProcess installer(args, scratch_.path() / "killed.out");
      ASSERT_TRUE(installer.started());
      // The run is killed once it has written that many messages (or has ended by then).
      (void)quorvas_test::WaitFor([&] { return LastRunMessages(InstallerLog()).size() >= after; },
                                  std::chrono::seconds(60));
      installer.Signal(SIGKILL);
      ASSERT_TRUE(installer.Wait(std::chrono::seconds(30)));
    }
    const quorvas_test::RunResult second = quorvas_test::RunInstaller(kInstall, scratch_.path() / "second.out");
    ASSERT_EQ(second.exit_code, 0) << second.output << InstallerLog();
    // The lines each side has that the other lacks.
    EXPECT_EQ(quorvas_test::OutcomeDifference(expected, Outcome()), "");
  }
}

}  // namespace
