/*
 * Helpers that run a single gtest case in a child copy of a test binary and collect the file it
 * writes. StartChild spawns the binary with a filter naming Child.<test> and marks the environment
 * with PROBE_IDS_CHILD and PROBE_IDS_OUT, which InChild and ChildOutput read back inside the
 * child. WaitChild reaps the child, and RunChild chains the two, returning the output file's text
 * only on exit status 0.
 */
#include "child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/process/process.h"

extern char** environ;

namespace probe_ids_test {

bool InChild() { return std::getenv("PROBE_IDS_CHILD") != nullptr; }

std::filesystem::path ChildOutput() {
  const char* out = std::getenv("PROBE_IDS_OUT");
  return out ? std::filesystem::path(out) : std::filesystem::path();
}

int StartChild(const std::string& test, const std::filesystem::path& output,
               const std::map<std::string, std::string>& env,
               const std::filesystem::path& program) {
  // An empty program means the running test binary spawns itself.
  const std::string exe = program.empty() ? platform::ExecutablePath().string() : program.string();
  std::string filter = "--gtest_filter=Child.";
  filter.append(test);
  std::vector<std::string> args = {exe, filter};
  std::map<std::string, std::string> vars = env;
  // The two marker variables are set after copying env, so they override any entries of the same
  // name passed in.
  vars.insert_or_assign("PROBE_IDS_CHILD", std::string(1, '1'));
  vars["PROBE_IDS_OUT"] = output.string();
  std::vector<std::string> environment;
  // The parent's entries are copied except those the map names, so each name appears once and
  // carries the map's value. For example, the parent's PATH is kept unless env sets PATH.
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (!vars.count(name)) environment.push_back(entry);
  }
  for (const auto& [name, value] : vars) {
    std::string entry = name;
    entry.append("=").append(value);
    environment.push_back(std::move(entry));
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 goes to /dev/null so the child's gtest report does not mix with the parent's;
  // stderr stays shared.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn returns 0, which WaitChild turns into -1.
  return rc == 0 ? pid : 0;
}

int WaitChild(int pid) {
  if (pid <= 0) return -1;
  int status = 0;
  // Retries when a signal interrupts the wait. A child ended by a signal gives -1, just as a wait
  // error does.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string RunChild(const std::string& test, const std::filesystem::path& output,
                     const std::map<std::string, std::string>& env,
                     const std::filesystem::path& program) {
  // Both a failed spawn and a nonzero exit give this marker text instead of the file's contents.
  if (WaitChild(StartChild(test, output, env, program)) != 0) return "<child failed>";
  return ReadFile(output);
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::filesystem::path FixtureLibrary() {
  const std::filesystem::path built =
      std::filesystem::path(QUORVAS_BIN_DIR).parent_path() / "fixture" / "dexil" / "dexil.dll";
  std::error_code ec;
  return std::filesystem::is_regular_file(built, ec) ? built : std::filesystem::path();
}

}  // namespace probe_ids_test
