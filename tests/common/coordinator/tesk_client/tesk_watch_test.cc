// TeskWatch against the fake cluster over real sockets: key watches over
// streams with events and acknowledgements, idle and server closes with
// re-registration, the retry window, cancel, list and key notification.
// Callbacks run only inside Completion, which the test thread alone calls.
// The watch code's clock and sleep are the test's (FakeWatchClock), so the
// 25 s retry window and the back-off pauses take no real time.
#include "common/coordinator/tesk_client/tesk_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/client_conf.h"
#include "common/coordinator/tesk_client/tesk_client.h"
#include "common/coordinator/tesk_client/tesk_service_stub.h"
#include "common/coordinator/tesk_client/watch_retry.h"
#include "common/coordinator/tesk_client/watch_timing.h"
#include "common/rpc/fault_hooks.h"
#include "common/rpc/iobuf.h"
#include "common/rpc/rpc_errno.h"
#include "fakes/fake_cluster.h"
#include "fakes/fake_watch_service.h"
#include "support/log_capture.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::common::coordinator::teskclient {
namespace {

using fakes::FakeCluster;
using fakes::WatchFault;
using fakes::WatchMethod;
using fakes::WatchService;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testing::LogCapture;
using testing::ScopedConfigFile;

constexpr auto kGuard = std::chrono::seconds(30);  // hang guard only

// The watch code's time: it moves only when the test advances it or the code
// sleeps (a sleep returns at once, after recording its length and moving the
// clock, and runs the test's hook first, if any).
class FakeWatchClock {
 public:
  FakeWatchClock() : state_(std::make_shared<State>()) { Install(3000); }
  ~FakeWatchClock() { SetWatchTimingForTesting(WatchTiming()); }

  // Streams created from now on hear on_idle_timeout after `ms` of silence.
  void SetStreamIdleTimeoutMs(int32_t ms) { Install(ms); }
  void Advance(std::chrono::nanoseconds d) { state_->offset_ns += d.count(); }
  WatchTiming::Clock::time_point Now() const { return state_->Now(); }
  // Runs on the sleeping thread before each sleep returns.
  void SetSleepHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->hook = std::move(hook);
  }
  std::vector<int64_t> sleeps_ms() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->sleeps_ms;
  }

 private:
  struct State {
    WatchTiming::Clock::time_point Now() const {
      return base + std::chrono::nanoseconds(offset_ns.load());
    }
    const WatchTiming::Clock::time_point base = WatchTiming::Clock::now();
    std::atomic<int64_t> offset_ns{0};
    mutable std::mutex mu;  // guards the fields below
    std::vector<int64_t> sleeps_ms;
    std::function<void()> hook;
  };

  void Install(int32_t idle_ms) {
    WatchTiming timing;
    timing.now = [state = state_] { return state->Now(); };
    timing.sleep = [state = state_](std::chrono::milliseconds d) {
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> lock(state->mu);
        state->sleeps_ms.push_back(d.count());
        hook = state->hook;
      }
      if (hook) hook();
      state->offset_ns += std::chrono::nanoseconds(d).count();
    };
    timing.stream_idle_timeout_ms = idle_ms;
    SetWatchTimingForTesting(std::move(timing));
  }

  std::shared_ptr<State> state_;  // shared with the installed functions
};

// Keeps what a watch callback was given; answers `result`.
struct WatchRecorder {
  struct Call {
    int code;
    std::string key;
    std::string cookie;
    int type;
    std::string event_key;
    std::string value;
    std::string prev_value;
  };
  static void Callback(void* arg, int code, std::string key, std::string cookie,
                       const WatchEvent& event, int* result) {
    auto* self = static_cast<WatchRecorder*>(arg);
    EXPECT_EQ(*result, 0);
    self->calls.push_back(Call{code, key, cookie, event.type, event.key, event.value.to_string(),
                               event.prev_value.to_string()});
    *result = self->result;
  }
  std::vector<Call> calls;  // the test thread's only (Completion)
  int result = 0;
};

// Keeps what a notify callback was given.
struct NotifyRecorder {
  static void Callback(void* arg, int code, std::vector<NotifyResult> results, int count) {
    auto* self = static_cast<NotifyRecorder*>(arg);
    ++self->calls;
    self->code = code;
    self->results = std::move(results);
    self->count = count;
  }
  std::vector<std::pair<std::string, int32_t>> Acks() const {
    std::vector<std::pair<std::string, int32_t>> acks;
    for (const auto& r : results) acks.emplace_back(r.client_cookie, r.result);
    return acks;
  }
  int calls = 0;
  int code = 0;
  std::vector<NotifyResult> results;
  int count = -1;
};

class TeskWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cluster_.Start(), 0);
    config_ = std::make_unique<ScopedConfigFile>(cluster_.ClientConfig());
    client_ = NewTeskClient();
    ASSERT_NE(client_, nullptr);
    watch_ = client_->watcher.get();
  }

  void TearDown() override {
    // The client goes, and with it its streams: wait until their handlers
    // and completions are done before the next test (or the process's exit).
    client_.reset();
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (WatchKeyCallbackContext::LiveCount() != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "watch contexts still alive";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::shared_ptr<Client> NewTeskClient() {
    ClientConf conf;
    conf.endpoints = cluster_.MasterAddressList();
    return NewClient(conf);
  }
  std::shared_ptr<TeskServiceStub> NewStub() {
    auto stub = std::make_shared<TeskServiceStub>();
    const common::Error error = stub->Init(cluster_.MasterAddressList());
    EXPECT_EQ(error.Code(), 0) << error;
    return stub;
  }

  WatchService& server() { return cluster_.index_server(0).watch_service(); }

  int Completion(int n = 100) { return client_->Completion(n); }

  // Runs Completion until `done` holds, `each_round` after every round; an
  // empty round waits for the fake server's next change (2 ms at most).
  bool DrainUntil(const std::function<bool()>& done,
                  const std::function<void()>& each_round = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      const int ran = Completion();
      if (each_round) each_round();
      if (ran == 0) server().WaitForChange(std::chrono::milliseconds(2));
    }
    return true;
  }
  // DrainUntil, moving the watch clock 100 ms a round (spaced retries run).
  bool DrainWithTime(const std::function<bool()>& done) {
    return DrainUntil(done, [&] { clock_.Advance(std::chrono::milliseconds(100)); });
  }

  // Notifies on another thread while this one runs Completion, the
  // notifier's pauses lasting until the server holds `acks` acknowledgements;
  // returns once the notify callback has run.
  Error NotifyWhileDraining(const char* value, int value_len, WatchEvent::EventType type,
                            size_t acks, NotifyRecorder* notified) {
    clock_.SetSleepHook([this, acks] {
      server().WaitUntil([this, acks] { return server().Acks().size() >= acks; });
    });
    Error error;
    std::atomic<bool> returned{false};
    std::thread notifier([&] {
      error = watch_->NotifyKeyWatcher("k", value, value_len, type, &NotifyRecorder::Callback,
                                       notified);
      returned = true;
    });
    EXPECT_TRUE(DrainUntil([&] { return returned && notified->calls == 1; }));
    notifier.join();
    return error;
  }

  Error Watch(const std::string& key, const std::string& cookie, WatchRecorder* recorder) {
    return watch_->WatchKey(key, cookie, &WatchRecorder::Callback, recorder);
  }
  // Registrations the server received with retry_flag.
  int RetryRequests() {
    const auto requests = server().WatchKeyRequests();
    return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                          [](const auto& r) { return r.retry_flag(); }));
  }
  // Waits until the server holds a registration of key and cookie on a
  // stream other than `old_stream`.
  bool WaitNewStream(const std::string& key, const std::string& cookie, rpc::StreamId old_stream) {
    return DrainUntil([&] {
      const rpc::StreamId stream = server().StreamOf(key, cookie);
      return stream != rpc::INVALID_STREAM_ID && stream != old_stream;
    });
  }

  FakeWatchClock clock_;
  FakeCluster cluster_;
  std::unique_ptr<ScopedConfigFile> config_;
  LogCapture log_;
  std::shared_ptr<Client> client_;
  Watcher* watch_ = nullptr;  // client_'s
};

TEST_F(TeskWatchTest, EventsReachTheCallbackAndAreAcknowledged) {
  WatchRecorder recorder;
  recorder.result = 5;
  ASSERT_EQ(Watch("k", "c1", &recorder).Code(), 0);
  EXPECT_EQ(log_.Count("Watch key success, key=k, cookie=c1"), 1u);
  // The registration: the routed slot and view, no retry flag, then one
  // heartbeat on the new stream.
  const auto requests = server().WatchKeyRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].key(), "k");
  EXPECT_EQ(requests[0].client_cookie(), "c1");
  EXPECT_EQ(requests[0].shard_sn(), 0);
  EXPECT_EQ(requests[0].view_version(), 1);
  EXPECT_FALSE(requests[0].retry_flag());
  ASSERT_TRUE(server().WaitUntil([&] { return server().HeartbeatsReceived() == 1; }));

  const uint64_t put = server().PushEvent("k", teskrpcpb::EVENT_PUT, "v1", "v0");
  const uint64_t del = server().PushEvent("k", teskrpcpb::EVENT_DELETE, "");
  teskrpcpb::WatchKeyMessage again;  // the same seq once more
  again.set_type(teskrpcpb::MESSAGE_DATA);
  again.set_seq(put);
  again.set_value("v1");
  server().PushMessage("k", again);
  ASSERT_TRUE(DrainUntil([&] { return server().Acks().size() == 3; }));

  ASSERT_EQ(recorder.calls.size(), 3u);
  const auto& first = recorder.calls[0];
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.key, "k");
  EXPECT_EQ(first.cookie, "c1");
  EXPECT_EQ(first.type, WatchEvent::PUT);
  EXPECT_EQ(first.event_key, "k");
  EXPECT_EQ(first.value, "v1");
  EXPECT_EQ(first.prev_value, "v0");
  EXPECT_EQ(recorder.calls[1].type, WatchEvent::DELETE);
  EXPECT_EQ(recorder.calls[1].value, "");
  EXPECT_EQ(recorder.calls[2].type, WatchEvent::PUT);
  const auto acks = server().Acks();
  std::vector<uint64_t> seqs;
  for (const auto& ack : acks) {
    seqs.push_back(ack.seq);
    EXPECT_EQ(ack.key, "k");
    EXPECT_EQ(ack.cookie, "c1");
    EXPECT_EQ(ack.result, 5);
  }
  EXPECT_THAT(seqs, ElementsAre(put, del, put));

  // Another cookie on the same key is a watch of its own.
  WatchRecorder other;
  ASSERT_EQ(Watch("k", "c2", &other).Code(), 0);
  std::vector<std::string> cookies;
  ASSERT_EQ(watch_->ListWatch("k", &cookies).Code(), 0);
  EXPECT_THAT(cookies, ElementsAre("c1", "c2"));
  server().PushEvent("k", teskrpcpb::EVENT_PUT, "v2");
  ASSERT_TRUE(DrainUntil([&] { return server().Acks().size() == 5; }));
  EXPECT_EQ(recorder.calls.size(), 4u);
  EXPECT_EQ(other.calls.size(), 1u);
}

