#include "tesk_log/log_limit.h"

#include <time.h>

#include <fmt/format.h>

namespace plimb::tesk::common {

thread_local LogLimitRecorder pl_recorder;

int64_t LogLimitRecorder::GetTimeS() {
  // The coarse reading of the monotonic clock: whole seconds are all a window
  // needs, and it costs a quarter of the precise one on every rate-limited
  // statement.
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return now.tv_sec;
}

LogLimitInfo& LogLimitRecorder::Find(std::string_view file, int32_t line) {
  if (last_info_ != nullptr && last_file_ == file.data() && last_line_ == line) {
    return *last_info_;
  }
  auto it = sites_.find(file);
  if (it == sites_.end()) it = sites_.emplace(file, std::unordered_map<int32_t, LogLimitInfo>()).first;
  LogLimitInfo& info = it->second[line];
  last_file_ = file.data();
  last_line_ = line;
  last_info_ = &info;
  return info;
}

bool LogLimitRecorder::ShouldLimit(const std::string_view& file, int32_t line,
                                   int64_t interval_s, uint64_t count_limit, uint64_t* count) {
  if (interval_s <= 0) return false;
  LogLimitInfo& info = Find(file, line);
  const int64_t now = clock_();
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

bool LogShouldLimit(const std::string_view& file, int32_t line, int64_t interval_s,
                    uint64_t count_limit, uint64_t* count) {
  if (interval_s <= 0) return false;
  return pl_recorder.ShouldLimit(file, line, interval_s, count_limit, count);
}

std::string MakeLimitStr(int64_t interval_s, uint64_t count_limit, uint64_t count) {
  if (interval_s <= 0) return std::string();
  return fmt::format("[{}/{}:{}]", count_limit, interval_s, count);
}

}  // namespace plimb::tesk::common
