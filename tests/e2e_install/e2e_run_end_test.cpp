// End to end: what the real QuorvasInstaller says and leaves when a run does not install: a run
// ended by a signal stops where the next run can complete it, says so in its log and on stderr and
// ends with 128 + the signal, while a signal too late to stop the install leaves the run its own
// code; a failed run leaves no empty folder behind; a dropped install-config record reaches
// neither the registry nor any event. Each run takes the shortest way to the case it shows.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/win_util.h"
#include "platform/stores/firewall.h"
#include "platform/ipc/named_mutex.h"
#include "platform/files/root.h"
#include "platform/files/special_folders.h"
#include "platform/base/text.h"
#include "support/backend_process.h"
#include "support/files.h"
#include "support/installer_process.h"
#include "support/other_user.h"
#include "support/spawned_process.h"
#include "support/test_root.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvas_test::BackendProcess;
using quorvas_test::BinDir;
using quorvas_test::InstallerLog;
using quorvas_test::ReadFile;
using quorvas_test::SpawnedProcess;
using quorvas_test::TempDir;
using quorvas_test::TempRoot;

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Halcyte\\Quorvas";
constexpr char kListPath[] = "/v3/zidaz_client_update";

// Whatever fails in a test that holds a setup on `file`: at its end the setup is released and
// every setup recorded in `records` has ended, before the test's folders go.
struct HeldSetupRelease {
  fs::path file;
  fs::path records;
  ~HeldSetupRelease() {
    std::ofstream(file) << "go";
    for (const json& record : quorvas_test::ReadJsonLines(records)) {
      const int pid = record.value("pid", 0);
      if (pid > 0) quorvas_test::WaitFor([pid] { return ::kill(pid, 0) != 0; });
    }
  }
};

// The log line of a run that took a stop it cannot end at once.
constexpr char kStopTaken[] = "stop requested, the run stops at its next stop point";

// Whether a message of the last run in the installer's log is one that `matches`.
bool LastRunLogged(const std::function<bool(const std::string&)>& matches) {
  const std::vector<std::string> messages = quorvas_test::LastRunMessages(InstallerLog());
  return std::any_of(messages.begin(), messages.end(), matches);
}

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
  // The component-list requests the backend has answered so far.
  size_t ListRequests() const {
    size_t asked = 0;
    for (const json& request : backend_.RequestLog()) asked += request.value("path", "") == kListPath ? 1 : 0;
    return asked;
  }

  TempRoot root_;
  TempDir scratch_;
  BackendProcess backend_{BackendProcess::Options{.extra_args = {"--demo"}}};
};

