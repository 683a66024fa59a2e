// End to end: the real QuorvasInstaller, run silently in a fresh machine against the real local
// backend serving the demo product (quorvas-backend --demo), with quorvas-fake as every
// component's Setup.exe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/crypto_util.h"
#include "common/util/win_util.h"
#include "platform/archive/archive.h"
#include "platform/files/root.h"
#include "platform/files/special_folders.h"
#include "platform/base/text.h"
#include "support/files.h"
#include "support/backend_process.h"
#include "support/fake_x_display.h"
#include "support/installer_process.h"
#include "support/line_child.h"
#include "support/other_user.h"
#include "support/spawned_process.h"
#include "support/test_root.h"
#include "support/wait_for.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvas_test::BackendProcess;
using quorvas_test::BinDir;
using quorvas_test::TempDir;
using quorvas_test::TempRoot;
using quorvas_test::ReadFile;
using quorvas_test::ReadJsonLines;
using quorvas_test::RunInstaller;
using quorvas_test::RunResult;
using quorvas_test::SpawnedProcess;

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Halcyte\\Quorvas";
constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvas";
constexpr char kDownloadDir[] = "C:\\QuorvasData\\Component";

fs::path Host(const std::string& windows_path) { return platform::HostPath(windows_path); }

std::wstring ReadSz(HKEY root, const wchar_t* key, const wchar_t* name) {
  return win_util::RegReadString(root, key, name, L"<absent>");
}

uint64_t ReadQword(HKEY root, const wchar_t* key, const wchar_t* name) {
  return win_util::RegReadQword(root, key, name, 0xDEAD);
}

class E2eInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVAS_FAKE_LOG", (scratch_.path() / "fake.log").c_str(), 1);
    ASSERT_TRUE(backend_.ok()) << "quorvas-backend --demo did not start";
    list_ = json::parse(ReadFile(backend_.files_dir() / "client_update.json"), nullptr, false);
    ASSERT_TRUE(list_.is_object() && list_["components"].size() == 3u);
  }
  void TearDown() override { ::unsetenv("QUORVAS_FAKE_LOG"); }

  RunResult Run(const std::vector<std::string>& args) {
    RunResult result = RunInstaller(args, scratch_.path() / "installer.out");
    if (HasFailure() || result.exit_code != expected_exit_) {
      // The installer's own log (of the machine in force) tells why; show it with the failure.
      std::string log = quorvas_test::InstallerLog();
      if (log.size() > 6000) log = "..." + log.substr(log.size() - 6000);
      result.output += "\n--- quorvas_install.log ---\n" + log;
    }
    return result;
  }

  // The served list with component `index` changed by `change`.
  void ServeList(size_t index, const std::function<void(json&)>& change) {
    json list = list_;
    change(list["components"][index]);
    std::ofstream(backend_.files_dir() / "client_update.json", std::ios::trunc) << list.dump();
  }
  void ServeOriginalList() {
    std::ofstream(backend_.files_dir() / "client_update.json", std::ios::trunc) << list_.dump();
  }

  // A copy of a served archive, as `copy`, whose Setup.exe script gets `script_change`; its size
  // and MD5 for the list.
  std::pair<uint64_t, std::string> ServeCopyWithScript(const std::string& name, const std::string& copy,
                                                       const json& script_change) {
    std::string error;
    std::pair<uint64_t, std::string> served = backend_.ServeDemoCopyWithScript(name, copy, script_change, &error);
    EXPECT_FALSE(served.second.empty()) << error;
    return served;
  }

  std::vector<json> SetupRecords() {
    std::vector<json> setups;
    for (json& record : ReadJsonLines(scratch_.path() / "fake.log")) {
      if (record.value("name", "") == "Setup.exe") setups.push_back(record);
    }
    return setups;
  }

  TempRoot root_;
  TempDir scratch_;
  BackendProcess backend_{BackendProcess::Options{.extra_args = {"--demo"}}};
  json list_;
  int expected_exit_ = 0;
};

// Whether a recorded run of the fake program still runs; the pid is only taken for that program.
bool StillRuns(const json& record) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(record.value("pid", 0)) + "/exe", ec);
  return !ec && exe == fs::weakly_canonical(record.value("path", ""), ec);
}

