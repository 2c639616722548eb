// The keep-alive engine of EtcdLease: KeepAlive, the schedule and expiry
// threads, the keep-alive streams and the records (etcd_lease_keepalive.h).
#include "common/coordinator/etcd/etcd_lease_keepalive.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/coordinator/etcd/async_stream.h"
#include "common/coordinator/etcd/etcd_deadline.h"
#include "common/perf_clock/perf_clock.h"
#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::etcd {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kPassPeriod{500};    // pause between the engine's passes
constexpr seconds kRequestTimeout{2};       // an unanswered request is retired after this
constexpr seconds kDefaultDeadline{60};     // first deadline of a lease granted elsewhere
constexpr seconds kGrantMemory{60};         // a grant's deadline is known this long after it
constexpr uint64_t kSlowMs = 100;           // passes slower than this are reported

// Steers the engine: OnKeepAliveResponse answers a result that has this code and no positive TTL
// with a new stream, where another code ends the record.
constexpr int kKeepAliveRetry = 11902;
constexpr int kLeaseClosed = 11903;
constexpr int kLeaseExpired = 11904;

// Leaves ttl and revision at their defaults; the callers here use it for a record's last result.
LeaseKeepAliveResult EndResult(int code, const char* message, int64_t lease_id) {
  LeaseKeepAliveResult result;
  result.error = Error(code, message);
  result.id = lease_id;
  return result;
}

// Steady-clock readings count from an arbitrary start, so in the logs just the differences between
// them mean something, not the values.
int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
int64_t Ms(Clock::time_point t) { return Ns(t) / 1000000; }

// The division drops the fraction: 100.9 ms counts as 100 and, compared with > kSlowMs, is not
// reported, while 101 ms is.
uint64_t ElapsedMs(uint64_t start_ns) { return (PerfClock::FioNow() - start_ns) / 1000000; }

using KeepAliveStream = EtcdLease::KeepAliveStream;
using KeepAliveResponse = EtcdLease::KeepAliveResponse;

// Turns a failed write or read into the request's result: the record's
// stream is to be replaced.
void KeepAliveFailureCall(int64_t lease_id, const std::shared_ptr<KeepAliveResponse>& response) {
  TESK_LOG(coordinator_logger, warning)
      << "keepalive failed: lease_id:" << lease_id << ", response.id:" << response->response.id()
      << ", response.ttl:" << response->response.ttl()
      << ", err code:" << response->status.error_code()
      << ", err msg:" << logger::Outside(response->status.error_message());
  // The ttl is left at its default, so that OnKeepAliveResponse looks at the code and chooses the
  // retry.
  LeaseKeepAliveResult result;
  result.error = Error(kKeepAliveRetry, "Keepalive fails to connect to the cluster");
  result.revision = response->response.has_header() ? response->response.header().revision() : 0;
  // Whatever a failed read left in the message, the result is the request's.
  result.id = lease_id;
  // SendKeepAlive attached the continuation before the write, so this call runs
  // OnKeepAliveResponse on the current thread before it returns.
  response->promise.SetResult(std::move(result));
}

// Turns an answer that was read into the request's result. A positive TTL passes on the stream's
// status; a TTL of zero or less means that etcd no longer holds the lease, and becomes 11904,
// which ends the record instead of retrying.
void OnKeepAliveReadDone(uint64_t call_id, int64_t lease_id, const KeepAliveStream& stream,
                         const std::shared_ptr<KeepAliveResponse>& response) {
  const auto& answer = response->response;
  TESK_LOG(coordinator_logger, debug)
      << "call_id:" << call_id << ",lease_id:" << lease_id << ",stream:" << stream.handle()
      << ",error code:" << response->status.error_code()
      << ",error msg:" << logger::Outside(response->status.error_message()) << ",ttl:"
      << answer.ttl()
      << ",read success.";
  LeaseKeepAliveResult result;
  if (answer.ttl() <= 0) {
    TESK_LOG(coordinator_logger, info)
        << "call_id:" << call_id << ",lease_id:" << lease_id << ",stream:" << stream.handle()
        << ",error code:" << response->status.error_code()
        << ",error msg:" << logger::Outside(response->status.error_message()) << ",ttl:"
        << answer.ttl()
        << ",read success.";
    result.error = Error(kLeaseExpired, "Lease close expired because the lease was not renewed.");
  } else {
    result.error = Error(response->status.error_code(), response->status.error_message().c_str());
  }
  result.revision = answer.has_header() ? answer.header().revision() : 0;
  // The id comes from the answer and not from lease_id: OnKeepAliveResponse compares the two to
  // detect a stream that answers for another lease.
  result.id = answer.id();
  result.ttl = answer.ttl();
  response->promise.SetResult(std::move(result));
}