// SIGTERM and SIGINT while the component list is asked for again and again: the series stops
// before its next try, the run stops through its shut-down, writes its counted lines (the list's
// failed tries with their count) and a last line naming the signal, prints its one stderr line and
// ends with 128 + the signal.
TEST_F(E2eRunEndTest, ASignalWhileTheListIsRetriedEndsTheRunWithItsLinesAnd128PlusTheSignal) {
  backend_.WriteFaults({{kListPath, {{"status", 500}}}});
  struct Case {
    int signal;
    int exit_code;
    const char* name;
    size_t tries;  // the list's failed tries before the signal
  };
  // SIGHUP (129) takes the same way. Each case costs its tries' waits (2 s each).
  const Case cases[] = {{SIGTERM, 143, "SIGTERM", 1}, {SIGINT, 130, "SIGINT", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t asked_before = ListRequests();
    const fs::path out_file = scratch_.path() / "installer.out";
    SpawnedProcess installer({(BinDir() / "QuorvasInstaller").string(), "--mode=2", "--engine-type=1",
                              "--pullup-type=0"},
                             out_file);
    ASSERT_TRUE(installer.started());
    // The signal comes once this run's list has been refused `tries` times: its series runs.
    ASSERT_TRUE(quorvas_test::WaitFor([&] { return ListRequests() >= asked_before + c.tries; },
                                      std::chrono::seconds(30)))
        << InstallerLog();
    ASSERT_TRUE(installer.Signal(c.signal));
    const std::optional<int> code = installer.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(code) << "the installer did not end after " << c.name;
    EXPECT_EQ(*code, c.exit_code);

    const std::string log = InstallerLog();
    const std::vector<std::string> lines = quorvas_test::LastRunMessages(log);
    EXPECT_EQ(RunEndLine(lines), std::string("run end, exit code ") + std::to_string(c.exit_code) +
                                     ": ended by " + c.name)
        << log;
    const std::string failed_try = "retry update api, http code: 500 error code: 0";
    int received = 0;
    int stopped = 0;
    int tries_counted = 0;
    for (const std::string& message : lines) {
      received += message == std::string(c.name) + " received, ending the run" ? 1 : 0;
      stopped += message == "the component list request was stopped" ? 1 : 0;
      tries_counted += message.starts_with(failed_try + " (") && message.ends_with(" times in all)") ? 1 : 0;
    }
    EXPECT_EQ(received, 1) << log;
    // The series itself saw the stop, and a failure it met again and again is written with its
    // count.
    EXPECT_EQ(stopped, 1) << log;
    if (c.tries > 1) {
      EXPECT_EQ(tries_counted, 1) << log;
    }

    const std::string err_text = ReadFile(out_file.string() + ".err");
    EXPECT_EQ(err_text.rfind(std::string("QuorvasInstaller: exit code ") + std::to_string(c.exit_code) +
                                 ", ended by " + c.name + "; log: ",
                             0),
              0u)
        << err_text;
    EXPECT_EQ(std::count(err_text.begin(), err_text.end(), '\n'), 1) << err_text;
  }
}

// The components whose setups ran, in order, by the fake setups' record file.
std::vector<std::string> SetupsRun(const fs::path& record_file) {
  std::vector<std::string> components;
  for (const json& record : quorvas_test::ReadJsonLines(record_file)) {
    if (record.value("name", "") == "Setup.exe") {
      components.push_back(fs::path(record.value("path", "")).parent_path().filename().string());
    }
  }
  return components;
}

// A signal while the components are installed stops the run only between components, never
// inside a setup. One that comes while the first setup runs stops the run before the next
// component: the run is cancelled and ends with 128 + the signal, and the product is not recorded
// as installed. The next run installs it; a signal that comes while its last setup runs is too
// late: that run finishes, ends with 0 and says so in its last line.
TEST_F(E2eRunEndTest, ASignalDuringTheInstallStopsBeforeTheNextComponentOrComesTooLate) {
  struct Run {
    const char* held;  // the component whose setup is held while SIGTERM comes
    int exit_code;
    const char* run_end;
    std::vector<std::string> setups;  // the setups of the machine so far
    const wchar_t* version;           // the product's recorded version
  };
  const Run runs[] = {
      {"Application", 143, "run end, exit code 143: ended by SIGTERM", {"Application"}, L"<absent>"},
      {"Image", 0, "run end, exit code 0: success; SIGTERM came too late to stop the run",
       {"Application", "Application", "QuorvasBox", "Image"}, L"5.0.0.1"},
  };
  const fs::path setups = scratch_.path() / "fake.log";
  json list = json::parse(ReadFile(backend_.files_dir() / "client_update.json"), nullptr, false);
  ASSERT_TRUE(list.is_object()) << "no demo list";
  for (const Run& r : runs) {
    SCOPED_TRACE(r.held);
    // The held component comes from a copy whose setup waits for its release file.
    const fs::path release = scratch_.path() / (std::string(r.held) + ".release");
    std::string error;
    const auto [size, md5] = backend_.ServeDemoCopyWithScript(r.held, std::string(r.held) + "Held",
                                                              {{"wait_for_file", release.string()}}, &error);
    ASSERT_FALSE(md5.empty()) << error;
    for (json& component : list["components"]) {
      if (component["name"] != r.held) continue;
      component["url"] = "{base}/" + std::string(r.held) + "Held.7z";
      component["size"] = size;
      component["md5"] = md5;
    }
    backend_.WriteFile("client_update.json", list.dump());

    const fs::path out_file = scratch_.path() / "installer.out";
    SpawnedProcess installer({(BinDir() / "QuorvasInstaller").string(), "--mode=2", "--engine-type=1",
                              "--pullup-type=0", "--auto-start-market=0"},
                             out_file);
    // Whatever fails below, the held setup is released and has ended before its release file goes
    // (the installer is killed after this).
    const HeldSetupRelease release_at_end{release, setups};
    ASSERT_TRUE(installer.started());
    ASSERT_TRUE(quorvas_test::WaitFor([&] { return SetupsRun(setups).size() == r.setups.size(); },
                                      std::chrono::seconds(60)))
        << InstallerLog();
    ASSERT_EQ(SetupsRun(setups).back(), r.held);
    // The setup is released once the engine has the stop.
    ASSERT_TRUE(installer.Signal(SIGTERM));
    const bool stop_taken = quorvas_test::WaitFor(
        [] { return LastRunLogged([](const std::string& m) { return m == kStopTaken; }); },
        std::chrono::seconds(30));
    EXPECT_TRUE(stop_taken) << InstallerLog();
    std::ofstream(release) << "go";
    const std::optional<int> code = installer.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(code) << "the installer did not end after SIGTERM";
    EXPECT_EQ(*code, r.exit_code);

    const std::string log = InstallerLog();
    EXPECT_EQ(RunEndLine(quorvas_test::LastRunMessages(log)), r.run_end) << log;
    EXPECT_EQ(SetupsRun(setups), r.setups);
    EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"Version", L"<absent>"), r.version);
    const std::string err_text = ReadFile(out_file.string() + ".err");
    EXPECT_EQ(std::count(err_text.begin(), err_text.end(), '\n'), r.exit_code == 0 ? 0 : 1) << err_text;
  }
}

