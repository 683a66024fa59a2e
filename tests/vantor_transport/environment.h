// What the analytics transport tests share: one platform root for the program, the session key
// made under the test collector's public key, and the stored configuration.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "report/vantor_config.h"

namespace vantor_test {

constexpr const char* kAppKey = "QVTEST0000000001";

// A configuration for the tests: TCP transport, the test app key, storage in `db_folder` (a host
// folder; empty: storage off), the given flush time-out.
VantorConfig TestConfig(const std::filesystem::path& db_folder, int32_t flush_timeout_ms = 1000,
                        int32_t transport = 1);

// A clock whose sleeps take 2 ms of real time but move its time by the whole duration, so the
// transport's 300 ms passes and 5 s reloads go by quickly. Installed for its lifetime.
class QuickClock : public platform::Clock {
 public:
  QuickClock();
  ~QuickClock() override;
  std::chrono::system_clock::time_point Now() override;
  std::chrono::steady_clock::time_point Steady() override;
  void Sleep(std::chrono::milliseconds duration) override;

 private:
  std::atomic<int64_t> offset_ms_{0};
};

struct StoredRow {
  int64_t id = 0;
  std::string event_code;
  int64_t report_count = 0;
  int64_t running = 0;
  std::string content;
};
// The rows of the event store in `db_folder` (none when the file is missing).
std::vector<StoredRow> StoredRows(const std::filesystem::path& db_folder);

}  // namespace vantor_test
