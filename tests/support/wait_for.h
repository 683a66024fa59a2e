// Waiting in tests for something another thread or process does: polls `done` every 5 ms (real
// time) until it holds or `timeout` has passed, and asks once more at the end. True when it held.
#pragma once

#include <chrono>
#include <functional>

namespace quorvas_test {

bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace quorvas_test
