#include "support/log_capture.h"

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
  boost::shared_ptr<boost::log::sinks::sink> sink;
};

namespace {

namespace blog = boost::log;

class CaptureBackend
    : public blog::sinks::basic_sink_backend<blog::sinks::concurrent_feeding> {
 public:
  explicit CaptureBackend(std::weak_ptr<LogCapture::State> state) : state_(std::move(state)) {}

  void consume(const blog::record_view& rec) {
    auto state = state_.lock();
    if (!state) return;
    LogCapture::Record record;
    record.channel = blog::extract_or_default<std::string>("Channel", rec, std::string());
    record.severity = blog::extract_or_default<blog::trivial::severity_level>(
        "Severity", rec, blog::trivial::trace);
    record.text = blog::extract_or_default<std::string>(blog::aux::default_attribute_names::message(),
                                                        rec, std::string());
    record.message = LogCapture::StripPrefix(record.text);
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->records.push_back(std::move(record));
    }
    state->arrived.notify_all();
  }

 private:
  std::weak_ptr<LogCapture::State> state_;
};

}  // namespace

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  auto sink = boost::make_shared<blog::sinks::synchronous_sink<CaptureBackend>>(
      boost::make_shared<CaptureBackend>(state_));
  state_->sink = sink;
  blog::core::get()->add_sink(sink);
}

LogCapture::~LogCapture() {
  blog::core::get()->remove_sink(state_->sink);
  // Waits for a record a worker thread is still handing to the sink (it
  // holds the sink's lock), so the sink is not destroyed under it.
  using Sink = blog::sinks::synchronous_sink<CaptureBackend>;
  boost::static_pointer_cast<Sink>(state_->sink)->locked_backend();
}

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
