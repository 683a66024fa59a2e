// One libFuzzer program per entry point of tests/fuzz: QUORVAS_FUZZ_TARGET names the entry point.
// Built only with clang and -DQUORVAS_FUZZ=ON (see tests/CMakeLists.txt), for example:
//   build-fuzz/bin/fuzz_ipc_packet tests/fuzz/corpus/ipc_packet -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorvas_fuzz::Target* target = [] {
    quorvas_fuzz::SetUpOnce();
    for (const quorvas_fuzz::Target& t : quorvas_fuzz::Targets()) {
      if (t.name == QUORVAS_FUZZ_TARGET) return &t;
    }
    std::abort();  // a program built for a target that does not exist
  }();
  target->run(data, size);
  return 0;
}
