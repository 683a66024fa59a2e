/*
 * Polls on the calling thread; the call after the deadline gives even a zero timeout one check.
 */
#include "support/wait_for.h"

#include <thread>

namespace quorvas_test {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace quorvas_test
