// The installer's logger in a test program: started on first use, once per process, in a platform
// root of its own that outlives the per-test roots, so every test's lines land in one file. It is
// ended (and its root removed) at exit.
#pragma once

#include <filesystem>

namespace quorvas_test {

// The host path of the process's log file.
const std::filesystem::path& ProcessLogFile();

}  // namespace quorvas_test
