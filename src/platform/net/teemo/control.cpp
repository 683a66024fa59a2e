/*
 * Keeps what a transfer's threads share. Pause holds switch the state between downloading and
 * paused under one mutex. The attached multi handles are woken together. The first failure is
 * recorded once, with its result and cause. The speed budget compares the bytes taken with the
 * limit times the time elapsed.
 */
#include "platform/net/teemo/control.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace teemo {

void Control::Wake() {
  std::lock_guard<std::mutex> lock(multi_mutex_);
  for (CURLM* m : multis_) curl_multi_wakeup(m);
}

// Holds form a bit set, and the state moves to paused only from downloading. A hold taken while
// already paused adds its bit but returns false, and an idle transfer takes none.
bool Control::Hold(unsigned hold) {
  std::lock_guard<std::mutex> lock(hold_mutex_);
  if (state.load() == TransferState::kIdle) return false;
  holds_ |= hold;
  TransferState expected = TransferState::kDownloading;
  return state.compare_exchange_strong(expected, TransferState::kPaused);
}

// For example, with holds 0b11, Lift(0b01) leaves 0b10 and returns false; only the last lift
// resumes a paused transfer.
bool Control::Lift(unsigned hold) {
  std::lock_guard<std::mutex> lock(hold_mutex_);
  holds_ &= ~hold;
  if (holds_ != 0) return false;
  TransferState expected = TransferState::kPaused;
  return state.compare_exchange_strong(expected, TransferState::kDownloading);
}

void Control::Attach(CURLM* multi) {
  std::lock_guard<std::mutex> lock(multi_mutex_);
  multis_.push_back(multi);
}

void Control::Detach(CURLM* multi) {
  std::lock_guard<std::mutex> lock(multi_mutex_);
  multis_.erase(std::remove(multis_.begin(), multis_.end(), multi), multis_.end());
}

void Control::SetCause(std::string cause) {
  std::lock_guard<std::mutex> lock(cause_mutex_);
  cause_ = std::move(cause);
}

std::string Control::Cause() {
  std::lock_guard<std::mutex> lock(cause_mutex_);
  return cause_;
}

int64_t Config::SizeBound() const {
  if (declared_size < 0) return -1;
  // Adding the slack to a size this close to the int64 maximum would overflow, so the bound
  // saturates instead.
  if (declared_size > std::numeric_limits<int64_t>::max() - kDeclaredSizeSlack) {
    return std::numeric_limits<int64_t>::max();
  }
  return declared_size + kDeclaredSizeSlack;
}

void Outcome::Fail(Result r, bool drop_files, std::string cause) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the first call sets the result and cause; later calls can still set drop_files_ and
  // always mark the outcome failed.
  if (!failure_) {
    failure_ = r;
    ctl_.SetCause(cause.empty() ? std::string(ResultText(r)) : std::move(cause));
  }
  if (drop_files) drop_files_ = true;
  failed_ = true;
}

void Outcome::FailLocal(int error) {
  // The errno is stored before Fail marks the outcome failed.
  ctl_.file_error.store(error);
  Fail(LocalFailure(error), false, std::strerror(error));
}

void Outcome::FailLocal(int error, std::string cause) {
  ctl_.file_error.store(error);
  Fail(LocalFailure(error), false, std::move(cause));
}

std::optional<Result> Outcome::Failure() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

bool Outcome::drop_files() {
  std::lock_guard<std::mutex> lock(mutex_);
  return drop_files_;
}

bool SpeedBudget::Over(SteadyClock::time_point now, SteadyClock::duration* wait) const {
  const int64_t limit = ctl_.speed_limit.load();
  if (limit <= 0) return false;
  const SteadyClock::time_point start{SteadyClock::duration(start_ns_.load())};
  const auto elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
  // The allowance grows linearly from the start: at 1,000,000 B/s and 2.5 s elapsed, 2,500,000
  // bytes are allowed.
  const auto allowed = static_cast<int64_t>(static_cast<double>(limit) * elapsed_us / 1e6);
  const int64_t taken = taken_.load();
  if (taken <= allowed) return false;
  // The wait is the time the limit needs to cover the excess, plus 1 µs; 500,000 bytes ahead at
  // 1,000,000 B/s gives 500,001 µs.
  if (wait) {
    *wait = std::chrono::microseconds(
        static_cast<int64_t>(static_cast<double>(taken - allowed) * 1e6 / limit) + 1);
  }
  return true;
}

void SpeedBudget::Restart(SteadyClock::time_point now) {
  // Both parts are reset, so bytes taken before a pause leave no debt afterwards.
  start_ns_ = now.time_since_epoch().count();
  taken_ = 0;
}

Result LocalFailure(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case ENAMETOOLONG:
    case EROFS: return kLocalWriteError;
    default: return kFileError;
  }
}

}  // namespace teemo
