// The one injectable clock and sleeper. Every retry interval, time-out and clock reading that a
// test must shorten goes through GetClock(). Production uses the real clocks. Any thread.
//
// Which clock for what: every time-out, deadline, throttle and interval within a run is measured
// on the steady clock (SteadyNow), which nobody can step; the wall clock (SystemNow) only labels
// and stores dates (log lines, names, report fields, a date kept on disk). An interval that must
// outlive the run keeps a date, and a kept date that lies ahead of the wall clock (the clock was
// stepped back since, or the date is not ours) counts as elapsed, never as a wait. Every read of
// the wall clock in the source is listed with its reason in tests/platform/base/wall_clock_list_test.cpp.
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
// StepWall moves the wall clock alone, either way, as an administrator's or a time service's step.
class FakeClock : public Clock {
 public:
  FakeClock();
  std::chrono::system_clock::time_point Now() override;
  std::chrono::steady_clock::time_point Steady() override;
  void Sleep(std::chrono::milliseconds duration) override;
  void Advance(std::chrono::milliseconds duration);
  void StepWall(std::chrono::milliseconds step);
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
