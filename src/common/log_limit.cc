#include "tesk_log/log_limit.h"

#include <fmt/format.h>

namespace plimb::tesk::common {

thread_local LogLimitRecorder pl_recorder;

LogLimitInfo& LogLimitRecorder::Find(std::string_view file, int32_t line) {
  auto it = sites_.find(file);
  if (it == sites_.end()) it = sites_.emplace(file, std::unordered_map<int32_t, LogLimitInfo>()).first;
  return it->second[line];
}

bool LogShouldLimit(const std::string_view& file, int32_t line, int64_t interval_s,
                    uint64_t count_limit, uint64_t* count) {
  if (interval_s <= 0) return false;
  return pl_recorder.ShouldLimit(file, line, interval_s, count_limit, count);
}

void BindLogLimitSite(LogLimitSite* site, std::string_view file, int32_t line) {
  site->recorder = &pl_recorder;
  site->info = &pl_recorder.Find(file, line);
}

std::string MakeLimitStr(int64_t interval_s, uint64_t count_limit, uint64_t count) {
  if (interval_s <= 0) return std::string();
  return fmt::format("[{}/{}:{}]", count_limit, interval_s, count);
}

}  // namespace plimb::tesk::common
