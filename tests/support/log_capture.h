// LogCapture: a test sink that keeps every log record the library writes.
//
//   LogCapture capture;                      // installed on the logging core
//   DoSomething();
//   EXPECT_THAT(capture.Messages(), Contains("build new client failed"));
//   EXPECT_TRUE(capture.WaitFor("watch lost", std::chrono::seconds(10)));
//
// For its lifetime a LogCapture keeps, in arrival order, each record's
// channel, severity and text. All captures share one synchronous sink, added
// to the Boost.Log core by the first and left there for the rest of the
// process (records pass through it when no capture is alive); a capture
// adds it again when something removed it. Records still pass the core's own
// filter and enabled switch (Logger::SetCoreSeverityLvl, Logger::SetEnabled),
// so a capture sees exactly what a log file would. Several captures may be
// alive at once; each sees every record written while it is alive.
//
// Thread-safe: records may arrive from any thread while the test thread reads.
#ifndef SUPPORT_LOG_CAPTURE_H_
#define SUPPORT_LOG_CAPTURE_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/log/trivial.hpp>

namespace plimb::tesk::testing {

class LogCapture {
 public:
  struct Record {
    std::string channel;  // the module logger's channel, e.g. "kvclient"
    boost::log::trivial::severity_level severity;
    std::string text;     // the whole record text: "[tid] [file:line] [func()] message"
    std::string message;  // text after the "[tid] [file:line] [func()] " prefix
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record so far, in arrival order.
  std::vector<Record> Records() const;
  // The `message` of every record so far.
  std::vector<std::string> Messages() const;
  // How many records so far have `part` in their text.
  size_t Count(std::string_view part) const;
  // Waits until a record with `part` in its text has arrived; false on timeout.
  bool WaitFor(std::string_view part, std::chrono::milliseconds timeout) const;
  // Forgets the records so far.
  void Clear();

  // The text after the record prefix "[tid] [file:line] [func()] "; the whole
  // text when it has no such prefix.
  static std::string StripPrefix(const std::string& text);

  struct State;  // internal: the records, shared with the sink's back end

 private:
  std::shared_ptr<State> state_;  // shared with the sink's back end
};

}  // namespace plimb::tesk::testing

#endif  // SUPPORT_LOG_CAPTURE_H_
