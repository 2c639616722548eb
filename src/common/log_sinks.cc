#include "common/log_sinks.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/make_shared.hpp>
#include <boost/smart_ptr/weak_ptr.hpp>

#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::log_detail {

struct DropReport {
  DropCounts counts;
  std::string failure;  // why the last unwritten record was not written
};

namespace {

namespace blog = boost::log;
namespace sinks = boost::log::sinks;
using blog::trivial::severity_level;

// The attribute that marks a report of lost records, with its DropReport.
const blog::attribute_name& ReportName() {
  static const blog::attribute_name name("KxDroppedRecords");
  return name;
}

std::string DroppedReportText(const DropReport& report) {
  std::string text;
  if (report.counts.behind > 0) {
    text = "log sink fell behind: " + std::to_string(report.counts.behind) +
           " records dropped since the last report (the queue holds " +
           std::to_string(kQueueRecords) + " records and " + std::to_string(kQueueBytes) +
           " bytes)";
  }
  if (report.counts.unwritten > 0) {
    if (!text.empty()) text += "; ";
    text += "log sink could not write: " + std::to_string(report.counts.unwritten) +
            " records dropped since the last report (" +
            logger::OutsideString(report.failure) + ")";
  }
  return text;
}

// Writes `line` on standard error unless that would block for long (a pipe
// that nobody reads): logging must not hold its threads or the exit there.
void WriteToStandardError(const std::string& line) {
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    struct pollfd writable = {STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&writable, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (writable.revents & POLLOUT) == 0) return;
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

// A report that cannot be a line of the log file, in the console's form.
void ReportOnStandardError(const DropReport& report) {
  WriteToStandardError("error [common] " + DroppedReportText(report) + "\n");
}

// The library's file sinks, as long as the core holds them.
std::mutex g_sinks_mu;  // guards g_file_sinks, g_kept_sinks and g_console_state
std::vector<boost::weak_ptr<FileSink>> g_file_sinks;
// Sinks whose thread was inside a write when they closed at exit: never
// destroyed, so that the exit does not wait for that write. Never freed.
std::vector<boost::shared_ptr<FileSink>>* g_kept_sinks = nullptr;

// The console sink's back end: one write(2) per record on standard error.
// Safe on several threads at once, so its frontend takes no lock: a thread
// blocked in the write (a reader that is gone) holds nothing that a flush, a
// sink change or the destruction at exit would wait for.
class ConsoleBackend
    : public sinks::basic_formatted_sink_backend<char, sinks::concurrent_feeding> {
 public:
  void consume(const blog::record_view& /*record*/, const string_type& text) {
    std::string line = text;
    line += '\n';
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(STDERR_FILENO, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // standard error closed or broken: the record is lost
      data += n;
      left -= static_cast<size_t>(n);
    }
  }
};
using ConsoleSink = sinks::unlocked_sink<ConsoleBackend>;

enum class ConsoleState { kNone, kInstalled, kRetired };
ConsoleState g_console_state = ConsoleState::kNone;
boost::shared_ptr<ConsoleSink> g_console;

// "<severity> [<channel>] <record text>".
void FormatConsoleLine(const blog::record_view& record, blog::formatting_ostream& os) {
  if (const auto severity = blog::extract<severity_level>("Severity", record)) {
    os << blog::trivial::to_string(*severity) << ' ';
  }
  if (const auto channel = blog::extract<std::string>("Channel", record)) {
    os << '[' << *channel << "] ";
  }
  if (const auto message = blog::extract<std::string>("Message", record)) os << *message;
}

// Reports are made at most once a second (steady clock, ns; 0: never),
// except by a flush, and by one thread at a time.
std::atomic<int64_t> g_last_report_ns{0};
constexpr int64_t kReportIntervalNs = 1000000000;
std::mutex g_report_mu;  // held while reports are made and pushed

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Pushes `report` to the core as an error record on common_logger; true
// when no such record opens (the core's level or switch) and the report went
// to standard error instead.
bool PushDroppedReport(const DropReport& report) {
  const Statement statement(blog::trivial::error, 0, 0);
  blog::record record =
      common_logger::get().open_record(blog::keywords::severity = blog::trivial::error);
  if (!record) {
    ReportOnStandardError(report);
    return true;
  }
  record.attribute_values().insert(ReportName(), blog::attributes::make_attribute_value(report));
  {
    blog::record_ostream stream(record);
    stream << RecordPrefix(__FILE__, __LINE__, __FUNCTION__, &statement)
           << DroppedReportText(report);
    stream.flush();
  }
  common_logger::get().push_record(std::move(record));
  return false;
}

// How many lines may wait for their file between two reads of its size: the
// stream's buffer holds a few kilobytes, so most of them are in the file.
constexpr size_t kLinesBetweenChecks = 1024;

}  // namespace

void CutRecordText(std::string* text, size_t limit) {
  const size_t size = text->size();
  if (size <= limit) return;
  const std::string mark_start = "...(record cut: ";
  // The mark's numbers have at most 20 digits each.
  size_t cut = limit - mark_start.size() - 2 * 20 - sizeof(" of  bytes)");
  for (int back = 0;
       back < 3 && cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  text->resize(cut);
  *text += mark_start + std::to_string(cut) + " of " + std::to_string(size) + " bytes)";
  text->shrink_to_fit();
}

FileBackend::~FileBackend() {
  if (fd_ >= 0) ::close(fd_);
}

void FileBackend::consume(const blog::record_view& record, const string_type& line) {
  const auto report = blog::extract<DropReport>(ReportName(), record);
  report_ = report ? report.get_ptr() : nullptr;
  std::string thrown;
  bool handed = false;
  errno = 0;
  try {
    // Throws only before the line is handed to a stream: when a file cannot
    // be begun or the one before cannot be moved to Target.
    text_file_backend::consume(record, line);
    handed = true;
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "unknown exception";
  }
  if (handed) {
    handed_ += WrittenSize(line);
    pending_.push_back(Line{handed_, report_ != nullptr});
    // A report must reach the file now, else standard error.
    if (report_ != nullptr) flush();
  }
  Check(errno);
  if (!handed) {
    if (report_ != nullptr) {
      ReportOnStandardError(*report_);
    } else {
      Lost(1, thrown);
    }
  } else if (pending_.size() >= next_check_) {
    Settle(/*closed=*/false, nullptr);
  }
  report_ = nullptr;
}

void FileBackend::flush() {
  errno = 0;
  text_file_backend::flush();
  Check(errno);
  if (stream_ != nullptr && stream_->is_open() && stream_->good()) {
    // Every line handed is in the file.
    whole_ = handed_;
    pending_.clear();
    next_check_ = kLinesBetweenChecks;
  }
}

void FileBackend::Opened(stream_type& file) {
  // The file before is closed: what it holds now is what it keeps.
  if (fd_ >= 0 || !pending_.empty()) Settle(/*closed=*/true, nullptr);
  stream_ = dynamic_cast<std::ofstream*>(&file);
  name_ = get_current_file_name().string();
  // When this fails (the folder replaced since), the stream's word is taken.
  fd_ = ::open(name_.c_str(), O_WRONLY | O_CLOEXEC);
  const std::streamoff at = file.tellp();
  handed_ = at > 0 ? static_cast<uint64_t>(at) : 0;
  whole_ = handed_;
  next_check_ = kLinesBetweenChecks;
}

void FileBackend::Check(int error) {
  if (stream_ == nullptr) return;
  if (stream_->is_open()) {
    if (stream_->good()) return;
    // A write failed. The stream keeps what it could not write and would
    // write it again later, after a line that may be cut: it is closed now,
    // and text_file_backend begins a new file for the next record.
    std::string failure = "writing " + name_ + " failed";
    if (error != 0) failure += ": " + std::error_code(error, std::generic_category()).message();
    stream_->close();
    Settle(/*closed=*/true, &failure);
  } else if (fd_ >= 0) {
    // Closed by text_file_backend, and no file begun after it.
    Settle(/*closed=*/true, nullptr);
  }
}

void FileBackend::Settle(bool closed, const std::string* failure) {
  uint64_t size = 0;
  struct stat st;
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
    size = static_cast<uint64_t>(st.st_size);
  } else if (closed) {
    // The file cannot be seen: the stream's word is taken.
    size = failure != nullptr ? whole_ : handed_;
  } else {
    return;
  }
  while (!pending_.empty() && pending_.front().end <= size) {
    whole_ = pending_.front().end;
    pending_.pop_front();
  }
  next_check_ = pending_.size() + kLinesBetweenChecks;
  if (!closed) return;
  // A line cut by the failure is no record: the file keeps whole lines.
  if (size > whole_ && fd_ >= 0) (void)::ftruncate(fd_, static_cast<off_t>(whole_));
  uint64_t records = 0;
  for (const Line& line : pending_) {
    if (!line.report) {
      ++records;
    } else if (report_ != nullptr) {
      ReportOnStandardError(*report_);
    }
  }
  if (records > 0) Lost(records, failure != nullptr ? *failure : "closing " + name_ + " failed");
  pending_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileBackend::Lost(uint64_t records, const std::string& failure) {
  if (queue_ != nullptr) {
    queue_->CountUnwritten(records, failure);
  } else {
    ReportOnStandardError(DropReport{DropCounts{0, records}, failure});
  }
}

blog::formatter CuttingFormatter(blog::formatter inner) {
  return [inner = std::move(inner)](const blog::record_view& record,
                                    blog::formatting_ostream& os) {
    inner(record, os);
    os.flush();
    // The storage holds this record's text alone: the sink clears it per record.
    CutRecordText(os.rdbuf()->storage(), kMaxLineSize);
  };
}

void AddFileSink(const boost::shared_ptr<FileSink>& sink) {
  std::lock_guard<std::mutex> lock(g_sinks_mu);
  blog::core::get()->add_sink(sink);
  g_file_sinks.erase(std::remove_if(g_file_sinks.begin(), g_file_sinks.end(),
                                    [](const auto& weak) { return weak.expired(); }),
                     g_file_sinks.end());
  g_file_sinks.push_back(sink);
  if (g_console) blog::core::get()->remove_sink(g_console);
  g_console.reset();
  g_console_state = ConsoleState::kRetired;
}

std::vector<boost::shared_ptr<FileSink>> FileSinks() {
  std::vector<boost::shared_ptr<FileSink>> sinks;
  std::lock_guard<std::mutex> lock(g_sinks_mu);
  for (const auto& weak : g_file_sinks) {
    if (auto sink = weak.lock()) sinks.push_back(std::move(sink));
  }
  return sinks;
}

void InstallConsoleSink() {
  std::lock_guard<std::mutex> lock(g_sinks_mu);
  if (g_console_state != ConsoleState::kNone) return;
  g_console = boost::make_shared<ConsoleSink>();
  g_console->set_formatter(CuttingFormatter(blog::formatter(&FormatConsoleLine)));
  blog::core::get()->add_sink(g_console);
  g_console_state = ConsoleState::kInstalled;
}

void ReportDroppedRecords(bool force) {
  if (!force) {
    if (!g_drops_unreported.load(std::memory_order_relaxed)) return;
    const int64_t now = SteadyNs();
    int64_t last = g_last_report_ns.load(std::memory_order_relaxed);
    if (last != 0 && now - last < kReportIntervalNs) return;
    if (!g_last_report_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  }
  std::unique_lock<std::mutex> lock(g_report_mu, std::defer_lock);
  if (force) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return;
  }
  g_drops_unreported.store(false, std::memory_order_relaxed);
  for (const auto& sink : FileSinks()) {
    DropReport report;
    report.counts = sink->TakeReport(force, &report.failure);
    if (report.counts.Empty()) {
      // A report still waits in the queue: the next statement tries again.
      if (sink->GetStats().unreported > 0) {
        g_drops_unreported.store(true, std::memory_order_relaxed);
      }
      continue;
    }
    sink->DeliverReport(report.counts, [&report] { return PushDroppedReport(report); });
  }
}

bool CloseFileSinks(std::chrono::steady_clock::time_point deadline) {
  bool done = true;
  for (const auto& sink : FileSinks()) {
    const RecordQueue::Closed closed = sink->Close(deadline);
    if (!closed.unreported.Empty()) {
      ReportOnStandardError(DropReport{closed.unreported, closed.failure});
    }
    if (closed.writing) {
      done = false;
      std::lock_guard<std::mutex> lock(g_sinks_mu);
      if (g_kept_sinks == nullptr) g_kept_sinks = new std::vector<boost::shared_ptr<FileSink>>();
      g_kept_sinks->push_back(sink);
    }
  }
  return done;
}

void ReportUnreportedOnStandardError() {
  for (const auto& sink : FileSinks()) {
    DropReport report;
    report.counts = sink->TakeReport(/*force=*/true, &report.failure);
    if (!report.counts.Empty()) ReportOnStandardError(report);
  }
}

}  // namespace plimb::tesk::log_detail
