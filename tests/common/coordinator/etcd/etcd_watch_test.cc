// EtcdWatcher against a real etcd: watches of keys and prefixes see writes made
// with etcdctl, each reaching its own callback; the stream survives an etcd
// restart and a pause with every written revision delivered exactly once;
// compaction and cancellation by etcd reach the callback; misuse fails fast.
#include "common/coordinator/etcd/etcd_watch.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/coordinator/etcd/etcd_client.h"
#include "common/coordinator/op/op_option.h"
#include "support/busy_cores.h"
#include "support/etcd_server_process.h"
#include "support/latch.h"
#include "support/log_capture.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using testing::EtcdServerProcess;
using namespace std::chrono_literals;

Bytes B(const std::string& text) { return Bytes(text); }

// What one watch's callback received, for the test thread to wait on.
class Received {
 public:
  WatchCallback Callback() {
    return [this](WatchResult result) {
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(std::move(result));
      changed_.notify_all();
    };
  }
  // Waits until `done(results)` holds; false after `timeout`.
  template <typename Pred>
  bool WaitUntil(Pred done, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(results_); });
  }
  size_t EventCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& r : results_) n += r.events.size();
    return n;
  }
  bool WaitForEvents(size_t n, std::chrono::milliseconds timeout = 20s) {
    return WaitUntil(
        [n](const std::vector<WatchResult>& results) {
          size_t count = 0;
          for (const auto& r : results) count += r.events.size();
          return count >= n;
        },
        timeout);
  }
  std::vector<WatchResult> Results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WatchResult> results_;
};

class EtcdWatchTest : public testing::EtcdServerSuite {
 protected:

  std::unique_ptr<EtcdWatcher> NewWatcher() {
    // The channel the client makes: reconnects within 200 ms once etcd is back.
    auto channel = grpc::CreateCustomChannel(etcd().endpoint(), grpc::InsecureChannelCredentials(),
                                        MakeChannelArguments(""));
    AuthToken::Options options;
    auto token = std::make_shared<AuthToken>(channel, options);
    return std::make_unique<EtcdWatcher>(etcdserverpb::Watch::NewStub(channel), token);
  }
};

// Suites of their own, so that ctest runs them beside the others: faults that
// strike etcd under a writer (WriteFault), and etcd gone.
class EtcdWatchWriteFaultTest : public EtcdWatchTest {};
class EtcdWatchOutageTest : public EtcdWatchTest {};
// Callbacks, and what they capture, that call back into their watcher.
class EtcdWatchCallbackTest : public EtcdWatchTest {};