TEST_F(TeskWatchTest, MessagesThatAreNotEventsCallNothing) {
  WatchRecorder recorder;
  ASSERT_EQ(Watch("k", "c", &recorder).Code(), 0);
  ASSERT_EQ(server().SendRaw("k", "c", rpc::IOBuf("\x0a")), 0);  // does not parse
  teskrpcpb::WatchKeyMessage unknown;
  unknown.set_type(static_cast<teskrpcpb::WatchMessageType>(7));
  server().PushMessage("k", unknown);
  teskrpcpb::WatchKeyMessage heartbeat;
  heartbeat.set_type(teskrpcpb::MESSAGE_HEARTBEAT);
  server().PushMessage("k", heartbeat);
  server().PushEvent("k", teskrpcpb::EVENT_PUT, "v");
  ASSERT_TRUE(DrainUntil([&] { return server().Acks().size() == 1; }));
  EXPECT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(log_.Count("received a message that does not parse, key=k"), 1u);
  EXPECT_EQ(log_.Count("unknown message type=7"), 1u);
}

TEST_F(TeskWatchTest, SecondRegistrationOfAKeyAndCookieIsRefused) {
  WatchRecorder recorder;
  ASSERT_EQ(Watch("a|b", "c", &recorder).Code(), 0);
  // The table joins key and cookie with '|', unescaped.
  for (const auto& [key, cookie] : {std::pair{"a|b", "c"}, std::pair{"a", "b|c"}}) {
    const Error error = Watch(key, cookie, &recorder);
    EXPECT_EQ(error.Code(), -13326) << key << " " << cookie;
    EXPECT_STREQ(error.Message(), "key duplicated watch");
  }
  // Also while its stream is closed and the watch is being registered again.
  server().FailNext(WatchMethod::kWatchKey, {WatchFault::kCallFailure, rpc::EINTERNAL, "down"},
                    -1);
  ASSERT_TRUE(server().CloseStream("a|b", "c"));
  ASSERT_TRUE(DrainWithTime([&] { return RetryRequests() >= 2; }));
  EXPECT_EQ(Watch("a|b", "c", &recorder).Code(), -13326);
}

TEST_F(TeskWatchTest, ConcurrentRegistrationsOfOneWatchLeaveOne) {
  WatchRecorder first, second;
  Error errors[2];
  std::thread other([&] { errors[1] = Watch("k", "c", &second); });
  errors[0] = Watch("k", "c", &first);
  other.join();
  ASSERT_THAT(std::vector<int>({errors[0].Code(), errors[1].Code()}),
              UnorderedElementsAre(0, -13326));
  // The loser's stream is closed; the winner's carries the events.
  ASSERT_TRUE(server().WaitUntil([&] { return server().Watchers().size() == 1; }));
  server().PushEvent("k", teskrpcpb::EVENT_PUT, "v");
  ASSERT_TRUE(DrainUntil([&] { return server().Acks().size() == 1; }));
  EXPECT_EQ(first.calls.size() + second.calls.size(), 1u);
  EXPECT_EQ((errors[0].Code() == 0 ? first : second).calls.size(), 1u);
}

TEST_F(TeskWatchTest, FailedRegistrationsLeaveNothing) {
  struct Case {
    WatchFault fault;
    int code;
    std::string message_prefix;
  } cases[] = {
      {{WatchFault::kHeaderError, 13331, "view moved"}, -13331, "view moved"},
      {{WatchFault::kHeaderError, -13103, "not mine"}, -13103, "not mine"},
      {{WatchFault::kCallFailure, rpc::EINTERNAL, "boom"}, -13336, "code=2001, msg="},
  };
  WatchRecorder recorder;
  int closed = 0;
  for (const Case& c : cases) {
    server().FailNext(WatchMethod::kWatchKey, c.fault);
    const Error error = Watch("k", "c", &recorder);
    EXPECT_EQ(error.Code(), c.code);
    EXPECT_THAT(error.Message(), StartsWith(c.message_prefix));
    // The new stream is closed, and no watch remains to cancel.
    ++closed;
    EXPECT_TRUE(server().WaitUntil([&] { return server().StreamsClosed() == closed; }));
    EXPECT_EQ(watch_->CancelWatch("k", "c").Code(), 11002);
  }
  rpc::FailNextStreamCreate();
  const Error error = Watch("k", "c", &recorder);
  EXPECT_EQ(error.Code(), -13335);
  EXPECT_STREQ(error.Message(), "watch key failed to create stream");
  for (int i = 0; i < 5; ++i) Completion();
  EXPECT_TRUE(recorder.calls.empty());
  // None of them is retried.
  EXPECT_EQ(RetryRequests(), 0);
}