// Serves the demo list with `component` taken from a copy whose setup follows `script`.
void ServeScripted(BackendProcess& backend, const std::string& component, const json& script) {
  json list = json::parse(ReadFile(backend.files_dir() / "client_update.json"), nullptr, false);
  ASSERT_TRUE(list.is_object()) << "no demo list";
  std::string error;
  const auto [size, md5] = backend.ServeDemoCopyWithScript(component, component + "Scripted", script, &error);
  ASSERT_FALSE(md5.empty()) << error;
  for (json& entry : list["components"]) {
    if (entry["name"] != component) continue;
    entry["url"] = "{base}/" + component + "Scripted.7z";
    entry["size"] = size;
    entry["md5"] = md5;
  }
  backend.WriteFile("client_update.json", list.dump());
}

// Started by a launcher that ignores SIGCHLD, a run still sees its setup's exit code: a setup that
// fails fails the run (3), and the product is not recorded as installed.
TEST_F(E2eRunEndTest, ASetupThatFailsFailsTheRunAlsoWhenTheLauncherIgnoresSigchld) {
  ServeScripted(backend_, "Application", {{"exit_code", 3}});
  const fs::path out_file = scratch_.path() / "installer.out";
  SpawnedProcess installer({"/usr/bin/env", "--ignore-signal=CHLD", (BinDir() / "QuorvasInstaller").string(),
                            "--mode=2", "--engine-type=1", "--pullup-type=0", "--auto-start-market=0"},
                           out_file);
  ASSERT_TRUE(installer.started());
  const std::optional<int> code = installer.Wait(std::chrono::seconds(120));
  ASSERT_TRUE(code) << "the installer did not end";
  EXPECT_EQ(*code, 3) << InstallerLog();
  EXPECT_EQ(SetupsRun(scratch_.path() / "fake.log"), std::vector<std::string>{"Application"});
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"Version", L"<absent>"), L"<absent>");
}

