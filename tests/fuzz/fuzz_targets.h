// Entry points that feed one input of outside origin to one parser of the installer, for the
// libFuzzer programs (built with clang on demand, tests/fuzz_drivers) and for the corpus replay
// that every test run makes (replay_test.cpp). An entry point must never crash, hang or leak on
// any input; what the parser answers does not matter here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvas_fuzz {

struct Target {
  std::string_view name;  // also the corpus folder tests/fuzz/corpus/<name>
  void (*run)(const uint8_t* data, size_t size);
};

// Every target, in a fixed order.
const std::vector<Target>& Targets();
// Sets up what the targets need once per process (a private platform root, the analytics SDK's
// debug log off).
void SetUpOnce();

// The valid outer layers some targets put around the fuzzed bytes, so that the fuzzer works on the
// inner reader instead of on checksums and encryption it cannot guess.
//
// The installer program with an install-config record appended the way the channel tooling
// (quorvas-stamp) writes it: program bytes, the record, then the 40-byte trailer (u16 magic 0x0EF4,
// u32 record length, the record's MD5 as 32 hex digits and a NUL, zero padding), little-endian.
// `shape` (0-7): 0 as stamped, 1 MD5 in upper-case digits, 2 wrong magic, 3 length 0, 4 length
// past the start of the file, 5 MD5 of other bytes, 6 length one short of the record, 7 `record`
// is the whole file as it is.
std::string StampedProgram(uint8_t shape, std::string_view record);
// The collector's decrypted answer body around a "detail" value: the declared length, the
// packet's fields and the payload map of text to bytes.
std::string ZupAround(std::string_view detail);
// The framed answer as the collector sends it, carrying `plain` gzipped and encrypted under this
// process's session key: length, the outer record (result, header map, body), CR LF. Empty when
// the encryption fails.
std::string FramedAnswer(std::string_view plain);

}  // namespace quorvas_fuzz