TEST_F(TeskWatchTest, SilentServerLosesTheStreamAndTheWatchIsRegisteredAgain) {
  clock_.SetStreamIdleTimeoutMs(30);
  WatchRecorder recorder;
  ASSERT_EQ(Watch("k", "c", &recorder).Code(), 0);
  const rpc::StreamId first = server().StreamOf("k", "c");
  // Two heartbeats into the silence, then the client closes the stream.
  ASSERT_TRUE(log_.WaitFor("miss heartbeat from key=k, stream retry watch: ", kGuard));
  // The registration's heartbeat and two idle ones.
  EXPECT_TRUE(server().WaitUntil([&] { return server().HeartbeatsReceived() == 3; }));
  clock_.SetStreamIdleTimeoutMs(3000);  // the next stream stays
  ASSERT_TRUE(WaitNewStream("k", "c", first));
  EXPECT_EQ(RetryRequests(), 1);
  ASSERT_TRUE(DrainUntil([&] { return log_.Count("retry watch key, retry watch success.") == 1; }));
  server().PushEvent("k", teskrpcpb::EVENT_PUT, "after");
  ASSERT_TRUE(DrainUntil([&] { return server().Acks().size() == 1; }));
  ASSERT_EQ(recorder.calls.size(), 1u);  // the close itself reaches no callback
  EXPECT_EQ(recorder.calls[0].value, "after");
  EXPECT_EQ(server().Acks()[0].stream, server().StreamOf("k", "c"));
}

TEST_F(TeskWatchTest, ClosedStreamIsRegisteredAgainAtOnceEachTime) {
  WatchRecorder recorder;
  ASSERT_EQ(Watch("k", "c", &recorder).Code(), 0);
  // Each success starts a new run: the second close re-registers at once
  // although the clock has not moved.
  for (int round = 1; round <= 2; ++round) {
    const rpc::StreamId old_stream = server().StreamOf("k", "c");
    ASSERT_TRUE(server().CloseStream("k", "c"));
    ASSERT_TRUE(WaitNewStream("k", "c", old_stream)) << round;
    ASSERT_TRUE(DrainUntil(
        [&] { return log_.Count("retry watch key, retry watch success.") == size_t(round); }));
    EXPECT_EQ(RetryRequests(), round);
    EXPECT_TRUE(server().WatchKeyRequests().back().retry_flag());
  }
  server().PushEvent("k", teskrpcpb::EVENT_DELETE, "");
  ASSERT_TRUE(DrainUntil([&] { return server().Acks().size() == 1; }));
  EXPECT_EQ(recorder.calls.size(), 1u);
}

TEST_F(TeskWatchTest, RefusedReRegistrationsEndTheWatchAfterTheWindow) {
  WatchRecorder recorder;
  ASSERT_EQ(Watch("k", "c", &recorder).Code(), 0);
  // Every re-registration is answered with an error in the header: a
  // failure, retried until the window ends.
  server().FailNext(WatchMethod::kWatchKey, {WatchFault::kHeaderError, -13331, "view"}, -1);
  ASSERT_TRUE(server().CloseStream("k", "c"));
  const auto start = clock_.Now();
  ASSERT_TRUE(DrainWithTime([&] { return !recorder.calls.empty(); }));
  EXPECT_GT(clock_.Now() - start, std::chrono::seconds(25));
  const auto& last = recorder.calls[0];
  EXPECT_EQ(last.code, -13327);
  EXPECT_EQ(last.key, "k");
  EXPECT_EQ(last.cookie, "c");
  EXPECT_EQ(last.type, 0);
  EXPECT_EQ(last.event_key, "");
  EXPECT_EQ(last.value, "");
  EXPECT_EQ(log_.Count("retry watch key retry time over 25s, return result."), 1u);
  // Attempts at most every 500 ms of the window, all with the retry flag.
  EXPECT_GE(RetryRequests(), 10);
  EXPECT_LE(RetryRequests(), 52);
  EXPECT_GE(log_.Count("watch key response failed. key=k"), 10u);
  // The watch is gone: nothing more happens, nothing to cancel.
  const int requests = RetryRequests();
  server().ClearFaults();
  for (int i = 0; i < 20; ++i) {
    Completion();
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(RetryRequests(), requests);
  EXPECT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(watch_->CancelWatch("k", "c").Code(), 11002);
}

TEST_F(TeskWatchTest, RetryWatchSpacingAndWindowBoundaries) {
  // Re-registrations fail at the server, so only this thread touches the
  // context's counters.
  server().FailNext(WatchMethod::kWatchKey, {WatchFault::kCallFailure, rpc::EINTERNAL, "x"}, -1);
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  enum Outcome { kRegister, kDefer, kGiveUp };
  struct Case {
    uint64_t retry_num;
    nanoseconds since_first;
    nanoseconds since_last;
    Outcome outcome;
  } cases[] = {
      {0, seconds(100), seconds(100), kRegister},
      {1, seconds(25), seconds(1), kRegister},
      {1, seconds(25) + nanoseconds(1), seconds(1), kGiveUp},
      {1, seconds(1), nanoseconds(499999999), kDefer},
      {1, seconds(1), milliseconds(500), kRegister},
  };
  auto stub = NewStub();
  int case_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(case_number++);
    WatchRecorder recorder;
    auto map = std::make_shared<WatchTable>();
    auto ctx = std::make_shared<WatchKeyCallbackContext>(&WatchRecorder::Callback, &recorder, "k",
                                                         "c", stub, map, clock_.Now());
    ctx->retry_num = c.retry_num;
    ctx->first_retry_time = clock_.Now() - c.since_first;
    ctx->last_retry_time = clock_.Now() - c.since_last;
    map->entries[WatchMapKey("k", "c")] = WatchEntry{kNoWatchStream, ctx->watch_id};
    RetryWatch(ctx, -13327);
    switch (c.outcome) {
      case kRegister:
        EXPECT_EQ(ctx->retry_num_run, 1u);
        EXPECT_EQ(ctx->retry_num, c.retry_num + 1);
        EXPECT_EQ(ctx->last_retry_time, clock_.Now());
        if (c.retry_num == 0) {
          EXPECT_EQ(ctx->first_retry_time, clock_.Now());
        }
        EXPECT_TRUE(recorder.calls.empty());
        break;
      case kDefer:
        EXPECT_EQ(ctx->retry_num_run, 0u);
        EXPECT_EQ(ctx->retry_num, 2u);
        EXPECT_TRUE(recorder.calls.empty());
        break;
      case kGiveUp:
        ASSERT_EQ(recorder.calls.size(), 1u);
        EXPECT_EQ(recorder.calls[0].code, -13327);
        EXPECT_TRUE(map->entries.empty());
        break;
    }
    // End the watch: its queued and running retries then end silently.
    {
      std::lock_guard<common::SharedSpinLock> lock(watch_map_lock);
      map->entries.clear();
    }
    ASSERT_TRUE(DrainUntil([&] {
      stub->Completion(100);
      return ctx.use_count() == 1;
    }));
    EXPECT_EQ(recorder.calls.size(), c.outcome == kGiveUp ? 1u : 0u);
  }
}

