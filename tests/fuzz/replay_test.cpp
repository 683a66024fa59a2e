// Replays every committed corpus file through its fuzz entry point, so each test run (and the
// sanitizer run of CI) checks the inputs that found faults before, and the seeds of every parser.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/fuzz_targets.h"

namespace {

namespace fs = std::filesystem;

fs::path CorpusRoot() { return fs::path(QUORVAS_SOURCE_DIR) / "tests" / "fuzz" / "corpus"; }

std::vector<uint8_t> ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CorpusReplay : public testing::TestWithParam<quorvas_fuzz::Target> {};

TEST_P(CorpusReplay, EveryCorpusFileIsHandledWithoutAFault) {
  quorvas_fuzz::SetUpOnce();
  const quorvas_fuzz::Target& target = GetParam();
  const fs::path folder = CorpusRoot() / std::string(target.name);
  ASSERT_TRUE(fs::is_directory(folder)) << "no corpus for " << target.name;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  ASSERT_FALSE(files.empty()) << "empty corpus for " << target.name;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::vector<uint8_t> input = ReadAll(file);
    target.run(input.data(), input.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, testing::ValuesIn(quorvas_fuzz::Targets()),
                         [](const testing::TestParamInfo<quorvas_fuzz::Target>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