// The demo product itself, independent of the installer: the list matches the archives, and
// each archive holds a runnable Setup.exe whose script lays out the component.
TEST_F(E2eInstallTest, TheDemoListDescribesRealArchivesWithRunnableSetups) {
  EXPECT_EQ(list_["version"], "5.0.0.1");
  EXPECT_EQ(list_["exp_id"], "demo");
  const std::vector<std::pair<std::string, int>> kExpected = {
      {"Application", 1}, {"QuorvasBox", 2}, {"Image", 3}};
  for (size_t i = 0; i < kExpected.size(); ++i) {
    const json& component = list_["components"][i];
    const std::string name = component["name"];
    SCOPED_TRACE(name);
    EXPECT_EQ(name, kExpected[i].first);
    EXPECT_EQ(component["type"], kExpected[i].second);
    EXPECT_EQ(component["url"], "{base}/" + name + ".7z");
    const fs::path archive = backend_.files_dir() / (name + ".7z");
    const std::string bytes = ReadFile(archive);
    EXPECT_EQ(component["size"].get<uint64_t>(), bytes.size());
    EXPECT_TRUE(strcasecmp(component["md5"].get<std::string>().c_str(),
                           crypto_util::Md5Hex(bytes.data(), static_cast<uint32_t>(bytes.size())).c_str()) == 0);

    const fs::path folder = scratch_.path() / name;
    platform::archive::Result extracted = platform::archive::Extract(archive, folder);
    ASSERT_TRUE(extracted) << extracted.message;
    ASSERT_EQ(::access((folder / "Setup.exe").c_str(), X_OK), 0);
    if (name == "Application") {
      for (const char* file : {"QuorvasLauncher.exe", "Uninstall.exe", "resources/icon/apk.ico"}) {
        EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
      }
    }
    const std::string setup = (folder / "Setup.exe").string();
    std::vector<char*> argv = {const_cast<char*>(setup.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (const char* file : {"C:\\Program Files\\Halcyte\\Quorvas\\Application\\5.0.0.1\\QuorvasStore.exe",
                           "C:\\Program Files\\Halcyte\\Quorvas\\Application\\5.0.0.1\\Quorvas.exe",
                           "C:\\Program Files\\Halcyte\\Quorvas\\Application\\QuorvasLauncher.exe",
                           "C:\\Program Files\\QuorvasBox\\QuorvasBox.exe",
                           "C:\\Program Files\\Halcyte\\Quorvas\\Image\\data.vhd"}) {
    EXPECT_TRUE(fs::is_regular_file(Host(file))) << file;
  }
  EXPECT_EQ(SetupRecords().size(), 3u);
}

TEST_F(E2eInstallTest, SilentInstallOfTheDemoProductInstallsEveryComponent) {
  RunResult result = Run({"--mode=2", "--engine-type=1", "--auto-start-market=0"});
  ASSERT_EQ(result.exit_code, 0) << result.output;

  // The list was asked for once and every archive fetched.
  int list_requests = 0;
  for (const json& request : backend_.RequestLog()) {
    if (request.value("path", "") == "/v3/zidaz_client_update") ++list_requests;
  }
  EXPECT_EQ(list_requests, 1);

  // Each component: archive downloaded whole, extracted into the data folder, its Setup.exe run
  // there with the install options (auto-start off adds the empty "no-create-service").
  const std::vector<std::string> kSetupArgs = {"--install", "1", "--no-create-desktop-link", "1",
                                               "--no-create-service", "", "--no-create-start-menu-link",
                                               "1"};
  std::vector<json> setups = SetupRecords();
  ASSERT_EQ(setups.size(), 3u) << result.output;
  for (size_t i = 0; i < 3; ++i) {
    const json& component = list_["components"][i];
    const std::string name = component["name"];
    SCOPED_TRACE(name);
    const fs::path archive = Host(std::string(kDownloadDir) + "\\" + name + ".7z");
    ASSERT_TRUE(fs::is_regular_file(archive));
    EXPECT_EQ(fs::file_size(archive), component["size"].get<uint64_t>());
    const fs::path folder = Host(std::string("C:\\QuorvasData\\Component\\") + name);
    EXPECT_TRUE(fs::is_regular_file(folder / "Setup.exe"));
    EXPECT_EQ(fs::weakly_canonical(setups[i]["path"].get<std::string>()),
              fs::weakly_canonical(folder / "Setup.exe"));
    EXPECT_EQ(setups[i]["argv"].get<std::vector<std::string>>(), kSetupArgs);
  }
  const fs::path app = Host("C:\\QuorvasData\\Component\\Application");
  EXPECT_TRUE(fs::is_regular_file(app / "QuorvasLauncher.exe"));
  EXPECT_TRUE(fs::is_regular_file(app / "Uninstall.exe"));
  EXPECT_TRUE(fs::is_regular_file(app / "resources" / "icon" / "apk.ico"));

  // What the components' Setup.exe made in their folders.
  const std::string version = list_["version"];
  for (const std::string& file :
       {"C:\\Program Files\\Halcyte\\Quorvas\\Application\\" + version + "\\QuorvasStore.exe",
        "C:\\Program Files\\Halcyte\\Quorvas\\Application\\" + version + "\\Quorvas.exe",
        std::string("C:\\Program Files\\Halcyte\\Quorvas\\Application\\Uninstall.exe"),
        std::string("C:\\Program Files\\QuorvasBox\\QuorvasBox.exe"),
        std::string("C:\\Program Files\\Halcyte\\Quorvas\\Image\\system.vhd")}) {
    EXPECT_TRUE(fs::exists(Host(file))) << file;
  }

  // The product's registry record.
  const std::wstring wversion(version.begin(), version.end());
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath"), L"C:\\Program Files\\Halcyte\\Quorvas");
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, kProductKey, L"QuorvasData"), L"C:\\QuorvasData");
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, kProductKey, L"Version"), wversion);
  EXPECT_EQ(ReadSz(HKEY_CURRENT_USER, kProductKey, L"Version"), wversion);
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, kProductKey, L"ExperimentId"), L"demo");
  EXPECT_EQ(ReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId"), 2000u);
  // A list with both the box and the image gives client type 0, in both hives.
  EXPECT_EQ(ReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"ClientType"), 0u);
  EXPECT_EQ(ReadQword(HKEY_CURRENT_USER, kProductKey, L"ClientType"), 0u);
  EXPECT_EQ(ReadQword(HKEY_CURRENT_USER, L"SOFTWARE\\Halcyte\\Quorvas\\Quorvas", L"BrandCode"), 0u);
  const wchar_t* store_settings = L"SOFTWARE\\Halcyte\\Quorvas\\Settings\\QuorvasStore";
  EXPECT_EQ(ReadQword(HKEY_LOCAL_MACHINE, store_settings, L"QuorvasAutoStartSwitch"), 0u);
  EXPECT_EQ(ReadQword(HKEY_LOCAL_MACHINE, store_settings, L"AppStoreAutoStartSwitch"), 0u);

  const std::wstring uninstaller = L"C:\\Program Files\\Halcyte\\Quorvas\\Application\\Uninstall.exe";
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayVersion"), wversion);
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayIcon"), uninstaller);
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, kUninstallKey, L"UninstallString"),
            L"\"" + uninstaller + L"\" --oem-uninstall=0");
  EXPECT_EQ(ReadSz(HKEY_CLASSES_ROOT, L"Quorvas", L"URL Protocol"),
            L"C:\\Program Files\\Halcyte\\Quorvas\\Application\\QuorvasLauncher.exe");

  // The components recorded their versions as real setups do: a second run finds the product
  // installed and neither asks for the list nor runs a setup again.
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halcyte\\Quorvas\\Quorvas", L"Version"), wversion);
  RunResult again = Run({"--mode=2", "--engine-type=1", "--auto-start-market=0"});
  EXPECT_EQ(again.exit_code, 0) << again.output;
  list_requests = 0;
  for (const json& request : backend_.RequestLog()) {
    if (request.value("path", "") == "/v3/zidaz_client_update") ++list_requests;
  }
  EXPECT_EQ(list_requests, 1);
  EXPECT_EQ(SetupRecords().size(), 3u);
}

