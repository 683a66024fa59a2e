// The one injectable clock and sleeper. Every retry interval, time-out and clock reading that a
// test must shorten goes through GetClock(). Production uses the real clocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual std::chrono::steady_clock::time_point Steady() = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// The clock in force: the real one unless a test installed another.
Clock& GetClock();
// Installs `clock` (not owned); nullptr restores the real clock.
void SetClock(Clock* clock);

inline void SleepMs(uint64_t ms) { GetClock().Sleep(std::chrono::milliseconds(ms)); }
inline std::chrono::steady_clock::time_point SteadyNow() { return GetClock().Steady(); }
inline std::chrono::system_clock::time_point SystemNow() { return GetClock().Now(); }

// A clock for tests: Sleep returns at once and moves both clocks forward; every sleep is recorded.
class FakeClock : public Clock {
 public:
  FakeClock();
  std::chrono::system_clock::time_point Now() override;
  std::chrono::steady_clock::time_point Steady() override;
  void Sleep(std::chrono::milliseconds duration) override;
  void Advance(std::chrono::milliseconds duration);
  std::vector<std::chrono::milliseconds> Sleeps();
  std::chrono::milliseconds TotalSlept();

 private:
  std::mutex mutex_;
  std::chrono::system_clock::time_point system_;
  std::chrono::steady_clock::time_point steady_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Installs a FakeClock for the lifetime of the object.
class ScopedFakeClock {
 public:
  ScopedFakeClock() { SetClock(&clock_); }
  ~ScopedFakeClock() { SetClock(nullptr); }
  FakeClock& clock() { return clock_; }
  FakeClock* operator->() { return &clock_; }

 private:
  FakeClock clock_;
};

}  // namespace platform