TEST_F(TeskWatchTest, CancelWhileARetryIsPendingEndsTheWatchSilently) {
  WatchRecorder recorder;
  ASSERT_EQ(Watch("k", "c", &recorder).Code(), 0);
  server().FailNext(WatchMethod::kWatchKey, {WatchFault::kCallFailure, rpc::EINTERNAL, "down"},
                    -1);
  ASSERT_TRUE(server().CloseStream("k", "c"));
  // The first re-registration fails; with the clock standing still the next
  // one waits in the queue for its 500 ms.
  ASSERT_TRUE(DrainUntil([&] {
    return log_.Count("retry watch key last retry time less than 500ms,not retry.") > 0;
  }));
  ASSERT_EQ(RetryRequests(), 1);
  ASSERT_EQ(watch_->CancelWatch("k", "c").Code(), 0);
  ASSERT_TRUE(DrainUntil([&] {
    return log_.Count("client has cancelled watch  OR  never watched, key=k ,cookie=c") == 1;
  }));
  const int requests = RetryRequests();
  for (int i = 0; i < 10; ++i) {
    Completion();
    clock_.Advance(std::chrono::seconds(30));
  }
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_EQ(RetryRequests(), requests);
}

TEST_F(TeskWatchTest, CancelWatch) {
  // Never watched: nothing is sent.
  Error error = watch_->CancelWatch("k", "c");
  EXPECT_EQ(error.Code(), 11002);
  EXPECT_STREQ(error.Message(), "No watch found for key|cookie: kc");
  EXPECT_EQ(server().Calls(WatchMethod::kCancelWatch), 0);

  // Cancelled: the server forgets the watcher and ends the stream; the
  // stream's end reaches no callback and starts no retry.
  WatchRecorder recorder;
  ASSERT_EQ(Watch("k", "c", &recorder).Code(), 0);
  ASSERT_EQ(watch_->CancelWatch("k", "c").Code(), 0);
  EXPECT_EQ(log_.Count("cancel watch success, key: k, cookie: c"), 1u);
  ASSERT_TRUE(server().WaitUntil([&] { return server().StreamsClosed() == 1; }));
  ASSERT_TRUE(log_.WaitFor("stream close: cookie=c", kGuard));
  for (int i = 0; i < 5; ++i) Completion();
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_EQ(RetryRequests(), 0);
  EXPECT_EQ(watch_->CancelWatch("k", "c").Code(), 11002);

  // A failed call or an error answer: the watch is forgotten all the same.
  struct Case {
    WatchFault fault;
    int code;
    std::string message_prefix;
  } cases[] = {
      {{WatchFault::kCallFailure, rpc::EINTERNAL, "boom"}, 13336, "code=2001, msg="},
      {{WatchFault::kHeaderError, 13103, "moved"}, 13103, "moved"},
      {{WatchFault::kHeaderError, -13103, "moved"}, -13103, "moved"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Watch("k", "c", &recorder).Code(), 0);
    server().FailNext(WatchMethod::kCancelWatch, c.fault);
    error = watch_->CancelWatch("k", "c");
    EXPECT_EQ(error.Code(), c.code);
    EXPECT_THAT(error.Message(), StartsWith(c.message_prefix));
    EXPECT_EQ(watch_->CancelWatch("k", "c").Code(), 11002);
    server().CloseStream("k", "c");  // the server's end, as a real one would
  }
  for (int i = 0; i < 5; ++i) Completion();
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_EQ(RetryRequests(), 0);
}

