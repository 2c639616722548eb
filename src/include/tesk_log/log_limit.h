// Per-site rate limiting of log statements.
//
// A rate-limited site lets at most `count_limit` statements (at least one) write
// per window of `interval_s` seconds; a window begins with the first statement
// after the previous window ended. Suppressed statements are counted too, so
// the first record of a window reports how many statements the previous
// window saw, plus one.
//
// Each thread has its own LogLimitRecorder (pl_recorder), so the limit holds
// per site and per thread and the limiter takes no lock. A statement site
// keeps, per thread, a LogLimitSite pointing at its entry in that thread's
// recorder, so the map look-ups happen once per thread and site. Once thread
// exit has destroyed the thread's recorder, statements that still run on it (in
// later thread_local or at-exit destructors) are written without limit.
#ifndef TESK_LOG_LOG_LIMIT_H_
#define TESK_LOG_LOG_LIMIT_H_

#include <time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace plimb::tesk::common {

struct LogLimitSite;

// One site's window: its start in whole seconds of the monotonic clock and the
// statements counted in it.
struct LogLimitInfo {
  int64_t start_s = 0;
  uint64_t count = 0;
};

// The windows of every rate-limited site seen by one thread.
// Not thread-safe: each instance belongs to one thread.
class LogLimitRecorder {
 public:
  // Whole seconds; the recorder's clock.
  using Clock = int64_t (*)();

  // A null clock is GetTimeS.
  explicit LogLimitRecorder(Clock clock = nullptr) : clock_(clock) {}
  // Unbinds the sites bound to this recorder (BindLogLimitSite).
  ~LogLimitRecorder();
  LogLimitRecorder(const LogLimitRecorder&) = delete;
  LogLimitRecorder& operator=(const LogLimitRecorder&) = delete;

  // Seconds of the monotonic clock, nanoseconds dropped. Read at tick
  // resolution (CLOCK_MONOTONIC_COARSE), which whole seconds allow and which
  // costs a fraction of the precise reading.
  static int64_t GetTimeS() {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return now.tv_sec;
  }

  // True when the statement at (file, line) must be suppressed. When it is
  // admitted at a rate-limited site, writes its count in the window to *count;
  // with interval_s <= 0 returns false and leaves *count alone.
  // REQUIRES: `file` views storage that outlives the recorder (a __FILE__
  // literal).
  bool ShouldLimit(const std::string_view& file, int32_t line, int64_t interval_s,
                   uint64_t count_limit, uint64_t* count) {
    if (interval_s <= 0) return false;
    return ShouldLimit(Find(file, line), interval_s, count_limit, count);
  }

  // The same for the site whose entry is `info` (from Find).
  // REQUIRES: interval_s > 0.
  bool ShouldLimit(LogLimitInfo& info, int64_t interval_s, uint64_t count_limit,
                   uint64_t* count) {
    const int64_t now = clock_ != nullptr ? clock_() : GetTimeS();
    // A new site (count 0) always opens a window, even when the clock is still
    // below the interval (its start of 0 would otherwise look current).
    if (info.count != 0 && now - info.start_s < interval_s) {
      const uint64_t previous = info.count++;
      if (previous < count_limit) {
        *count = previous + 1;
        return false;
      }
      return true;
    }
    *count = info.count + 1;
    info.start_s = now;
    info.count = 1;
    return false;
  }

  // The entry of the site (file, line), created { 0, 0 } on first use. It
  // stays at its address for the recorder's life.
  // REQUIRES: as for ShouldLimit.
  LogLimitInfo& Find(std::string_view file, int32_t line);

  // Replaces the clock (null: GetTimeS); for tests.
  void SetClock(Clock clock) { clock_ = clock; }

  // Points `site` at (file, line)'s entry; the destructor empties it again.
  void Bind(LogLimitSite* site, std::string_view file, int32_t line);

 private:
  Clock clock_;
  // The sites pointing into sites_, emptied when the recorder dies.
  std::vector<LogLimitSite*> bound_sites_;
  // Windows by source file (by content), then by line.
  std::map<std::string_view, std::unordered_map<int32_t, LogLimitInfo>, std::less<>> sites_;
};

// The calling thread's recorder, created on the thread's first rate-limited
// statement.
extern thread_local LogLimitRecorder pl_recorder;

// pl_recorder.ShouldLimit(...).
bool LogShouldLimit(const std::string_view& file, int32_t line, int64_t interval_s,
                    uint64_t count_limit, uint64_t* count);

// One statement site's entry in one thread's recorder. Each rate-limited site
// holds one per thread (a function-local thread_local), empty until the
// thread's first statement there; both point into that thread's pl_recorder
// and die with the thread.
struct LogLimitSite {
  LogLimitRecorder* recorder = nullptr;
  LogLimitInfo* info = nullptr;
};

// Points `site` at (file, line)'s entry in the calling thread's pl_recorder
// and returns true; returns false, leaving `site` empty, once thread exit has
// destroyed that recorder.
bool BindLogLimitSite(LogLimitSite* site, std::string_view file, int32_t line);

// LogShouldLimit for the site that `site` caches: looks the entry up only on
// the thread's first statement there. Never suppresses once the thread's
// recorder is gone.
// REQUIRES: `site` is the calling thread's own for (file, line).
inline bool LogShouldLimit(LogLimitSite& site, std::string_view file, int32_t line,
                           int64_t interval_s, uint64_t count_limit, uint64_t* count) {
  if (interval_s <= 0) return false;
  if (__builtin_expect(site.info == nullptr, 0) && !BindLogLimitSite(&site, file, line)) {
    return false;
  }
  return site.recorder->ShouldLimit(*site.info, interval_s, count_limit, count);
}

// "[limit/interval:count]", or "" when interval_s <= 0.
std::string MakeLimitStr(int64_t interval_s, uint64_t count_limit, uint64_t count);

}  // namespace plimb::tesk::common

#endif  // TESK_LOG_LOG_LIMIT_H_