// Reads the answer of the request just written.
void PostReadKeepAlive(int64_t lease_id, const std::shared_ptr<KeepAliveStream>& stream,
                       const std::shared_ptr<KeepAliveResponse>& response) {
  // The callback's copies of stream and response keep both alive until the read completes, since
  // the read writes its message into response->response.
  const uint64_t call_id = stream->Read(
      &response->response, [lease_id, stream, response](uint64_t call_id, bool ok) {
        if (ok) {
          OnKeepAliveReadDone(call_id, lease_id, *stream, response);
          return;
        }
        TESK_LOG(coordinator_logger, warning) << "call_id:" << call_id << ",lease_id:" << lease_id
                                              << ",stream:" << stream->handle() << ",read failed.";
        KeepAliveFailureCall(lease_id, response);
      });
  // No read was started, so the request is settled here; otherwise it would stay in flight until
  // the schedule thread retired it.
  if (call_id == 0) {
    KeepAliveFailureCall(lease_id, response);
    return;
  }
  TESK_LOG(coordinator_logger, trace) << "call_id:" << call_id;
}

// Writes one keep-alive request; its answer is read once the write is done.
void PostWriteKeepAlive(int64_t lease_id, const std::shared_ptr<KeepAliveStream>& stream,
                        const std::shared_ptr<KeepAliveResponse>& response) {
  etcdserverpb::LeaseKeepAliveRequest request;
  request.set_id(lease_id);
  const uint64_t start = PerfClock::FioNow();
  // The read is posted from the write's completion, so a stream has one request under way at a
  // time and the next answer read belongs to it.
  const uint64_t call_id =
      stream->Write(request, [lease_id, stream, response](uint64_t call_id, bool ok) {
        if (ok) {
          TESK_LOG(coordinator_logger, debug) << "call_id:" << call_id << ",lease_id:" << lease_id
                                              << ",stream:" << stream->handle() << ",write success.";
          PostReadKeepAlive(lease_id, stream, response);
          return;
        }
        TESK_LOG(coordinator_logger, warning) << "call_id:" << call_id << ",lease_id:" << lease_id
                                              << ",stream:" << stream->handle() << ",write failed.";
        KeepAliveFailureCall(lease_id, response);
      });
  // As for a failed read: the failure is settled on the calling thread, which for a write is the
  // schedule thread inside SendKeepAlive.
  if (call_id == 0) {
    KeepAliveFailureCall(lease_id, response);
    return;
  }
  TESK_LOG(coordinator_logger, debug) << "call_id:" << call_id << ",stream:" << stream->handle()
                                      << ",lease_id:" << lease_id << ",write";
  const uint64_t ms = ElapsedMs(start);
  if (ms > kSlowMs) {
    TESK_LOG(coordinator_logger, warning)
        << "keepalive write send time too long: " << ms << "ms, stream=" << stream->handle()
        << ", lease=" << lease_id << ", call id=" << call_id;
  }
}

}  // namespace

// --- EtcdLease::LeaseKeepAlive ---

EtcdLease::LeaseKeepAlive::LeaseKeepAlive(int64_t id, TimePoint deadline, Receiver receiver,
                                          std::shared_ptr<DeliveryThread> deliveries)
    : lease_id(id),
      deliveries_(std::move(deliveries)),
      deadline_(deadline),
      inflight_deadline_(Clock::now() + kRequestTimeout) {
  // The receiver of the KeepAlive call that made the record sits at index 0. Close with skip 1
  // relies on that to leave it out.
  receivers_.push_back(std::move(receiver));
}

// Adds a receiver for later results, or returns false when the record has closed. The test and the
// insertion share one lock with Close, so a receiver that was accepted is sure to be part of the
// final delivery.
bool EtcdLease::LeaseKeepAlive::AddReceiver(Receiver receiver) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;  // the caller releases `receiver`, unlocked
  receivers_.push_back(std::move(receiver));
  return true;
}

// Takes in an answer with a positive TTL: moves the deadline, chooses the time of the next
// request, posts the result to the receivers and returns the chosen time for the caller to
// schedule. A closed record still updates its times but delivers nothing.
EtcdLease::TimePoint EtcdLease::LeaseKeepAlive::SetResult(const LeaseKeepAliveResult& result) {
  if (result.ttl <= 1) {
    TESK_LOG(coordinator_logger, warning)
        << "lease id:" << lease_id << ", result ttl:" << result.ttl << ", too small.";
  }
  const TimePoint now = Clock::now();
  TimePoint next;
  TimePoint deadline;
  {
    // Times have a mutex of their own, released before mutex_ is taken below, so the two are not
    // nested here.
    std::lock_guard<std::mutex> lock(timepoint_mutex);
    last_response_ttl_ = result.ttl;
    last_response_timepoint_ = now;
    // For example a TTL of 10 gives now + 8 s, a TTL of 3 gives now + 2 s and a TTL of 1 gives now
    // + 1 s.
    deadline_ = DeadlineAfter(now, result.ttl);
    // etcd renewed the lease after the request left: counted from the
    // request, the deadline is never later than etcd's, however late the
    // answer was taken in.
    if (request_timepoint_ != TimePoint()) {
      // With a TTL of 10 and a request sent at 0 s, an answer taken in at 5 s gives min(13, 10) =
      // 10 s; one taken in at 0.1 s keeps 8.1 s.
      deadline_ = std::min(deadline_, AddSecondsSaturated<Clock>(request_timepoint_, result.ttl));
    }
    // A lease with one second left cannot wait another second, so its next request is due at once
    // and leaves with the next schedule pass.
    next_timepoint_ = result.ttl == 1 ? now : now + seconds(1);
    next = next_timepoint_;
    deadline = deadline_;
  }
  TESK_LOG(coordinator_logger, trace) << "lease id=" << lease_id << " result ttl=" << result.ttl
                                      << ", deadline=" << Ms(deadline) << ", now=" << Ms(now);
  std::lock_guard<std::mutex> lock(mutex_);
  // The vector is copied, so a receiver added later hears later results and not this one. Posting
  // under mutex_ fixes the order against Close: no renewal can be queued behind the final result.
  if (!closed_) PostDelivery(result, receivers_, 0);
  return next;
}