TEST_F(TeskWatchTest, ListWatch) {
  WatchRecorder recorder;
  ASSERT_EQ(Watch("k", "c1", &recorder).Code(), 0);
  ASSERT_EQ(Watch("k", "c2", &recorder).Code(), 0);
  std::vector<std::string> cookies = {"kept"};
  ASSERT_EQ(watch_->ListWatch("k", &cookies).Code(), 0);
  EXPECT_THAT(cookies, ElementsAre("kept", "c1", "c2"));
  EXPECT_EQ(log_.Count("list watch success, key=k, cookie size=3, cookie=kept,c1,c2"), 1u);
  cookies.clear();
  ASSERT_EQ(watch_->ListWatch("nobody", &cookies).Code(), 0);
  EXPECT_TRUE(cookies.empty());
  EXPECT_EQ(watch_->ListWatch("k", nullptr).Code(), 13000);

  struct Case {
    WatchFault fault;
    int code;
    std::string message_prefix;
    int calls;
  } cases[] = {
      // Slot view or connection trouble: ten attempts, then give up.
      {{WatchFault::kHeaderError, -13331, "view"}, -13310, "list watch fail", 10},
      {{WatchFault::kHeaderError, -13602, "shard"}, -13310, "list watch fail", 10},
      // Other answers end at once, with the code as sent.
      {{WatchFault::kHeaderError, 13331, "view"}, 13331, "view", 1},
      {{WatchFault::kCallFailure, rpc::EINTERNAL, "boom"}, 13336, "code=2001, msg=", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    server().ClearFaults();
    server().FailNext(WatchMethod::kListWatch, c.fault, -1);
    const int before = server().Calls(WatchMethod::kListWatch);
    const size_t sleeps_before = clock_.sleeps_ms().size();
    const Error error = watch_->ListWatch("k", &cookies);
    EXPECT_EQ(error.Code(), c.code);
    EXPECT_THAT(error.Message(), StartsWith(c.message_prefix));
    EXPECT_EQ(server().Calls(WatchMethod::kListWatch) - before, c.calls);
    const auto sleeps = clock_.sleeps_ms();
    std::vector<int64_t> expected;
    if (c.calls == 10) expected = {1500, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000};
    EXPECT_EQ(std::vector<int64_t>(sleeps.begin() + sleeps_before, sleeps.end()), expected);
  }
  EXPECT_EQ(log_.Count("list watch reconnect indexserver reach MAX retry count, key=k"), 2u);
  EXPECT_TRUE(cookies.empty());
}

TEST_F(TeskWatchTest, NotifyWithoutWatchers) {
  NotifyRecorder notified;
  ASSERT_EQ(watch_->NotifyKeyWatcher("k", "v", 1, WatchEvent::PUT, &NotifyRecorder::Callback,
                                     &notified)
                .Code(),
            0);
  EXPECT_EQ(server().Calls(WatchMethod::kNotifyKey), 1);
  EXPECT_EQ(server().Calls(WatchMethod::kGetNotifyResult), 0);
  EXPECT_EQ(notified.calls, 0);  // only inside Completion
  EXPECT_EQ(Completion(), 1);
  EXPECT_EQ(notified.calls, 1);
  EXPECT_EQ(notified.code, 0);
  EXPECT_TRUE(notified.results.empty());
  EXPECT_EQ(notified.count, 0);
  EXPECT_EQ(log_.Count("NotifyKeyWatcher watch num equal 0, key: k, val len: 1, type: 0"), 1u);
  EXPECT_EQ(log_.Count("acks size=0, acks=[]"), 1u);
}

TEST_F(TeskWatchTest, NotifyCollectsTheWatchersAcknowledgements) {
  WatchRecorder c1, c2;
  c2.result = 7;
  ASSERT_EQ(Watch("k", "c1", &c1).Code(), 0);
  ASSERT_EQ(Watch("k", "c2", &c2).Code(), 0);
  // The notifying thread polls; its pauses last until both watchers have
  // answered, which they do inside this thread's Completion.
  NotifyRecorder notified;
  Error error = NotifyWhileDraining("new", 3, WatchEvent::DELETE, 2, &notified);
  EXPECT_EQ(error.Code(), 0);
  EXPECT_EQ(notified.code, 0);
  EXPECT_THAT(notified.Acks(), UnorderedElementsAre(std::pair<std::string, int32_t>{"c1", 0},
                                                    std::pair<std::string, int32_t>{"c2", 7}));
  EXPECT_EQ(notified.count, 2);
  ASSERT_EQ(c1.calls.size(), 1u);
  EXPECT_EQ(c1.calls[0].type, WatchEvent::DELETE);
  EXPECT_EQ(c1.calls[0].value, "new");
  EXPECT_EQ(log_.Count("GetNotifyKeyWatcher end, result: finish, key: k"), 1u);
}

TEST_F(TeskWatchTest, NotifyGivesUpOnAWatcherThatNeverAnswers) {
  WatchRecorder c1;
  ASSERT_EQ(Watch("k", "c1", &c1).Code(), 0);
  // A second client watches too, but nobody runs its Completion.
  auto silent = NewTeskClient();
  WatchRecorder ghost;
  ASSERT_EQ(silent->WatchKey("k", "ghost", &WatchRecorder::Callback, &ghost).Code(), 0);
  NotifyRecorder notified;
  Error error = NotifyWhileDraining("v", 1, WatchEvent::PUT, 1, &notified);
  EXPECT_EQ(error.Code(), 0);
  EXPECT_EQ(notified.code, -13337);
  EXPECT_THAT(notified.Acks(), ElementsAre(std::pair<std::string, int32_t>{"c1", 0}));
  EXPECT_EQ(notified.count, 0);
  EXPECT_EQ(server().Calls(WatchMethod::kGetNotifyResult), 401);
  EXPECT_EQ(log_.Count("GetNotifyKeyWatcher end, result: process, key: k"), 1u);
  EXPECT_TRUE(ghost.calls.empty());
}

TEST_F(TeskWatchTest, NotifyFailures) {
  struct Case {
    WatchFault fault;
    int times;
    int code;
    std::string message_prefix;
    int calls;
  } cases[] = {
      // Three attempts 1.5, 3 and 3 s apart, then the last failure.
      {{WatchFault::kCallFailure, rpc::EINTERNAL, "boom"}, -1, -13336, "code=2001, msg=", 3},
      {{WatchFault::kHeaderError, 13331, "view"}, -1, -13331, "view", 3},
      {{WatchFault::kHeaderError, -13331, "view"}, -1, -13331, "view", 3},
      {{WatchFault::kHeaderError, -112, "host down"}, -1, -112, "host down", 3},
      // Other codes end at once.
      {{WatchFault::kHeaderError, 13103, "moved"}, -1, -13103, "moved", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    server().ClearFaults();
    server().FailNext(WatchMethod::kNotifyKey, c.fault, c.times);
    const int before = server().Calls(WatchMethod::kNotifyKey);
    const size_t sleeps_before = clock_.sleeps_ms().size();
    NotifyRecorder notified;
    const Error error = watch_->NotifyKeyWatcher("k", "v", 1, WatchEvent::PUT,
                                                 &NotifyRecorder::Callback, &notified);
    EXPECT_EQ(error.Code(), c.code);
    EXPECT_THAT(error.Message(), StartsWith(c.message_prefix));
    EXPECT_EQ(server().Calls(WatchMethod::kNotifyKey) - before, c.calls);
    const auto sleeps = clock_.sleeps_ms();
    std::vector<int64_t> expected;
    if (c.calls == 3) expected = {1500, 3000, 3000};
    EXPECT_EQ(std::vector<int64_t>(sleeps.begin() + sleeps_before, sleeps.end()), expected);
    EXPECT_EQ(Completion(), 0);
    EXPECT_EQ(notified.calls, 0);
  }
  // A failed poll costs one poll; only the finishing answer's
  // acknowledgements count. A poll that fails otherwise ends the call.
  server().ClearFaults();
  WatchRecorder c1;
  ASSERT_EQ(Watch("k", "c1", &c1).Code(), 0);
  server().FailNext(WatchMethod::kGetNotifyResult, {WatchFault::kHeaderError, -13331, "view"});
  NotifyRecorder notified;
  Error error = NotifyWhileDraining("v", 1, WatchEvent::PUT, 1, &notified);
  EXPECT_EQ(error.Code(), 0);
  EXPECT_EQ(notified.code, 0);
  EXPECT_EQ(notified.count, 1);
  EXPECT_EQ(server().Calls(WatchMethod::kGetNotifyResult), 2);

  server().FailNext(WatchMethod::kGetNotifyResult, {WatchFault::kHeaderError, 13103, "moved"});
  NotifyRecorder refused;
  error = watch_->NotifyKeyWatcher("k", "v", 1, WatchEvent::PUT, &NotifyRecorder::Callback,
                                   &refused);
  EXPECT_EQ(error.Code(), -13103);
  ASSERT_TRUE(DrainUntil([&] { return server().Acks().size() == 2; }));
  EXPECT_EQ(refused.calls, 0);

  // Bad values are refused before anything is sent.
  const int calls = server().Calls(WatchMethod::kNotifyKey);
  EXPECT_EQ(watch_->NotifyKeyWatcher("k", nullptr, 3, WatchEvent::PUT, &NotifyRecorder::Callback,
                                     &refused)
                .Code(),
            13000);
  EXPECT_EQ(watch_->NotifyKeyWatcher("k", "v", -1, WatchEvent::PUT, &NotifyRecorder::Callback,
                                     &refused)
                .Code(),
            13000);
  EXPECT_EQ(server().Calls(WatchMethod::kNotifyKey), calls);
}

TEST_F(TeskWatchTest, TextThatIsNotUtf8IsRefusedLocally) {
  const std::string bad = "k\xff";
  WatchRecorder recorder;
  NotifyRecorder notified;
  std::vector<std::string> cookies;
  EXPECT_EQ(Watch(bad, "c", &recorder).Code(), 13000);
  EXPECT_EQ(Watch("k", bad, &recorder).Code(), 13000);
  EXPECT_EQ(watch_->CancelWatch(bad, "c").Code(), 13000);
  EXPECT_EQ(watch_->CancelWatch("k", bad).Code(), 13000);
  EXPECT_EQ(watch_->ListWatch(bad, &cookies).Code(), 13000);
  EXPECT_EQ(watch_->NotifyKeyWatcher(bad, "v", 1, WatchEvent::PUT, &NotifyRecorder::Callback,
                                     &notified)
                .Code(),
            13000);
  for (auto method : {WatchMethod::kWatchKey, WatchMethod::kCancelWatch, WatchMethod::kListWatch,
                      WatchMethod::kNotifyKey}) {
    EXPECT_EQ(server().Calls(method), 0);
  }
  EXPECT_EQ(log_.Count("WatchKey refused: the key is not valid UTF-8"), 1u);
  // Valid multi-byte text passes.
  EXPECT_EQ(Watch("ключ", "печенье", &recorder).Code(), 0);
}

TEST_F(TeskWatchTest, BurstLargerThanTheTaskQueue) {
  // The fake server sends no heartbeats, and a client drops a silent
  // server's stream after three idle periods: the drain below, ten thousand
  // callbacks after the last event came, may take longer than that under a
  // sanitizer on a loaded machine, and the stream must stay for the acks.
  clock_.SetStreamIdleTimeoutMs(600 * 1000);
  WatchRecorder recorder;
  ASSERT_EQ(Watch("k", "c", &recorder).Code(), 0);
  const int events = static_cast<int>(TaskQueue::kCapacity) + 300;
  uint64_t first = 0;
  uint64_t last = 0;
  for (int i = 0; i < events; ++i) {
    last = server().PushEvent("k", teskrpcpb::EVENT_PUT, std::to_string(i));
    if (i == 0) first = last;
  }
  // The stream's handler waits for room until Completion makes some.
  ASSERT_TRUE(log_.WaitFor("push watchkey_cbnew_task error, key:k,cookie:c", kGuard));
  // The guard bounds each wait for the next acknowledgement, not the whole
  // burst: ten thousand events under a sanitizer on a loaded machine take
  // long while making progress all the time.
  for (size_t acked = 0; acked < static_cast<size_t>(events); acked = server().AckCount()) {
    ASSERT_TRUE(DrainUntil([&] { return server().AckCount() > acked; }))
        << acked << " acks, " << recorder.calls.size() << " callbacks";
  }
  ASSERT_EQ(recorder.calls.size(), static_cast<size_t>(events));
  for (int i = 0; i < events; ++i) ASSERT_EQ(recorder.calls[i].value, std::to_string(i)) << i;
  const auto acks = server().Acks();
  EXPECT_EQ(acks.front().seq, first);
  EXPECT_EQ(acks.back().seq, last);
}

TEST_F(TeskWatchTest, DestroyingTheWatcherClosesItsStreamsQuietly) {
  WatchRecorder recorder;
  ASSERT_EQ(Watch("k", "c1", &recorder).Code(), 0);
  ASSERT_EQ(Watch("k", "c2", &recorder).Code(), 0);
  server().PushEvent("k", teskrpcpb::EVENT_PUT, "queued");
  ASSERT_TRUE(log_.WaitFor("received notify value, key=k", kGuard));
  client_->watcher.reset();
  ASSERT_TRUE(server().WaitUntil([&] { return server().StreamsClosed() == 2; }));
  ASSERT_TRUE(log_.WaitFor("stream close: cookie=c1", kGuard));
  ASSERT_TRUE(log_.WaitFor("stream close: cookie=c2", kGuard));
  for (int i = 0; i < 5; ++i) Completion();
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_EQ(RetryRequests(), 0);
}

TEST_F(TeskWatchTest, UnsupportedOperationsAndBackoff) {
  EXPECT_EQ(watch_->Watch(Bytes(), nullptr, {}), -1);
  for (const Error& error : {watch_->Close(7), watch_->Close()}) {
    EXPECT_EQ(error.Code(), -11003);
    EXPECT_STREQ(error.Message(), "Not Support");
  }
  const std::pair<int32_t, int32_t> steps[] = {
      {0, 1500}, {1500, 3000}, {2999, 5998}, {3000, 3000}, {5998, 5998}};
  for (const auto& [before, after] : steps) {
    int32_t delay = before;
    TeskWatch::Backoff(&delay);
    EXPECT_EQ(delay, after) << before;
  }
}

// An index server that is down when the routing view is applied leaves the
// routed slot without channels.
class TeskWatchWithoutChannelTest : public TeskWatchTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(cluster_.Start(), 0);
    config_ = std::make_unique<ScopedConfigFile>(cluster_.ClientConfig());
    cluster_.index_server(0).Stop();
    client_ = NewTeskClient();
    ASSERT_NE(client_, nullptr);
    watch_ = client_->watcher.get();
  }
};

