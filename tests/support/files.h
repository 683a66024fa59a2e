// Files in tests: the whole content of a file, and the values of a JSON-lines file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvas_test {

// The file's bytes ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& path);
// One value per line that holds JSON, in file order (other lines skipped; none without the file).
std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& path);

}  // namespace quorvas_test