// Ends the record once: the first caller marks it closed, takes its stream and posts `result` as
// the last delivery. Later callers get false and deliver nothing, so competing endings (expiry,
// failure, revoke, stop) tell the receivers once. The first `skip` receivers are not called.
bool EtcdLease::LeaseKeepAlive::Close(const LeaseKeepAliveResult& result, size_t skip) {
  std::shared_ptr<KeepAliveStream> stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      TESK_LOG(coordinator_logger, info) << "lease id=" << result.id << " ttl=" << result.ttl
                                         << " err=" << result.error << ", repeat close.";
      return false;
    }
    closed_ = true;
    {
      std::lock_guard<std::mutex> stream_lock(stream_mutex);
      // Taken while mutex_ is held, so InstallStream either ran before and its stream is found
      // here, or runs later and sees closed_.
      stream = std::move(stream_);
    }
    // Skipped receivers travel in the task as well: they are not called, but their references are
    // dropped on the delivery thread.
    PostDelivery(result, std::move(receivers_), skip);
    receivers_.clear();
  }
  TESK_LOG(coordinator_logger, warning)
      << "lease id:" << result.id << ", result err code:" << result.error.Code()
      << ", stream:" << (stream ? stream->handle() : nullptr) << ", write done.";
  // Closed after both locks are released; the local reference keeps the stream alive for it.
  if (stream) stream->Close();
  return true;
}

bool EtcdLease::LeaseKeepAlive::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

void EtcdLease::LeaseKeepAlive::PostDelivery(const LeaseKeepAliveResult& result,
                                             std::vector<Receiver> receivers, size_t skip) {
  // The constructor puts in one receiver and the list is emptied only in Close, after closed_ is
  // set, so an open record has at least one.
  TESK_CHECK(!receivers.empty());
  // The task owns its copy of the result and of the receiver references, so it does not need the
  // record to exist when it runs.
  deliveries_->Post([result, receivers = std::move(receivers), skip] {
    for (size_t i = skip; i < receivers.size(); ++i) (*receivers[i])(result);
  });
}

// Returns a reference of the caller's own: the stream stays valid for it even if another thread
// drops it from the record meanwhile. Null means that the next due pass has to open one.
std::shared_ptr<EtcdLease::KeepAliveStream> EtcdLease::LeaseKeepAlive::stream() const {
  std::lock_guard<std::mutex> lock(stream_mutex);
  return stream_;
}

// Makes `stream` the record's stream unless the record is closed or has one already. Both locks
// are held across the tests and the assignment; without mutex_, a Close in between would leave a
// stream that nobody closes.
bool EtcdLease::LeaseKeepAlive::InstallStream(const std::shared_ptr<KeepAliveStream>& stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  std::lock_guard<std::mutex> stream_lock(stream_mutex);
  if (stream_ != nullptr) return false;
  stream_ = stream;
  return true;
}

// Gives up `stream` if it is still the current one. Several events can report the same broken
// stream, such as a retired request and then its failed read; the first gets true and acts, the
// others get false. A late failure of an old stream cannot remove its replacement.
bool EtcdLease::LeaseKeepAlive::DropStream(const std::shared_ptr<KeepAliveStream>& stream) {
  {
    std::lock_guard<std::mutex> lock(stream_mutex);
    if (stream_ == nullptr || stream_ != stream) return false;
    stream_.reset();
  }
  stream->Close();
  return true;
}

EtcdLease::TimePoint EtcdLease::LeaseKeepAlive::deadline() const {
  std::lock_guard<std::mutex> lock(timepoint_mutex);
  return deadline_;
}

// The comparison is strict: at exactly the deadline the lease still counts as alive.
bool EtcdLease::LeaseKeepAlive::Expired(TimePoint now) const { return deadline() < now; }

