// End to end: the installer's boot and shut-down order, its configuration from the file trailer
// and the command line, and the single-instance rule, seen from outside the real process.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/win_util.h"
#include "platform/stores/firewall.h"
#include "platform/ipc/ipc_channel.h"
#include "platform/ipc/named_mutex.h"
#include "platform/files/root.h"
#include "platform/desktop/shell_link.h"
#include "platform/files/special_folders.h"
#include "platform/base/text.h"
#include "support/backend_process.h"
#include "support/installer_process.h"
#include "support/files.h"
#include "support/sanitizer.h"
#include "support/line_child.h"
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
using quorvas_test::RunInstaller;
using quorvas_test::RunResult;
using quorvas_test::TempDir;
using quorvas_test::TempRoot;

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Halcyte\\Quorvas";
constexpr wchar_t kFirewallRuleName[] = L"Quorvas Installer";

std::vector<json> Events(const fs::path& path) { return quorvas_test::ReadJsonLines(path); }

struct SplitRun {
  int exit_code = -1;  // -1: did not end in time or could not start
  std::string out;
  std::string err;
};

// Runs the real installer in `cwd` with `env` entries ("NAME=value") replacing this process's
// and, when given, at most `open_files` descriptors (set in the child before it starts the
// installer). Standard output and error are kept apart.
SplitRun RunSplit(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const fs::path& cwd, std::optional<rlim_t> open_files = std::nullopt) {
  SplitRun result;
  const std::string program = (BinDir() / "QuorvasInstaller").string();
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : env) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env_store.push_back(entry);
  }
  for (const std::string& x : env) env_store.push_back(x);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const fs::path out_file = cwd / "installer.stdout";
  const fs::path err_file = cwd / "installer.stderr";
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = -1;
  if (in >= 0 && out >= 0 && err >= 0) {
    pid = ::fork();
    if (pid == 0) {  // only async-signal-safe calls until exec
      if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0) _exit(126);
      if (open_files) {
        const struct rlimit limit {*open_files, *open_files};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
      }
      ::execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  for (int fd : {in, out, err}) {
    if (fd >= 0) ::close(fd);
  }
  if (pid < 0) return result;
  // A run that hangs must not hang the suite: a generous bound, far above a normal run.
  const std::optional<int> code = quorvas_test::WaitChildOrKill(pid, std::chrono::seconds(120));
  result.exit_code = code.value_or(-1);
  result.out = ReadFile(out_file);
  result.err = ReadFile(err_file);
  fs::remove(out_file);
  fs::remove(err_file);
  return result;
}

// The paths below `folder` (folders included), relative and sorted: what a run left there.
std::vector<std::string> Contents(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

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
  // The record is written at the boot of a run that installs and holds the install's
  // single-instance mutex; the install then completes, so the product key stays.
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

  RunResult result = Run({"--mode=2", "--install-action=0", "--pullup-type=0", "--auto-start-market=0",
                          R"(--from-source={"display_name":"Demo"})", "--force-channel=4294967295"},
                         stamped);
  EXPECT_EQ(result.exit_code, 0) << result.output;

  const std::string log = InstallerLog();
  EXPECT_NE(log.find("[ForceChannel][Origin]:7 [Force]: 4294967295"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(install source after merge: {"app_id":"com.example.game","channel_id":7,"client_pseudo_protocol":"quorvas://open?rid=abc","display_name":"Demo","version":"2.0.0.1"})"),
            std::string::npos)
      << log;

  EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0), 4294967295u);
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
  const std::string log = InstallerLog();
  EXPECT_NE(log.find("]  log end"), std::string::npos);
  // The log names the installer found (here this test's process).
  const size_t named = log.find("another installer is running: " +
                                platform::NamedMutexFolder("Global\\QuorvasInstaller.exe", ::geteuid()).string() + "/");
  ASSERT_NE(named, std::string::npos) << log;
  EXPECT_LT(log.find(": presence byte held by pid " + std::to_string(::getpid()) + " (uid " + std::to_string(::geteuid()) + ")",
                     named),
            log.find('\n', named))
      << log;
}