// The setups write to an output of their own, never to the installer's stdout and stderr: with the
// caller's pipe full and never read, or with no reader at all, a setup that writes more than a pipe
// holds and then fails is neither held nor killed by that pipe. The run ends 3 with the setup's
// own code, its log names the setup's last line, the run's own stderr line does not hold its end,
// and nothing the setup wrote reaches the caller's pipe.
TEST_F(E2eRunEndTest, ASetupWritesToAnOutputOfItsOwnWhateverTheCallersPipe) {
  const std::string cause = "the setup's own cause of its failure";
  ServeScripted(backend_, "Application",
                {{"stdout", std::string(256 * 1024, 'x')}, {"stderr", "first line\n" + cause + "\n"}, {"exit_code", 3}});
  for (const bool reader : {true, false}) {
    SCOPED_TRACE(reader ? "a full pipe nobody reads" : "a pipe without a reader");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    size_t filled = 0;
    if (reader) {
      // Filled to the brim, then blocking again as the caller's pipe would be.
      ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
      const std::string chunk(4096, 'f');
      for (ssize_t n = 0; (n = ::write(fds[1], chunk.data(), chunk.size())) > 0;) filled += static_cast<size_t>(n);
      ASSERT_EQ(errno, EAGAIN);
      ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);
    } else {
      ::close(fds[0]);
    }
    SpawnedProcess installer({(BinDir() / "QuorvasInstaller").string(), "--mode=2", "--engine-type=1",
                              "--pullup-type=0", "--auto-start-market=0"},
                             fds[1]);
    ::close(fds[1]);
    ASSERT_TRUE(installer.started());
    const std::optional<int> code = installer.Wait(std::chrono::seconds(120));
    std::string piped;
    if (reader) {
      ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
      char buffer[4096];
      for (ssize_t n = 0; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) piped.append(buffer, static_cast<size_t>(n));
      ::close(fds[0]);
    }
    ASSERT_TRUE(code) << "the installer did not end: " << InstallerLog();
    EXPECT_EQ(*code, 3) << InstallerLog();
    EXPECT_TRUE(LastRunLogged([](const std::string& m) { return m == "execute setup fail, code: 3"; })) << InstallerLog();
    EXPECT_TRUE(LastRunLogged([&](const std::string& m) { return m == "the setup's last output line: " + cause; }))
        << InstallerLog();
    EXPECT_TRUE(RunEndLine(quorvas_test::LastRunMessages(InstallerLog())).find(cause) != std::string::npos)
        << InstallerLog();
    if (reader) {
      EXPECT_EQ(piped.find('x'), std::string::npos) << "the setup wrote to the caller's pipe";
      EXPECT_EQ(piped.find(cause), std::string::npos) << "the setup wrote to the caller's pipe";
      EXPECT_GE(piped.size(), filled);
    }
  }
}

// A setup that outlives its run (two signals end the run at once while the setup is held) keeps
// its component's folder: a run started at once waits for that setup, says so once with its pid,
// and extracts and starts the component's setup again only after it ended; then it installs.
TEST_F(E2eRunEndTest, ASetupThatOutlivesItsRunIsWaitedForByTheNextRun) {
  const fs::path release = scratch_.path() / "release";
  ServeScripted(backend_, "Application", {{"wait_for_file", release.string()}});
  const fs::path setups = scratch_.path() / "fake.log";
  const HeldSetupRelease release_at_end{release, setups};
  const std::vector<std::string> args = {(BinDir() / "QuorvasInstaller").string(), "--mode=2", "--engine-type=1",
                                         "--pullup-type=0", "--auto-start-market=0"};
  {
    SpawnedProcess first(args, scratch_.path() / "first.out");
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(quorvas_test::WaitFor([&] { return SetupsRun(setups).size() == 1; }, std::chrono::seconds(60)))
        << InstallerLog();
    ASSERT_TRUE(first.Signal(SIGTERM));
    ASSERT_TRUE(quorvas_test::WaitFor(
        [] { return LastRunLogged([](const std::string& m) { return m == kStopTaken; }); },
        std::chrono::seconds(30)))
        << InstallerLog();
    ASSERT_TRUE(first.Signal(SIGTERM));  // the second signal ends the run at once
    const std::optional<int> code = first.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 143);
  }
  const std::vector<json> held = quorvas_test::ReadJsonLines(setups);
  ASSERT_EQ(held.size(), 1u);
  const int held_pid = held[0].value("pid", 0);
  ASSERT_EQ(::kill(held_pid, 0), 0) << "the held setup did not outlive its run";

  SpawnedProcess second(args, scratch_.path() / "second.out");
  ASSERT_TRUE(second.started());
  const std::string waiting = "a setup of an earlier run (pid " + std::to_string(held_pid) + ") still runs from ";
  auto waiting_lines = [&] {
    int lines = 0;
    for (const std::string& message : quorvas_test::LastRunMessages(InstallerLog())) {
      lines += message.starts_with(waiting) ? 1 : 0;
    }
    return lines;
  };
  ASSERT_TRUE(quorvas_test::WaitFor([&] { return waiting_lines() == 1; }, std::chrono::seconds(60)))
      << InstallerLog();
  // While it waits, no second setup runs and the held setup's folder is still its own.
  EXPECT_EQ(SetupsRun(setups), std::vector<std::string>{"Application"});
  std::ofstream(release) << "go";
  const std::optional<int> code = second.Wait(std::chrono::seconds(120));
  ASSERT_TRUE(code) << "the second run did not end";
  EXPECT_EQ(*code, 0) << InstallerLog();
  EXPECT_EQ(waiting_lines(), 1);
  EXPECT_EQ(SetupsRun(setups), (std::vector<std::string>{"Application", "Application", "QuorvasBox", "Image"}));
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"Version", L"<absent>"), L"5.0.0.1");
}

