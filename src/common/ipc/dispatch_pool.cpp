#include "common/ipc/dispatch_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace ipc {

DispatchPool::DispatchPool(size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(std::max<size_t>(1, max_threads)), idle_exit_(idle_exit) {}

DispatchPool::~DispatchPool() {
  std::unique_lock<std::mutex> lock(mutex_);
  closing_ = true;
  task_cv_.notify_all();
  exit_cv_.wait(lock, [&] { return threads_ == 0; });
}

bool DispatchPool::Submit(std::function<void()> task, std::chrono::milliseconds wait,
                          const std::atomic<bool>* stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (busy_ >= max_threads_) {
    if (closing_ || (stop && stop->load())) return false;
    // Short slices so a stop is seen soon.
    auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    if (slot_cv_.wait_until(lock, slice) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline && busy_ >= max_threads_) {
      return false;
    }
  }
  if (closing_ || (stop && stop->load())) return false;
  // An idle (or just started) thread that no queued task has claimed yet takes it; otherwise a
  // new thread starts. So there are never more threads than tasks in flight.
  const bool idle_free = idle_ + starting_ > queue_.size();
  queue_.push_back(std::move(task));
  if (!idle_free) {
    try {
      std::thread(&DispatchPool::Worker, this).detach();
      ++threads_;
      ++starting_;
    } catch (const std::system_error&) {
      queue_.pop_back();
      return false;
    }
  }
  ++busy_;
  peak_ = std::max(peak_, busy_);
  lock.unlock();
  // Woken after the lock is free, so the woken thread does not block on it at once.
  if (idle_free) task_cv_.notify_one();
  return true;
}

void DispatchPool::Worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  --starting_;
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      bool got = task_cv_.wait_for(lock, idle_exit_, [&] { return !queue_.empty() || closing_; });
      --idle_;
      if (!got || queue_.empty()) break;  // idle too long, or closing with nothing left to run
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A failing handler must not take the process down; its packet is simply done.
    }
    task = nullptr;
    lock.lock();
    --busy_;
    slot_cv_.notify_one();
  }
  --threads_;
  exit_cv_.notify_all();
}

size_t DispatchPool::busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_;
}

size_t DispatchPool::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

size_t DispatchPool::peak_busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

}  // namespace ipc
