// The README's demo command (scripts/demo) shows the installed folders as a tree; without the
// `tree` program it lists them itself. That listing must keep every entry under its own folder.
// Before it says "installed" it checks that the files the install reports are there, in the
// folders the installer recorded. scripts/build, which the demo and the tests share, and
// scripts/test explain themselves on --help.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/win_util.h"
#include "platform/root.h"
#include "platform/text.h"
#include "support/line_child.h"
#include "support/test_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The definition of shell function `name` in `script` (from "name() {" to the first "}" line).
std::string ShellFunction(const fs::path& script, const std::string& name) {
  std::istringstream in(ReadAll(script));
  std::string line, body;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside && line == name + "() {") inside = true;
    if (inside) body += line + "\n";
    if (inside && line == "}") break;
  }
  return body;
}

struct ScriptRun {
  std::optional<int> code;
  std::string output;  // stdout and stderr
};

// Runs `command` with bash, this process's environment and `env` on top, bounded in time.
ScriptRun RunBash(const std::string& command, const std::vector<std::string>& env, const fs::path& scratch) {
  const fs::path out = scratch / "bash.out";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0) return {};
  const pid_t pid = quorvas_test::SpawnChild("/bin/bash", {"-c", command}, out_fd, out_fd, env);
  ::close(out_fd);
  if (pid <= 0) return {};
  ScriptRun run;
  run.code = quorvas_test::WaitChild(pid, 60s);  // a hang guard
  if (!run.code) {
    ::kill(pid, SIGKILL);
    quorvas_test::WaitChild(pid, 5s);
  }
  run.output = ReadAll(out);
  return run;
}

const fs::path kDemo = fs::path(QUORVAS_SOURCE_DIR) / "scripts" / "demo";

TEST(DemoScript, HostPathsAreThePlatformsOwn) {
  quorvas_test::TempRoot root;
  quorvas_test::TempDir scratch;
  const std::string function = ShellFunction(kDemo, "host_path");
  ASSERT_FALSE(function.empty());
  const char* const kCases[] = {
      "C:\\Program Files\\Halcyte\\Quorvas",
      "D:\\Games\\Quorvas\\Application\\5.0.0.1\\Quorvas.exe",
      "c:/Program Files (x86)/Quorvas",
      "E:\\\\doubled\\",
      "C:",
      "C:\\",
      "Z:\\etc\\hosts",
      "Z:",
      "\\\\?\\C:\\long\\path",
      "relative\\file.txt",
      "C:\\with 'quote' and $dollar",
      "C:\\..\\..\\x\\.\\y",
      "\\tmp\\*",
      "/usr/../../bin",
  };
  for (const char* windows_path : kCases) {
    SCOPED_TRACE(windows_path);
    const ScriptRun mapped = RunBash(function + "host_path \"$WINDOWS_PATH\"",
                                     {"ROOT=" + root.path().string(), std::string("WINDOWS_PATH=") + windows_path},
                                     scratch.path());
    ASSERT_EQ(mapped.code, 0) << mapped.output;
    EXPECT_EQ(mapped.output, platform::HostPath(std::string_view(windows_path)).string() + "\n");
  }
}

