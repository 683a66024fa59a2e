// The main of every test program: the product's own process end (platform/process/process_end.h), so that
// a detached thread of the code under test that is still inside libcurl or OpenSSL when the
// tests are done cannot crash the program on its way out, and its answer to a peer that closes
// while we write (platform/process/broken_pipe.h), as the installer's main sets it.
//
// The program's tests run in a temporary platform root of the program's own (support/test_root.h),
// removed when they are done, unless the program was started with QUORVAS_ROOT naming one (a test
// that runs its own program as a child hands its root down that way): without it, whatever a test
// does outside a root of its own would land in the platform root of the user who runs the tests.
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/process/broken_pipe.h"
#include "platform/process/process_end.h"
#include "support/test_root.h"

int main(int argc, char** argv) {
  platform::EndWithoutLibraryTeardown();
  platform::IgnoreBrokenPipeSignal();
  testing::InitGoogleTest(&argc, argv);
  // The program's root stays named until the process is gone (the object is never destroyed, so
  // QUORVAS_ROOT is never put back): a thread of the code under test that still runs while the
  // program ends must not fall back to the user's own root. Only its folder is removed.
  quorvas_test::TempRoot* program_root = nullptr;
  if (const char* named = std::getenv("QUORVAS_ROOT"); !named || !*named) {
    try {
      program_root = new quorvas_test::TempRoot();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "no temporary platform root for the tests: %s\n", e.what());
      return 1;
    }
  }
  const int result = RUN_ALL_TESTS();
  if (program_root) {
    std::error_code ec;
    std::filesystem::remove_all(program_root->path(), ec);
  }
  return result;
}