// In a root shared with other users, another user's locks on the single-instance mutex's files
// (left behind by an earlier run, open to every reader), kept across an exec of the set-uid su
// that waits at its password prompt, are no running installer: a root silent install goes ahead.
TEST_F(E2eBootTest, AnotherUsersLockOnTheSingleInstanceMutexIsNoRunningInstaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "acts as another user: needs root";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ASSERT_TRUE(platform::EnsureIpcScopeDir(true));
  ASSERT_TRUE(platform::NamedMutex::Create("Global\\QuorvasInstaller.exe", true, nullptr));
  quorvas_test::HostileOptions hostile_options;
  hostile_options.through_su = true;
  quorvas_test::Hostile hostile(root_.path() / "ipc", hostile_options);
  ASSERT_TRUE(hostile.ready());

  RunResult result = Run({"--mode=2", "--engine-type=1", "--pullup-type=0"});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L"absent"), L"absent");
  const std::string log = InstallerLog();
  EXPECT_EQ(log.find("another installer is running"), std::string::npos) << log;
  for (const auto& e : Events(report_log())) {
    EXPECT_FALSE(e["name"] == "qx_error" && e["params"]["error_code"] == "101") << e.dump();
  }
}

TEST_F(E2eBootTest, HelpAnywhereOnTheCommandLinePrintsTheOptionsAndInstallsNothing) {
  const std::vector<std::vector<std::string>> lines = {
      {"--help"},
      {"-h"},
      {"--mode=2", "--help"},
      {"--help", "--mode=2"},
      {"--mode", "2", "-h", "--install-action=1"},
      {"--app-id", "--help"},  // even where an option would take it as its value
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(testing::PrintToString(line));
    RunResult result = Run(line);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    for (const char* option : {"--mode", "--install-action", "--from-source", "--window-config", "--help"}) {
      EXPECT_NE(result.output.find(option), std::string::npos) << option;
    }
  }
  EXPECT_TRUE(InstallerLog().empty());
  EXPECT_TRUE(backend_.RequestLog().empty());
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource", L"absent"), L"absent");
}