// A run whose engine does not stop within the stop's wait (its setup is held past it) is given up
// and ends with the signal's code, its log ended, while the engine's thread still runs: the setup
// is released the moment the run gives its engine up, so that thread works on while the process
// ends. The process ends without the exit-time teardown of what that thread may still use (under
// the sanitizers, a use after that teardown is a report on stderr beside the one failure line).
TEST_F(E2eRunEndTest, ARunGivenUpAtItsStopEndsWithItsLogWhileItsEngineWorksOn) {
  const fs::path release = scratch_.path() / "release";
  ServeScripted(backend_, "Application", {{"wait_for_file", release.string()}});
  const fs::path setups = scratch_.path() / "fake.log";
  const HeldSetupRelease release_at_end{release, setups};
  const fs::path out_file = scratch_.path() / "installer.out";
  SpawnedProcess installer({(BinDir() / "QuorvasInstaller").string(), "--mode=2", "--engine-type=1",
                            "--pullup-type=0", "--auto-start-market=0"},
                           out_file);
  ASSERT_TRUE(installer.started());
  ASSERT_TRUE(quorvas_test::WaitFor([&] { return SetupsRun(setups).size() == 1; }, std::chrono::seconds(60)))
      << InstallerLog();
  ASSERT_TRUE(installer.Signal(SIGTERM));
  // The stop waits for the engine, then gives the run up and names the code the run had.
  ASSERT_TRUE(quorvas_test::WaitFor(
      [] {
        return LastRunLogged([](const std::string& m) { return m.starts_with("install_task exit, error_code: "); });
      },
      std::chrono::seconds(60)))
      << InstallerLog();
  std::ofstream(release) << "go";
  const std::optional<int> code = installer.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(code) << "the installer did not end after SIGTERM";
  EXPECT_EQ(*code, 143);
  const std::string log = InstallerLog();
  EXPECT_TRUE(RunEndLine(quorvas_test::LastRunMessages(log)).starts_with("run end, exit code 143: ")) << log;
  const std::string err_text = ReadFile(out_file.string() + ".err");
  EXPECT_EQ(std::count(err_text.begin(), err_text.end(), '\n'), 1) << err_text;
  EXPECT_TRUE(err_text.starts_with("QuorvasInstaller: exit code 143")) << err_text;
}

