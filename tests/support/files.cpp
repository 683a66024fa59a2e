#include "support/files.h"

#include <fstream>
#include <sstream>

namespace quorvas_test {

std::string ReadFile(const std::filesystem::path& path) {
  // Through the stream buffer in blocks: a character at a time is slow in an unoptimised build.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) values.push_back(std::move(value));
  }
  return values;
}

}  // namespace quorvas_test
