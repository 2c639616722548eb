/*
 * Keeps an index server's watch state in memory and answers the watch RPCs from it, with scripted
 * faults able to replace the normal answers. The RPC handlers, the accepted streams' handlers, the
 * heartbeat thread and the scripting calls all meet in one State behind a single mutex. A
 * registration ties a key and cookie to a stream; events go out on those streams, and what clients
 * write back is recorded as heartbeats, acknowledgements or bad messages. State changes that
 * waiters look for bump a version, which wakes them to check again. Stream writes and closes
 * happen after the mutex is released, on stream ids copied while it was held.
 */
#include "fakes/fake_watch_service.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/rpc/iobuf_protobuf.h"
#include "common/rpc/stream.h"

namespace plimb::tesk::fakes {

namespace {

// A scripted fault and how many more calls it answers (< 0: all).
struct PendingFault {
  WatchFault fault;
  // Counts down while positive. A negative value is left as it is, so that fault stays at the
  // front of its queue until ClearFaults.
  int times = 1;
};

// A notification: who was watching when it was sent and who answered.
struct Notification {
  std::string key;
  // Each cookie appears once, so the size is the number of distinct acknowledgements needed.
  // Watchers that leave later are not taken out.
  std::vector<std::string> watchers;         // cookies at notification time
  std::vector<teskrpcpb::WatchKeyAck> acks;  // first answer of each cookie
};

// Gives the absolute wall-clock time `delay` from now, with the nanoseconds carried into seconds
// so that tv_nsec stays below one second. With tv_nsec at 900000000 and a delay of 250 ms, the sum
// 1150000000 becomes one more second and 150000000 ns.
timespec RealtimeIn(std::chrono::milliseconds delay) {
  timespec due;
  clock_gettime(CLOCK_REALTIME, &due);
  const int64_t ns = due.tv_nsec + static_cast<int64_t>(delay.count()) * 1000000;
  due.tv_sec += ns / 1000000000;
  due.tv_nsec = ns % 1000000000;
  return due;
}

// Writes one message, waiting while the client's window is full (a server
// does not drop events).
int WriteMessage(rpc::StreamId stream, const google::protobuf::MessageLite& message) {
  rpc::IOBuf buf;
  rpc::SerializeToIOBuf(message, &buf);
  // Only EAGAIN leads to another attempt; success and other errors go straight back to the caller.
  // The ten seconds limit one wait, not the whole loop, and a wait that fails ends the loop with
  // its own code. This can block, so RPC handlers must not call it on their own thread.
  for (;;) {
    const int rc = rpc::StreamWrite(stream, buf);
    if (rc != EAGAIN) return rc;
    const timespec due = RealtimeIn(std::chrono::seconds(10));
    const int wait_rc = rpc::StreamWait(stream, &due);
    if (wait_rc != 0) return wait_rc;
  }
}

}  // namespace

struct WatchService::State {
  mutable std::mutex mu;  // guards every field below
  mutable std::condition_variable changed;
  uint64_t version = 0;  // bumped at every change; waiters compare it
  bool stopping = false;

  int heartbeat_interval_ms = 0;
  bool notify_always_processing = false;
  std::function<void()> drop_connections;

  struct Entry {
    Watcher watcher;
    // Holds back heartbeats only; events still reach a silent watcher. A new registration starts
    // with it off, even for a cookie silenced before.
    bool silent = false;
  };
  // New registrations go to the back, and FindLocked relies on that to find the latest one.
  std::vector<Entry> watchers;  // registration order
  std::vector<teskrpcpb::WatchKeyRequest> watch_key_requests;
  std::map<WatchMethod, std::deque<PendingFault>> faults;
  std::map<WatchMethod, int> calls;
  // Shared by PushEvent and NotifyKey, so their numbers never collide. The first number given out
  // is 1.
  uint64_t next_seq = 1;
  std::vector<Ack> acks;
  // Filled by NotifyKey alone. Entries are not removed, so a result can be asked for repeatedly,
  // also after FINISH.
  std::map<uint64_t, Notification> notifications;  // by seq
  int heartbeats_received = 0;
  int streams_closed = 0;
  int bad_messages = 0;

  // REQUIRES: mu held.
  void BumpLocked() {
    ++version;
    // Wakes everyone because the heartbeat thread and callers of WaitUntil and WaitForChange share
    // this condition variable while waiting for different things.
    changed.notify_all();
  }

