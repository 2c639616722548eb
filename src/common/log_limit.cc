#include "tesk_log/log_limit.h"

#include <fmt/format.h>

namespace plimb::tesk::common {

thread_local LogLimitRecorder pl_recorder;

namespace {

// Set on a thread once its exit has begun destroying pl_recorder. Trivially
// destructible, so it stays readable until the thread is gone.
thread_local bool recorder_destroyed = false;

// Built right after the thread's pl_recorder, so thread exit destroys it, and
// raises the flag, just before the recorder.
struct RecorderExitMark {
  ~RecorderExitMark() { recorder_destroyed = true; }
};

// The calling thread's pl_recorder, or null once thread exit destroyed it.
LogLimitRecorder* ThreadRecorder() {
  if (recorder_destroyed) return nullptr;
  LogLimitRecorder* recorder = &pl_recorder;
  static thread_local RecorderExitMark exit_mark;
  (void)exit_mark;
  return recorder;
}

}  // namespace

LogLimitRecorder::~LogLimitRecorder() {
  for (LogLimitSite* site : bound_sites_) *site = LogLimitSite();
}

void LogLimitRecorder::Bind(LogLimitSite* site, std::string_view file, int32_t line) {
  site->info = &Find(file, line);
  site->recorder = this;
  bound_sites_.push_back(site);
}

LogLimitInfo& LogLimitRecorder::Find(std::string_view file, int32_t line) {
  auto it = sites_.find(file);
  if (it == sites_.end()) it = sites_.emplace(file, std::unordered_map<int32_t, LogLimitInfo>()).first;
  return it->second[line];
}

bool LogShouldLimit(const std::string_view& file, int32_t line, int64_t interval_s,
                    uint64_t count_limit, uint64_t* count) {
  if (interval_s <= 0) return false;
  LogLimitRecorder* recorder = ThreadRecorder();
  return recorder != nullptr && recorder->ShouldLimit(file, line, interval_s, count_limit, count);
}

bool BindLogLimitSite(LogLimitSite* site, std::string_view file, int32_t line) {
  LogLimitRecorder* recorder = ThreadRecorder();
  if (recorder == nullptr) return false;
  recorder->Bind(site, file, line);
  return true;
}

std::string MakeLimitStr(int64_t interval_s, uint64_t count_limit, uint64_t count) {
  if (interval_s <= 0) return std::string();
  return fmt::format("[{}/{}:{}]", count_limit, interval_s, count);
}

}  // namespace plimb::tesk::common