// Roots and settings a run cannot use end it before anything is logged or written, with their own
// exit code and one stderr line that names the path and the cause.
TEST_F(E2eBootTest, UnusableRootOrSettingsEndTheRunAtOnceWithTheirOwnCode) {
  struct Case {
    std::string name;
    std::string root;  // relative to a fresh case folder ("" unsets every variable; "./x" is given relative)
    std::function<void(const fs::path&)> prepare;  // shapes the case folder
    bool needs_root_user = false;
    int exit_code;
    std::string says;  // the stderr line after "exit code N, <meaning>: "
  };
  const auto file = [](const fs::path& p) { std::ofstream(p) << "a file\n"; };
  const auto settings = [](const std::string& text) {
    return [text](const fs::path& dir) {
      fs::create_directories(dir / "root" / "config");
      std::ofstream(dir / "root" / "config" / "platform.json") << text;
    };
  };
  const std::string long_name(300, 'x');
  const std::vector<Case> cases = {
      {"a file", "root", [&](const fs::path& d) { file(d / "root"); }, false, 13, "{dir}/root: not a folder"},
      {"below a file", "file/root", [&](const fs::path& d) { file(d / "file"); }, false, 13,
       "{dir}/file: not a folder"},
      {"cannot be made", long_name, [](const fs::path&) {}, false, 13, "{dir}/" + long_name + ": File name too long"},
      {"writable by others", "root",
       [](const fs::path& d) {
         fs::create_directory(d / "root");
         fs::permissions(d / "root", fs::perms::all);
       },
       false, 13, "{dir}/root: writable by others"},
      {"writable by others, sticky", "root",
       [](const fs::path& d) {
         fs::create_directory(d / "root");
         fs::permissions(d / "root", fs::perms::all | fs::perms::sticky_bit);
       },
       false, 13, "{dir}/root: writable by others"},
      {"owned by another user", "root",
       [](const fs::path& d) {
         fs::create_directory(d / "root");
         ASSERT_EQ(::chown((d / "root").c_str(), 65534, 65534), 0);
       },
       true, 13, "{dir}/root: owned by uid 65534"},
      // A link of root's or the user's on the root's path is followed (home folders behind a
      // link); another user's is refused.
      {"behind another user's link", "home/root",
       [](const fs::path& d) {
         fs::create_directory(d / "disk");
         fs::permissions(d / "disk", fs::perms::owner_all);
         fs::create_directory_symlink(d / "disk", d / "home");
         ASSERT_EQ(::lchown((d / "home").c_str(), 65534, 65534), 0);
       },
       true, 13, "{dir}/home: a link of uid 65534"},
      {"none named", "", [](const fs::path&) {}, false, 13,
       "no platform root: QUORVAS_ROOT, XDG_DATA_HOME and HOME are all unset"},
      {"malformed settings", "root", settings("{\"proxy\": \"\",\n  \"elevated\": yes\n}\n"), false, 14,
       "{dir}/root/config/platform.json: parse error at line 2, column 15: syntax error while parsing value"},
      {"settings no object", "root", settings("[1, 2]"), false, 14,
       "{dir}/root/config/platform.json: the settings are no JSON object"},
      {"settings a folder", "root",
       [](const fs::path& d) { fs::create_directories(d / "root" / "config" / "platform.json"); }, false, 14,
       "{dir}/root/config/platform.json: not a plain file"},
      {"settings a dangling link", "root",
       [](const fs::path& d) {
         fs::create_directories(d / "root" / "config");
         fs::create_symlink(d / "nowhere.json", d / "root" / "config" / "platform.json");
       },
       false, 14, "{dir}/root/config/platform.json: a link"},
      {"settings with text after a NUL byte", "root", settings(std::string("{}\n") + '\0' + "{\"elevated\": true}"),
       false, 14, "{dir}/root/config/platform.json: parse error at line 2, column 1: a NUL byte in the text"},
      // A relative root ("./" here: relative to the run's working folder) is named absolute.
      {"settings of a relative root", "./root", settings("[1, 2]"), false, 14,
       "{dir}/root/config/platform.json: the settings are no JSON object"},
      // A value its key does not take is refused at the start, not met at first use: a relative
      // temporary folder once took the log and the 7-Zip library into the working folder.
      {"a relative temporary folder", "root", settings(R"({"special_folders": {"temp": "relative/tmp"}})"), false, 14,
       R"({dir}/root/config/platform.json: special_folders.temp: "relative/tmp" is not an absolute path)"},
      {"a Windows version as a number", "root", settings(R"({"windows_version": 10})"), false, 14,
       "{dir}/root/config/platform.json: windows_version: 10 is not a Windows version major.minor.build"},
      {"a negative store bound", "root", settings(R"({"analytics": {"store_max_rows": -5}})"), false, 14,
       "{dir}/root/config/platform.json: analytics.store_max_rows: -5 is not a whole number from 1 to 1000000000"},
      // A CA file that is not there once read, after 31 s of retries, as a refused certificate.
      {"a CA file that is not there", "root", settings(R"({"ca_bundle": "/nonexistent-quorvas/ca.pem"})"), false, 14,
       R"({dir}/root/config/platform.json: ca_bundle: "/nonexistent-quorvas/ca.pem" cannot be read: No such file or directory)"},
      {"a CA file that is a folder", "root", settings(R"({"ca_bundle": "/"})"), false, 14,
       R"({dir}/root/config/platform.json: ca_bundle: "/" cannot be read: a folder, not a file)"},
      // Values the settings' own description leaves out.
      {"a locale that is none", "root", settings(R"({"locale": "not a locale"})"), false, 14,
       R"({dir}/root/config/platform.json: locale: "not a locale" is not a locale ll_CC (a language of 2 or 3 letters, a country of 2))"},
      {"the kernel's no-session id", "root", settings(R"({"session_id": -1})"), false, 14,
       R"({dir}/root/config/platform.json: session_id: -1 is not a session id (a whole number from 0 to 4294967294, or a text without "/", "\" or ".."))"},
      {"an empty user name", "root", settings(R"({"process": {"restricted_user": ""}})"), false, 14,
       R"({dir}/root/config/platform.json: process.restricted_user: "" is not a user name (1 to 256 bytes, without control characters, ":" or "/"))"},
  };
  const bool root_user = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root_user && !root_user) continue;  // only root can give a folder away
    TempDir dir;
    c.prepare(dir.path());
    const std::vector<std::string> before = Contents(dir.path());
    const std::string named = c.root.rfind("./", 0) == 0 ? c.root.substr(2) : (dir.path() / c.root).string();
    std::vector<std::string> env = {"QUORVAS_ROOT=" + (c.root.empty() ? "" : named)};
    if (c.root.empty()) env.insert(env.end(), {"XDG_DATA_HOME=", "HOME="});
    SplitRun run = RunSplit({"--mode=2", "--disable-self-update=1"}, env, dir.path());
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    std::string says = c.says;
    if (says.rfind("{dir}", 0) == 0) says = dir.path().string() + says.substr(5);
    const std::string meaning = c.exit_code == 13 ? "the platform root cannot be used"
                                                  : "the settings file cannot be used";
    const std::string head =
        "QuorvasInstaller: exit code " + std::to_string(c.exit_code) + ", " + meaning + ": " + says;
    EXPECT_EQ(run.err.substr(0, head.size()), head) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("; log: (none)\n"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    // Nothing was made: no log, no registry, no drives, in the root or anywhere in the case folder.
    EXPECT_EQ(Contents(dir.path()), before);
  }
  EXPECT_TRUE(backend_.RequestLog().empty());
}