  // Counts the call and takes the fault scripted for it, if any.
  // REQUIRES: mu held.
  bool TakeFaultLocked(WatchMethod method, WatchFault* fault) {
    ++calls[method];
    BumpLocked();
    auto it = faults.find(method);
    // A queue whose last fault was used stays in the map empty, so finding the method is not
    // enough.
    if (it == faults.end() || it->second.empty()) return false;
    PendingFault& pending = it->second.front();
    *fault = pending.fault;
    // The fault was copied above, so popping is harmless here. A fault with times 2 answers two
    // calls: the first leaves 1, the second reaches 0 and lets the next queued fault come to the
    // front.
    if (pending.times > 0 && --pending.times == 0) it->second.pop_front();
    return true;
  }

  // The latest registration of key and cookie, or end().
  // REQUIRES: mu held.
  std::vector<Entry>::iterator FindLocked(const std::string& key, const std::string& cookie) {
    // Searches from the back so that a re-registration wins over an older stream with the same key
    // and cookie.
    auto it = std::find_if(watchers.rbegin(), watchers.rend(), [&](const Entry& entry) {
      return entry.watcher.key == key && entry.watcher.cookie == cookie;
    });
    // A reverse iterator's base() points one past its element, hence the step back. With three
    // entries and a match on the last, base() is end() and the result is index 2.
    return it == watchers.rend() ? watchers.end() : std::prev(it.base());
  }

  // The cookies watching `key`, each once, in registration order.
  // REQUIRES: mu held.
  std::vector<std::string> CookiesOfLocked(const std::string& key) const {
    // Registrations ca, cb, ca give ca, cb: the first appearance fixes a cookie's place.
    std::vector<std::string> cookies;
    for (const Entry& entry : watchers) {
      if (entry.watcher.key == key &&
          std::find(cookies.begin(), cookies.end(), entry.watcher.cookie) == cookies.end()) {
        cookies.push_back(entry.watcher.cookie);
      }
    }
    return cookies;
  }

  // REQUIRES: mu held.
  std::vector<rpc::StreamId> StreamsOfLocked(const std::string& key) const {
    // Unlike CookiesOfLocked this does not merge cookies: ca registered on two streams gives two
    // entries, and an event is written to both.
    std::vector<rpc::StreamId> streams;
    for (const Entry& entry : watchers) {
      if (entry.watcher.key == key) streams.push_back(entry.watcher.stream);
    }
    return streams;
  }
};

namespace {

// A template because the response messages are separate generated types that only share the shape
// of their header. The call itself still succeeds, so the client reads the code from the response.
template <typename Response>
void SetHeaderError(Response* response, int code, const std::string& message) {
  teskrpcpb::Error* err = response->mutable_header()->mutable_err();
  err->set_code(code);
  err->set_msg(message);
}

// Answers a call with the fault scripted for it, if any: true when answered.
// Counts the call either way.
template <typename Response>
bool AnswerFault(WatchService::State& state, WatchMethod method,
                 google::protobuf::RpcController* controller, Response* response) {
  WatchFault fault;
  // Copied out under the lock and run after it. Dropping connections ends streams, and their
  // on_closed takes the same mutex, so running the callback with the lock held could deadlock.
  std::function<void()> drop;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    if (!state.TakeFaultLocked(method, &fault)) return false;
    drop = state.drop_connections;
  }
  switch (fault.kind) {
    case WatchFault::kHeaderError:
      SetHeaderError(response, fault.code, fault.message);
      break;
    case WatchFault::kCallFailure:
      // The message is passed as an argument to "%s" so that a percent sign in it is not read as a
      // format.
      static_cast<rpc::Controller*>(controller)->SetFailed(fault.code, "%s",
                                                           fault.message.c_str());
      break;
    case WatchFault::kDropConnection:
      // Without a callback nothing is dropped, but the call still counts as answered and the
      // caller skips its normal work.
      if (drop) drop();
      break;
  }
  return true;
}

// The server's end of one watcher's stream: reads heartbeats and
// acknowledgements, forgets the watcher when the stream ends. Deletes itself
// in on_closed.
class ServerStreamHandler : public rpc::StreamInputHandler {
 public:
  ServerStreamHandler(std::shared_ptr<WatchService::State> state, std::string key,
                      std::string cookie)
      : state_(std::move(state)), key_(std::move(key)), cookie_(std::move(cookie)) {}

