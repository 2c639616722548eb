/*
 * Passes log records from writing threads to one feeding thread and accounts for those lost on the
 * way. Lost records gather in unreported_ until TakeReport hands them out; the resulting report
 * goes through the same queue, marked by the thread-local t_report, and its counts come back if it
 * fails to land. Dequeue also serves as the sign that the previous record's write has ended, which
 * Close relies on. All queue state changes under mu_.
 */
#include "common/log_queue.h"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/attributes/value_extraction.hpp>

namespace plimb::tesk::log_detail {
namespace {

namespace blog = boost::log;

// What `record` costs the queue: its text's storage and the rest.
size_t BytesOf(const blog::record_view& record) {
  static const blog::attribute_name message("Message");
  size_t bytes = kRecordOverhead;
  if (const auto text = blog::extract<std::string>(message, record)) {
    // Capacity, not size: the bound is on the memory held.
    bytes += text.get().capacity();
  }
  return bytes;
}

}  // namespace

thread_local RecordQueue::ReportInPush* RecordQueue::t_report = nullptr;

RecordQueue::ReportInPush::ReportInPush(RecordQueue* q, const DropCounts& c)
    : queue(q), counts(c) {
  t_report = this;
}

// A queued report keeps report_waits_ set until Dequeue takes it out. Otherwise the flag is
// cleared here, or no unforced report could follow, and the counts are put back unless they went
// elsewhere.
RecordQueue::ReportInPush::~ReportInPush() {
  t_report = nullptr;
  if (queued) return;
  std::lock_guard<std::mutex> lock(queue->mu_);
  queue->report_waits_ = false;
  if (elsewhere) return;
  queue->unreported_ += counts;
  g_drops_unreported.store(true, std::memory_order_relaxed);
}

RecordQueue::Stats RecordQueue::GetStats() const {
  std::lock_guard<std::mutex> lock(mu_);
  Stats stats;
  stats.records = records_;
  stats.bytes = bytes_;
  stats.most_records = most_records_;
  stats.most_bytes = most_bytes_;
  stats.dropped = dropped_;
  stats.unwritten = unwritten_;
  stats.unreported = unreported_.behind + unreported_.unwritten;
  return stats;
}

void RecordQueue::CountUnwritten(uint64_t records, std::string failure) {
  std::lock_guard<std::mutex> lock(mu_);
  unwritten_ += records;
  unreported_.unwritten += records;
  failure_ = std::move(failure);
  g_drops_unreported.store(true, std::memory_order_relaxed);
}

// Taking the counts and setting report_waits_ under one lock keeps two writers from reporting the
// same losses.
DropCounts RecordQueue::TakeReport(bool force, std::string* failure) {
  std::lock_guard<std::mutex> lock(mu_);
  if (unreported_.Empty() || (report_waits_ && !force)) return DropCounts();
  report_waits_ = true;
  if (unreported_.unwritten > 0) *failure = failure_;
  return std::exchange(unreported_, DropCounts());
}

void RecordQueue::CountDropLocked(uint64_t records) {
  dropped_ += records;
  unreported_.behind += records;
  g_drops_unreported.store(true, std::memory_order_relaxed);
}

void RecordQueue::enqueue(const blog::record_view& record) {
  if (ReportInPush* report = t_report) {
    if (report->queue != this) return;  // another sink's report
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(Entry{record, 0, report->counts});
    report->queued = true;
    // The feeding thread sleeps only on an empty queue, so only the first entry needs to wake it.
    if (queue_.size() == 1) wake_.notify_one();
    return;
  }
  const size_t bytes = BytesOf(record);
  std::lock_guard<std::mutex> lock(mu_);
  // bytes_ never exceeds kQueueBytes, so the subtraction cannot wrap. With 1,000 bytes left even a
  // record without text is dropped, as it costs 1,280.
  if (records_ >= kQueueRecords || bytes > kQueueBytes - bytes_) {
    CountDropLocked(1);
    return;
  }
  queue_.push_back(Entry{record, bytes, DropCounts()});
  ++records_;
  bytes_ += bytes;
  most_records_ = std::max(most_records_, records_);
  most_bytes_ = std::max(most_bytes_, bytes_);
  if (queue_.size() == 1) wake_.notify_one();
}

// True even for a dropped record, which enqueue has already counted.
bool RecordQueue::try_enqueue(const blog::record_view& record) {
  enqueue(record);
  return true;
}

bool RecordQueue::try_dequeue_ready(blog::record_view& record) { return Dequeue(record, false); }

bool RecordQueue::try_dequeue(blog::record_view& record) { return Dequeue(record, false); }

bool RecordQueue::dequeue_ready(blog::record_view& record) { return Dequeue(record, true); }

// The flag lasts until a waiting Dequeue finds the queue empty, so queued records are handed out
// first.
void RecordQueue::interrupt_dequeue() {
  std::lock_guard<std::mutex> lock(mu_);
  interrupted_ = true;
  wake_.notify_one();
}

// The feeding thread is back: the record it was handed before is written.
bool RecordQueue::Dequeue(blog::record_view& record, bool wait) {
  std::unique_lock<std::mutex> lock(mu_);
  writing_ = false;
  writing_report_ = DropCounts();
  for (;;) {
    if (!queue_.empty()) {
      Entry& entry = queue_.front();
      record.swap(entry.record);
      if (!entry.report.Empty()) {
        writing_report_ = entry.report;
        report_waits_ = false;
      } else {
        --records_;
        bytes_ -= entry.bytes;
      }
      queue_.pop_front();
      writing_ = true;
      return true;
    }
    // Reached only with writing_ cleared and nothing queued, which is what Close waits for.
    drained_.notify_all();
    if (!wait) return false;
    if (interrupted_) {
      interrupted_ = false;
      return false;
    }
    wake_.wait(lock);
  }
}

RecordQueue::Closed RecordQueue::Close(std::chrono::steady_clock::time_point deadline) {
  std::deque<Entry> left;
  Closed closed;
  {
    std::unique_lock<std::mutex> lock(mu_);
    drained_.wait_until(lock, deadline, [this] { return queue_.empty() && !writing_; });
    closed.writing = writing_;
    // A report being written may not land: its count is reported again.
    unreported_ += writing_report_;
    // A record still being written counts as one drop; a report does not, since its losses are in
    // dropped_ or unwritten_ already. With one record in write, three queued and a queued report
    // of 5 behind, dropped_ grows by 4 and `behind` by 9.
    CountDropLocked(writing_ && writing_report_.Empty() ? 1 : 0);
    for (const Entry& entry : queue_) {
      if (!entry.report.Empty()) {
        unreported_ += entry.report;
      } else {
        CountDropLocked(1);
      }
    }
    left.swap(queue_);
    records_ = 0;
    bytes_ = 0;
    closed.unreported = std::exchange(unreported_, DropCounts());
    if (closed.unreported.unwritten > 0) closed.failure = failure_;
  }
  return closed;  // `left` is freed outside the lock
}

}  // namespace plimb::tesk::log_detail