TEST_F(TeskWatchWithoutChannelTest, EveryOperationMeetsTheMissingChannel) {
  WatchRecorder recorder;
  Error error = Watch("k", "c", &recorder);
  EXPECT_EQ(error.Code(), -13602);
  EXPECT_STREQ(error.Message(), "can't find server for shard");
  error = watch_->CancelWatch("k", "c");
  EXPECT_EQ(error.Code(), 13602);
  EXPECT_STREQ(error.Message(), "shard View need update");

  std::vector<std::string> cookies;
  error = watch_->ListWatch("k", &cookies);
  EXPECT_EQ(error.Code(), -13310);
  EXPECT_EQ(log_.Count(" can't find io_channel for slot 0"), 10u);

  NotifyRecorder notified;
  error = watch_->NotifyKeyWatcher("k", "v", 1, WatchEvent::PUT, &NotifyRecorder::Callback,
                                   &notified);
  EXPECT_EQ(error.Code(), -13602);
  EXPECT_STREQ(error.Message(), "can't find server for shard");
  EXPECT_THAT(clock_.sleeps_ms(), ElementsAre(1500, 3000, 3000, 3000, 3000, 3000, 3000, 3000,
                                              3000, 3000, 1500, 3000, 3000));
  EXPECT_EQ(Completion(), 0);
  EXPECT_EQ(notified.calls, 0);
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::teskclient