// Tells whether the latest request has waited longer than kRequestTimeout. The schedule thread
// asks once per pass, so a request sent at 0 s is typically retired between 2 and 2.5 s.
bool EtcdLease::LeaseKeepAlive::InflightExpired(TimePoint now) const {
  std::lock_guard<std::mutex> lock(inflight_mutex);
  return inflight_deadline_ < now;
}

// Starts the clock of a new request. SetResult later counts the upper bound of the deadline from
// request_timepoint_. The two mutexes are taken one after the other, not nested.
void EtcdLease::LeaseKeepAlive::MarkRequest(TimePoint now) {
  {
    std::lock_guard<std::mutex> lock(inflight_mutex);
    inflight_deadline_ = now + kRequestTimeout;
  }
  std::lock_guard<std::mutex> lock(timepoint_mutex);
  request_timepoint_ = now;
}

void EtcdLease::LeaseKeepAlive::MarkEnqueued(TimePoint now) {
  std::lock_guard<std::mutex> lock(timepoint_mutex);
  enqueue_timepoint_ = now;
}

// Copies the times under one lock, so that a log line shows values that belong together.
EtcdLease::LeaseKeepAlive::Times EtcdLease::LeaseKeepAlive::times() const {
  std::lock_guard<std::mutex> lock(timepoint_mutex);
  Times t;
  t.last_response = last_response_timepoint_;
  t.next = next_timepoint_;
  t.enqueue = enqueue_timepoint_;
  t.request = request_timepoint_;
  t.deadline = deadline_;
  t.last_response_ttl = last_response_ttl_;
  return t;
}

// --- the engine ---

EtcdLease::TimePoint EtcdLease::DeadlineAfter(TimePoint now, int64_t ttl) {
  // Two seconds short of etcd's own expiry, but never less than two seconds:
  // the next request goes out one to one and a half seconds after an answer.
  return AddSecondsSaturated<Clock>(now, ttl > 2 ? std::max<int64_t>(ttl - 2, 2) : ttl);
}

Error EtcdLease::KeepAlive(int64_t lease_id, KeepAliveCallback receiver) {
  // A remembered grant deadline may already lie in the past, as it is kept for a while after it.
  // The new record then starts expired, and a pass can end it with 11904 before an answer comes.
  const TimePoint deadline =
      grant_deadlines.Find(lease_id).value_or(Clock::now() + kDefaultDeadline);
  return KeepAlive(lease_id, std::move(receiver), deadline);
}

Error EtcdLease::KeepAlive(int64_t lease_id, KeepAliveCallback receiver, TimePoint deadline) {
  if (!receiver) return Error(-1, "empty receiver");
  // Shared, so that each round of the loop below can give the same receiver to a new record; moved
  // into a record that is then discarded, it would be lost.
  auto held = std::make_shared<const KeepAliveCallback>(std::move(receiver));
  if (is_stop.load()) {
    // The receiver may be the last owner of user objects whose destructors wait for the manager,
    // so it is not released on the caller's thread.
    ReleaseOnDeliveryThread(std::move(held));
    return Error(1);
  }
  RecordPtr record;
  for (;;) {
    // A new record holds the receiver from the start, so it is the first.
    auto fresh = std::make_shared<LeaseKeepAlive>(lease_id, deadline, held, deliveries);
    RecordPtr existing;
    // Inserting and looking up are one step on the map, so of two threads that start the same
    // lease one creates the record and the other gets it in `existing` and joins it.
    const bool created = keepalives.InsertAndVisit(
        lease_id, fresh, [&existing](const RecordPtr& stored) { existing = stored; });
    if (created) {
      record = std::move(fresh);
      break;
    }
    // The record keeps its own deadline and stream; `fresh` is thrown away before it has opened
    // anything.
    if (existing->AddReceiver(held)) return Error();
    // The record is being closed and leaves the map: start afresh.
    EraseIfSame(&keepalives, lease_id, existing);
  }
  // A Close that ran meanwhile may have missed the new record.
  if (is_stop.load()) {
    // The call still reports success, because the receiver was registered and hears 11903 as its
    // final result. EndKeepAlive does nothing more if Close reached the record first.
    EndKeepAlive(record, EndResult(kLeaseClosed, "Lease close by user.", lease_id));
    return Error();
  }
  Error error = OpenStream(record);
  if (error) {
    // The caller hears of the failure from the result; receivers that joined
    // meanwhile are told.
    EraseIfSame(&keepalives, lease_id, record);
    LeaseKeepAliveResult result;
    result.error = error;
    result.id = lease_id;
    // Index 0 is this call's receiver, which learns of the error from the return value. The record
    // left the map first, so a new KeepAlive of the lease starts a fresh one.
    record->Close(result, 1);
  }
  return error;
}

