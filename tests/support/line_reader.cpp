/*
 * Splits a descriptor's output into lines, polling until a deadline and carrying the bytes read
 * past a line feed in the caller's buffer.
 */
#include "support/line_reader.h"

#include <poll.h>
#include <unistd.h>

namespace quorvas_test {

std::optional<std::string> ReadLineFrom(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd < 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or interruption loops back, where the deadline check ends the call.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    // A read of zero bytes means the writer closed its end, and so does an error.
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace quorvas_test
