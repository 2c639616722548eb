// Deadlines made from a number of seconds that an etcd answer (a lease's
// TTL) or a caller (a lock's TTL) supplies: any int64 is accepted, and a sum
// that the clock cannot represent stops at the clock's end (or start) instead
// of overflowing. Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace plimb::tesk::common::coordinator::etcd {

// `t` + `seconds` s, saturated to the range of Clock's time points.
template <typename Clock>
typename Clock::time_point AddSecondsSaturated(typename Clock::time_point t, int64_t seconds) {
  using TimePoint = typename Clock::time_point;
  using Duration = typename Clock::duration;
  using Rep = typename Duration::rep;
  constexpr Rep kPerSecond =
      std::chrono::duration_cast<Duration>(std::chrono::seconds(1)).count();
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  constexpr Rep kMin = std::numeric_limits<Rep>::min();
  if (seconds > kMax / kPerSecond) return TimePoint::max();
  if (seconds < kMin / kPerSecond) return TimePoint::min();
  const Rep base = t.time_since_epoch().count();
  const Rep span = static_cast<Rep>(seconds) * kPerSecond;
  if (span > 0 && base > kMax - span) return TimePoint::max();
  if (span < 0 && base < kMin - span) return TimePoint::min();
  return TimePoint(Duration(base + span));
}

}  // namespace plimb::tesk::common::coordinator::etcd