// Creates a stream, puts the token into its context, installs it in the record and starts it. The
// token must be in the context before the start, which sends the context's metadata. A failed
// start is not returned as an error: it arrives later in the callback, which goes to
// RetryKeepAlive.
Error EtcdLease::OpenStream(const RecordPtr& record) {
  const int64_t lease_id = record->lease_id;
  auto stream = std::make_shared<KeepAliveStream>(window);
  Error error = AddTokenToContextRetry<3>(auth_token, stream->context());
  if (error) return error;
  // Installed before the start, because a start that fails calls DropStream, which acts only on
  // the record's current stream.
  if (!record->InstallStream(stream)) return Error();  // closed, or another stream took over
  const uint64_t call_id = stream->Start(
      [this](grpc::ClientContext* context, grpc::CompletionQueue* cq, void* tag) {
        return window->stub->AsyncLeaseKeepAlive(context, cq, tag);
      },
      [this, record, stream](uint64_t call_id, bool ok) {
        if (ok) {
          OnKeepAliveStreamCreated(record, stream, call_id);
        } else {
          OnKeepAliveStreamFailed(record, stream, call_id);
        }
      });
  if (call_id == 0) {  // the window shuts down
    // Leaves the record without a stream and schedules nothing, as no new call can start any more.
    record->DropStream(stream);
    return Error();
  }
  TESK_LOG(coordinator_logger, info) << "call_id:" << call_id << ",lease id:" << lease_id
                                     << ",ka:" << record.get() << ",stream:" << stream->handle()
                                     << ",create stream.";
  return Error();
}

void EtcdLease::OnKeepAliveStreamCreated(const RecordPtr& record,
                                         const std::shared_ptr<KeepAliveStream>& stream,
                                         uint64_t call_id) {
  TESK_LOG(coordinator_logger, info) << "call_id:" << call_id << ",lease id:" << record->lease_id
                                     << ",ka:" << record.get() << ",stream:" << stream->handle()
                                     << ",create stream success.";
  // The first request is not sent from here: it is queued as due now and the schedule thread sends
  // it on its next pass.
  ScheduleKeepAlive(record->lease_id, record);
}

void EtcdLease::OnKeepAliveStreamFailed(const RecordPtr& record,
                                        const std::shared_ptr<KeepAliveStream>& stream,
                                        uint64_t call_id) {
  TESK_LOG(coordinator_logger, warning) << "call_id:" << call_id << ",lease id:" << record->lease_id
                                        << ",ka:" << record.get() << ",stream:" << stream->handle()
                                        << ",create stream failed.";
  // The result given here is used only if the deadline has passed; before that RetryKeepAlive
  // schedules another stream.
  RetryKeepAlive(record, stream,
                 EndResult(kLeaseExpired, "AsyncLeaseKeepAlive failure.", record->lease_id));
}

void EtcdLease::ScheduleKeepAlive(int64_t lease_id, const RecordPtr& record) {
  {
    std::lock_guard<std::mutex> lock(schedule_mutex);
    // A lease may have several entries at a time, for instance after a retry while a timed one is
    // waiting; GetDueKeepAliveLeases merges those due in the same pass.
    schedule.emplace(Clock::now(), lease_id);
  }
  TESK_LOG(coordinator_logger, info) << "lease id:" << lease_id << ",ka:" << record.get()
                                     << ",stream:" << [&] {
                                          auto stream = record->stream();
                                          return stream ? stream->handle() : nullptr;
                                        }();
}

void EtcdLease::ScheduleKeepAlive(int64_t lease_id, const TimePoint& time, const RecordPtr& record) {
  {
    std::lock_guard<std::mutex> lock(schedule_mutex);
    // Takes the record's timepoint mutex inside schedule_mutex; taking them in the opposite order
    // elsewhere could deadlock.
    record->MarkEnqueued(Clock::now());
    schedule.emplace(time, lease_id);
  }
  TESK_LOG(coordinator_logger, debug) << "lease id:" << lease_id << ", ka:" << record.get()
                                      << ", next_renew:" << Ms(time);
}

// Moves the due entries out of the schedule. They are gone from then on, so whoever handles an id
// must see to the next entry, or the lease is no longer renewed.
void EtcdLease::GetDueKeepAliveLeases(std::set<int64_t>* leases) {
  std::lock_guard<std::mutex> lock(schedule_mutex);
  const TimePoint now = Clock::now();
  // The multimap is sorted by time, so the first entry in the future ends the loop. `now` is read
  // once, so entries becoming due meanwhile wait for the next pass. The set keeps one id per
  // lease: entries 7, 7 and 9 become {7, 9}.
  while (!schedule.empty() && schedule.begin()->first <= now) {
    leases->insert(schedule.begin()->second);
    schedule.erase(schedule.begin());
  }
}

// Collects ids only, so the caller can take entries out after the map's lock is released.
void EtcdLease::GetInflightKeepAliveLeases(std::vector<int64_t>* leases) {
  inflight_keepalives.ForEach(
      [leases](int64_t lease_id, const ResponsePtr&) { leases->push_back(lease_id); });
}

