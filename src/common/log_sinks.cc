#include "common/log_sinks.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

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

// Records dropped by full queues: in all, and not yet reported.
std::atomic<uint64_t> g_dropped{0};
std::atomic<uint64_t> g_unreported{0};
// When the last report was written (steady clock, ns; 0: never).
std::atomic<int64_t> g_last_report_ns{0};
constexpr int64_t kReportIntervalNs = 1000000000;

// Cuts the formatted record in `text` to kMaxRecordSize bytes, mark
// included, without splitting a UTF-8 sequence.
void CutRecord(std::string* text) {
  const size_t size = text->size();
  const std::string mark_start = "...(record cut: ";
  // The mark's numbers have at most 20 digits each.
  size_t cut = kMaxRecordSize - mark_start.size() - 2 * 20 - sizeof(" of  bytes)");
  for (int back = 0;
       back < 3 && cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  text->resize(cut);
  *text += mark_start + std::to_string(cut) + " of " + std::to_string(size) + " bytes)";
}

// The library's file sinks, as long as the core holds them.
std::mutex g_sinks_mu;  // guards g_file_sinks and g_console_state
std::vector<boost::weak_ptr<FileSink>> g_file_sinks;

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

// Writes one error record on common_logger, outside the statement macro (the
// close at exit skips statements).
void WriteDroppedReport(uint64_t dropped) {
  blog::record record =
      common_logger::get().open_record(blog::keywords::severity = blog::trivial::error);
  if (!record) return;
  blog::record_ostream stream(record);
  const Statement statement(blog::trivial::error, 0, 0);
  stream << RecordPrefix(__FILE__, __LINE__, __FUNCTION__, &statement)
         << "log sink fell behind: " << dropped
         << " records dropped since the last report (the queue holds " << kQueueRecords
         << " records)";
  stream.flush();
  common_logger::get().push_record(std::move(record));
}

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void DropAndCount::CountDropped() {
  g_dropped.fetch_add(1, std::memory_order_relaxed);
  g_unreported.fetch_add(1, std::memory_order_relaxed);
}

blog::formatter CuttingFormatter(blog::formatter inner) {
  return [inner = std::move(inner)](const blog::record_view& record,
                                    blog::formatting_ostream& os) {
    inner(record, os);
    os.flush();
    // The storage holds this record's text alone: the sink clears it per record.
    std::string* text = os.rdbuf()->storage();
    if (text->size() > kMaxRecordSize) CutRecord(text);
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

void FlushFileSinks() {
  for (const auto& sink : FileSinks()) sink->flush();
}

void InstallConsoleSink() {
  std::lock_guard<std::mutex> lock(g_sinks_mu);
  if (g_console_state != ConsoleState::kNone) return;
  g_console = boost::make_shared<ConsoleSink>();
  g_console->set_formatter(CuttingFormatter(blog::formatter(&FormatConsoleLine)));
  blog::core::get()->add_sink(g_console);
  g_console_state = ConsoleState::kInstalled;
}

uint64_t DroppedRecords() { return g_dropped.load(std::memory_order_relaxed); }

bool ReportDroppedRecords(bool at_exit) {
  if (g_unreported.load(std::memory_order_relaxed) == 0) return false;
  // The report's own record may find the queue full again.
  thread_local bool reporting = false;
  if (reporting) return false;
  const int64_t now = SteadyNs();
  int64_t last = g_last_report_ns.load(std::memory_order_relaxed);
  if (!at_exit && last != 0 && now - last < kReportIntervalNs) return false;
  if (!g_last_report_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    return false;
  }
  const uint64_t dropped = g_unreported.exchange(0, std::memory_order_relaxed);
  if (dropped == 0) return false;
  reporting = true;
  WriteDroppedReport(dropped);
  reporting = false;
  return true;
}

}  // namespace plimb::tesk::log_detail