// The product's files in the install folder the installer recorded, the uninstaller, the URL
// scheme's launcher and the links' targets: every one must be there, or the check names it.
TEST(DemoScript, InstalledCheckNamesEveryReportedFileThatIsMissing) {
  const std::string functions = ShellFunction(kDemo, "host_path") + ShellFunction(kDemo, "check_installed");
  ASSERT_NE(functions.find("check_installed() {"), std::string::npos);
  const std::string kInstall = "D:\\Games\\Quorvas";
  const std::string kApp = kInstall + "\\Application";
  const std::string kDefaultApp = "C:\\Program Files\\Halcyte\\Quorvas\\Application";
  const std::vector<std::string> kReported = {
      kApp + "\\QuorvasLauncher.exe", kApp + "\\Uninstall.exe", kApp + "\\5.0.0.1\\QuorvasStore.exe",
      kApp + "\\5.0.0.1\\Quorvas.exe"};
  struct Case {
    const char* label;
    std::vector<std::string> made;     // Windows paths created
    std::vector<std::string> missing;  // named on "missing" lines
  };
  const std::vector<Case> cases = {
      {"everything where the installer put it", kReported, {}},
      {"the program files in the default folder instead",
       {kDefaultApp + "\\QuorvasLauncher.exe", kDefaultApp + "\\Uninstall.exe",
        kDefaultApp + "\\5.0.0.1\\QuorvasStore.exe", kDefaultApp + "\\5.0.0.1\\Quorvas.exe"},
       kReported},
      {"the versioned folder empty", {kReported[0], kReported[1]}, {kReported[2], kReported[3]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    quorvas_test::TempRoot root;
    quorvas_test::TempDir scratch;
    const std::wstring product = L"SOFTWARE\\Halcyte\\Quorvas";
    ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, product, L"InstallPath", platform::FromUtf8(kInstall)));
    ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, product + L"\\Quorvas", L"Version", L"5.0.0.1"));
    ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE,
                                         L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvas",
                                         L"DisplayIcon", platform::FromUtf8(kReported[1])));
    ASSERT_TRUE(win_util::RegWriteString(HKEY_CLASSES_ROOT, L"Quorvas", L"URL Protocol", platform::FromUtf8(kReported[0])));
    const fs::path desktop = platform::HostPath("C:\\Users\\me\\Desktop");
    fs::create_directories(desktop);
    std::ofstream(desktop / "Quorvas.desktop") << "[Desktop Entry]\nX-Quorvas-Target=D:\\\\Games\\\\Quorvas\\\\"
                                                  "Application\\\\QuorvasLauncher.exe\n";
    for (const std::string& file : c.made) {
      const fs::path host = platform::HostPath(file);
      fs::create_directories(host.parent_path());
      std::ofstream(host) << "x";
    }
    const ScriptRun run = RunBash(functions + "check_installed",
                                  {"ROOT=" + root.path().string(), "BIN=" + quorvas_test::BinDir().string()},
                                  scratch.path());
    EXPECT_EQ(run.code, c.missing.empty() ? 0 : 1) << run.output;
    for (const std::string& file : kReported) {
      const bool missing = std::find(c.missing.begin(), c.missing.end(), file) != c.missing.end();
      const std::string line = (missing ? "  missing  " : "  ok       ") + file;
      EXPECT_NE(run.output.find(line + " (" + platform::HostPath(file).string() + ")\n"),
                std::string::npos)
          << line << "\n" << run.output;
    }
    // The uninstaller, the URL scheme's launcher and the link's target are the files above:
    // each is named once.
    size_t lines = 0;
    for (char ch : run.output) lines += ch == '\n';
    EXPECT_EQ(lines, kReported.size()) << run.output;
  }
}

// Without any record of an install folder there is nothing to find the files by: that is missing.
TEST(DemoScript, InstalledCheckWithoutARecordedFolderFails) {
  quorvas_test::TempRoot root;
  quorvas_test::TempDir scratch;
  const std::string functions = ShellFunction(kDemo, "host_path") + ShellFunction(kDemo, "check_installed");
  const ScriptRun run = RunBash(functions + "check_installed",
                                {"ROOT=" + root.path().string(), "BIN=" + quorvas_test::BinDir().string()},
                                scratch.path());
  EXPECT_EQ(run.code, 1) << run.output;
  EXPECT_NE(run.output.find("missing  the install folder (\"InstallPath\" of HKLM\\SOFTWARE\\Halcyte\\Quorvas)"),
            std::string::npos)
      << run.output;
}

