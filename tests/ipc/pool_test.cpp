/*
 * Exercises ipc::DispatchPool through its public calls only. Submit takes a task and a wait time,
 * optionally a stop flag, and returns whether the task was accepted. The tests check that no more
 * than the bound of threads are ever used or busy, that accepted tasks run side by side, that a
 * throwing task leaves its thread reusable, and that the stop flag ends a Submit that is still
 * waiting.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/ipc/dispatch_pool.h"

namespace {
using namespace std::chrono_literals;

// One-shot latch: every Wait blocks until Open is called, and stays open after that.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return open; });
  }
  void Open() {
    {
      // Setting the flag under the mutex keeps a waiter from checking it and sleeping between the
      // set and the notify.
      std::lock_guard<std::mutex> l(m);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(DispatchPool, BoundsThreadsInFlightAndRunsTasksConcurrently) {
  Gate gate;
  std::atomic<int> started{0}, finished{0};
  {
    ipc::DispatchPool pool(4, 200ms);
    int accepted = 0;
    for (int i = 0; i < 10; ++i) {
      accepted += pool.Submit(
          [&] {
            started++;
            gate.Wait();
            finished++;
          },
          20ms);
    }
    // The first four tasks hold every slot at the gate, so each of the other six Submits gives up
    // after its 20ms wait.
    EXPECT_EQ(accepted, 4);
    EXPECT_EQ(pool.peak_busy(), 4u);
    EXPECT_LE(pool.threads(), 4u);
    // All four run at the same time (none waits for another).
    for (int i = 0; i < 200 && started < 4; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(started.load(), 4);
    gate.Open();
    // A slot frees up: a waiting submit gets in.
    EXPECT_TRUE(pool.Submit([&] { finished++; }, 2000ms));
  }  // the destructor waits for every thread
  // Four gated tasks plus the one submitted after the gate opened: 4 + 1 = 5.
  EXPECT_EQ(finished.load(), 5);
}

TEST(DispatchPool, ThrowingTaskIsDroppedAndThreadsAreReused) {
  ipc::DispatchPool pool(2, 2000ms);
  std::atomic<int> done{0};
  EXPECT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }, 100ms));
  EXPECT_TRUE(pool.Submit([] { throw 42; }, 100ms));
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(pool.Submit([&] { done++; }, 1000ms));
    // Waits until the task has finished, so the next Submit finds an idle thread to reuse rather
    // than a busy one.
    for (int k = 0; k < 200 && pool.busy() > 0; ++k) std::this_thread::sleep_for(1ms);
  }
  for (int k = 0; k < 200 && done < 20; ++k) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), 20);
  EXPECT_LE(pool.threads(), 2u);
}

TEST(DispatchPool, StopFlagEndsAWaitingSubmit) {
  Gate gate;
  ipc::DispatchPool pool(1, 200ms);
  std::atomic<bool> stop{false};
  ASSERT_TRUE(pool.Submit([&] { gate.Wait(); }, 10ms));
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  auto start = std::chrono::steady_clock::now();
  // The stop flag, set after about 50ms, must end this wait long before its two-minute limit.
  EXPECT_FALSE(pool.Submit([] {}, 120000ms, &stop));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30000ms);  // a hang guard: far below the 2 min
  t.join();
  // Releases the blocked task so the pool's destructor can finish.
  gate.Open();
}

}  // namespace

namespace {
TEST(DispatchPool, NeverMoreThreadsThanTheBoundUnderBursts) {
  ipc::DispatchPool pool(3, 2000ms);
  std::atomic<int> done{0};
  size_t worst = 0;
  for (int i = 0; i < 300; ++i) {
    // The result is ignored: the test only checks that the threads and busy count never pass 3,
    // whatever Submit returns.
    pool.Submit([&] { done++; }, 1000ms);
    worst = std::max(worst, pool.threads());
  }
  for (int k = 0; k < 400 && done < 300; ++k) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), 300);
  EXPECT_LE(worst, 3u);
  EXPECT_LE(pool.peak_busy(), 3u);
}
}  // namespace