// Ends the record with 11904 if its deadline has passed. Both the expiry thread and
// SendDueKeepAlives call it; if they meet on one record, the second Close is refused and the
// receivers hear once.
bool EtcdLease::LeaseIsExpired(const RecordPtr& record, int64_t lease_id) {
  const TimePoint now = Clock::now();
  if (!record->Expired(now)) return false;
  const LeaseKeepAlive::Times t = record->times();
  TESK_LOG(coordinator_logger, error)
      << "lease id:" << lease_id << ",last ka response  timepoint:" << Ns(t.last_response)
      << ",last ka next timepoint:" << Ns(t.next) << ",last ka response ttl:" << t.last_response_ttl
      << ",this ka enqueue timepoint:" << Ns(t.enqueue) << ",this ka deadline:" << Ns(t.deadline)
      << ",now:" << Ns(now) << ",Lease close expired.";
  EndKeepAlive(record, EndResult(kLeaseExpired, "Lease close expired.", lease_id));
  return true;
}

// Repeats until the stop: ends records past their deadline, then forgets old grant deadlines. It
// works from the deadline alone, so a lease is also given up when its stream never opened and no
// request is in flight.
void EtcdLease::KeepaliveCheckExpired() {
  for (;;) {
    if (is_stop.load()) {
      TESK_LOG(coordinator_logger, info) << "stop keepalive check expired.";
      return;
    }
    const uint64_t start = PerfClock::FioNow();
    std::vector<int64_t> ids;
    // The ids are copied first, because ending a record erases it from this same map, which must
    // not happen inside ForEach. Each id is looked up again below, since its record may have gone
    // meanwhile.
    keepalives.ForEach([&ids](int64_t lease_id, const RecordPtr&) { ids.push_back(lease_id); });
    for (int64_t id : ids) {
      if (std::optional<RecordPtr> record = keepalives.Find(id)) LeaseIsExpired(*record, id);
    }
    // A grant deadline at 100 s is thus dropped by the first pass later than 160 s.
    const TimePoint forgotten = Clock::now() - kGrantMemory;
    grant_deadlines.EraseIf(
        [forgotten](int64_t, const TimePoint& deadline) { return deadline < forgotten; });
    const uint64_t ms = ElapsedMs(start);
    if (ms > kSlowMs) {
      TESK_LOG(coordinator_logger, warning) << "ka check expired time too long: " << ms
                                            << "ms, this:" << this << ", lease cnd:" << ids.size();
    }
    // The returned flag is not needed: the loop tests is_stop again at its top. A stop cuts the
    // pause short.
    PauseUnlessStopped(kPassPeriod);
  }
}

void EtcdLease::KeepaliveSchedule() {
  for (;;) {
    if (is_stop.load()) {
      TESK_LOG(coordinator_logger, info) << "stop keepalive schedule.";
      return;
    }
    const uint64_t start = PerfClock::FioNow();
    KeepAliveLeases();
    const uint64_t ms = ElapsedMs(start);
    if (ms > kSlowMs) {
      TESK_LOG(coordinator_logger, warning) << "ka time too long: " << ms << "ms, this:" << this;
    }
    PauseUnlessStopped(kPassPeriod);
  }
}

void EtcdLease::KeepAliveLeases() {
  const uint64_t start = PerfClock::FioNow();
  // Retiring comes first: it takes the request out of the in-flight table, drops the stream and
  // schedules the lease as due now, so the sending step of the same pass can already open the new
  // stream. The other way round, that would wait for another pass.
  RetireUnansweredKeepAlives(start);
  SendDueKeepAlives(start);
  ReportSlowPass(start, "leases");
}

// The time is measured from the start of the pass and not of the step, so after one slow step the
// later steps of that pass are reported too.
void EtcdLease::ReportSlowPass(uint64_t start, const char* what) const {
  const uint64_t ms = ElapsedMs(start);
  if (ms > kSlowMs) {
    TESK_LOG(coordinator_logger, warning) << what << " time too long: " << ms << "ms, this:" << this;
  }
}