// A second installer started while a first one is between components: a full run (the first
// holds the install's mutex) and a download-only run of another channel (a mutex of its own).
// Neither writes the first run's channel or source, neither removes the 7-Zip library the first
// one still loads for its next components: the first run ends 0 with its own record.
TEST_F(E2eRunEndTest, ASecondInstallerLeavesARunningInstallsRecordAndLibraryAlone) {
  const fs::path release = scratch_.path() / "release";
  ServeScripted(backend_, "Application", {{"wait_for_file", release.string()}});
  const fs::path setups = scratch_.path() / "fake.log";
  const HeldSetupRelease release_at_end{release, setups};
  const std::string exe = (BinDir() / "QuorvasInstaller").string();
  SpawnedProcess first({exe, "--mode=2", "--engine-type=1", "--pullup-type=0", "--auto-start-market=0",
                        "--force-channel=1111", R"(--from-source={"who":"first"})"},
                       scratch_.path() / "first.out");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(quorvas_test::WaitFor([&] { return SetupsRun(setups).size() == 1; }, std::chrono::seconds(60)))
      << InstallerLog();
  const std::wstring channel_before =
      std::to_wstring(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0));
  const std::wstring source_before = win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource", L"");
  EXPECT_EQ(channel_before, L"1111");
  EXPECT_NE(source_before.find(L"first"), std::wstring::npos) << platform::ToUtf8(source_before);

  struct Second {
    const char* label;
    std::vector<std::string> args;
  };
  const std::vector<Second> seconds = {
      {"a full run", {"--mode=2", "--engine-type=1", "--force-channel=2222", R"(--from-source={"who":"second"})"}},
      {"a download-only run of another channel",
       {"--mode=2", "--engine-type=1", "--install-action=1", "--force-channel=2222",
        R"(--from-source={"who":"second"})"}},
  };
  for (const Second& second : seconds) {
    SCOPED_TRACE(second.label);
    const quorvas_test::RunResult run = quorvas_test::RunInstaller(second.args, scratch_.path() / "second.out");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0), 1111u);
    EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource", L""), source_before);
  }

  std::ofstream(release) << "go";
  const std::optional<int> code = first.Wait(std::chrono::seconds(120));
  ASSERT_TRUE(code) << "the first run did not end";
  EXPECT_EQ(*code, 0) << InstallerLog();
  EXPECT_EQ(SetupsRun(setups), (std::vector<std::string>{"Application", "QuorvasBox", "Image"}));
  EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0), 1111u);
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource", L""), source_before);
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"Version", L"<absent>"), L"5.0.0.1");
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
  // mutex), after the record has been read, with an event reported; a run that does not hold the
  // mutex writes no "InstallSource" at all.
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

  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource", L"<absent>"), L"<absent>");
  const std::string events = ReadFile(report_log());
  EXPECT_NE(events.find("qx_error"), std::string::npos) << events;
  EXPECT_EQ(events.find("com.dropped.record"), std::string::npos) << events;
}

}  // namespace

namespace {

// The SDK's two runs: a download-only run caches the list and fetches the archives; an
// install-only run stopped while it installs (SIGTERM during the first setup) fails with 143 but
// keeps the cached list, as its archives are there and checked: the next install-only run
// installs from them.
TEST_F(E2eRunEndTest, AStoppedInstallOnlyRunKeepsTheCachedListForTheNextOne) {
  const fs::path release = scratch_.path() / "release";
  ServeScripted(backend_, "Application", {{"wait_for_file", release.string()}});
  const fs::path setups = scratch_.path() / "fake.log";
  const HeldSetupRelease release_at_end{release, setups};
  const quorvas_test::RunResult download = quorvas_test::RunInstaller(
      {"--mode=2", "--engine-type=1", "--install-action=1", "--sdk-product=AppKeep"}, scratch_.path() / "download.out");
  ASSERT_EQ(download.exit_code, 0) << download.output << InstallerLog();

  const std::vector<std::string> install_only = {(BinDir() / "QuorvasInstaller").string(), "--mode=2",
                                                 "--engine-type=1", "--install-action=2", "--sdk-product=AppKeep",
                                                 "--pullup-type=0", "--auto-start-market=0"};
  {
    SpawnedProcess stopped(install_only, scratch_.path() / "stopped.out");
    ASSERT_TRUE(stopped.started());
    ASSERT_TRUE(quorvas_test::WaitFor([&] { return SetupsRun(setups).size() == 1; }, std::chrono::seconds(60)))
        << InstallerLog();
    ASSERT_TRUE(stopped.Signal(SIGTERM));
    ASSERT_TRUE(quorvas_test::WaitFor(
        [] { return LastRunLogged([](const std::string& m) { return m == kStopTaken; }); },
        std::chrono::seconds(30)))
        << InstallerLog();
    std::ofstream(release) << "go";
    const std::optional<int> code = stopped.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(code) << "the stopped run did not end";
    EXPECT_EQ(*code, 143) << InstallerLog();
  }
  const std::string stopped_log = InstallerLog();
  EXPECT_EQ(stopped_log.find("the cached component list of channel"), std::string::npos) << stopped_log;

  SpawnedProcess next(install_only, scratch_.path() / "next.out");
  ASSERT_TRUE(next.started());
  const std::optional<int> code = next.Wait(std::chrono::seconds(120));
  ASSERT_TRUE(code) << "the next run did not end";
  EXPECT_EQ(*code, 0) << InstallerLog();
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"Version", L"<absent>"), L"5.0.0.1");
}

