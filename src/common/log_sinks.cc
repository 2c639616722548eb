#include "common/log_sinks.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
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

#include "tesk_log/tesk_log.h"

namespace plimb::tesk::log_detail {
namespace {

namespace blog = boost::log;
namespace sinks = boost::log::sinks;
using blog::trivial::severity_level;

// The attribute that marks a report of dropped records, with their count.
const blog::attribute_name& ReportCountName() {
  static const blog::attribute_name name("KxDroppedRecords");
  return name;
}

std::string DroppedReportText(uint64_t dropped) {
  return "log sink fell behind: " + std::to_string(dropped) +
         " records dropped since the last report (the queue holds " +
         std::to_string(kQueueRecords) + " records and " + std::to_string(kQueueBytes) +
         " bytes)";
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
void ReportOnStandardError(uint64_t dropped) {
  WriteToStandardError("error [common] " + DroppedReportText(dropped) + "\n");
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

// Pushes the report of `dropped` records to the core as an error record on
// common_logger; true when no such record opens (the core's level or switch)
// and the report went to standard error instead.
bool PushDroppedReport(uint64_t dropped) {
  const Statement statement(blog::trivial::error, 0, 0);
  blog::record record =
      common_logger::get().open_record(blog::keywords::severity = blog::trivial::error);
  if (!record) {
    ReportOnStandardError(dropped);
    return true;
  }
  record.attribute_values().insert(ReportCountName(),
                                   blog::attributes::make_attribute_value(dropped));
  {
    blog::record_ostream stream(record);
    stream << RecordPrefix(__FILE__, __LINE__, __FUNCTION__, &statement)
           << DroppedReportText(dropped);
    stream.flush();
  }
  common_logger::get().push_record(std::move(record));
  return false;
}

// The active file's name and size (-1 when there is none).
struct FileState {
  std::string name;
  int64_t size = -1;
};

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

void FileBackend::consume(const blog::record_view& record, const string_type& line) {
  const auto dropped = blog::extract<uint64_t>(ReportCountName(), record);
  if (!dropped) {
    text_file_backend::consume(record, line);
    return;
  }
  // A report: it must reach the file, else standard error. Boost.Log does not
  // tell a failed write (a full drive), so the file must have grown by it.
  const auto state = [this] {
    flush();
    FileState file;
    file.name = get_current_file_name().string();
    struct stat st;
    if (!file.name.empty() && ::stat(file.name.c_str(), &st) == 0) file.size = st.st_size;
    return file;
  };
  const FileState before = state();
  try {
    text_file_backend::consume(record, line);
  } catch (...) {
    ReportOnStandardError(*dropped);
    throw;
  }
  const FileState after = state();
  const int64_t length = static_cast<int64_t>(line.size());
  const bool same_file = after.name == before.name && before.size >= 0;
  const bool landed = after.size >= (same_file ? before.size : 0) + length;
  if (!landed) ReportOnStandardError(*dropped);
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
    const uint64_t dropped = sink->TakeReport(force);
    if (dropped == 0) {
      // A report still waits in the queue: the next statement tries again.
      if (sink->GetStats().unreported > 0) {
        g_drops_unreported.store(true, std::memory_order_relaxed);
      }
      continue;
    }
    sink->DeliverReport(dropped, [dropped] { return PushDroppedReport(dropped); });
  }
}

bool CloseFileSinks(std::chrono::steady_clock::time_point deadline) {
  bool done = true;
  for (const auto& sink : FileSinks()) {
    const RecordQueue::Closed closed = sink->Close(deadline);
    if (closed.unreported > 0) ReportOnStandardError(closed.unreported);
    if (closed.writing) {
      done = false;
      std::lock_guard<std::mutex> lock(g_sinks_mu);
      if (g_kept_sinks == nullptr) g_kept_sinks = new std::vector<boost::shared_ptr<FileSink>>();
      g_kept_sinks->push_back(sink);
    }
  }
  return done;
}

}  // namespace plimb::tesk::log_detail
