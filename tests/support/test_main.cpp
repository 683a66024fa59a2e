// The main of every test program: the product's own process end (platform/process_end.h), so that
// a detached thread of the code under test that is still inside libcurl or OpenSSL when the
// tests are done cannot crash the program on its way out, and its answer to a peer that closes
// while we write (platform/broken_pipe.h), as the installer's main sets it.
#include <gtest/gtest.h>

#include "platform/broken_pipe.h"
#include "platform/process_end.h"

int main(int argc, char** argv) {
  platform::EndWithoutLibraryTeardown();
  platform::IgnoreBrokenPipeSignal();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