void EtcdLease::RetireUnansweredKeepAlives(uint64_t start) {
  auto slow = [&](const char* what) { ReportSlowPass(start, what); };
  // While the lease's deadline is ahead its stream is replaced; past it, the
  // lease is lost.
  std::vector<int64_t> inflight_leases;
  GetInflightKeepAliveLeases(&inflight_leases);
  slow("GetInflightKeepAliveLeases");
  for (int64_t lease_id : inflight_leases) {
    const RecordPtr record = keepalives.Find(lease_id).value_or(nullptr);
    // The record has ended or was taken out by a revoke; its receivers are no longer this pass's
    // concern.
    if (record == nullptr) continue;
    const TimePoint now = Clock::now();
    const bool lost = record->Expired(now);
    // A request is left alone while it is younger than its timeout and the lease is alive. An
    // expired lease is settled at once, even if the request left a moment ago.
    if (!lost && !record->InflightExpired(now)) continue;
    // Taking the entry decides the race with an answer on the completion thread: if that one took
    // it first, there is nothing left to retire.
    const ResponsePtr response = inflight_keepalives.Take(lease_id).value_or(nullptr);
    if (response == nullptr) continue;  // answered meanwhile
    LeaseKeepAliveResult result;
    result.id = lease_id;
    if (!lost) {
      TESK_LOG(coordinator_logger, warning)
          << "lease id:" << lease_id << ", stream:" << [&] {
               auto stream = record->stream();
               return stream ? stream->handle() : nullptr;
             }() << ", response_removed:1, no response for more than 2 second, retry.";
      // The code makes OnKeepAliveResponse drop the stream and schedule a new one; the receivers
      // are not told of the retry.
      result.error = Error(kKeepAliveRetry, "no response for more than 2 second, retry.");
    } else {
      const LeaseKeepAlive::Times t = record->times();
      TESK_LOG(coordinator_logger, error)
          << "lease id=" << lease_id << ", now time=" << Ms(now)
          << ", last response=" << Ms(t.last_response) << " response ttl=" << t.last_response_ttl
          << " next=" << Ms(t.next) << " (now - last_response)=" << Ms(now) - Ms(t.last_response)
          << ", this enqueue=" << Ms(t.enqueue) << " request=" << Ms(t.request)
          << " (request - enqueue)=" << Ms(t.request) - Ms(t.enqueue)
          << ", this deadline=" << Ms(t.deadline) << " (now - deadline)=" << Ms(now) - Ms(t.deadline)
          << ", Lease close expired because no response was received.";
      result.error =
          Error(kLeaseExpired, "Lease close expired because no response was received.");
    }
    TESK_LOG(coordinator_logger, info)
        << "lease id:" << lease_id << ",resp:" << response.get() << ",set value.";
    // Runs OnKeepAliveResponse here, which retries or ends the record.
    response->promise.SetResult(std::move(result));
    slow("inflight_leases");
  }
}

void EtcdLease::SendDueKeepAlives(uint64_t start) {
  auto slow = [&](const char* what) { ReportSlowPass(start, what); };
  // A record whose stream broke gets a new one.
  std::set<int64_t> leases;
  GetDueKeepAliveLeases(&leases);
  slow("GetDueKeepAliveLeases");
  for (int64_t lease_id : leases) {
    const RecordPtr record = keepalives.Find(lease_id).value_or(nullptr);
    // Entries are not removed from the schedule when a record ends, so an id without a record is
    // expected here and is skipped.
    if (record == nullptr) {
      TESK_LOG(coordinator_logger, warning) << "lease id:" << lease_id << ", not found.";
      continue;
    }
    // One request per lease: a second would replace the first in the in-flight table. The due
    // entry is used up, but handling the pending request's result schedules the next one.
    if (inflight_keepalives.Contains(lease_id)) {
      TESK_LOG(coordinator_logger, warning) << "lease id:" << lease_id << ",is inflight.";
      continue;
    }
    // Checked before anything is sent, so a lease already counted as lost gets neither a request
    // nor a new stream.
    if (LeaseIsExpired(record, lease_id)) continue;
    std::shared_ptr<KeepAliveStream> stream = record->stream();
    if (stream == nullptr) {
      const Error error = OpenStream(record);
      if (error) {
        TESK_LOG(coordinator_logger, warning)
            << "lease id:" << lease_id << ", reopen stream failed, err=" << error;
        ScheduleKeepAlive(lease_id, record);  // the next pass tries again
      }
      // No request goes out in this pass: the new stream has yet to start, and
      // OnKeepAliveStreamCreated then makes the lease due again.
      continue;
    }
    if (!stream->started()) continue;  // its start schedules it
    SendKeepAlive(lease_id, record, stream);
    slow("GetDueKeepAliveLeases");
  }
}

// Sends one request in a fixed order: attach the continuation, enter the response in the in-flight
// table, mark the time, then write. The write may fail at once and run OnKeepAliveResponse before
// it returns, so all it relies on has to be in place by then.
void EtcdLease::SendKeepAlive(int64_t lease_id, const RecordPtr& record,
                              const std::shared_ptr<KeepAliveStream>& stream) {
  auto response = std::make_shared<KeepAliveResponse>();
  // The continuation gets the plain pointer, used just for comparing identities. A shared one
  // would make the response own itself through its promise.
  const KeepAliveResponse* raw = response.get();
  // The engine's own step: it runs where the answer is handled, while the
  // response it names is still in the table.
  future::internal::ThenInLibrary<LeaseKeepAliveResult>(
      response->promise.GetFuture(),
      [this, record, lease_id, stream, raw](future::Future<LeaseKeepAliveResult> future) {
        OnKeepAliveResponse(std::move(future), record, lease_id, stream, raw);
      });
  // Entered after the write, a request that was settled at once would leave an entry that nothing
  // takes out, and SendDueKeepAlives would skip the lease as in flight.
  inflight_keepalives.InsertOrAssign(lease_id, response);
  // Marked before the write, so the recorded time is not later than the real one and the deadline
  // derived from it stays on the early side.
  record->MarkRequest(Clock::now());
  PostWriteKeepAlive(lease_id, stream, response);
}

