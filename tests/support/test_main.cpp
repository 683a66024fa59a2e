// The main of every test program: the product's own process end (platform/process_end.h), so that
// a detached thread of the code under test that is still inside libcurl or OpenSSL when the
// tests are done cannot crash the program on its way out.
#include <gtest/gtest.h>

#include "platform/process_end.h"

int main(int argc, char** argv) {
  platform::EndWithoutLibraryTeardown();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
