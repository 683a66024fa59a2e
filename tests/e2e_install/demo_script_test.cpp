// The README's demo command (scripts/demo) shows the installed folders as a tree; without the
// `tree` program it lists them itself. That listing must keep every entry under its own folder.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