// Decides what follows a request, whether it was answered, failed or retired: a renewal updates
// the record and schedules the next request, a retry code replaces the stream, and another result
// without a positive TTL ends the record. It first takes the request out of the in-flight table,
// but only if the entry is still this response, so that a late result cannot remove a newer
// request.
void EtcdLease::OnKeepAliveResponse(future::Future<LeaseKeepAliveResult> future,
                                    const RecordPtr& record, int64_t lease_id,
                                    const std::shared_ptr<KeepAliveStream>& stream,
                                    const KeepAliveResponse* response) {
  LeaseKeepAliveResult result;
  try {
    result = future.Get();
  } catch (const std::exception&) {
    return;  // broken: the request was dropped with the manager
  }
  if (result.id == 0) {
    TESK_LOG(coordinator_logger, warning) << "AddTokenToContext failed, err=" << result.error;
    result.id = lease_id;
    if (result.error.Code() != kKeepAliveRetry) {
      result.error = Error(kKeepAliveRetry, "AddTokenToContext failed.");
    }
  }
  // Released outside the map's lock.
  const std::optional<ResponsePtr> taken = inflight_keepalives.TakeIf(
      lease_id, [response](const ResponsePtr& r) { return r.get() == response; });
  TESK_LOG(coordinator_logger, trace)
      << "keepalive response lease id:" << result.id << ", err=" << result.error;
  if (result.id != lease_id) {
    // Each lease has a stream of its own, so the answer cannot be about
    // another lease: the stream is confused. The answer neither renews nor
    // ends any lease; the request's lease gets a new stream (or is lost once
    // its deadline has passed), and its receivers hear only of their own.
    TESK_LOG(coordinator_logger, error)
        << "lease id:" << lease_id << ", answer names lease " << result.id
        << ", err=" << result.error << ", ttl:" << result.ttl << ", answer dropped.";
    RetryKeepAlive(record, stream, EndResult(kLeaseExpired, "Lease close expired.", lease_id));
    return;
  }
  if (result.ttl <= 0) {
    TESK_LOG(coordinator_logger, warning) << "err=" << result.error;
    if (result.error.Code() == kKeepAliveRetry) {
      // Code 11902 says that the connection failed, not the lease; the 11904 passed along is used
      // only if the deadline has passed too.
      RetryKeepAlive(record, stream, EndResult(kLeaseExpired, "Lease close expired.", lease_id));
    } else {
      // The lease is gone, by etcd's answer or by the retiring pass; the receivers get that result
      // with its own message.
      EndKeepAlive(record, result);
    }
    return;
  }
  const TimePoint next = record->SetResult(result);
  TESK_LOG(coordinator_logger, trace) << "keepalive response next_keep_alive:" << Ms(next)
                                      << ", now:" << Ms(Clock::now());
  // A record that closes just after this test leaves behind an entry that SendDueKeepAlives skips.
  if (!record->closed()) ScheduleKeepAlive(lease_id, next, record);
}

void EtcdLease::RetryKeepAlive(const RecordPtr& record,
                               const std::shared_ptr<KeepAliveStream>& stream,
                               LeaseKeepAliveResult expired) {
  // Lets just one of several reports of a broken stream go on, so one failure leads to one retry
  // or one ending.
  if (!record->DropStream(stream)) return;
  const int64_t lease_id = record->lease_id;
  TESK_LOG(coordinator_logger, warning) << "lease id: " << lease_id << ", retry keepalive.";
  if (is_stop.load()) {
    // Once stopped, the schedule thread makes no more passes, so a new entry would leave the
    // receivers without a final result.
    EndKeepAlive(record, EndResult(kLeaseClosed, "Lease close by user.", lease_id));
    return;
  }
  if (record->Expired(Clock::now())) {
    EndKeepAlive(record, expired);
    return;
  }
  ScheduleKeepAlive(lease_id, record);  // the schedule opens a new stream
}

void EtcdLease::ReleaseOnDeliveryThread(std::shared_ptr<const KeepAliveCallback> receiver) {
  // The empty task carries the reference; Run destroys it after running it, and with it the
  // receiver if this was the last reference.
  deliveries->Post([receiver = std::move(receiver)] {});
}

void EtcdLease::EndKeepAlive(const RecordPtr& record, const LeaseKeepAliveResult& result) {
  // Comparing with `record` protects a newer record of the same lease, which a KeepAlive may have
  // put in its place. Erasing before Close lets a KeepAlive that comes after the final result
  // start afresh.
  EraseIfSame(&keepalives, record->lease_id, record);
  record->Close(result);
}

}  // namespace plimb::tesk::common::coordinator::etcd