TEST_F(EtcdWatchTest, KeyAndPrefixWatchesSeeTheirOwnWrites) {
  auto watcher = NewWatcher();
  Received key_events, prefix_events;
  const int64_t key_id = watcher->Watch(B("w/key"), key_events.Callback(), {});
  // The stream's start and first read take ids 1 and 2.
  EXPECT_EQ(key_id, 3);
  const int64_t prefix_id =
      watcher->Watch(B("w/dir/"), prefix_events.Callback(), {OpOption::WithPrefix()});
  EXPECT_GT(prefix_id, key_id);

  etcd().CtlPut("w/key", "v1");
  etcd().CtlPut("w/dir/a", "va");
  etcd().CtlPut("w/dir/b", "vb");
  etcd().Ctl({"del", "w/dir/a"});
  etcd().CtlPut("w/other", "unwatched");

  ASSERT_TRUE(key_events.WaitForEvents(1));
  ASSERT_TRUE(prefix_events.WaitForEvents(3));
  const auto keys = key_events.Results();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].events[0].type, 1);
  EXPECT_EQ(keys[0].events[0].kv.value.string(), "v1");
  std::vector<std::string> seen;
  for (const auto& result : prefix_events.Results()) {
    EXPECT_FALSE(result.error);
    for (const auto& event : result.events) {
      seen.push_back(std::to_string(event.type) + ":" + event.kv.key.string());
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1:w/dir/a", "1:w/dir/b", "2:w/dir/a"}));
  EXPECT_EQ(key_events.EventCount(), 1u);
}

TEST_F(EtcdWatchTest, ClosedWatchHearsNothingMore) {
  auto watcher = NewWatcher();
  Received closed, open;
  const int64_t closed_id = watcher->Watch(B("c/a"), closed.Callback(), {});
  ASSERT_GT(watcher->Watch(B("c/b"), open.Callback(), {}), 0);
  EXPECT_FALSE(watcher->Close(closed_id));
  // An id it never had: the cancel is written all the same.
  EXPECT_FALSE(watcher->Close(int64_t{987654}));
  etcd().CtlPut("c/a", "1");
  etcd().CtlPut("c/b", "1");
  ASSERT_TRUE(open.WaitForEvents(1));
  EXPECT_EQ(closed.EventCount(), 0u);
  EXPECT_FALSE(watcher->Close());
}

TEST_F(EtcdWatchTest, RefusalsAndUnsupportedOperations) {
  auto watcher = NewWatcher();
  // Nothing to close before the first stream.
  const Error not_open = watcher->Close(int64_t{5});
  EXPECT_EQ(not_open.Code(), -1);
  EXPECT_STREQ(not_open.Message(), "watch stream not open");
  EXPECT_FALSE(watcher->Close());
  EXPECT_EQ(watcher->Watch(B("r/k"), WatchCallback(), {}), -1);

  std::vector<std::string> cookies;
  const Error errors[] = {
      watcher->WatchKey("k", "c", nullptr, nullptr),
      watcher->CancelWatch("k", "c"),
      watcher->ListWatch("k", &cookies),
      watcher->NotifyKeyWatcher("k", "v", 1, WatchEvent::EventType::PUT, nullptr, nullptr),
  };
  for (const Error& error : errors) {
    EXPECT_EQ(error.Code(), -1);
    EXPECT_STREQ(error.Message(), "Not Support");
  }
}

TEST_F(EtcdWatchTest, WatchOrCloseFromACallbackFailsInsteadOfDeadlocking) {
  auto watcher = NewWatcher();
  std::mutex mutex;
  std::condition_variable done;
  bool called = false;
  int64_t nested_watch = 0;
  Error nested_close;
  const int64_t id = watcher->Watch(
      B("n/key"),
      [&](WatchResult) {
        const int64_t w = watcher->Watch(B("n/other"), [](WatchResult) {}, {});
        const Error e = watcher->Close(int64_t{1});
        std::lock_guard<std::mutex> lock(mutex);
        nested_watch = w;
        nested_close = e;
        called = true;
        done.notify_all();
      },
      {});
  ASSERT_GT(id, 0);
  etcd().CtlPut("n/key", "v");
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, 20s, [&] { return called; }));
  EXPECT_EQ(nested_watch, -1);
  EXPECT_EQ(nested_close.Code(), -1);
}

// Watches and closes another watch when destroyed (every copy does): an
// object a callback captures that calls the watcher as it goes.
class WatchesOnDestruction {
 public:
  WatchesOnDestruction(EtcdWatcher* watcher, std::shared_ptr<std::atomic<int>> calls)
      : watcher_(watcher), calls_(std::move(calls)) {}
  WatchesOnDestruction(const WatchesOnDestruction&) = default;
  ~WatchesOnDestruction() {
    // Refused (-1) where it would wait for its own thread.
    const int64_t id = watcher_->Watch(B("capture/other"), [](WatchResult) {}, {});
    if (id > 0) watcher_->Close(id);
    calls_->fetch_add(1);
  }

 private:
  EtcdWatcher* watcher_;
  std::shared_ptr<std::atomic<int>> calls_;
};

