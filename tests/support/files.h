// Files in tests: the whole content of a file as bytes ("" when it cannot be read).
#pragma once

#include <filesystem>
#include <string>

namespace quorvas_test {

std::string ReadFile(const std::filesystem::path& path);

}  // namespace quorvas_test