// The SDK's two runs: its background download-only run, then its install of the same channel.
// The install's stop query reaches the download-only run in whichever scope it listens (Global
// as root, its user's own scope otherwise): that run ends cancelled (102) and the install ends 0
// with its records. The logs and hives are the user's files then, so only the exit codes and, read
// as that user, the product's recorded version are looked at.
TEST_F(E2eRunEndTest, TheSdkInstallStopsItsBackgroundDownloadOnlyRunAsRootAndAsAnotherUser) {
  struct Case {
    const char* what;
    bool as_nobody;
  };
  const Case cases[] = {{"as root", false}, {"as a user who is not root", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.as_nobody && (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))) {
      GTEST_SKIP() << "needs root and setpriv to run the installer as another user";
    }
    // A machine of its own, the user's when the runs are not root's.
    TempRoot machine;
    backend_.ConfigurePlatform();
    ASSERT_TRUE(fs::copy_file(backend_.ca_path(), machine.path() / "ca.pem"));
    platform::SetSetting("/ca_bundle", (machine.path() / "ca.pem").string());
    quorvas_test::ScopedEnv fake_log("QUORVAS_FAKE_LOG", (machine.path() / "fake.log").string());
    quorvas_test::ScopedEnv report_log("QUORVAS_REPORT_LOG", (machine.path() / "reports.jsonl").string());
    std::vector<std::string> as_user;
    if (c.as_nobody) {
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(machine.path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), quorvas_test::kNobody, quorvas_test::kNobody), 0) << entry.path();
      }
      ASSERT_EQ(::chown(machine.path().c_str(), quorvas_test::kNobody, quorvas_test::kNobody), 0);
      as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    const auto command = [&](std::vector<std::string> args) {
      std::vector<std::string> line = as_user;
      line.push_back((BinDir() / "QuorvasInstaller").string());
      line.insert(line.end(), args.begin(), args.end());
      return line;
    };
    // The background run's first requests (the probe and the slices of the archive) come slowly;
    // the install's, later, at full speed. Each case's rule is its own, so it counts afresh.
    backend_.WriteFaults({{"/Application.7z", {{"rate", c.as_nobody ? 20001 : 20000}, {"fail_first", 5}}}});
    SpawnedProcess background(command({"--mode=2", "--install-action=1", "--sdk-product=Demo", "--force-channel=1111"}),
                              scratch_.path() / "background.out");
    ASSERT_TRUE(background.started());
    const fs::path part = platform::HostPath(std::string("C:\\QuorvasData\\Component\\Application.7z.part"));
    ASSERT_TRUE(quorvas_test::WaitFor([&] { return fs::exists(part); }, std::chrono::seconds(60))) << InstallerLog();

    SpawnedProcess install(command({"--mode=2", "--sdk-product=Demo", "--force-channel=1111", "--pullup-type=0",
                                    "--auto-start-market=0", R"(--from-source={"who":"sdk"})"}),
                           scratch_.path() / "install.out");
    ASSERT_TRUE(install.started());
    const std::optional<int> stopped = background.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(stopped) << "the background run was not stopped\n" << InstallerLog();
    EXPECT_EQ(*stopped, 102) << InstallerLog();
    const std::optional<int> installed = install.Wait(std::chrono::seconds(120));
    ASSERT_TRUE(installed) << "the install did not end\n" << InstallerLog();
    EXPECT_EQ(*installed, 0) << InstallerLog();
    // The machine's hive is the user's file then: read as that user.
    const auto recorded = [] {
      return win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"Version", L"<absent>") == L"5.0.0.1";
    };
    EXPECT_TRUE(c.as_nobody ? quorvas_test::AsNobody(recorded) : recorded()) << InstallerLog();
  }
}