  int on_received_messages(rpc::StreamId id, rpc::IOBuf* const messages[],
                           size_t size) override {
    // One lock covers the whole batch, and one bump at the end wakes waiters once instead of once
    // per message.
    std::lock_guard<std::mutex> lock(state_->mu);
    for (size_t i = 0; i < size; ++i) {
      // A client heartbeat (WatchKeyMessage) and an acknowledgement
      // (WatchKeyMessageAck) share field 1, the message type.
      teskrpcpb::WatchKeyMessageAck ack;
      if (!rpc::ParseFromIOBuf(&ack, *messages[i])) {
        ++state_->bad_messages;
        continue;
      }
      // The type separates the two kinds: whatever parses and is not a heartbeat is recorded as an
      // acknowledgement.
      if (ack.type() == teskrpcpb::MESSAGE_HEARTBEAT) {
        ++state_->heartbeats_received;
        continue;
      }
      // This log keeps every acknowledgement, repeated ones too. Only the notification's own list
      // below drops repeats.
      state_->acks.push_back(
          Ack{id, ack.seq(), ack.key(), ack.ack().client_cookie(), ack.ack().result()});
      auto it = state_->notifications.find(ack.seq());
      // Acknowledgements of PushEvent's events find no notification and end up in the log alone.
      // The key must match as well as the number.
      if (it != state_->notifications.end() && it->second.key == ack.key()) {
        auto& acks = it->second.acks;
        const bool seen = std::any_of(acks.begin(), acks.end(), [&](const auto& a) {
          return a.client_cookie() == ack.ack().client_cookie();
        });
        // Keeping one answer per cookie lets GetNotifyResult compare plain sizes: a client that
        // acknowledges twice, or on two streams, counts once.
        if (!seen) acks.push_back(ack.ack());
      }
    }
    state_->BumpLocked();
    return 0;
  }

  void on_idle_timeout(rpc::StreamId) override {}

  void on_closed(rpc::StreamId id) override {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      auto& watchers = state_->watchers;
      // Matches by stream, not by key and cookie, so the end of an old stream leaves a newer
      // registration of the same cookie in place. After CancelWatch or CloseStream there is
      // nothing left to erase, but the close is still counted.
      watchers.erase(std::remove_if(watchers.begin(), watchers.end(),
                                    [id](const WatchService::State::Entry& entry) {
                                      return entry.watcher.stream == id;
                                    }),
                     watchers.end());
      ++state_->streams_closed;
      state_->BumpLocked();
    }
    // Must come after the lock's scope. This handler may hold the last reference to the State, and
    // deleting it earlier would destroy a mutex that is still locked.
    delete this;
  }

 private:
  using Ack = WatchService::Ack;

  // Shared ownership keeps the State alive for a stream that ends after the service is destroyed.
  const std::shared_ptr<WatchService::State> state_;
  const std::string key_;
  const std::string cookie_;
};

}  // namespace

WatchService::WatchService(int heartbeat_interval_ms) : state_(std::make_shared<State>()) {
  // No lock is needed yet: the heartbeat thread, the first other user of the State, starts on the
  // next line.
  state_->heartbeat_interval_ms = heartbeat_interval_ms;
  heartbeat_thread_ = std::thread([this] { HeartbeatLoop(); });
}

WatchService::~WatchService() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
    state_->BumpLocked();
  }
  // Joined after the lock is released, because the thread needs the mutex to come out of its wait
  // and see `stopping`.
  heartbeat_thread_.join();
}

