// Runs this test program again as a child process that executes one child-mode test.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/files.h"

namespace probe_ids_test {

// True in a child started by RunChild (the child-mode tests do their work only then).
bool InChild();
// The file a child writes its answer to.
std::filesystem::path ChildOutput();

// Starts `program` (default: this test program) running the test "Child.<test>" with the
// environment of this process plus `env`, and PROBE_IDS_OUT = `output`. Returns the child's pid
// (0 on failure). WaitChild waits and gives its exit status (-1 on failure).
int StartChild(const std::string& test, const std::filesystem::path& output,
               const std::map<std::string, std::string>& env = {},
               const std::filesystem::path& program = {});
int WaitChild(int pid);
// StartChild + WaitChild, then the output file's text.
std::string RunChild(const std::string& test, const std::filesystem::path& output,
                     const std::map<std::string, std::string>& env = {},
                     const std::filesystem::path& program = {});

using quorvas_test::ReadFile;
void WriteFile(const std::filesystem::path& path, const std::string& text);

// The identifier library built from fixture/dexil_fixture.c, or "" when it was not built.
std::filesystem::path FixtureLibrary();

}  // namespace probe_ids_test