// scripts/build --help and scripts/test --help say what the script does and which arguments it
// takes, and start nothing: the programs a run would start first (bash for the package step,
// cmake, ctest) stand first on PATH and note any start.
TEST(ProjectScripts, HelpSaysWhatTheScriptDoesAndStartsNothing) {
  quorvas_test::TempDir scratch;
  const fs::path tools = scratch.path() / "bin";
  fs::create_directories(tools);
  const fs::path started = scratch.path() / "started";
  for (const char* program : {"bash", "cmake", "ctest", "apt-get", "fc-cache"}) {
    std::ofstream(tools / program) << "#!/bin/sh\necho \"$0 $@\" >>'" << started.string() << "'\nexit 1\n";
    fs::permissions(tools / program, fs::perms::owner_all);
  }
  struct Case {
    const char* script;
    const char* first_words;  // the text starts with them
    const char* usage_line;   // and has this line
  };
  const Case cases[] = {
      {"build", "Configures and builds build/", "scripts/build --target QuorvasInstaller"},
      {"test", "Installs what is missing, builds everything", "scripts/test --help"},
  };
  const char* path = std::getenv("PATH");
  for (const Case& c : cases) {
    for (const char* option : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(c.script) + " " + option);
      const ScriptRun run = RunBash("/bin/bash \"$SCRIPT\" " + std::string(option),
                                    {"SCRIPT=" + (fs::path(QUORVAS_SOURCE_DIR) / "scripts" / c.script).string(),
                                     "PATH=" + tools.string() + ":" + (path ? path : "/usr/bin:/bin")},
                                    scratch.path());
      EXPECT_EQ(run.code, 0) << run.output;
      EXPECT_EQ(run.output.rfind(c.first_words, 0), 0u) << run.output;
      EXPECT_NE(run.output.find(c.usage_line), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("set -euo"), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("# "), std::string::npos) << run.output;
      EXPECT_FALSE(fs::exists(started)) << ReadAll(started);
    }
  }
}

TEST(DemoScript, ListingWithoutTreeKeepsFilesUnderTheirFolder) {
  quorvas_test::TempDir dir;
  const fs::path data = dir.path() / "root" / "drives" / "C" / "QuorvasData";
  for (const char* folder : {"Component/Application", "Component/Image"}) fs::create_directories(data / folder);
  for (const char* file : {"Component/Application/Setup.exe", "Component/Application/app.dat",
                           "Component/Application.7z", "Component/Image/Setup.exe", "Component/Image.7z"}) {
    std::ofstream(data / file) << "x";
  }
  // A PATH with the programs the listing needs and no `tree`.
  const fs::path tools = dir.path() / "bin";
  fs::create_directories(tools);
  for (const char* program : {"find", "sort", "tr", "awk"}) {
    for (const char* folder : {"/usr/bin", "/bin"}) {
      if (fs::exists(fs::path(folder) / program)) {
        fs::create_symlink(fs::path(folder) / program, tools / program);
        break;
      }
    }
  }
  const std::string function = ShellFunction(fs::path(QUORVAS_SOURCE_DIR) / "scripts" / "demo", "show_tree");
  ASSERT_FALSE(function.empty());
  const fs::path out = dir.path() / "out";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  const pid_t pid = quorvas_test::SpawnChild("/bin/bash", {"-c", function + "show_tree \"$ROOT/drives/C/QuorvasData\""},
                                             out_fd, -1,
                                             {"PATH=" + tools.string(), "ROOT=" + (dir.path() / "root").string()});
  ::close(out_fd);
  ASSERT_GT(pid, 0);
  auto code = quorvas_test::WaitChild(pid, 30s);  // a hang guard
  if (!code) {
    ::kill(pid, SIGKILL);
    quorvas_test::WaitChild(pid, 5s);
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadAll(out),
            "QuorvasData\n"
            "  Component\n"
            "    Application\n"
            "      Setup.exe\n"
            "      app.dat\n"
            "    Application.7z\n"
            "    Image\n"
            "      Setup.exe\n"
            "    Image.7z\n");
}

}  // namespace
