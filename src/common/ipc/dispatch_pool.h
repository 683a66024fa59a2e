// Runs each received message and each query answer on a thread of its own, with a bound on the
// threads in flight. A finished thread waits a little for the next task before it ends, so a
// busy channel does not pay for a new thread per message; every task still starts at once on a
// thread no other task is using. Tasks run guarded: whatever a task throws is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace ipc {

class DispatchPool {
 public:
  static constexpr size_t kDefaultMaxThreads = 32;

  explicit DispatchPool(size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds idle_exit = std::chrono::milliseconds(5000));
  // Waits for every thread to end (running tasks finish first).
  ~DispatchPool();
  DispatchPool(const DispatchPool&) = delete;
  DispatchPool& operator=(const DispatchPool&) = delete;

  // Starts `task` on a free thread. When `max_threads` tasks are running, waits up to `wait` for
  // one to finish; false (task dropped) when none does, when `stop` is set, or when no thread
  // can be started.
  bool Submit(std::function<void()> task, std::chrono::milliseconds wait, const std::atomic<bool>* stop = nullptr);

  size_t busy() const;
  size_t threads() const;
  // The highest number of tasks that ran at the same time.
  size_t peak_busy() const;
  size_t max_threads() const { return max_threads_; }

 private:
  void Worker();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mutex_;
  std::condition_variable task_cv_;
  std::condition_variable slot_cv_;
  std::condition_variable exit_cv_;
  std::deque<std::function<void()>> queue_;
  size_t busy_ = 0;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t starting_ = 0;  // started threads that have not taken the lock yet
  size_t peak_ = 0;
  bool closing_ = false;
};

}  // namespace ipc