// A callback closes its own watch (refused at once: it runs on the thread
// that the close would wait for), and its capture watches when released
// (by Close on the test thread, or on the completion thread after a
// delivery under way). Many rounds, beside a CPU load.
TEST_F(EtcdWatchCallbackTest, CallbacksAndCapturesThatCallTheirWatcherNeverHang) {
  testing::BusyCores load;
  auto watcher = NewWatcher();
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Puts through gRPC: etcdctl would take most of the time beside the load.
  auto kv = etcdserverpb::KV::NewStub(
      grpc::CreateChannel(etcd().endpoint(), grpc::InsecureChannelCredentials()));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string key = "capture/" + std::to_string(round);
    auto own_id = std::make_shared<std::atomic<int64_t>>(0);
    auto closed = std::make_shared<testing::Latch>(1);
    auto refusal = std::make_shared<Error>();
    // The watch starts after the store's current revision: Watch returns
    // before etcd has created it, and the put must not come first.
    etcdserverpb::RangeRequest range;
    range.set_key(key);
    etcdserverpb::RangeResponse range_response;
    grpc::ClientContext range_context;
    range_context.set_deadline(std::chrono::system_clock::now() + 30s);
    ASSERT_TRUE(kv->Range(&range_context, range, &range_response).ok());
    const int64_t start = range_response.header().revision() + 1;
    WatchesOnDestruction guard(watcher.get(), calls);
    EtcdWatcher* self = watcher.get();
    const int64_t id = watcher->Watch(
        B(key),
        [self, guard, own_id, closed, refusal](WatchResult) {
          (void)guard;  // held for its destructor
          if (closed->Remaining() == 0) return;
          *refusal = self->Close(own_id->load());
          closed->CountDown();
        },
        {OpOption::WithRev(start)});
    ASSERT_GT(id, 0);
    own_id->store(id);
    etcdserverpb::PutRequest put;
    put.set_key(key);
    put.set_value("v");
    etcdserverpb::PutResponse put_response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    ASSERT_TRUE(kv->Put(&context, put, &put_response).ok());
    ASSERT_TRUE(closed->Wait(30s)) << "the callback's Close of its own watch hung";
    EXPECT_EQ(refusal->Code(), -1);
    EXPECT_FALSE(watcher->Close(id));
  }
  watcher.reset();
  EXPECT_GE(calls->load(), 20);
}