// Runs on heartbeat_thread_ until the destructor sets `stopping`. It holds the mutex except while
// waiting and while writing, and reads the interval and the watchers anew for each period.
void WatchService::HeartbeatLoop() {
  teskrpcpb::WatchKeyMessage heartbeat;
  heartbeat.set_type(teskrpcpb::MESSAGE_HEARTBEAT);
  rpc::IOBuf buf;
  rpc::SerializeToIOBuf(heartbeat, &buf);
  std::unique_lock<std::mutex> lock(state_->mu);
  while (!state_->stopping) {
    const int interval = state_->heartbeat_interval_ms;
    if (interval <= 0) {
      // With heartbeats off there is no deadline to wait for, so the thread sleeps until any
      // change of state, then looks at the interval again. The mutex is held from reading the
      // version to waiting, so no change slips between.
      const uint64_t seen = state_->version;
      state_->changed.wait(lock, [&] { return state_->stopping || state_->version != seen; });
      continue;
    }
    // A changed interval takes effect at the next period.
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval);
    // Only `stopping` ends this wait early. Other bumps, such as calls and acknowledgements, must
    // not shorten the period.
    state_->changed.wait_until(lock, due, [&] { return state_->stopping; });
    if (state_->stopping) break;
    if (std::chrono::steady_clock::now() < due) continue;
    std::vector<rpc::StreamId> streams;
    // Stream ids are copied so that the writes can run without the mutex; an entry may be erased
    // meanwhile.
    for (const State::Entry& entry : state_->watchers) {
      if (!entry.silent) streams.push_back(entry.watcher.stream);
    }
    lock.unlock();
    // A full window skips this period's heartbeat rather than blocking.
    for (rpc::StreamId stream : streams) rpc::StreamWrite(stream, buf);
    lock.lock();
  }
}

void WatchService::WatchKey(google::protobuf::RpcController* controller,
                            const teskrpcpb::WatchKeyRequest* request,
                            teskrpcpb::WatchKeyResponse* response,
                            google::protobuf::Closure* done) {
  // Runs `done` on every return path, so the early returns below still answer the call.
  rpc::ClosureGuard guard(done);
  auto* cntl = static_cast<rpc::Controller*>(controller);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Recorded before the stream is accepted and before any fault is taken, so WatchKeyRequests
    // also shows registrations that were refused.
    state_->watch_key_requests.push_back(*request);
  }
  // The stream is accepted before the answer, also for an error answer:
  // without it the client would see a failed call instead of the code.
  rpc::StreamOptions options;
  options.handler = new ServerStreamHandler(state_, request->key(), request->client_cookie());
  rpc::StreamId stream;
  if (rpc::StreamAccept(&stream, *cntl, &options) != 0) {
    // No stream took the handler, so no on_closed will come to delete it. After a successful
    // accept the handler must not be deleted here.
    delete options.handler;
    cntl->SetFailed(EINVAL, "watch key request without a stream");
    return;
  }
  response->set_key(request->key());
  // A failed call or a dropped connection ends the accepted stream.
  if (AnswerFault(*state_, WatchMethod::kWatchKey, controller, response)) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  // Reached only when no fault was taken, so a faulted registration leaves no watcher although its
  // stream was accepted.
  state_->watchers.push_back(State::Entry{
      Watcher{request->key(), request->client_cookie(), stream, request->retry_flag()}, false});
  state_->BumpLocked();
}

void WatchService::CancelWatch(google::protobuf::RpcController* controller,
                               const teskrpcpb::WatchKeyRequest* request,
                               teskrpcpb::WatchKeyResponse* response,
                               google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  if (AnswerFault(*state_, WatchMethod::kCancelWatch, controller, response)) return;
  std::vector<rpc::StreamId> streams;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Looks the watcher up again after each erase, since erasing invalidates the iterator. A
    // cookie registered on two streams takes two rounds, and both streams are closed.
    for (auto it = state_->FindLocked(request->key(), request->client_cookie());
         it != state_->watchers.end();
         it = state_->FindLocked(request->key(), request->client_cookie())) {
      streams.push_back(it->watcher.stream);
      state_->watchers.erase(it);
    }
    state_->BumpLocked();
  }
  // Cancelling an unknown watcher succeeds: the outcome is the same.
  response->set_key(request->key());
  // Closed after the lock is released, because on_closed takes the same mutex.
  for (rpc::StreamId stream : streams) rpc::StreamClose(stream);
}

