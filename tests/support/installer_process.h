// Runs the real installer (build/bin/QuorvasInstaller) as a child process with this process's
// environment (QUORVAS_ROOT included), its output in a file, bounded in time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"

namespace quorvas_test {

struct RunResult {
  int exit_code = -1;  // -1: did not end in time or could not start
  std::string output;  // stdout and stderr
};

// `program` defaults to the installer in the build's program folder.
RunResult RunInstaller(const std::vector<std::string>& args, const std::filesystem::path& out_file,
                       const std::filesystem::path& program = {});

// The installer log of the platform root in force ("" when none).
std::string InstallerLog();

// The messages (text after "]: ") of the last run's lines in `log`, from its start banner on,
// without empty lines; the banner lines themselves are kept whole.
std::vector<std::string> LastRunMessages(const std::string& log);

}  // namespace quorvas_test
