// The README's demo command (scripts/demo) shows the installed folders as a tree; without the
// `tree` program it lists them itself. That listing must keep every entry under its own folder.
// Before it says "installed" it checks that the files the install reports are there, in the
// folders the installer recorded. Every script explains itself on --help; the test command fails
// when its tests are none and leaves HOME alone; the skin is packed once below a path with a space.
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
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/win_util.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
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

// Every script's --help and -h (those of scripts/ and the fuzzing runner) say what the script does
// and which arguments it takes, end with 0 and start nothing: the programs a run would start (bash for the package step, the package
// tools, the build tools, the servers of the benchmarks) stand first on PATH and note any start.
TEST(ProjectScripts, HelpSaysWhatTheScriptDoesAndStartsNothing) {
  quorvas_test::TempDir scratch;
  const fs::path tools = scratch.path() / "bin";
  fs::create_directories(tools);
  const fs::path started = scratch.path() / "started";
  for (const char* program : {"bash", "cmake", "ctest", "ninja", "apt-get", "dpkg-query", "sudo", "localedef",
                              "fc-cache", "clang", "clang++", "ccache", "nproc", "nginx", "openssl", "curl",
                              "mktemp", "head", "nice", "xvfb-run"}) {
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
      {"demo", "The README's first command", "scripts/demo --keep"},
      {"bench", "Runs every benchmark of bench/", "scripts/bench download ipc"},
      {"install-deps", "Installs the Debian packages", "scripts/install-deps --desktop"},
      {"sanitize", "The sanitizer passes of the test run", "scripts/sanitize test-asan"},
  };
  // Every script is in the table (home-guard is sourced by two of them, not run).
  std::vector<std::string> scripts;
  for (const auto& entry : fs::directory_iterator(fs::path(QUORVAS_SOURCE_DIR) / "scripts")) {
    if (entry.is_regular_file() && entry.path().filename() != "home-guard") scripts.push_back(entry.path().filename());
  }
  std::sort(scripts.begin(), scripts.end());
  std::vector<std::string> listed;
  for (const Case& c : cases) listed.push_back(c.script);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(scripts, listed);
  // The scripts outside scripts/, by their path in the checkout: the fuzzing runner.
  const Case others[] = {
      {"tests/fuzz/run", "Runs libFuzzer programs of build-fuzz", "tests/fuzz/run -t 300"},
  };
  std::vector<std::pair<Case, fs::path>> all;
  for (const Case& c : cases) all.emplace_back(c, fs::path(QUORVAS_SOURCE_DIR) / "scripts" / c.script);
  for (const Case& c : others) all.emplace_back(c, fs::path(QUORVAS_SOURCE_DIR) / c.script);
  const char* path = std::getenv("PATH");
  for (const auto& [c, script] : all) {
    for (const char* option : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(c.script) + " " + option);
      const ScriptRun run = RunBash("/bin/bash \"$SCRIPT\" " + std::string(option),
                                    {"SCRIPT=" + script.string(),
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

// The test command and the sanitizer passes fail when their tests are none (a selection with a
// typo once ran nothing and passed), and write nothing into HOME: fontconfig's cache, which a user
// keeps in $XDG_CACHE_HOME/fontconfig (else $HOME/.cache/fontconfig), goes to the build folder.
// The scripts run in a copy of the checkout whose package and build steps are stand-ins, with a
// real ctest over a test list of one test, and an fc-cache that writes where fontconfig would.
TEST(ProjectScripts, ATestPassWithNoTestsFailsAndHomeIsLeftAlone) {
  quorvas_test::TempDir scratch;
  const fs::path repo = scratch.path() / "repo";
  const fs::path home = scratch.path() / "home";
  const fs::path tools = scratch.path() / "bin";
  for (const fs::path& folder : {repo / "scripts", repo / "build", repo / "build-asan", repo / "build-tsan", home, tools}) {
    fs::create_directories(folder);
  }
  for (const char* script : {"test", "sanitize", "home-guard"}) {
    fs::copy_file(fs::path(QUORVAS_SOURCE_DIR) / "scripts" / script, repo / "scripts" / script);
  }
  for (const char* stand_in : {"install-deps", "build"}) {
    std::ofstream(repo / "scripts" / stand_in) << "#!/bin/sh\nexit 0\n";
  }
  const fs::path seen = scratch.path() / "cache-seen";
  std::ofstream(scratch.path() / "seen.sh") << "#!/bin/sh\nprintf '%s' \"$XDG_CACHE_HOME\" >'" << seen.string() << "'\n";
  std::ofstream(repo / "build" / "CTestTestfile.cmake")
      << "add_test(Demo_ok \"/bin/sh\" \"" << (scratch.path() / "seen.sh").string() << "\")\n";
  for (const char* pass : {"build-asan", "build-tsan"}) std::ofstream(repo / pass / "CTestTestfile.cmake") << "\n";
  std::ofstream(tools / "fc-cache") << "#!/bin/sh\nd=\"${XDG_CACHE_HOME:-$HOME/.cache}/fontconfig\"\n"
                                       "mkdir -p \"$d\" && touch \"$d/made\"\n";
  fs::permissions(tools / "fc-cache", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=", "XDG_CACHE_HOME=",
                                        "QUORVAS_SANITIZERS=0",
                                        "PATH=" + tools.string() + ":" + (path ? path : "/usr/bin:/bin")};
  const auto run = [&](const std::string& args) {
    return RunBash("/bin/bash " + (repo / "scripts").string() + "/" + args, env, scratch.path());
  };
  struct Case {
    const char* args;
    bool passes;
  };
  const Case cases[] = {
      {"test -R Temo", false}, {"test -R Demo", true}, {"sanitize test-asan", false}, {"sanitize test-tsan", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    fs::remove(seen);
    const ScriptRun result = run(c.args);
    ASSERT_TRUE(result.code) << result.output;
    EXPECT_EQ(*result.code == 0, c.passes) << result.output;
    if (!c.passes) {
      EXPECT_NE(result.output.find("No tests were found"), std::string::npos) << result.output;
    }
    EXPECT_TRUE(fs::is_empty(home)) << "written into HOME:\n" << result.output;
    if (c.passes) {
      // The test saw the pass's cache folder, and the font cache was made there before it ran.
      EXPECT_EQ(ReadAll(seen), (repo / "build" / "test-cache").string());
      EXPECT_TRUE(fs::exists(repo / "build" / "test-cache" / "fontconfig" / "made"));
    }
  }
}

// The skin archive's depfile names its target and its files as the build tool reads them back:
// a checkout whose path holds a space once packed the skin, and so relinked every program, at
// every build. The packing rule of the build, in a project of its own below such a path: the
// second build finds nothing to do.
TEST(ProjectBuild, ASkinBelowAPathWithASpaceIsPackedOnce) {
  quorvas_test::TempDir scratch;
  const fs::path checkout = scratch.path() / "a checkout";
  fs::create_directories(checkout / "skin" / "img");
  std::ofstream(checkout / "skin" / "main window.xml") << "<Window size=\"664,480\" />\n";
  std::ofstream(checkout / "skin" / "img" / "a b.png") << "png";
  std::ofstream(checkout / "CMakeLists.txt")
      << "cmake_minimum_required(VERSION 3.25)\nproject(skin NONE)\n"
         "set(_skin_dir ${CMAKE_SOURCE_DIR}/skin)\nset(_out ${CMAKE_BINARY_DIR}/resources)\n"
         "file(MAKE_DIRECTORY ${_out})\n"
         "add_custom_command(OUTPUT ${_out}/skin.zip\n"
         "  COMMAND ${CMAKE_COMMAND} -DSKIN_DIR=${_skin_dir} -DOUT=${_out}/skin.zip -DDEPFILE=${_out}/skin.zip.d\n"
         "          -P " << (fs::path(QUORVAS_SOURCE_DIR) / "cmake" / "pack_skin.cmake").string() << "\n"
         "  DEPENDS ${_skin_dir} ${_skin_dir}/img\n  DEPFILE ${_out}/skin.zip.d)\n"
         "add_custom_target(skin ALL DEPENDS ${_out}/skin.zip)\n";
  const std::string build = "\"" + (checkout / "build dir").string() + "\"";
  const ScriptRun configure =
      RunBash("cmake -S \"" + checkout.string() + "\" -B " + build + " -G Ninja && ninja -C " + build, {},
              scratch.path());
  ASSERT_EQ(configure.code, 0) << configure.output;
  ASSERT_TRUE(fs::exists(checkout / "build dir" / "resources" / "skin.zip")) << configure.output;
  const ScriptRun again = RunBash("ninja -C " + build + " -d explain", {}, scratch.path());
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_NE(again.output.find("ninja: no work to do."), std::string::npos) << again.output;
  // A file changed is packed again.
  std::ofstream(checkout / "skin" / "img" / "a b.png") << "png, drawn again";
  const ScriptRun changed = RunBash("ninja -C " + build, {}, scratch.path());
  ASSERT_EQ(changed.code, 0) << changed.output;
  EXPECT_EQ(changed.output.find("no work to do"), std::string::npos) << changed.output;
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
