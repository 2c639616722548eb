// The sinks the library adds to the Boost.Log core, and the bounds that keep
// logging from stopping the process or growing it.
//
// - File sinks (Logger::Initialize): asynchronous, over a queue of at most
//   kQueueRecords records. A record that finds the queue full is dropped and
//   counted; the statements of the process report the count (one error
//   record on common_logger, "log sink fell behind: N records dropped ...",
//   at most once a second while records are being dropped, and once more at
//   exit), so a sink that cannot keep up costs records, never the process's
//   memory, and never blocks a writer.
// - Every sink the library adds writes a record of at most kMaxRecordSize
//   bytes: a longer one is cut, marked "...(record cut: <kept> of <size>
//   bytes)". Boost.Log's text file back end rotates for ever on a record that
//   does not fit an empty file, so RotationSize must be at least
//   kMinRotationSize, which is larger.
// - The console sink: until the first file sink is added, every record the
//   core admits goes to standard error, one line each ("<severity>
//   [<channel>] <record text>"), never to standard output (where Boost.Log's
//   own default sink would write them).
//   Added on the process's first log statement or set-up, removed for good
//   when a file sink is added.
//
// Internal to the logging facade. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/bounded_fifo_queue.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/expressions/formatter.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

namespace plimb::tesk::log_detail {

// The least RotationSize a settings file may give.
inline constexpr uint64_t kMinRotationSize = 65536;
// The longest formatted record a sink of the library writes.
inline constexpr size_t kMaxRecordSize = 16384;
static_assert(kMaxRecordSize < kMinRotationSize, "a record must fit an empty file");
// The records a file sink's queue holds.
inline constexpr size_t kQueueRecords = 16384;

// The overflow strategy of the file sinks' queue: drop and count.
struct DropAndCount {
  template <typename Lock>
  bool on_overflow(const boost::log::record_view& /*record*/, Lock& /*queue_lock*/) {
    CountDropped();
    return false;
  }
  void on_queue_space_available() {}
  void interrupt() {}
  static void CountDropped();
};

using FileSink = boost::log::sinks::asynchronous_sink<
    boost::log::sinks::text_file_backend,
    boost::log::sinks::bounded_fifo_queue<kQueueRecords, DropAndCount>>;

// `inner` (the settings' Format, or the record text alone when empty) with
// the cut to kMaxRecordSize bytes.
boost::log::formatter CuttingFormatter(boost::log::formatter inner);

// Adds `sink` to the core, keeps it among the library's file sinks and
// removes the console sink for good.
void AddFileSink(const boost::shared_ptr<FileSink>& sink);

// The library's file sinks still in the core.
std::vector<boost::shared_ptr<FileSink>> FileSinks();

// Writes out the queued records of the library's file sinks still in the
// core and flushes their files. Touches no other sink.
void FlushFileSinks();

// Adds the console sink once per process, unless a file sink was added.
void InstallConsoleSink();

// Records dropped by full queues since the process started.
uint64_t DroppedRecords();

// Writes the report of records dropped and not yet reported, when there are
// any and the last report is a second old (always when `at_exit`); true when
// it wrote one.
// REQUIRES: called within a statement (counted as under way), or by the close
// at exit.
bool ReportDroppedRecords(bool at_exit);

}  // namespace plimb::tesk::log_detail
