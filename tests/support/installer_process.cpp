/*
 * Runs the installer as a child process and reads back what it left. RunInstaller gives the child
 * /dev/null as stdin and one file as both stdout and stderr, then waits at most 120 s before
 * killing it. InstallerLog reads the log file from the temp folder of the platform root.
 * LastRunMessages cuts that text down to the lines after the last start banner.
 */
#include "support/installer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "platform/files/root.h"
#include "platform/files/special_folders.h"
#include "support/files.h"
#include "support/line_child.h"
#include "support/test_root.h"

namespace quorvas_test {
namespace fs = std::filesystem;

std::string InstallerLog() {
  return ReadFile(platform::HostPath(platform::GetTempPathW() + L"Halcyte\\Quorvas\\quorvas_install.log"));
}

std::vector<std::string> LastRunMessages(const std::string& log) {
  const size_t start = log.rfind(" log start\n");
  std::vector<std::string> lines;
  if (start == std::string::npos) return lines;
  // Messages begin on the line after the last banner, which is skipped. For example, "a\n[x] log
  // start\n[t]: hi\n" gives {"hi"}.
  size_t at = log.find('\n', start) + 1;
  while (at < log.size()) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A last line without a line feed is taken up to the end of the text.
    at = end == std::string::npos ? log.size() : end + 1;
    if (line.empty()) continue;
    const size_t colon = line.find("]: ");
    lines.push_back(colon == std::string::npos ? line : line.substr(colon + 3));
  }
  return lines;
}

RunResult RunInstaller(const std::vector<std::string>& args, const fs::path& out_file,
                       const fs::path& program) {
  RunResult result;
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The child is spawned only when both descriptors opened. The same descriptor serves as stdout
  // and stderr, so both streams interleave in one file.
  const pid_t pid =
      in >= 0 && out >= 0
          ? SpawnChild((program.empty() ? BinDir() / "QuorvasInstaller" : program).string(), args, out, out, {}, in)
          : -1;
  // The child already holds its own dup2 copies on 0, 1 and 2, so the parent's copies can go.
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  if (pid < 0) {
    result.output = "cannot start the installer";
    return result;
  }
  // A run that hangs must not hang the suite: a generous bound, far above a normal run.
  const std::optional<int> code = WaitChildOrKill(pid, std::chrono::seconds(120));
  // A killed run keeps exit_code at -1 and still reports whatever it wrote.
  if (!code) {
    result.output = ReadFile(out_file) + "\n(killed after 120 s)";
    return result;
  }
  result.exit_code = *code;
  result.output = ReadFile(out_file);
  return result;
}

}  // namespace quorvas_test