// DISPLAY names a display socket that another user holds: one that accepts and never answers, one
// that answers the setup and then closes while the screen is read. The silent install reads the
// screen for its events all the same: it still ends with 0 and its end banner, soon (the fake
// holds its sockets for 3 minutes, beyond the test's wait for the installer).
class E2eSquattedDisplayTest : public E2eInstallTest {
 protected:
  void RunOn(quorvas_test::FakeX behaviour) {
    quorvas_test::FakeXDisplay fake(behaviour, std::chrono::seconds(180));
    ASSERT_TRUE(fake.ok());
    quorvas_test::DisplayNamed display(fake.name());
    const auto start = std::chrono::steady_clock::now();
    RunResult result = Run({"--mode=2", "--engine-type=1", "--auto-start-market=0"});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_GE(fake.Connections(), 1);  // the run did reach the display
    const std::vector<std::string> lines = quorvas_test::LastRunMessages(quorvas_test::InstallerLog());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[lines.size() - 2].ends_with(" log end")) << lines.back();
  }
};

TEST_F(E2eSquattedDisplayTest, ASilentInstallEndsWhenTheDisplayNeverAnswers) {
  RunOn(quorvas_test::FakeX::kSilent);
}

TEST_F(E2eSquattedDisplayTest, ASilentInstallEndsWhenTheDisplayBreaksMidRead) {
  RunOn(quorvas_test::FakeX::kSetupThenClose);
}

// A display that lies about its lengths (a property, RandR's outputs, the setup's formats) or sends
// garbage after its setup: the silent install reads no facts from it and ends with 0, never with
// a signal.
TEST_F(E2eSquattedDisplayTest, ASilentInstallEndsWhenTheDisplayLiesAboutItsLengths) {
  using quorvas_test::FakeX;
  for (const FakeX behaviour : {FakeX::kPropertyPastReply, FakeX::kRandrCountPastReply,
                                FakeX::kSetupCountPastReply, FakeX::kGarbageAfterSetup}) {
    SCOPED_TRACE(static_cast<int>(behaviour));
    RunOn(behaviour);
  }
}

