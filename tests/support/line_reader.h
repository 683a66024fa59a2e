// Reads a child process's output line by line.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quorvas_test {

// The next line (without its line feed) from `fd`, using `buffer` for what was read past it;
// nothing when `timeout` passes first or the other end is closed.
std::optional<std::string> ReadLineFrom(int fd, std::string& buffer, std::chrono::milliseconds timeout);

}  // namespace quorvas_test
