// The sinks the library adds to the Boost.Log core, and the bounds that keep
// logging from stopping the process or growing it.
//
// - Record size: the library's statements cut their record text to
//   kMaxRecordSize bytes on the writing thread, before the record reaches
//   any sink (CutRecordText, marked "...(record cut: <kept> of <size>
//   bytes)"), so a long record costs a queue no more than that. The file
//   and console sinks also cut a formatted line past kMaxLineSize, for
//   records that other code writes through the core uncut.
// - File sinks (Logger::Initialize): asynchronous, over a RecordQueue
//   (common/log_queue.h) bounded in records and bytes. A record that does not
//   fit is dropped and counted; so is a record that the file does not take
//   (FileBackend: a full drive, a file size limit, a folder gone or not a
//   folder). The statements report the counts (ReportDroppedRecords): "log
//   sink fell behind: N records dropped since the last report ..." and "log
//   sink could not write: N records dropped since the last report (<why>)",
//   at most once a second while records are being lost, and at every
//   Logger::Flush; the report needs no room in the queue. When it does not
//   reach the file, it goes to standard error.
// - At exit (CloseFileSinks): the queued records are written for at most a
//   deadline; the rest are dropped, and every count not yet reported goes to
//   standard error.
// - The console sink: until the first file sink is added, every record the
//   core admits goes to standard error, one line each ("<severity>
//   [<channel>] <record text>"), never to standard output (where Boost.Log's
//   own default sink would write them).
//   Added on the process's first log statement or set-up, removed for good
//   when a file sink is added.
//
// Internal to the logging facade. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include <boost/log/core/record_view.hpp>
#include <boost/log/expressions/formatter.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include "common/log_queue.h"

namespace plimb::tesk::log_detail {

// A report of lost records, as its record carries it.
struct DropReport;

// The longest record text a statement of the library queues.
inline constexpr size_t kMaxRecordSize = 16384;
// The least RotationSize a file sink uses. Boost.Log's text file back end
// begins a new file when the bytes written plus the next line's would reach
// RotationSize, and it does so also on a file it has just begun: a line of
// RotationSize bytes or more rotates for ever and stops logging. So every
// line must stay below it: a statement's record text of at most 16 KiB, plus
// up to 1023 bytes that the settings' Format adds (time stamp, severity,
// channel, its own words), stays within kMaxLineSize, and a longer line is
// cut there. A settings file's smaller RotationSize is raised to this one.
inline constexpr uint64_t kMinRotationSize = 17408;
// The longest line a sink of the library writes.
inline constexpr size_t kMaxLineSize = kMinRotationSize - 1;
static_assert(kMaxRecordSize + 1023 <= kMaxLineSize, "Format has room beside a whole record");

// Cuts `text` to at most `limit` bytes, mark included, without splitting a
// UTF-8 sequence, and gives back the storage beyond it.
void CutRecordText(std::string* text, size_t limit);

// The file back end of the library's file sinks: Boost.Log's text file back
// end, which also finds out which lines the file took. A line handed to the
// file stream lands later (the stream buffers it), or not at all (no room,
// the file size limit, a failed close at rotation); Boost.Log's own calls
// throw when a file cannot be begun or moved (a folder gone or not a
// folder). So the back end keeps the end offsets of the lines that may not
// be in the file yet, and when a write fails or a file is closed it reads
// the file's size (through a descriptor of its own, which follows the file
// when it is moved): a line that ends within it is in the file; a line cut
// by the failure is cut off again, so that the file holds whole lines only,
// and the stream of a file whose write failed is closed at once, so that
// nothing more reaches that file; the lines that are not in the file are
// counted in the sink's queue (RecordQueue::CountUnwritten), and a report of
// dropped records that did not land goes to standard error.
//
// A line ends in the file with its own newline when it ends in one (a record
// text or a Format that ends in a newline), else with one that the back end
// adds: text_file_backend's insert_if_missing mode, which the constructor
// sets over any argument and which is not changed after. The end offsets
// count exactly the bytes written (WrittenSize), so that a record whose line
// ends in a newline moves no later line's end.
//
// Runs on the sink's feeding thread (or a thread that flushes), under the
// sink's back-end lock, which guards every member.
class FileBackend : public boost::log::sinks::text_file_backend {
 public:
  // The arguments of text_file_backend.
  template <typename... Args>
  explicit FileBackend(const Args&... args) : text_file_backend(args...) {
    text_file_backend::set_auto_newline_mode(boost::log::sinks::insert_if_missing);
    set_open_handler([this](stream_type& file) { Opened(file); });
  }
  ~FileBackend();

