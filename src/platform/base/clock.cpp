/*
 * Gives every caller the clock in force: an atomic pointer a test may set, or else one real clock
 * that is never freed. FakeClock guards both time points and its record of sleeps with one mutex;
 * Sleep records the span and advances both without waiting, Advance advances both unrecorded, and
 * StepWall moves wall time alone.
 */
#include "platform/base/clock.h"

#include <atomic>
#include <thread>

namespace platform {
namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Steady() override {
    return std::chrono::steady_clock::now();
  }
  void Sleep(std::chrono::milliseconds duration) override {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
  }
};

RealClock& Real() {
  static RealClock* real = new RealClock();  // never destroyed: detached threads may sleep late
  return *real;
}

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& GetClock() {
  // Acquire pairs with the release in SetClock, so a clock installed on another thread is seen
  // fully built.
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : Real();
}

void SetClock(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

FakeClock::FakeClock()
    : system_(std::chrono::system_clock::now()), steady_(std::chrono::steady_clock::now()) {}

std::chrono::system_clock::time_point FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return system_;
}

std::chrono::steady_clock::time_point FakeClock::Steady() {
  std::lock_guard<std::mutex> lock(mutex_);
  return steady_;
}

void FakeClock::Sleep(std::chrono::milliseconds duration) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(duration);
    system_ += duration;
    steady_ += duration;
  }
  std::this_thread::yield();
}

void FakeClock::Advance(std::chrono::milliseconds duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  system_ += duration;
  steady_ += duration;
}

void FakeClock::StepWall(std::chrono::milliseconds step) {
  std::lock_guard<std::mutex> lock(mutex_);
  system_ += step;
}

std::vector<std::chrono::milliseconds> FakeClock::Sleeps() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

// Sums recorded sleeps only: sleeps of 100 and 250 ms around an Advance of 1000 ms give 350 ms.
std::chrono::milliseconds FakeClock::TotalSlept() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::chrono::milliseconds total{0};
  for (auto d : sleeps_) total += d;
  return total;
}

}  // namespace platform