// A key no part reads (a typo, most often) is named once on stderr and once in the log, with the
// known key it most likely meant, and the run goes on (here to its end at the boot: another
// installer holds the single-instance mutex).
TEST_F(E2eBootTest, KeysNoPartReadsAreNamedOnceAndTheRunGoesOn) {
  ASSERT_TRUE(platform::SetSetting("/ca_bundel", "/srv/ca.pem"));
  ASSERT_TRUE(platform::SetSetting("/analytics/store_max_row", 5));
  ASSERT_TRUE(platform::SetSetting("/http/conect_timeout_ms", 5));
  bool existed = true;
  auto held = platform::NamedMutex::Create("Global\\QuorvasInstaller.exe", true, &existed);
  ASSERT_TRUE(held);
  SplitRun run = RunSplit({"--mode=2"}, {}, scratch_.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string file = (root_.path() / "config" / "platform.json").string();
  const std::vector<std::string> named = {
      file + ": ca_bundel: no such setting, not read (did you mean ca_bundle?)",
      file + ": analytics.store_max_row: no such setting, not read (did you mean analytics.store_max_rows?)",
      file + ": http.conect_timeout_ms: no such setting, not read (did you mean http.connect_timeout_ms?)",
  };
  std::string err;
  for (const std::string& line : named) err += "QuorvasInstaller: " + line + "\n";
  EXPECT_EQ(run.err, err);
  const std::string log = InstallerLog();
  for (const std::string& line : named) {
    const size_t at = log.find("]: settings: " + line + "\n");
    EXPECT_NE(at, std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("]: settings: " + line + "\n", at + 1), std::string::npos) << line << "\n" << log;
  }
  EXPECT_NE(log.find("another installer is running"), std::string::npos) << log;
}

// Out of descriptors, the single-instance mutex cannot be opened: that is no other installer, and
// the run says what failed instead of ending with 0 having done nothing.
TEST_F(E2eBootTest, SingleInstanceCheckThatCannotBeMadeEndsWithItsOwnCode) {
  // A sanitizer runtime needs descriptors of its own (its checks of memory use a pipe): with 20 it
  // reports faults of its own making.
  if (quorvas_test::kUnderSanitizer) GTEST_SKIP() << "the sanitizer runtime needs more descriptors than this test leaves";
  SplitRun run = RunSplit({"--mode=2", "--disable-self-update=1"}, {}, scratch_.path(), 20);
  EXPECT_EQ(run.exit_code, 15) << run.err;
  // The line names the place on the way to the mutex file where the descriptors ran out (which
  // element that is depends on how many descriptors the run holds by then) and the cause.
  const std::string head = "QuorvasInstaller: exit code 15, the single-instance check could not be made: /";
  EXPECT_EQ(run.err.substr(0, head.size()), head) << run.err;
  EXPECT_NE(run.err.find(": Too many open files; log: " + (root_.path() / "drives").string()), std::string::npos)
      << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  const std::string log = InstallerLog();
  const size_t failed = log.find("single instance check failed: /");
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_NE(log.find(": Too many open files", failed), std::string::npos) << log;
  for (const auto& request : backend_.RequestLog()) {
    EXPECT_NE(request["path"], "/v3/zidaz_client_update") << "no component list may be asked for";
  }
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L"absent"), L"absent");
}