  // Where the records that the file does not take are counted.
  // REQUIRES: called before the first record; `queue` outlives the back end's
  // writes (the sink that holds this back end).
  void CountUnwrittenIn(RecordQueue* queue) { queue_ = queue; }

  void consume(const boost::log::record_view& record, const string_type& line);
  void flush();

 private:
  // A line handed to the stream and not known to be in the file.
  struct Line {
    uint64_t end;  // its end offset in the file, newline included
    bool report;   // the line of report_, not a record
  };

  // The open handler: a new file was begun, the one before is closed.
  void Opened(stream_type& file);
  // After a call into text_file_backend: settles the file when a write
  // failed (`error`, the errno after the call) or when it was closed.
  void Check(int error);
  // Finds the pending lines that the file holds. When `closed` (no more
  // writes reach the file), cuts off what follows the last whole one, counts
  // the lines not in the file as lost for `failure` (null: its close failed),
  // and lets the file go.
  void Settle(bool closed, const std::string* failure);
  // Counts `records` not written, for `failure`.
  void Lost(uint64_t records, const std::string& failure);

  // The bytes that the file takes for `line`: the line, and the newline
  // added when it does not end in one.
  static uint64_t WrittenSize(const string_type& line) {
    return line.size() + (line.empty() || line.back() != '\n' ? 1 : 0);
  }
  // The newline mode is fixed: WrittenSize counts what it writes.
  using text_file_backend::set_auto_newline_mode;

  RecordQueue* queue_ = nullptr;
  const DropReport* report_ = nullptr;  // the report being written, if any
  std::ofstream* stream_ = nullptr;  // the back end's file stream, once a file was begun
  int fd_ = -1;                      // the file being written, or -1
  std::string name_;                 // its name when it was begun
  uint64_t handed_ = 0;              // the offset after the last line handed to it
  uint64_t whole_ = 0;               // the end of the last line known to be in it
  std::deque<Line> pending_;         // lines after whole_, in file order
  size_t next_check_ = 0;            // pending_'s size at which its file's size is read
};

using FileSink = boost::log::sinks::asynchronous_sink<FileBackend, RecordQueue>;

// `inner` (the settings' Format, or the record text alone when empty) with
// the cut to kMaxLineSize bytes.
boost::log::formatter CuttingFormatter(boost::log::formatter inner);

// Adds `sink` to the core, keeps it among the library's file sinks and
// removes the console sink for good.
void AddFileSink(const boost::shared_ptr<FileSink>& sink);

// The library's file sinks still in the core.
std::vector<boost::shared_ptr<FileSink>> FileSinks();

// Adds the console sink once per process, unless a file sink was added.
void InstallConsoleSink();

// Reports the records that the library's file sinks lost and no report
// carries yet: for each such sink, an error record on common_logger, "log
// sink fell behind: N records dropped since the last report (the queue holds
// 16384 records and 25165824 bytes)" for the records its queue dropped, "log
// sink could not write: N records dropped since the last report (<why the
// last of them was not written>)" for those its file did not take (both
// texts, joined by "; ", when there are both), which that sink's queue
// admits past its bounds (RecordQueue::DeliverReport) and its back end
// writes, or writes on standard error when the file does not take it; on
// standard error at once when the core admits no error record. Without
// `force`, at most once a second, one thread at a time, and not for a sink
// whose last report is still queued; costs one load when nothing was lost.
// REQUIRES: called within a statement (counted as under way, log_exit.h).
void ReportDroppedRecords(bool force);

// Closes the queues of the library's file sinks at exit: each writes what it
// holds until `deadline`; the rest is dropped, and each sink's counts not yet
// reported go to standard error. A sink whose thread is still inside a
// write is kept alive for good, so that its destruction at exit does not wait
// for that write. True when every sink's thread is done (none is kept).
// REQUIRES: logging is closed at exit (log_exit.h).
bool CloseFileSinks(std::chrono::steady_clock::time_point deadline);

// Writes on standard error the counts that the library's file sinks hold and
// no report carries: those that the flush after CloseFileSinks found (lines
// in a file stream's buffer that the file did not take).
// REQUIRES: logging is closed at exit (log_exit.h).
void ReportUnreportedOnStandardError();

}  // namespace plimb::tesk::log_detail