// A window run on such a display: one that answers the open and then goes silent (its start is
// bounded; here by the setting, 300 ms), one that lies about a length, one that sends garbage after
// its setup. Each run says it has no display for its window, installs without one and ends with 0.
// The lying displays are given the longest start (60 s), so that their lie, not a busy machine's
// pace, is what the run meets.
TEST_F(E2eSquattedDisplayTest, AWindowRunWithoutAUsableDisplayInstallsWithoutAWindow) {
  using quorvas_test::FakeX;
  // A display that lies may be found out by its answer or, when its end reaches the installer
  // first on a busy machine, by the connection breaking off: either is a display with no window.
  const struct {
    FakeX behaviour;
    int64_t start_limit_ms;
    const char* reason;
    const char* or_reason;
  } cases[] = {
      {FakeX::kSilentAfterOpen, 300, "did not answer within 300 ms", "did not answer within 300 ms"},
      {FakeX::kPropertyPastReply, 60000, "gave no screen facts", "broke off while it was opened"},
      {FakeX::kGarbageAfterSetup, 60000, "gave no screen facts", "broke off while it was opened"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ASSERT_TRUE(platform::SetSetting("/ui/display_start_limit_ms", c.start_limit_ms));
    quorvas_test::FakeXDisplay fake(c.behaviour, std::chrono::seconds(60));
    ASSERT_TRUE(fake.ok());
    quorvas_test::DisplayNamed display(fake.name());
    RunResult result = Run({"--engine-type=1", "--auto-start-market=0"});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    const std::string log = quorvas_test::InstallerLog();
    const std::vector<std::string> lines = quorvas_test::LastRunMessages(log);
    const auto without_window = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("no display for the installer window (") && line.ends_with("running without a window");
    });
    ASSERT_NE(without_window, lines.end()) << log;
    EXPECT_TRUE(without_window->find(c.reason) != std::string::npos ||
                without_window->find(c.or_reason) != std::string::npos)
        << *without_window;
    ASSERT_GE(lines.size(), 3u);
    // The first run installs; the later ones find the product installed: each ends with 0.
    EXPECT_TRUE(lines[lines.size() - 3].starts_with("run end, exit code 0: ")) << log;
  }
}