// The settings a run starts with are its settings to its end: the file rewritten (the Desktop
// moved), half written (an editor's save cut short) or removed while a setup runs changes none of
// them. The store's links, made after the setups, still land on the Desktop the run started with
// and the run ends 0. The next run reads the file as it is then.
TEST_F(E2eBootTest, SettingsRewrittenOrRemovedMidRunLeaveTheRunItsOwn) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& file)> change;
  };
  const auto write = [](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  const std::vector<Case> cases = {
      {"rewritten with another Desktop",
       [&](const fs::path& file) {
         json settings = json::parse(ReadFile(file));
         settings["special_folders"]["desktop"] = "C:\\OtherDesktop";
         write(file, settings.dump(2));
       }},
      {"half written",
       [&](const fs::path& file) {
         const std::string text = ReadFile(file);
         write(file, text.substr(0, text.size() / 2));
       }},
      {"removed", [](const fs::path& file) { fs::remove(file); }},
  };
  const json original_list = json::parse(ReadFile(backend_.files_dir() / "client_update.json"));
  const std::wstring launcher = L"C:\\Program Files\\Halcyte\\Quorvas\\Application\\QuorvasLauncher.exe";
  // The store's links of a folder, by their targets.
  const auto link_targets = [](const std::string& folder) {
    return quorvas_test::LinkTargetsIn(platform::HostPath(folder));
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempRoot machine;
    backend_.ConfigurePlatform();
    const std::string default_desktop = platform::ToUtf8(platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory, false));
    ASSERT_TRUE(platform::SetSetting("/special_folders/desktop", "C:\\OwnDesktop"));
    fs::create_directories(platform::HostPath("C:\\OwnDesktop"));
    const fs::path setups = machine.path() / "fake.log";
    ::setenv("QUORVAS_FAKE_LOG", setups.c_str(), 1);
    // The Application setup waits for `release`.
    const fs::path release = machine.path() / "release";
    std::string error;
    const auto [size, md5] = backend_.ServeDemoCopyWithScript("Application", "ApplicationHeld",
                                                              {{"wait_for_file", release.string()}}, &error);
    ASSERT_FALSE(md5.empty()) << error;
    json list = original_list;
    for (json& entry : list["components"]) {
      if (entry["name"] != "Application") continue;
      entry["url"] = "{base}/ApplicationHeld.7z";
      entry["size"] = size;
      entry["md5"] = md5;
    }
    backend_.WriteFile("client_update.json", list.dump());

    quorvas_test::SpawnedProcess run({(BinDir() / "QuorvasInstaller").string(), "--mode=2", "--engine-type=3",
                                      "--pullup-type=0"},
                                     scratch_.path() / "held.out");
    ASSERT_TRUE(run.started());
    const bool held = quorvas_test::WaitFor(
        [&] {
          for (const json& record : quorvas_test::ReadJsonLines(setups)) {
            if (record.value("name", "") == "Setup.exe" &&
                record.value("path", "").find("Application") != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(60));
    c.change(machine.path() / "config" / "platform.json");
    std::ofstream(release) << "go";
    const std::optional<int> code = run.Wait(std::chrono::seconds(120));
    backend_.WriteFile("client_update.json", original_list.dump());
    ::setenv("QUORVAS_FAKE_LOG", (scratch_.path() / "fake.log").c_str(), 1);
    ASSERT_TRUE(held) << InstallerLog();
    EXPECT_EQ(code, 0) << ReadFile(scratch_.path() / "held.out") << InstallerLog();
    EXPECT_EQ(link_targets("C:\\OwnDesktop"), std::vector<std::wstring>{launcher}) << InstallerLog();
    EXPECT_EQ(link_targets("C:\\OtherDesktop"), std::vector<std::wstring>{});
    EXPECT_EQ(link_targets(default_desktop), std::vector<std::wstring>{});
  }
}

}  // namespace
