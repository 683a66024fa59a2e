// Time spans given in milliseconds (settings, callers) as the steady clock counts them.
//
// A time-span setting takes up to 2^63-1 ms, more than the clock's count of nanoseconds holds
// (about 292 years, 9.2e12 ms). Every conversion of such a span to a duration or a deadline goes
// through here and saturates: a span too long for the clock becomes the clock's largest duration,
// a deadline past the clock's last time point becomes that time point, which every reader takes
// as "never". So every accepted value works; none wraps into the past.
//
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <type_traits>

namespace platform {

static_assert(std::is_same_v<std::chrono::steady_clock::duration, std::chrono::nanoseconds>);

// `ms` as a duration of the steady clock: zero for 0 or less, at most the clock's largest.
constexpr std::chrono::steady_clock::duration SpanOfMs(int64_t ms) {
  using Span = std::chrono::steady_clock::duration;
  constexpr int64_t kLargestMs = std::chrono::duration_cast<std::chrono::milliseconds>(Span::max()).count();
  if (ms <= 0) return Span::zero();
  if (ms > kLargestMs) return Span::max();
  return std::chrono::duration_cast<Span>(std::chrono::milliseconds(ms));
}

// `ms` after `start`; the clock's last time point when that lies past it.
constexpr std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point start,
                                                              int64_t ms) {
  using Time = std::chrono::steady_clock::time_point;
  const auto span = SpanOfMs(ms);
  if (start.time_since_epoch().count() > 0 && span >= Time::max() - start) return Time::max();
  return start + span;
}

// `ms` in nanoseconds, at most INT64_MAX: the same saturation for a count kept as a number.
constexpr int64_t NsOfMs(int64_t ms) { return SpanOfMs(ms).count(); }

}  // namespace platform
