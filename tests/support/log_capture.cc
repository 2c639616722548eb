#include "support/log_capture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

namespace plimb::tesk::testing {

struct LogCapture::State {
  mutable std::mutex mu;
  mutable std::condition_variable arrived;  // signalled on every record
  std::vector<Record> records;              // guarded by mu
};

namespace {

namespace blog = boost::log;

// The back end of the one capture sink: hands each record to every
// LogCapture alive. Its sink's front end serialises every call: consume under
// the back-end lock, the others through locked_backend().
class CaptureBackend
    : public blog::sinks::basic_sink_backend<blog::sinks::synchronized_feeding> {
 public:
  // Adds `state` to the captures.
  void Attach(std::shared_ptr<LogCapture::State> state) { states_.push_back(std::move(state)); }

  // Removes `state`; no record reaches it once this returns.
  void Detach(const LogCapture::State* state) {
    states_.erase(std::remove_if(states_.begin(), states_.end(),
                                 [state](const auto& s) { return s.get() == state; }),
                  states_.end());
  }

  // Runs on the logging thread, inside the core's push of the record.
  void consume(const blog::record_view& rec) {
    // The record lives on for this call through the logging thread's
    // reference, but that reference too is dropped inside libboost_log; an
    // asynchronous sink's feeding thread may then drop the last one and free
    // the record. This reference of our own is dropped here, in instrumented
    // code, after the reads below, so the checker sees them ordered before
    // that free.
    const blog::record_view held(rec);
    if (states_.empty()) return;
    LogCapture::Record record;
    record.channel = blog::extract_or_default<std::string>("Channel", rec, std::string());
    record.severity = blog::extract_or_default<blog::trivial::severity_level>(
        "Severity", rec, blog::trivial::trace);
    record.text = blog::extract_or_default<std::string>(blog::aux::default_attribute_names::message(),
                                                        rec, std::string());
    record.message = LogCapture::StripPrefix(record.text);
    for (const auto& state : states_) {
      {
        std::lock_guard<std::mutex> state_lock(state->mu);
        state->records.push_back(record);
      }
      state->arrived.notify_all();
    }
  }

 private:
  std::vector<std::shared_ptr<LogCapture::State>> states_;
};

using CaptureSink = blog::sinks::synchronous_sink<CaptureBackend>;

// The capture sink, made once. It stays in the core for the rest of the
// process and is never destroyed while threads log: every record takes the
// sink from the core when it opens and drops that reference inside
// libboost_log, where ThreadSanitizer does not see it, so a capture that
// destroyed a sink of its own would seem to destroy it under such a thread.
const boost::shared_ptr<CaptureSink>& TheSink() {
  static const boost::shared_ptr<CaptureSink> sink =
      boost::make_shared<CaptureSink>(boost::make_shared<CaptureBackend>());
  return sink;
}

}  // namespace

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  const auto& sink = TheSink();
  sink->locked_backend()->Attach(state_);
  // Again for every capture: a test may have removed every sink.
  blog::core::get()->add_sink(sink);
}

LogCapture::~LogCapture() { TheSink()->locked_backend()->Detach(state_.get()); }

std::vector<LogCapture::Record> LogCapture::Records() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->records;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> messages;
  std::lock_guard<std::mutex> lock(state_->mu);
  for (const Record& record : state_->records) messages.push_back(record.message);
  return messages;
}

size_t LogCapture::Count(std::string_view part) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  size_t count = 0;
  for (const Record& record : state_->records) {
    if (record.text.find(part) != std::string::npos) ++count;
  }
  return count;
}

bool LogCapture::WaitFor(std::string_view part, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->arrived.wait_for(lock, timeout, [&] {
    for (const Record& record : state_->records) {
      if (record.text.find(part) != std::string::npos) return true;
    }
    return false;
  });
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->records.clear();
}

std::string LogCapture::StripPrefix(const std::string& text) {
  // Three bracketed fields, each followed by one blank.
  size_t pos = 0;
  for (int field = 0; field < 3; ++field) {
    if (pos >= text.size() || text[pos] != '[') return text;
    const size_t close = text.find("] ", pos);
    if (close == std::string::npos) return text;
    pos = close + 2;
  }
  return text.substr(pos);
}

}  // namespace plimb::tesk::testing