void WatchService::NotifyKey(google::protobuf::RpcController* controller,
                             const teskrpcpb::NotifyKeyRequest* request,
                             teskrpcpb::NotifyKeyResponse* response,
                             google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  if (AnswerFault(*state_, WatchMethod::kNotifyKey, controller, response)) return;
  teskrpcpb::WatchKeyMessage event;
  event.set_type(teskrpcpb::MESSAGE_DATA);
  event.set_event_type(request->type());
  event.set_key(request->key());
  event.set_value(request->value());
  std::vector<rpc::StreamId> streams;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // The watchers, their streams and the number are taken under one lock, and the notification is
    // stored before the event is written. An acknowledgement therefore always finds its
    // notification, however fast it comes.
    Notification notification;
    notification.key = request->key();
    notification.watchers = state_->CookiesOfLocked(request->key());
    streams = state_->StreamsOfLocked(request->key());
    event.set_seq(state_->next_seq++);
    // Counts cookies, not streams: with ca on two streams and cb on one, the answer is 2 while
    // three events are written.
    response->set_watcher_num(static_cast<int32_t>(notification.watchers.size()));
    state_->notifications.emplace(event.seq(), std::move(notification));
    state_->BumpLocked();
  }
  response->set_key(request->key());
  response->set_seq(event.seq());
  // A handler must not block (it may run on an I/O thread): events that find
  // a watcher's window full wait on a thread of their own, and the answer
  // follows them.
  rpc::IOBuf buf;
  rpc::SerializeToIOBuf(event, &buf);
  std::vector<rpc::StreamId> full;
  for (rpc::StreamId stream : streams) {
    // Only a full window is worth another attempt. Other failures are not retried, and the
    // notification still expects that watcher's answer.
    if (rpc::StreamWrite(stream, buf) == EAGAIN) full.push_back(stream);
  }
  if (full.empty()) return;
  // Releasing the guard moves the duty to run `done` to the new thread, which keeps the call open
  // until the last write has ended. The thread captures neither the service nor its State, so it
  // does not depend on their lifetime.
  std::thread([full = std::move(full), event = std::move(event), done = guard.release()] {
    for (rpc::StreamId stream : full) WriteMessage(stream, event);
    done->Run();
  }).detach();
}

void WatchService::GetNotifyResult(google::protobuf::RpcController* controller,
                                   const teskrpcpb::GetNotifyResultRequest* request,
                                   teskrpcpb::GetNotifyResultResponse* response,
                                   google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  if (AnswerFault(*state_, WatchMethod::kGetNotifyResult, controller, response)) return;
  response->set_key(request->key());
  // Held to the end, because `notification` below refers into the map and stream handlers may be
  // adding acknowledgements.
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->notifications.find(request->seq());
  if (it == state_->notifications.end() || it->second.key != request->key()) {
    SetHeaderError(response, 11002, "info is not exist");
    return;
  }
  const Notification& notification = it->second;
  // With two watchers, one acknowledgement compares 1 with 2 and the answer stays PROCESSING; the
  // second finishes it. A notification sent while nobody watched compares 0 with 0 and is finished
  // at once.
  const bool finished = !state_->notify_always_processing &&
                        notification.acks.size() >= notification.watchers.size();
  response->set_status(finished ? teskrpcpb::FINISH : teskrpcpb::PROCESSING);
  for (const auto& ack : notification.acks) *response->add_client_acks() = ack;
}

void WatchService::ListWatch(google::protobuf::RpcController* controller,
                             const teskrpcpb::ListWatchRequest* request,
                             teskrpcpb::ListWatchResponse* response,
                             google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  if (AnswerFault(*state_, WatchMethod::kListWatch, controller, response)) return;
  response->set_key(request->key());
  std::lock_guard<std::mutex> lock(state_->mu);
  for (const std::string& cookie : state_->CookiesOfLocked(request->key())) {
    response->add_clients(cookie);
  }
}

void WatchService::SetHeartbeatInterval(int ms) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->heartbeat_interval_ms = ms;
  // Needed to wake a heartbeat thread that sleeps because the interval was 0.
  state_->BumpLocked();
}

void WatchService::SetSilent(const std::string& key, const std::string& cookie, bool silent) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Covers every current registration of the key and cookie, not just the latest.
  for (State::Entry& entry : state_->watchers) {
    if (entry.watcher.key == key && entry.watcher.cookie == cookie) entry.silent = silent;
  }
}

void WatchService::FailNext(WatchMethod method, WatchFault fault, int times) {
  // A stored count of 0 would never be decremented in TakeFaultLocked and would act like a
  // negative one, answering every call.
  if (times == 0) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  // Faults queue up: after one with times 2 and another with times 1, the third call gets the
  // second fault.
  state_->faults[method].push_back(PendingFault{std::move(fault), times});
}

void WatchService::ClearFaults() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Call counts are kept, so Calls still includes the calls that were faulted before.
  state_->faults.clear();
}

void WatchService::SetNotifyAlwaysProcessing(bool always) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->notify_always_processing = always;
}

