// Per-site rate limiting of log statements.
//
// A rate-limited site lets at most `count_limit` statements (at least one) write
// per window of `interval_s` seconds; a window begins with the first statement
// after the previous window ended. Suppressed statements are counted too, so
// the first record of a window reports how many statements the previous
// window saw, plus one.
//
// Each thread has its own LogLimitRecorder (pl_recorder), so the limit holds
// per site and per thread and the limiter takes no lock.
#ifndef TESK_LOG_LOG_LIMIT_H_
#define TESK_LOG_LOG_LIMIT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace plimb::tesk::common {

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

  explicit LogLimitRecorder(Clock clock = &GetTimeS) : clock_(clock) {}
  LogLimitRecorder(const LogLimitRecorder&) = delete;
  LogLimitRecorder& operator=(const LogLimitRecorder&) = delete;

  // Seconds of CLOCK_MONOTONIC, nanoseconds dropped.
  static int64_t GetTimeS();

  // True when the statement at (file, line) must be suppressed. When it is
  // admitted at a rate-limited site, writes its count in the window to *count;
  // with interval_s <= 0 returns false and leaves *count alone.
  // REQUIRES: `file` views storage that outlives the recorder (a __FILE__
  // literal).
  bool ShouldLimit(const std::string_view& file, int32_t line, int64_t interval_s,
                   uint64_t count_limit, uint64_t* count);

  // Replaces the clock; for tests.
  void SetClock(Clock clock) { clock_ = clock; }

 private:
  LogLimitInfo& Find(std::string_view file, int32_t line);

  Clock clock_;
  // Windows by source file (by content), then by line.
  std::map<std::string_view, std::unordered_map<int32_t, LogLimitInfo>, std::less<>> sites_;
  // The entry found last (entries never move or go away), so a site hit
  // repeatedly skips the map look-ups.
  const char* last_file_ = nullptr;
  int32_t last_line_ = 0;
  LogLimitInfo* last_info_ = nullptr;
};

// The calling thread's recorder, created on the thread's first rate-limited
// statement.
extern thread_local LogLimitRecorder pl_recorder;

// pl_recorder.ShouldLimit(...).
bool LogShouldLimit(const std::string_view& file, int32_t line, int64_t interval_s,
                    uint64_t count_limit, uint64_t* count);

// "[limit/interval:count]", or "" when interval_s <= 0.
std::string MakeLimitStr(int64_t interval_s, uint64_t count_limit, uint64_t count);

}  // namespace plimb::tesk::common

#endif  // TESK_LOG_LOG_LIMIT_H_