// A second installer that finds another one holding the single-instance mutex ends 0 and leaves
// the firewall rule the running installer made: a run removes only a rule it made itself.
// Under a task limit the analytics reporter's thread cannot start at boot (the start is refused by
// name, as the system refuses it under a pids limit): the silent install and the install-only run,
// as root and as another user, each end with 12 and their own stderr line naming the cause, their
// log says why and has its run end, and the firewall rule the run added before is gone again.
TEST_F(E2eRunEndTest, ARunWhoseReporterThreadIsRefusedAtBootEndsWith12ItsLinesAndNoFirewallRule) {
  namespace fw = platform::firewall;
  constexpr char kCause[] = "the analytics reporter thread cannot start: Resource temporarily unavailable";
  const std::vector<std::vector<std::string>> runs = {
      {"--mode=2", "--pullup-type=0", "--auto-start-market=0"},
      {"--mode=2", "--install-action=2", "--pullup-type=0", "--auto-start-market=0"},
  };
  for (const bool as_nobody : {false, true}) {
    SCOPED_TRACE(as_nobody ? "as a user who is not root" : "as root");
    if (as_nobody && (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))) {
      GTEST_SKIP() << "needs root and setpriv to run the installer as another user";
    }
    // A machine of its own, the user's when the run is not root's.
    TempRoot machine;
    std::vector<std::string> line;
    if (as_nobody) {
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(machine.path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), quorvas_test::kNobody, quorvas_test::kNobody), 0) << entry.path();
      }
      ASSERT_EQ(::chown(machine.path().c_str(), quorvas_test::kNobody, quorvas_test::kNobody), 0);
      line = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    line.push_back((BinDir() / "QuorvasInstaller").string());
    // The machine's stores are the user's files then: read as that user.
    const auto no_rule = [] { return fw::GetRule(L"Quorvas Installer", nullptr) == 2u; };
    const auto checked = [&](const std::function<bool()>& body) {
      return as_nobody ? quorvas_test::AsNobody(body) : body();
    };
    for (const std::vector<std::string>& args : runs) {
      SCOPED_TRACE(args[1]);
      ASSERT_TRUE(checked(no_rule)) << "a rule stands before the run";
      std::vector<std::string> command = line;
      command.insert(command.end(), args.begin(), args.end());
      quorvas_test::ScopedEnv refuse("QUORVAS_REFUSE_THREAD_START", "analytics reporter");
      SpawnedProcess installer(command, scratch_.path() / "installer.out");
      ASSERT_TRUE(installer.started());
      const std::optional<int> code = installer.Wait(std::chrono::seconds(120));
      ASSERT_TRUE(code) << "the installer did not end\n" << InstallerLog();
      const std::string err = ReadFile(scratch_.path() / "installer.out.err");
      EXPECT_EQ(*code, 12) << err;
      EXPECT_NE(err.find(std::string("QuorvasInstaller: exit code 12, the install engine could not start: ") + kCause),
                std::string::npos)
          << err;
      EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
      // The log the stderr line names (another user's run logs in that user's profile).
      const size_t named = err.find("; log: ");
      ASSERT_NE(named, std::string::npos) << err;
      const std::string log_path = err.substr(named + 7, err.find('\n', named) - named - 7);
      const std::string log = ReadFile(log_path);
      const std::vector<std::string> messages = quorvas_test::LastRunMessages(log);
      EXPECT_NE(std::find(messages.begin(), messages.end(), std::string("the run cannot start: ") + kCause),
                messages.end())
          << log;
      EXPECT_EQ(RunEndLine(messages),
                std::string("run end, exit code 12: the install engine could not start: ") + kCause)
          << log;
      EXPECT_TRUE(checked(no_rule)) << "the run's own firewall rule stayed";
    }
  }
}

TEST_F(E2eRunEndTest, ASecondInstallerEndingBesideARunningOneKeepsItsFirewallRule) {
  namespace fw = platform::firewall;
  bool existed = true;
  auto held = platform::NamedMutex::Create("Global\\QuorvasInstaller.exe", true, &existed);
  ASSERT_TRUE(held);
  fw::Rule running;
  running.name = L"Quorvas Installer";
  running.application_name = L"C:\\Users\\Public\\QuorvasInstaller.exe";
  running.action = fw::kActionAllow;
  running.enabled = true;
  ASSERT_EQ(fw::AddRule(running), 0u);

  const quorvas_test::RunResult result =
      quorvas_test::RunInstaller({"--mode=2"}, scratch_.path() / "installer.out");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(InstallerLog().find("another installer is running"), std::string::npos) << InstallerLog();
  EXPECT_EQ(fw::GetRule(L"Quorvas Installer", nullptr), 0u);
}

}  // namespace