void WatchService::SetDropConnections(std::function<void()> drop) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->drop_connections = std::move(drop);
}

uint64_t WatchService::PushEvent(const std::string& key, teskrpcpb::WatchEventType type,
                                 const std::string& value, const std::string& pre_value) {
  teskrpcpb::WatchKeyMessage message;
  message.set_type(teskrpcpb::MESSAGE_DATA);
  message.set_event_type(type);
  message.set_key(key);
  message.set_value(value);
  message.set_pre_value(pre_value);
  std::vector<rpc::StreamId> streams;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // The number is used up even when nobody watches the key. No notification is stored, so
    // GetNotifyResult does not know it.
    message.set_seq(state_->next_seq++);
    streams = state_->StreamsOfLocked(key);
  }
  // Writes to one watcher after another and waits on a full window, so a slow watcher delays the
  // ones after it and the caller.
  for (rpc::StreamId stream : streams) WriteMessage(stream, message);
  return message.seq();
}

void WatchService::PushMessage(const std::string& key, teskrpcpb::WatchKeyMessage message) {
  // Only an empty key is filled in. The sequence number is left alone and next_seq does not move.
  if (message.key().empty()) message.set_key(key);
  std::vector<rpc::StreamId> streams;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    streams = state_->StreamsOfLocked(key);
  }
  for (rpc::StreamId stream : streams) WriteMessage(stream, message);
}

int WatchService::SendRaw(const std::string& key, const std::string& cookie,
                          const rpc::IOBuf& bytes) {
  const rpc::StreamId stream = StreamOf(key, cookie);
  if (stream == rpc::INVALID_STREAM_ID) return -1;
  // One attempt without waiting: a full window comes back to the caller as EAGAIN.
  return rpc::StreamWrite(stream, bytes);
}

bool WatchService::CloseStream(const std::string& key, const std::string& cookie) {
  rpc::StreamId stream;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto it = state_->FindLocked(key, cookie);
    if (it == state_->watchers.end()) return false;
    stream = it->watcher.stream;
    // Erased before the close so that the watcher is gone as soon as this returns, not when
    // on_closed runs. An older registration of the same cookie, if there is one, becomes the
    // latest.
    state_->watchers.erase(it);
    state_->BumpLocked();
  }
  rpc::StreamClose(stream);
  return true;
}

std::vector<WatchService::Watcher> WatchService::Watchers() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<Watcher> watchers;
  for (const State::Entry& entry : state_->watchers) watchers.push_back(entry.watcher);
  return watchers;
}

rpc::StreamId WatchService::StreamOf(const std::string& key, const std::string& cookie) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->FindLocked(key, cookie);
  return it == state_->watchers.end() ? rpc::INVALID_STREAM_ID : it->watcher.stream;
}

std::vector<teskrpcpb::WatchKeyRequest> WatchService::WatchKeyRequests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->watch_key_requests;
}

std::vector<WatchService::Ack> WatchService::Acks() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->acks;
}

size_t WatchService::AckCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->acks.size();
}

int WatchService::HeartbeatsReceived() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->heartbeats_received;
}

int WatchService::StreamsClosed() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->streams_closed;
}

int WatchService::Calls(WatchMethod method) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Uses find so that asking about a method that was never called adds no entry.
  auto it = state_->calls.find(method);
  return it == state_->calls.end() ? 0 : it->second;
}

int WatchService::BadMessagesReceived() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->bad_messages;
}

bool WatchService::WaitUntil(const std::function<bool()>& done,
                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      // The version is read before `done` runs. If it is 7 and an acknowledgement makes it 8 while
      // `done` is returning false, the wait below ends at once instead of missing that change.
      seen = state_->version;
    }
    if (done()) return true;
    std::unique_lock<std::mutex> lock(state_->mu);
    if (!state_->changed.wait_until(lock, deadline, [&] { return state_->version != seen; })) {
      // Unlocked first because `done` may call members that take this mutex. The last check
      // catches a condition that came true right at the deadline.
      lock.unlock();
      return done();
    }
  }
}

bool WatchService::WaitForChange(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  // Only changes after this point count. A caller waiting for a condition that may already hold
  // needs WaitUntil.
  const uint64_t seen = state_->version;
  return state_->changed.wait_for(lock, timeout, [&] { return state_->version != seen; });
}

}  // namespace plimb::tesk::fakes
