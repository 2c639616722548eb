// RecordQueue: the queue between the library's log statements and a file
// sink's feeding thread (the queueing strategy of a Boost.Log
// asynchronous_sink), bounded in records and in bytes, and the count of the
// records that the sink lost.
//
// - Writers never wait: a record that would take the queue past
//   kQueueRecords records or kQueueBytes bytes is dropped and counted. A
//   record's bytes are its text's storage plus kRecordOverhead for the rest
//   of the record; the library's statements cut their text before it is
//   queued (tesk_log.h), so a flood of long records costs at most
//   kQueueBytes, not kQueueRecords times their length.
// - The sink's back end counts here the records that it handed to the file
//   and the file did not take (CountUnwritten: a full drive, a file size
//   limit, a folder that is gone), so that every record queued is either in
//   the file or counted.
// - The counts reach the operator without a free slot: a report of the
//   records lost ("log sink fell behind: ...", "log sink could not write:
//   ...", made by a writer, common/log_sinks.h) is delivered through
//   DeliverReport and admitted past both bounds, one at a time (TakeReport
//   hands out no count while a report waits in the queue, unless forced by a
//   flush). Reports are outside the bounds and the figures of Stats.
// - Exit: Close waits until the feeding thread wrote every queued record, or
//   until a deadline; what is left then is discarded and counted, and the
//   unreported counts are handed to the caller.
//
// Thread-safe. The protected members are the frontend's interface: writers
// call enqueue and try_enqueue from any thread; the dequeue calls come from
// the sink's one feeding thread (or a thread that flushes in its place).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include <boost/log/core/record_view.hpp>

namespace plimb::tesk::log_detail {

// The records a file sink's queue holds.
inline constexpr size_t kQueueRecords = 16384;
// What a queued record costs besides its text: the record's attribute values
// (time stamp, thread and process ids, line id, severity, channel), their
// set and the allocator's headers; about 1,200 bytes with glibc's allocator
// for a record of the library's statements, rounded up.
inline constexpr size_t kRecordOverhead = 1280;
// The bytes a file sink's queue holds: 16384 records whose text takes up to
// about 256 bytes, or about 1,400 records cut at 16 KiB.
inline constexpr size_t kQueueBytes = 24 << 20;

// Set when a queue counts a record that no report carries yet; cleared by
// the reporter (common/log_sinks.h) before it looks at the queues. A hint
// that lets a statement skip that look in one load.
inline std::atomic<bool> g_drops_unreported{false};

// Records lost, by cause, as a report carries them.
struct DropCounts {
  uint64_t behind = 0;     // dropped by the queue: it was full
  uint64_t unwritten = 0;  // handed to the file, which did not take them
  bool Empty() const { return behind == 0 && unwritten == 0; }
  DropCounts& operator+=(const DropCounts& other) {
    behind += other.behind;
    unwritten += other.unwritten;
    return *this;
  }
};

class RecordQueue {
 public:
  // What the queue holds and held, for tests and benchmarks; reports are
  // not counted as records or bytes.
  struct Stats {
    size_t records = 0;       // queued now
    size_t bytes = 0;         // their bytes, as counted against kQueueBytes
    size_t most_records = 0;  // the most ever queued at once
    size_t most_bytes = 0;    // the most bytes ever queued at once
    uint64_t dropped = 0;     // records dropped by this queue in all
    uint64_t unwritten = 0;   // records the file did not take, in all
    uint64_t unreported = 0;  // of both, in no report yet
  };
  Stats GetStats() const;

  // Counts `records` that the back end handed to the file and the file did
  // not take, for `failure` (what went wrong, for the report).
  void CountUnwritten(uint64_t records, std::string failure);

  // The counts of lost records that no report has carried, which the caller
  // must now report through DeliverReport; empty when there are none, or
  // when a report still waits in the queue and `force` is false. `*failure`
  // is set to why the last unwritten record was not written.
  DropCounts TakeReport(bool force, std::string* failure);

  // Runs `push`, which pushes the report record of `counts` (from
  // TakeReport) to the core on this thread; this queue admits it past its
  // bounds, and other queues ignore it. `push` returns true when it
  // delivered the counts otherwise (on standard error); when the report
  // neither reached this queue nor went elsewhere, the counts are kept for
  // the next report.
  template <typename Push>
  void DeliverReport(const DropCounts& counts, Push push) {
    ReportInPush report(this, counts);
    report.elsewhere = push();
  }

  // The outcome of Close.
  struct Closed {
    DropCounts unreported;  // lost records no written report carries
    std::string failure;    // why the last unwritten record was not written
    bool writing = false;   // the feeding thread is still in a record's write
  };

  // Waits until every queued record was written (the feeding thread is back
  // for the next), or until `deadline`. Then discards what is left and
  // counts it as dropped (with the record being written, if any: it may
  // never reach the file), and returns the counts that no written report
  // carries (a report discarded or still being written counts as unwritten).
  // Records queued later are written as usual, while the sink lives.
  // REQUIRES: logging is closed at exit (log_exit.h): no report is pushed.
  Closed Close(std::chrono::steady_clock::time_point deadline);

 protected:
  RecordQueue() = default;
  template <typename ArgsT>
  explicit RecordQueue(const ArgsT& /*frontend_args*/) {}

  // Queues `record`, or drops and counts it; never blocks.
  void enqueue(const boost::log::record_view& record);
  bool try_enqueue(const boost::log::record_view& record);

  // Hand the next record to the feeding thread; false when there is none.
  // dequeue_ready waits for a record or interrupt_dequeue.
  bool try_dequeue_ready(boost::log::record_view& record);
  bool try_dequeue(boost::log::record_view& record);
  bool dequeue_ready(boost::log::record_view& record);
  void interrupt_dequeue();

 private:
  struct Entry {
    boost::log::record_view record;
    size_t bytes;       // 0 for a report
    DropCounts report;  // the counts a report carries; empty for a record
  };

  // The report this thread is pushing, while it pushes (DeliverReport).
  struct ReportInPush {
    ReportInPush(RecordQueue* queue, const DropCounts& counts);
    ~ReportInPush();
    RecordQueue* queue;
    DropCounts counts;
    bool queued = false;     // this queue took it
    bool elsewhere = false;  // the count went to standard error instead
  };
  static thread_local ReportInPush* t_report;

  bool Dequeue(boost::log::record_view& record, bool wait);
  void CountDropLocked(uint64_t records);

  mutable std::mutex mu_;  // guards every member below
  std::condition_variable wake_;     // the feeding thread waits on it
  std::condition_variable drained_;  // Close waits on it
  std::deque<Entry> queue_;
  size_t records_ = 0;  // entries that are records, not reports
  size_t bytes_ = 0;    // their bytes
  size_t most_records_ = 0;
  size_t most_bytes_ = 0;
  uint64_t dropped_ = 0;
  uint64_t unwritten_ = 0;
  DropCounts unreported_;
  std::string failure_;          // why the last unwritten record was not written
  bool report_waits_ = false;    // a report handed out by TakeReport is not yet dequeued
  bool writing_ = false;         // a record handed out, the feeding thread not back yet
  DropCounts writing_report_;    // when that record is a report: the counts it carries
  bool interrupted_ = false;     // interrupt_dequeue, not yet seen by dequeue_ready
};

}  // namespace plimb::tesk::log_detail