mode_t ModeOf(const std::string& windows_path) {
  struct stat st {};
  return ::stat(Host(windows_path).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Whatever the umask of the user who runs it, a run sets the modes of what it makes: a umask
// that lets the group or everyone write (many desktop users, a service started with 000) leaves
// no folder of the profile that the next run refuses and no folder of the install open to another
// user, and a tight one (root's 027 or 077) leaves the machine folders meant for every user open
// to them. Each case is a first run under that umask, then a run under 022.
TEST_F(E2eInstallTest, EveryUmaskGetsAnInstallAndLeavesFoldersTheNextRunTakes) {
  const std::string profile = "C:\\Users\\" + platform::ToUtf8(platform::UserName());
  const json config = platform::Config();  // the backend's settings, for each fresh machine
  // The install and data folders and each component's folder (its setup ran from there).
  std::vector<std::string> install_folders = {
      "C:\\QuorvasData", kDownloadDir, "C:\\Program Files\\Halcyte\\Quorvas",
      "C:\\Program Files\\Halcyte\\Quorvas\\Application", "C:\\Program Files\\Halcyte\\Quorvas\\Image",
      "C:\\Program Files\\QuorvasBox"};
  for (const json& component : list_["components"]) {
    install_folders.push_back(std::string(kDownloadDir) + "\\" + component.value("name", ""));
  }
  for (const mode_t mask : {mode_t{000}, mode_t{002}, mode_t{077}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    TempRoot machine;
    ASSERT_TRUE(platform::WriteConfig(config));
    {
      quorvas_test::ScopedUmask first(mask);
      RunResult result = Run({"--mode=2", "--engine-type=1", "--auto-start-market=0"});
      EXPECT_EQ(result.exit_code, 0) << result.output;
    }
    // No folder of the profile lets the group or others write.
    std::error_code ec;
    int folders = 0;
    for (auto it = fs::recursive_directory_iterator(Host(profile), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      ++folders;
      EXPECT_EQ(st.st_mode & 022, 0u) << it->path();
    }
    EXPECT_GT(folders, 5);
    for (const std::string& folder : {std::string("C:\\Program Files"), std::string("C:\\ProgramData"),
                                     std::string("C:\\Users\\Public"), std::string("C:\\Users")}) {
      EXPECT_EQ(ModeOf(folder), 0755u) << folder;
    }
    for (const std::string& folder : install_folders) EXPECT_EQ(ModeOf(folder), 0755u) << folder;
    RunResult again = Run({"--mode=2", "--engine-type=1", "--auto-start-market=0"});
    EXPECT_EQ(again.exit_code, 0) << again.output;
  }
}

// Root installs under umask 000 while another user (nobody) keeps trying to put a script of its
// own at each component's Setup.exe: once the extraction has written the setup, it writes the
// script into the component folder and renames it over the setup, again and again. The folders the run makes are its own alone whatever the
// umask, so each setup that runs as root is the archive's, and the script never runs.
TEST_F(E2eInstallTest, AnotherUsersLoopAtSetupExeNeverGetsItsScriptRunByARootInstallUnderUmask000) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);  // the other user reaches the machine's folders
  const fs::path ran = scratch_.path() / "hostile-script-ran";
  const std::string script = "#!/bin/sh\nid -u >> '" + ran.string() + "'\nexit 0\n";
  // Every path the other user's process uses, made before it is forked (it allocates nothing).
  std::vector<std::string> planted;
  std::vector<std::string> setups;
  for (const json& component : list_["components"]) {
    const fs::path folder = Host(std::string(kDownloadDir) + "\\" + component.value("name", ""));
    planted.push_back((folder / ".planted.exe").string());
    setups.push_back((folder / "Setup.exe").string());
  }
  // The archive's setup is the fake program.
  const uintmax_t setup_size = fs::file_size(BinDir() / "quorvas-fake");
  int stop[2] = {-1, -1};
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  // It stops when the test closes its end of the pipe, or after two minutes at most.
  const pid_t hostile = quorvas_test::ForkChild(
      [&] {
        ::close(stop[1]);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        struct pollfd ended {stop[0], POLLIN, 0};
        while (std::chrono::steady_clock::now() < give_up && ::poll(&ended, 1, 0) == 0) {
          for (size_t i = 0; i < planted.size(); ++i) {
            // Only once the extraction has written the archive's setup whole.
            struct stat st {};
            if (::lstat(setups[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
                static_cast<uintmax_t>(st.st_size) != setup_size) {
              continue;
            }
            const int fd = ::open(planted[i].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
            if (fd < 0) continue;
            const bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
            ::fchmod(fd, 0755);
            ::close(fd);
            if (!written || ::rename(planted[i].c_str(), setups[i].c_str()) != 0) ::unlink(planted[i].c_str());
          }
          const struct timespec pace {0, 200 * 1000};
          ::nanosleep(&pace, nullptr);
        }
        return true;
      },
      /*as_nobody=*/true);
  ::close(stop[0]);
  ASSERT_GT(hostile, 0);
  RunResult result;
  {
    quorvas_test::ScopedUmask open_to_all(000);
    result = Run({"--mode=2", "--engine-type=1", "--auto-start-market=0"});
  }
  ::close(stop[1]);
  const std::optional<int> hostile_end = quorvas_test::WaitChildOrKill(hostile, std::chrono::seconds(60));
  EXPECT_TRUE(hostile_end && *hostile_end == 0) << "the other user's process did not end as it should";
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_FALSE(fs::exists(ran)) << "the other user's script ran as uid " << ReadFile(ran);
  const std::vector<json> records = SetupRecords();
  EXPECT_EQ(records.size(), 3u);
  for (const json& record : records) EXPECT_EQ(record.value("uid", -1), 0) << record.dump();
  for (const std::string& setup : setups) {
    const fs::path folder = fs::path(setup).parent_path();
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / ".planted.exe"))) << folder;
  }
}

// The profile's folders an older run made under umask 002 (0775, inside the private profile) are
// tightened by the next run, not refused.
TEST_F(E2eInstallTest, ProfileFoldersAnOlderRunLeftGroupWritableAreTightened) {
  const std::string profile = "C:\\Users\\" + platform::ToUtf8(platform::UserName());
  const std::string temp = profile + "\\AppData\\Local\\Temp";
  fs::create_directories(Host(temp));
  ASSERT_EQ(::chmod(Host(profile).c_str(), 0700), 0);
  for (const std::string& folder : {profile + "\\AppData", profile + "\\AppData\\Local", temp}) {
    ASSERT_EQ(::chmod(Host(folder).c_str(), 0775), 0);
  }
  RunResult result = Run({"--mode=2", "--engine-type=1", "--auto-start-market=0"});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  for (const std::string& folder : {profile + "\\AppData", profile + "\\AppData\\Local", temp}) {
    EXPECT_EQ(ModeOf(folder), 0755u) << folder;
  }
}

// The installer picks the solid-state drive D for the product: the components' setups, which get
// no folder argument, find the install folder where the installer recorded it ("InstallPath") and
// put the program files there, not into the default folder on C. The box goes beside the maker's
// folder in C:\Program Files wherever the product goes.
TEST_F(E2eInstallTest, TheSetupsInstallIntoTheFolderTheInstallerRecorded) {
  ASSERT_TRUE(platform::SetSetting(
      "/drives", json::array({{{"letter", "C"}, {"kind", "fixed"}, {"file_system", "NTFS"}, {"ssd", false}},
                              {{"letter", "D"},
                               {"kind", "fixed"},
                               {"file_system", "NTFS"},
                               {"ssd", true},
                               {"free_bytes", uint64_t{200} << 30}}})));
  RunResult result = Run({"--mode=2", "--engine-type=1", "--auto-start-market=0"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  ASSERT_EQ(ReadSz(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath"), L"D:\\Program Files\\Halcyte\\Quorvas");
  ASSERT_EQ(SetupRecords().size(), 3u);

  const std::string version = list_["version"];
  for (const std::string& relative :
       {"Application\\" + version + "\\QuorvasStore.exe", "Application\\" + version + "\\Quorvas.exe",
        std::string("Application\\QuorvasLauncher.exe"), std::string("Application\\Uninstall.exe"),
        std::string("Image\\system.vhd"), std::string("Image\\data.vhd")}) {
    SCOPED_TRACE(relative);
    EXPECT_TRUE(fs::is_regular_file(Host("D:\\Program Files\\Halcyte\\Quorvas\\" + relative)));
    EXPECT_FALSE(fs::exists(Host("C:\\Program Files\\Halcyte\\Quorvas\\" + relative)));
  }
  EXPECT_TRUE(fs::is_regular_file(Host("C:\\Program Files\\QuorvasBox\\QuorvasBox.exe")));
  // What the records name is there: the uninstaller and the URL scheme's launcher.
  for (const std::wstring& file : {ReadSz(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayIcon"),
                                   ReadSz(HKEY_CLASSES_ROOT, L"Quorvas", L"URL Protocol")}) {
    EXPECT_EQ(file.rfind(L"D:\\Program Files\\Halcyte\\Quorvas\\Application\\", 0), 0u) << platform::ToUtf8(file);
    EXPECT_TRUE(fs::is_regular_file(platform::HostPath(file))) << platform::ToUtf8(file);
  }
}

// A setup that cannot read its install folder, or reads one that is no folder, says so and fails;
// it never falls back to a folder of its own.
TEST_F(E2eInstallTest, ASetupWhoseInstallFolderIsNoFolderFailsWithItsCause) {
  struct Case {
    const char* label;
    std::wstring install_path;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"a relative folder", L"Program Files\\Quorvas", "not an absolute path with a drive letter"},
      {"a way up", L"C:\\Program Files\\..\\..\\Users", "holds a \"..\" element"},
      {"a control character", L"C:\\Quorvas\x1b[2J", "holds a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempRoot machine;
    TempDir unpacked;
    ASSERT_TRUE(platform::archive::Extract(backend_.files_dir() / "Image.7z", unpacked.path()));
    ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", c.install_path));
    const fs::path out = scratch_.path() / "setup.out";
    SpawnedProcess setup({(unpacked.path() / "Setup.exe").string()}, out);
    ASSERT_TRUE(setup.started());
    EXPECT_EQ(setup.Wait(std::chrono::seconds(30)), 5);
    const std::string said = ReadFile(fs::path(out.string() + ".err"));
    EXPECT_NE(said.find("HKLM\\SOFTWARE\\Halcyte\\Quorvas InstallPath is no folder: "), std::string::npos) << said;
    EXPECT_NE(said.find(c.cause), std::string::npos) << said;
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(Host("C:\\Program Files\\Halcyte\\Quorvas\\Image")));
    EXPECT_FALSE(fs::exists(Host("C:\\Users\\Image")));
  }
}

// A link in place of the user's hive is never opened through: the run ends with 4, and its log
// names the hive and why, once.
TEST_F(E2eInstallTest, AHiveThatIsALinkIsNamedInTheLogOnce) {
  const fs::path registry = root_.path() / "registry";
  const fs::path hive = registry / ("HKCU-" + std::to_string(::geteuid()) + ".db");
  fs::create_directories(registry);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(hive.string() + suffix));
  const fs::path victim = scratch_.path() / "victim.db";
  std::ofstream(victim).close();
  fs::create_symlink(victim, hive);
  expected_exit_ = 4;

  RunResult result = Run({"--mode=2", "--engine-type=1"});
  EXPECT_EQ(result.exit_code, 4) << result.output;
  const std::string log = quorvas_test::InstallerLog();
  const std::string line = "registry hive " + hive.string() + ": a link, not used";
  const size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("run end, exit code 4"), std::string::npos) << log;
  // Nothing went through the link.
  EXPECT_EQ(fs::file_size(victim), 0u);
  EXPECT_TRUE(fs::is_symlink(hive));
}

// Killed while the last component's Setup.exe runs, a run leaves the application installed but
// not the product's records. The next run finishes the install, and exits 0 only when it did.
TEST_F(E2eInstallTest, ARunKilledDuringTheInstallStageIsFinishedByTheNextRun) {
  const std::string version = list_["version"];
  const std::wstring wversion = platform::FromUtf8(version);
  // The image (the last component) comes from a copy whose setup waits long enough to be killed.
  const std::pair<uint64_t, std::string> slow = ServeCopyWithScript("Image", "ImageSlow", {{"sleep_ms", 60000}});
  struct Case {
    const char* label;
    std::string image_md5;  // served for the rerun
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"the rerun installs the rest", list_["components"][2]["md5"], 0},
      {"the rerun cannot fetch the image", "0123456789abcdef0123456789abcdef", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempRoot machine;
    backend_.ConfigurePlatform();
    ::setenv("QUORVAS_FAKE_LOG", (machine.path() / "fake.log").c_str(), 1);
    auto image_setups = [&] {
      std::vector<json> found;
      for (json& record : ReadJsonLines(machine.path() / "fake.log")) {
        if (record.value("name", "") == "Setup.exe" && record.value("path", "").find("Image") != std::string::npos) {
          found.push_back(record);
        }
      }
      return found;
    };
    ServeList(2, [&](json& image) {
      image["url"] = "{base}/ImageSlow.7z";
      image["size"] = slow.first;
      image["md5"] = slow.second;
    });
    {
      SpawnedProcess installer({(BinDir() / "QuorvasInstaller").string(), "--mode=2", "--engine-type=1"},
                               scratch_.path() / "killed.out");
      ASSERT_TRUE(installer.started());
      ASSERT_TRUE(quorvas_test::WaitFor([&] { return !image_setups().empty(); }, std::chrono::seconds(60)))
          << quorvas_test::InstallerLog();
    }  // SIGKILL
    const json slow_setup = image_setups().front();
    if (StillRuns(slow_setup)) ::kill(slow_setup.value("pid", 0), SIGKILL);
    ASSERT_TRUE(quorvas_test::WaitFor([&] { return !StillRuns(slow_setup); }));

    // The state the kill left: the application installed, the product's records missing.
    ASSERT_EQ(ReadSz(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halcyte\\Quorvas\\Quorvas", L"Version"), wversion);
    ASSERT_EQ(ReadSz(HKEY_LOCAL_MACHINE, kProductKey, L"Version"), L"<absent>");
    ASSERT_EQ(ReadSz(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayVersion"), L"<absent>");

    ServeList(2, [&](json& image) { image["md5"] = c.image_md5; });
    expected_exit_ = c.exit_code;
    RunResult again = Run({"--mode=2", "--engine-type=1"});
    EXPECT_EQ(again.exit_code, c.exit_code) << again.output;
    if (c.exit_code == 0) {
      EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, kProductKey, L"Version"), wversion);
      EXPECT_EQ(ReadSz(HKEY_CURRENT_USER, kProductKey, L"Version"), wversion);
      EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayVersion"), wversion);
      EXPECT_EQ(ReadSz(HKEY_CLASSES_ROOT, L"Quorvas", L"URL Protocol"),
                L"C:\\Program Files\\Halcyte\\Quorvas\\Application\\QuorvasLauncher.exe");
      EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halcyte\\Quorvas\\Image", L"Version"),
                platform::FromUtf8(list_["components"][2]["version"].get<std::string>()));
      EXPECT_TRUE(fs::is_regular_file(Host("C:\\Program Files\\Halcyte\\Quorvas\\Image\\system.vhd")));
      EXPECT_EQ(image_setups().size(), 2u);
    } else {
      // Not finished: no record says it was.
      EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, kProductKey, L"Version"), L"<absent>");
      EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayVersion"), L"<absent>");
    }
  }
  ServeOriginalList();
}

// The download folder and the component names are file names: characters that the ANSI code page
// cannot hold still name the archives, which are checked and installed by their real paths. A
// download folder that climbs above its drive's root stays on the drive, as on Windows.
TEST_F(E2eInstallTest, FolderAndComponentNamesTheAnsiCodePageCannotHoldInstall) {
  struct Case {
    const char* label;
    std::string download_dir;    // empty: the default
    std::string component_name;  // the application's name in the list
    std::string archive_folder;  // where the archives then lie: the host path under the root's drives/
  };
  const std::vector<Case> cases = {
      {"download folder", "C:\\dl-\u0159\U0001F600", "Application", "C/dl-\u0159\U0001F600"},
      {"component name", "", "App\u202Elication", "C/QuorvasData/Component"},
      {"download folder above its drive", "C:\\..\\..\\..\\above-drive", "Application", "C/above-drive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempRoot machine;
    backend_.ConfigurePlatform();
    ServeList(0, [&](json& application) { application["name"] = c.component_name; });
    std::vector<std::string> args = {"--mode=2", "--engine-type=1"};
    if (!c.download_dir.empty()) args.push_back("--download-directory=" + c.download_dir);
    RunResult result = Run(args);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_TRUE(fs::is_regular_file(machine.path() / "drives" / c.archive_folder / (c.component_name + ".7z")));
    EXPECT_FALSE(fs::exists(machine.path().parent_path() / "above-drive"));
    EXPECT_TRUE(fs::is_regular_file(Host("C:\\QuorvasData\\Component\\" + c.component_name + "\\Setup.exe")));
    EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, kProductKey, L"Version"),
              platform::FromUtf8(list_["version"].get<std::string>()));
  }
  ServeOriginalList();
}

TEST_F(E2eInstallTest, AnArchiveWithTheWrongMd5EndsTheRunWithExit7AndInstallsNothing) {
  json list = list_;
  list["components"][0]["md5"] = "0123456789abcdef0123456789abcdef";
  std::ofstream(backend_.files_dir() / "client_update.json") << list.dump();
  expected_exit_ = 7;

  RunResult result = Run({"--mode=2", "--engine-type=1"});
  EXPECT_EQ(result.exit_code, 7) << result.output;

  // The first archive came and was removed, so no later run finds it; nothing was extracted or
  // set up.
  EXPECT_FALSE(fs::exists(Host(std::string(kDownloadDir) + "\\Application.7z")));
  EXPECT_FALSE(fs::exists(Host("C:\\QuorvasData\\Component\\Application")));
  EXPECT_TRUE(SetupRecords().empty());
  // A failed install leaves no product record behind.
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath"), L"<absent>");
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayVersion"), L"<absent>");
}

// An archive that is not the one the list names is never installed: the download-only run that
// fetched it removes it, and an install-only run after it checks every archive it extracts (also
// one put back at its place after the download) against the cached list.
TEST_F(E2eInstallTest, ATamperedArchiveIsInstalledNeitherByTheDownloadOnlyRunNorByAnInstallOnlyRunAfterIt) {
  // The image served with one change of its setup's script (a file it would write), while the
  // list keeps the image's MD5.
  const std::pair<uint64_t, std::string> tampered =
      ServeCopyWithScript("Image", "ImageTampered", {{"touch", {"C:\\tampered-setup-ran"}}});
  ASSERT_FALSE(tampered.second.empty());
  ServeList(2, [&](json& image) {
    image["url"] = "{base}/ImageTampered.7z";
    image["size"] = tampered.first;
  });
  const std::string image_archive = std::string(kDownloadDir) + "\\Image.7z";
  const auto image_setups = [&] {
    int n = 0;
    for (const json& record : SetupRecords()) n += record.value("path", "").find("Image") != std::string::npos;
    return n;
  };

  expected_exit_ = 7;
  RunResult download = Run({"--mode=2", "--engine-type=1", "--install-action=1", "--sdk-product=AppKeep"});
  EXPECT_EQ(download.exit_code, 7) << download.output;
  EXPECT_FALSE(fs::exists(Host(image_archive)));
  EXPECT_TRUE(fs::is_regular_file(Host(std::string(kDownloadDir) + "\\Application.7z")));

  // The failed run dropped the list it cached: the install-only run after it finds none (11).
  expected_exit_ = 11;
  RunResult install = Run({"--mode=2", "--engine-type=1", "--install-action=2", "--sdk-product=AppKeep"});
  EXPECT_EQ(install.exit_code, 11) << install.output;
  EXPECT_EQ(image_setups(), 0);
  EXPECT_FALSE(fs::exists(Host("C:\\QuorvasData\\Component\\Image")));

  // A download-only run of the genuine image caches the list; the tampered file put back at the
  // image's place after it: checked, removed, never set up.
  ServeOriginalList();
  expected_exit_ = 0;
  RunResult fetched = Run({"--mode=2", "--engine-type=1", "--install-action=1", "--sdk-product=AppKeep"});
  EXPECT_EQ(fetched.exit_code, 0) << fetched.output;
  fs::remove(Host(image_archive));
  fs::copy_file(backend_.files_dir() / "ImageTampered.7z", Host(image_archive));
  expected_exit_ = 7;
  RunResult again = Run({"--mode=2", "--engine-type=1", "--install-action=2", "--sdk-product=AppKeep"});
  EXPECT_EQ(again.exit_code, 7) << again.output;
  EXPECT_FALSE(fs::exists(Host(image_archive)));
  EXPECT_EQ(image_setups(), 0);
  EXPECT_FALSE(fs::exists(Host("C:\\tampered-setup-ran")));
  EXPECT_FALSE(fs::exists(Host("C:\\QuorvasData\\Component\\Image")));
  const std::vector<std::string> messages = quorvas_test::LastRunMessages(quorvas_test::InstallerLog());
  EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                         [](const std::string& m) { return m.find("does not match the component list") != std::string::npos; }),
            messages.end());
  // No run recorded the product.
  EXPECT_EQ(ReadSz(HKEY_LOCAL_MACHINE, kProductKey, L"Version"), L"<absent>");
  ServeOriginalList();
}

TEST_F(E2eInstallTest, ATricklingComponentDownloadEndsAtTheDownloadDeadlineWithExit2) {
  // The server keeps sending, a few bytes at a time, to every connection: nothing stalls. The
  // kit's series and the WinHTTP fallback each end at the deadline of a download to a file, and
  // the peer that closes under the fallback's TLS reader must not end the process by a signal.
  ASSERT_TRUE(platform::SetSetting("/http/download_timeout_ms", 3000));
  backend_.WriteFaults({{"/Application.7z", {{"rate", 64}}}});
  expected_exit_ = 2;

  RunResult result = Run({"--mode=2", "--engine-type=1"});
  EXPECT_EQ(result.exit_code, 2) << result.output;
  const std::string log = quorvas_test::InstallerLog();
  EXPECT_NE(log.find("the download took longer than 3000 ms, the download gives up"), std::string::npos) << log;
  EXPECT_NE(log.find("winhttp download error"), std::string::npos) << log;
  // Only a complete, checked archive has the final name.
  EXPECT_FALSE(fs::exists(Host(std::string(kDownloadDir) + "\\Application.7z")));
  EXPECT_TRUE(SetupRecords().empty());
}

}  // namespace
