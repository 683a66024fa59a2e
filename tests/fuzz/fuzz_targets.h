// Entry points that feed one input of outside origin to one parser of the installer, for the
// libFuzzer programs (built with clang on demand, tests/fuzz_drivers) and for the corpus replay
// that every test run makes (replay_test.cpp). An entry point must never crash, hang or leak on
// any input; what the parser answers does not matter here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvas_fuzz {

struct Target {
  std::string_view name;  // also the corpus folder tests/fuzz/corpus/<name>
  void (*run)(const uint8_t* data, size_t size);
};

// Every target, in a fixed order.
const std::vector<Target>& Targets();
// Sets up what the targets need once per process (a private platform root).
void SetUpOnce();

}  // namespace quorvas_fuzz
