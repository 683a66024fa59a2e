// End to end: what a real install (QuorvasInstaller against quorvas-backend --demo) leaves for the
// next run when it is killed at any moment. The product's done mark is its machine "Version",
// written last: a run killed anywhere before it leaves an unfinished install that the next run
// completes, so every killed run followed by a second run ends with the records, links and files
// of an uninterrupted install; and the mark comes only after the run's sync point.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <iterator>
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

// The keys whose values (and sub keys) make the product's records.
struct DumpedKey {
  HKEY root;
  const char* hive;
  const wchar_t* key;
};
const DumpedKey kRecordKeys[] = {
    {HKEY_LOCAL_MACHINE, "HKLM", L"SOFTWARE\\Halcyte\\Quorvas"},
    {HKEY_CURRENT_USER, "HKCU", L"SOFTWARE\\Halcyte\\Quorvas"},
    {HKEY_LOCAL_MACHINE, "HKLM", L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvas"},
    {HKEY_CURRENT_USER, "HKCU", L"Software\\Classes\\Quorvas"},
};

// Values that count a run's own messages, not a record of what was installed.
// Counters, and the machine facts a background probe writes half a second into every run, best
// effort: a run that ends sooner (a second run that finds its archives in place) leaves them to
// the next run's probe. Neither is a record of the install.
bool Volatile(const std::wstring& name) {
  static const std::vector<std::wstring> kNames = {L"ipc_send_analysis", L"ipc_recv_analysis", L"hypervstate",
                                                   L"vtstate"};
  std::wstring folded = name;
  for (wchar_t& c : folded) c = static_cast<wchar_t>(std::towlower(c));
  return std::find(kNames.begin(), kNames.end(), folded) != kNames.end();
}

void DumpKey(HKEY root, const std::string& hive, const std::wstring& key, int depth, std::vector<std::string>& out) {
  if (depth > 8) return;  // the product's keys are shallow; a deeper one is not ours
  std::vector<platform::reg::Value> values;
  if (platform::reg::EnumValues(root, key, &values) == 0) {
    for (const platform::reg::Value& v : values) {
      if (Volatile(v.name)) continue;
      std::string bytes;
      for (uint8_t b : v.data) bytes += fmt::format("{:02x}", b);
      out.push_back(fmt::format("{}\\{}\\{} {} {}", hive, platform::ToUtf8(key), platform::ToUtf8(v.name), v.type, bytes));
    }
  }
  std::vector<std::wstring> sub_keys;
  if (platform::reg::EnumSubKeys(root, key, &sub_keys) != 0) return;
  for (const std::wstring& sub : sub_keys) DumpKey(root, hive, key + L"\\" + sub, depth + 1, out);
}

// Every regular file below `folder` with its size, as "<prefix>/<relative path> <size>".
void ListFiles(const fs::path& folder, const std::string& prefix, std::vector<std::string>& out) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    out.push_back(fmt::format("{}/{} {}", prefix, fs::relative(it->path(), folder).string(), it->file_size()));
  }
}

// What an install leaves in the machine of the current root: its records, its links, its files.
std::vector<std::string> Outcome() {
  std::vector<std::string> out;
  for (const DumpedKey& k : kRecordKeys) DumpKey(k.root, k.hive, k.key, 0, out);
  ListFiles(platform::HostPath(platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory, false)), "desktop", out);
  ListFiles(platform::HostPath(platform::SpecialFolderPath(platform::Csidl::kCommonPrograms, false)), "start menu",
            out);
  ListFiles(platform::HostPath(std::string("C:\\Program Files\\Halcyte\\Quorvas")), "install", out);
  std::sort(out.begin(), out.end());
  return out;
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
    const std::vector<std::string> outcome = Outcome();
    std::vector<std::string> missing, extra;
    std::set_difference(expected.begin(), expected.end(), outcome.begin(), outcome.end(), std::back_inserter(missing));
    std::set_difference(outcome.begin(), outcome.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty() && extra.empty())
        << "missing:\n" << fmt::format("{}", fmt::join(missing, "\n")) << "\nextra:\n"
        << fmt::format("{}", fmt::join(extra, "\n"));
  }
}

}  // namespace