TEST_F(EtcdWatchTest, CompactedStartRevisionReachesTheCallbackAsACancellation) {
  auto watcher = NewWatcher();
  etcd().CtlPut("k/compacted", "1");
  etcd().CtlPut("k/compacted", "2");
  etcd().CtlPut("k/compacted", "3");
  const auto status = etcd().Ctl({"endpoint", "status", "-w", "fields"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const std::string field = "\"Revision\" : ";
  const auto at = status.out.find(field);
  ASSERT_NE(at, std::string::npos) << status.out;
  const int64_t revision = std::stoll(status.out.substr(at + field.size()));
  ASSERT_EQ(etcd().Ctl({"compact", std::to_string(revision)}).exit_code, 0);

  Received received;
  ASSERT_GT(watcher->Watch(B("k/compacted"), received.Callback(), {OpOption::WithRev(1)}), 0);
  ASSERT_TRUE(received.WaitUntil([](const auto& results) { return !results.empty(); }));
  const WatchResult result = received.Results()[0];
  EXPECT_EQ(result.compact_revision, revision);
  EXPECT_TRUE(result.canceled);
  EXPECT_TRUE(result.events.empty());
}

// Writes n keys under `prefix` with etcdctl, each exactly once (a write that
// failed while etcd was away is retried until it lands).
void WriteKeys(const EtcdServerProcess& etcd, const std::string& prefix, int n,
               std::atomic<int>* written) {
  for (int i = 0; i < n; ++i) {
    const std::string key = prefix + std::to_string(1000 + i);
    // A put that timed out may still have landed: the key is written only
    // when it does not exist yet, in one transaction.
    const std::string put_if_absent = "create(\"" + key + "\") = \"0\"\n\nput " + key + " v\n\n\n";
    while (etcd.Ctl({"--command-timeout=2s", "txn"}, put_if_absent).exit_code != 0) {
      std::this_thread::sleep_for(100ms);
    }
    written->store(i + 1);
  }
}

// Every revision at which a key under `prefix` was written, from etcd itself.
std::set<int64_t> WrittenRevisions(const EtcdServerProcess& etcd, const std::string& prefix) {
  const auto out = etcd.Ctl({"get", prefix, "--prefix", "-w", "fields"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  std::set<int64_t> revisions;
  const std::string field = "\"ModRevision\" : ";
  size_t at = 0;
  while ((at = out.out.find(field, at)) != std::string::npos) {
    at += field.size();
    revisions.insert(std::stoll(out.out.substr(at)));
  }
  return revisions;
}

void ExpectEveryRevisionOnce(Received& received, const std::set<int64_t>& written) {
  std::multiset<int64_t> delivered;
  for (const auto& result : received.Results()) {
    for (const auto& event : result.events) delivered.insert(event.kv.mod_revision);
  }
  for (const int64_t revision : written) {
    EXPECT_EQ(delivered.count(revision), 1u) << "revision " << revision;
  }
  EXPECT_EQ(delivered.size(), written.size());
}

// A fault that strikes etcd while a writer is under way; each is run on a
// watch of the writer's prefix, which must see every written revision once.
struct WriteFault {
  const char* name;
  std::function<void(EtcdServerProcess&)> strike;
};

TEST_F(EtcdWatchWriteFaultTest, EveryRevisionDeliveredOnceAcrossARestartAndAPause) {
  const WriteFault faults[] = {
      {"restart", [](EtcdServerProcess& etcd) { etcd.Restart(); }},
      {"pause",
       [](EtcdServerProcess& etcd) {
         etcd.Pause();
         std::this_thread::sleep_for(3s);
         etcd.Resume();
       }},
  };
  for (const WriteFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    const std::string prefix = std::string("fault/") + fault.name + "/";
    auto watcher = NewWatcher();
    Received received;
    ASSERT_GT(watcher->Watch(B(prefix), received.Callback(), {OpOption::WithPrefix()}), 0);
    constexpr int kKeys = 30;
    std::atomic<int> written{0};
    std::thread writer([&] { WriteKeys(etcd(), prefix, kKeys, &written); });
    while (written.load() < 8) std::this_thread::sleep_for(10ms);
    fault.strike(etcd());
    writer.join();
    ASSERT_TRUE(received.WaitForEvents(kKeys, 60s)) << received.EventCount();
    ExpectEveryRevisionOnce(received, WrittenRevisions(etcd(), prefix));
  }
}

TEST_F(EtcdWatchOutageTest, WatchesResumeWhenEtcdComesBackLate) {
  testing::LogCapture capture;
  auto watcher = NewWatcher();
  Received received;
  ASSERT_GT(watcher->Watch(B("late/"), received.Callback(), {OpOption::WithPrefix()}), 0);
  etcd().CtlPut("late/first", "v");
  ASSERT_TRUE(received.WaitForEvents(1));
  etcd().Kill();
  // Re-openings fail while etcd is away, and are tried again, later each time.
  ASSERT_TRUE(capture.WaitFor("AsyncWatch failed", 30s));
  etcd().Start();
  // Written before the watcher is back: the watch resumes after the last
  // revision it was given, so it sees this one too.
  etcd().CtlPut("late/second", "v");
  const bool resumed = received.WaitForEvents(2, 60s);
  if (!resumed) {
    for (const auto& message : capture.Messages()) ADD_FAILURE() << message;
  }
  ASSERT_TRUE(resumed);
  EXPECT_EQ(received.EventCount(), 2u);
}

TEST_F(EtcdWatchOutageTest, DestroyedWithAnOpenStreamOrWithEtcdGone) {
  auto open = NewWatcher();
  Received received;
  ASSERT_GT(open->Watch(B("d/"), received.Callback(), {OpOption::WithPrefix()}), 0);
  open.reset();
  auto orphaned = NewWatcher();
  ASSERT_GT(orphaned->Watch(B("d/"), received.Callback(), {OpOption::WithPrefix()}), 0);
  etcd().Kill();
  orphaned.reset();
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::etcd
