// The call window: ids, the registry, the completion loop's dispatch, and
// shut-down with calls in flight (every promise fulfilled or broken).
#include "common/coordinator/etcd/async_call.h"

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/etcd/etcd_util.h"
#include "fakes/fake_etcd_server.h"
#include "kx_etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using plimb::tesk::testing::FakeEtcdServer;
using KVWindow = AsyncCallWindow<etcdserverpb::KV::Stub>;
using PutResponseHolder = AsyncResponse<etcdserverpb::PutResponse, PutResult>;

constexpr char kPut[] = "/etcdserverpb.KV/Put";
constexpr auto kGuard = std::chrono::seconds(30);

// A loop that counts, in `*unregistered`, the events it finds no record for.
CompletionLoop CountingLoop(std::atomic<int>* unregistered) {
  CompletionLoop loop;
  loop.received = [unregistered](std::ostream& os, const CompletionEvent& event) {
    if (event.call == nullptr) unregistered->fetch_add(1);
    os << "event " << event.call_id;
  };
  return loop;
}

template <typename Service>
std::shared_ptr<AsyncCallWindow<typename Service::Stub>> NewWindow(const std::string& target,
                                                                  CompletionLoop loop = {}) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  return std::make_shared<AsyncCallWindow<typename Service::Stub>>(Service::NewStub(channel),
                                                                   std::move(loop));
}

// A completion thread running the window's loop as owners do.
template <typename Stub>
class CompletionThread {
 public:
  explicit CompletionThread(std::shared_ptr<AsyncCallWindow<Stub>> window)
      : window_(std::move(window)), thread_([this] { window_->AsyncCompletionRPC(); }) {}
  ~CompletionThread() { Join(); }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<AsyncCallWindow<Stub>> window_;
  std::thread thread_;
};

// Starts a put as the key-value object does; the future is broken when the
// window refuses it. With `lend`, a caller waiting on the future may poll the
// window itself; `on_complete` runs first in the completion.
future::Future<PutResult> StartPut(KVWindow* window, const std::string& key,
                                   std::atomic<int>* completions = nullptr,
                                   std::shared_ptr<KVWindow> lend = nullptr,
                                   std::function<void()> on_complete = nullptr) {
  uint64_t id = 0;
  std::shared_ptr<AsyncCall> call = window->CreateCall(&id);
  auto response = std::make_shared<PutResponseHolder>();
  if (lend != nullptr) response->promise.SetWaitDriver(lend);
  future::Future<PutResult> future = response->promise.GetFuture();
  call->on_ok = [response, completions, on_complete] {
    if (on_complete) on_complete();
    if (completions != nullptr) completions->fetch_add(1);
    response->promise.SetResult(util::FromEtcd(response->status, response->response));
  };
  etcdserverpb::PutRequest request;
  request.set_key(key);
  window->StartUnary(id, call.get(), response.get(), &etcdserverpb::KV::Stub::AsyncPut, request);
  return future;
}

// Fulfilled (with any result) or broken: never left waiting.
enum class Outcome { kFulfilled, kBroken };
Outcome Settle(const future::Future<PutResult>& future, Error* error = nullptr) {
  try {
    PutResult result = future.Get();
    if (error != nullptr) *error = result.error;
    return Outcome::kFulfilled;
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Broken promise");
    return Outcome::kBroken;
  }
}

TEST(AsyncCallWindow, IdsStartAtOneInEveryWindowAndNeverRepeat) {
  auto a = NewWindow<etcdserverpb::KV>("127.0.0.1:1");
  auto b = NewWindow<etcdserverpb::KV>("127.0.0.1:1");
  uint64_t id = 0;
  a->CreateCall(&id);
  EXPECT_EQ(id, 1u);
  b->CreateCall(&id);
  EXPECT_EQ(id, 1u);

  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        uint64_t got = 0;
        a->CreateCall(&got);
        ids[t].push_back(got);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<uint64_t> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(*all.begin(), 2u);
  EXPECT_EQ(*all.rbegin(), uint64_t{kThreads * kPerThread + 1});
  EXPECT_EQ(a->OutstandingCalls(), size_t{kThreads * kPerThread + 1});

  std::shared_ptr<AsyncCall> taken;
  EXPECT_TRUE(a->RemoveCall(1, &taken));
  EXPECT_NE(taken, nullptr);
  EXPECT_FALSE(a->RemoveCall(1, &taken));
}

// The registry grows from empty to thousands of calls while threads create
// calls and race each other to remove them (two removers per id): every id is
// taken out exactly once, with the record made for it, and nothing is left.
TEST(AsyncCallWindow, RegistryHoldsWhileManyThreadsCreateAndRemoveAsItGrows) {
  auto window = NewWindow<etcdserverpb::KV>("127.0.0.1:1");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;
  constexpr size_t kTotal = size_t{kThreads} * kPerThread;
  struct Slot {
    std::atomic<uint64_t> id{0};  // 0 until the creator publishes it
    std::atomic<AsyncCall*> record{nullptr};
    std::atomic<int> taken{0};
  };
  std::vector<Slot> slots(kTotal);
  std::atomic<size_t> next_slot{0};
  std::atomic<int> wrong_record{0};
  const auto try_remove = [&](size_t k) {
    const uint64_t id = slots[k].id.load(std::memory_order_acquire);
    if (id == 0) return;
    std::shared_ptr<AsyncCall> got;
    if (!window->RemoveCall(id, &got)) return;
    if (got.get() != slots[k].record.load()) wrong_record.fetch_add(1);
    slots[k].taken.fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        uint64_t id = 0;
        std::shared_ptr<AsyncCall> call = window->CreateCall(&id);
        const size_t k = next_slot.fetch_add(1);
        slots[k].record.store(call.get());
        slots[k].id.store(id, std::memory_order_release);
        // Threads t and t ^ 1 aim at the same slots; half the calls go while
        // the others are still being made.
        if (i % 2 == 1) try_remove((static_cast<size_t>(i) * kThreads + (t & ~1)) / 2);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t k = 0; k < kTotal; ++k) try_remove(k);

  std::set<uint64_t> ids;
  for (const Slot& slot : slots) {
    ids.insert(slot.id.load());
    EXPECT_EQ(slot.taken.load(), 1) << "call " << slot.id.load();
  }
  EXPECT_EQ(ids.size(), kTotal);
  EXPECT_EQ(wrong_record.load(), 0);
  EXPECT_EQ(window->OutstandingCalls(), 0u);
}

TEST(AsyncCallWindow, UnaryCallRunsOnOkOnceAndLeavesTheRegistry) {
  FakeEtcdServer server;
  etcdserverpb::PutResponse answer;
  answer.mutable_header()->set_revision(7);
  server.SetDefault(kPut, FakeEtcdServer::Ok(answer));
  server.Script(kPut, FakeEtcdServer::Fail(grpc::StatusCode::UNAVAILABLE, "etcdserver: request timed out"));
  std::atomic<int> unregistered{0};
  auto window = NewWindow<etcdserverpb::KV>(server.endpoint(), CountingLoop(&unregistered));
  CompletionThread<etcdserverpb::KV::Stub> loop(window);

  std::atomic<int> completions{0};
  const PutResult failed = StartPut(window.get(), "a", &completions).Get();
  EXPECT_EQ(failed.error.Code(), 14);
  EXPECT_STREQ(failed.error.Message(), "etcdserver: request timed out");
  EXPECT_TRUE(util::IsWorthRetry(failed.error));
  const PutResult done = StartPut(window.get(), "b", &completions).Get();
  EXPECT_TRUE(done.error.Ok());
  EXPECT_EQ(done.revision, 7);
  EXPECT_EQ(completions.load(), 2);
  EXPECT_EQ(window->OutstandingCalls(), 0u);
  EXPECT_EQ(unregistered.load(), 0);
  window->Shutdown();
  loop.Join();
}

TEST(AsyncCallWindow, EventsOfUnregisteredIdsAreIgnoredAndFailuresRunOnFail) {
  std::atomic<int> unregistered{0};
  auto window = NewWindow<etcdserverpb::KV>("127.0.0.1:1", CountingLoop(&unregistered));
  CompletionThread<etcdserverpb::KV::Stub> loop(window);

  // The owner gave up on this call before starting it; an event with its id
  // (and one with an id never handed out) finds nothing.
  uint64_t dropped = 0;
  window->CreateCall(&dropped);
  EXPECT_TRUE(window->RemoveCall(dropped, nullptr));
  grpc::Alarm stray;
  grpc::Alarm never_issued;
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(window->Start(dropped, [&] { stray.Set(&window->cq, now, KVWindow::Tag(dropped)); }));
  ASSERT_TRUE(window->Start(999, [&] { never_issued.Set(&window->cq, now, KVWindow::Tag(999)); }));

  // An operation that ends with ok = false runs on_fail, not on_ok.
  uint64_t id = 0;
  std::shared_ptr<AsyncCall> call = window->CreateCall(&id);
  std::promise<bool> outcome;
  call->on_ok = [&outcome] { outcome.set_value(true); };
  call->on_fail = [&outcome] { outcome.set_value(false); };
  grpc::Alarm cancelled;
  ASSERT_TRUE(window->Start(id, [&] {
    cancelled.Set(&window->cq, now + std::chrono::hours(1), KVWindow::Tag(id));
  }));
  call.reset();  // the window keeps it while it is outstanding
  cancelled.Cancel();
  auto failed = outcome.get_future();
  ASSERT_EQ(failed.wait_for(kGuard), std::future_status::ready);
  EXPECT_FALSE(failed.get());

  window->Shutdown();
  loop.Join();
  EXPECT_EQ(unregistered.load(), 2);
}

TEST(AsyncCallWindow, ReleasingAnUnfulfilledResponseBreaksItsPromise) {
  auto response = std::make_shared<PutResponseHolder>();
  future::Future<PutResult> future = response->promise.GetFuture();
  std::thread waiter([future] { EXPECT_EQ(Settle(future), Outcome::kBroken); });
  response.reset();
  waiter.join();
}

// Calls that would never end (no deadline, a server that does not answer)
// are cancelled by the shut-down; the loop delivers their events and ends.
TEST(AsyncCallWindow, ShutdownCancelsCallsInFlightAndDrainsTheQueue) {
  FakeEtcdServer server;
  server.SetDefault(kPut, FakeEtcdServer::Hang());
  auto window = NewWindow<etcdserverpb::KV>(server.endpoint());
  CompletionThread<etcdserverpb::KV::Stub> loop(window);

  constexpr int kCalls = 40;
  std::atomic<int> completions{0};
  std::vector<future::Future<PutResult>> futures;
  for (int i = 0; i < kCalls; ++i) futures.push_back(StartPut(window.get(), "k" + std::to_string(i), &completions));
  ASSERT_TRUE(server.WaitForCalls(kPut, kCalls, kGuard));

  window->Shutdown();
  loop.Join();
  EXPECT_EQ(completions.load(), kCalls);
  for (const auto& future : futures) {
    Error error;
    ASSERT_EQ(Settle(future, &error), Outcome::kFulfilled);
    EXPECT_EQ(error.Code(), static_cast<int>(grpc::StatusCode::CANCELLED));
  }
  // Later calls are refused; their promises break.
  EXPECT_EQ(Settle(StartPut(window.get(), "late")), Outcome::kBroken);
  EXPECT_EQ(window->OutstandingCalls(), 0u);
}

// A drain cancels nothing: a call in flight ends with its own result, and a
// call that its completion starts meanwhile runs too, before the queue shuts.
TEST(AsyncCallWindow, DrainLetsCallsEndWithTheirOwnResults) {
  FakeEtcdServer server;
  server.Script(kPut, FakeEtcdServer::Hang());  // then the default: OK
  auto window = NewWindow<etcdserverpb::KV>(server.endpoint());
  CompletionThread<etcdserverpb::KV::Stub> loop(window);

  uint64_t id = 0;
  std::shared_ptr<AsyncCall> call = window->CreateCall(&id);
  auto response = std::make_shared<PutResponseHolder>();
  std::promise<future::Future<PutResult>> follow_up;
  bool closing_seen = false;
  call->on_ok = [&, response] {
    closing_seen = window->IsClosing();
    follow_up.set_value(StartPut(window.get(), "follow-up"));
    response->promise.SetResult(util::FromEtcd(response->status, response->response));
  };
  call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
  etcdserverpb::PutRequest request;
  request.set_key("hangs");
  future::Future<PutResult> first = response->promise.GetFuture();
  window->StartUnary(id, call.get(), response.get(), &etcdserverpb::KV::Stub::AsyncPut, request);
  ASSERT_TRUE(server.WaitForCalls(kPut, 1, kGuard));

  window->Drain();
  EXPECT_TRUE(window->IsShutdown());
  Error error;
  ASSERT_EQ(Settle(first, &error), Outcome::kFulfilled);
  EXPECT_EQ(error.Code(), static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED));
  ASSERT_EQ(Settle(follow_up.get_future().get(), &error), Outcome::kFulfilled);
  EXPECT_TRUE(error.Ok()) << error;
  loop.Join();
  EXPECT_TRUE(closing_seen);
  EXPECT_EQ(window->OutstandingCalls(), 0u);
}

// A read on a stream belongs to the stream's call: the shut-down cancels it
// through the record that started the stream.
TEST(AsyncCallWindow, ShutdownCancelsAPendingStreamRead) {
  FakeEtcdServer server;  // never answers the watch stream
  using WatchWindow = AsyncCallWindow<etcdserverpb::Watch::Stub>;
  auto window = NewWindow<etcdserverpb::Watch>(server.endpoint());
  CompletionThread<etcdserverpb::Watch::Stub> loop(window);

  struct Stream {
    grpc::ClientAsyncReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>* rw = nullptr;
    etcdserverpb::WatchResponse response;
  };
  auto stream = std::make_shared<Stream>();
  std::promise<void> read_started;
  std::promise<bool> read_outcome;
  uint64_t start_id = 0;
  std::shared_ptr<AsyncCall> start = window->CreateCall(&start_id);
  // The read's record holds the start's: the stream's context lives while
  // the read is outstanding, though nothing else holds it.
  start->on_ok = [window, start_weak = std::weak_ptr<AsyncCall>(start), stream, &read_started,
                  &read_outcome] {
    uint64_t read_id = 0;
    std::shared_ptr<AsyncCall> read = window->CreateCall(&read_id, start_weak.lock());
    read->on_ok = [&read_outcome] { read_outcome.set_value(true); };
    read->on_fail = [&read_outcome] { read_outcome.set_value(false); };
    window->Start(read_id, [&] { stream->rw->Read(&stream->response, WatchWindow::Tag(read_id)); });
    read_started.set_value();
  };
  // The reader-writer is in place before the start can complete (its event
  // may run the start's callback before AsyncWatch would have returned).
  ASSERT_TRUE(window->Start(start_id, [&] {
    stream->rw = window->stub->PrepareAsyncWatch(&start->context, &window->cq).release();
    stream->rw->StartCall(WatchWindow::Tag(start_id));
  }));
  start.reset();
  ASSERT_EQ(read_started.get_future().wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(window->OutstandingCalls(), 1u);
  window->Shutdown();
  auto read = read_outcome.get_future();
  ASSERT_EQ(read.wait_for(kGuard), std::future_status::ready);
  EXPECT_FALSE(read.get());
  loop.Join();
}

// Starts racing the shut-down from several threads: every start either runs
// before the queue closes (and is cancelled or answered) or is refused.
TEST(AsyncCallWindow, StartsRacingTheShutdownAllSettle) {
  FakeEtcdServer server;
  server.SetDefault(kPut, FakeEtcdServer::Hang());
  auto window = NewWindow<etcdserverpb::KV>(server.endpoint());
  CompletionThread<etcdserverpb::KV::Stub> loop(window);

  constexpr int kThreads = 4;
  std::vector<std::vector<future::Future<PutResult>>> futures(kThreads);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        futures[t].push_back(StartPut(window.get(), "k"));
        started.fetch_add(1);
      }
    });
  }
  while (started.load() < 100) std::this_thread::yield();
  window->Shutdown();
  for (auto& thread : threads) thread.join();
  loop.Join();
  int fulfilled = 0;
  for (const auto& list : futures) {
    for (const auto& future : list) fulfilled += Settle(future) == Outcome::kFulfilled ? 1 : 0;
  }
  EXPECT_GE(fulfilled, 100);  // those started before the shut-down
  EXPECT_EQ(window->OutstandingCalls(), 0u);
}

// Waits until the window's loop is parked (or not); false after kGuard.
template <typename Stub>
bool WaitParked(const AsyncCallWindow<Stub>& window, bool parked = true) {
  const auto give_up = std::chrono::steady_clock::now() + kGuard;
  while (window.IsParked() != parked) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Starts an alarm on the window that fires after `delay`, counting its event
// in `*fired` (ok) or `*cancelled`; returns it.
std::shared_ptr<grpc::Alarm> StartAlarm(KVWindow* window, std::chrono::milliseconds delay,
                                        std::atomic<int>* fired,
                                        std::atomic<int>* cancelled = nullptr) {
  uint64_t id = 0;
  std::shared_ptr<AsyncCall> call = window->CreateCall(&id);
  auto alarm = std::make_shared<grpc::Alarm>();
  call->on_ok = [alarm, fired] { fired->fetch_add(1); };
  call->on_fail = [alarm, cancelled] {
    if (cancelled != nullptr) cancelled->fetch_add(1);
  };
  EXPECT_TRUE(window->Start(id, [&] {
    alarm->Set(&window->cq, std::chrono::system_clock::now() + delay, KVWindow::Tag(id));
  }));
  return alarm;
}

// A loop with nothing outstanding parks instead of polling (an idle object
// must not read the replies of the others' queues), stays in the queue while
// an operation is outstanding, however long, and parks again after its last
// event.
TEST(AsyncCallWindow, TheLoopPollsOnlyWhileItHasWork) {
  auto window = NewWindow<etcdserverpb::KV>("127.0.0.1:1");
  CompletionThread<etcdserverpb::KV::Stub> loop(window);
  ASSERT_TRUE(WaitParked(*window));

  std::atomic<int> fired{0};
  std::atomic<int> cancelled{0};
  std::shared_ptr<grpc::Alarm> pending =
      StartAlarm(window.get(), std::chrono::hours(1), &fired, &cancelled);
  ASSERT_TRUE(WaitParked(*window, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(window->IsParked());  // the alarm is outstanding
  pending->Cancel();
  ASSERT_TRUE(WaitParked(*window));
  EXPECT_EQ(cancelled.load(), 1);

  StartAlarm(window.get(), std::chrono::milliseconds(0), &fired);
  const auto give_up = std::chrono::steady_clock::now() + kGuard;
  while (fired.load() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(fired.load(), 1);
  ASSERT_TRUE(WaitParked(*window));

  window->Shutdown();  // wakes the parked loop, which ends
  loop.Join();
}

// Starts from several threads, some after pauses long enough for the loop to
// park, some back to back: every event is delivered (no start is lost
// between the loop's check and its wait).
TEST(AsyncCallWindow, StartsWakeAParkingLoopWithoutLosingOne) {
  auto window = NewWindow<etcdserverpb::KV>("127.0.0.1:1");
  CompletionThread<etcdserverpb::KV::Stub> loop(window);

  constexpr int kThreads = 4;
  constexpr int kPerThread = 60;
  std::atomic<int> fired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        StartAlarm(window.get(), std::chrono::milliseconds(0), &fired);
        if ((i + t) % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if ((i + t) % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto give_up = std::chrono::steady_clock::now() + kGuard;
  while (fired.load() < kThreads * kPerThread && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(fired.load(), kThreads * kPerThread);
  window->Shutdown();
  loop.Join();
}

// An owner that never ran a loop (or left it early): the window's destructor
// shuts down and drains; pending calls' promises break, nothing is leaked.
TEST(AsyncCallWindow, DestroyingTheWindowDrainsWhatTheOwnerLeft) {
  FakeEtcdServer server;
  server.SetDefault(kPut, FakeEtcdServer::Hang());
  std::vector<future::Future<PutResult>> futures;
  {
    auto window = NewWindow<etcdserverpb::KV>(server.endpoint());
    for (int i = 0; i < 10; ++i) futures.push_back(StartPut(window.get(), "k"));
    ASSERT_TRUE(server.WaitForCalls(kPut, 10, kGuard));
  }
  for (const auto& future : futures) EXPECT_EQ(Settle(future), Outcome::kBroken);
}

// A caller waiting on a future lent to the window polls the queue itself
// while nobody else does: its call completes on its own thread, even with no
// completion thread at all.
TEST(AsyncCallWindow, AWaitingCallerCompletesItsOwnCall) {
  FakeEtcdServer server;
  server.SetDefault(kPut, FakeEtcdServer::Ok(etcdserverpb::PutResponse()));
  auto window = NewWindow<etcdserverpb::KV>(server.endpoint());
  for (int i = 0; i < 3; ++i) {
    std::thread::id ran_on;
    const PutResult result =
        StartPut(window.get(), "k", nullptr, window, [&] { ran_on = std::this_thread::get_id(); })
            .Get();
    EXPECT_TRUE(result.error.Ok()) << result.error;
    EXPECT_EQ(ran_on, std::this_thread::get_id());
  }
  EXPECT_EQ(window->OutstandingCalls(), 0u);
}

// Callers that wait on lent futures from several threads, beside the
// completion thread: callbacks never overlap, whoever polls, and every call
// completes.
TEST(AsyncCallWindow, CallbacksRunOneAtATimeWhoeverPolls) {
  FakeEtcdServer server;
  server.SetDefault(kPut, FakeEtcdServer::Ok(etcdserverpb::PutResponse()));
  auto window = NewWindow<etcdserverpb::KV>(server.endpoint());
  CompletionThread<etcdserverpb::KV::Stub> loop(window);

  constexpr int kThreads = 6;
  constexpr int kPerThread = 40;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> completions{0};
  auto callback = [&] {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    inside.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if ((i + t) % 3 == 0) {
          // Some calls are not waited for here: the window finishes them.
          StartPut(window.get(), "k", &completions, window, callback);
          continue;
        }
        EXPECT_TRUE(StartPut(window.get(), "k", &completions, window, callback).Get().error.Ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto give_up = std::chrono::steady_clock::now() + kGuard;
  while (completions.load() < kThreads * kPerThread && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(completions.load(), kThreads * kPerThread);
  EXPECT_EQ(overlaps.load(), 0);
  window->Shutdown();
  loop.Join();
}

// A thread that has polled keeps the window (its next start wakes nobody);
// a call it then does not wait for still completes, on the completion thread.
TEST(AsyncCallWindow, ACallItsStarterDoesNotWaitForStillCompletes) {
  FakeEtcdServer server;
  server.SetDefault(kPut, FakeEtcdServer::Ok(etcdserverpb::PutResponse()));
  auto window = NewWindow<etcdserverpb::KV>(server.endpoint());
  CompletionThread<etcdserverpb::KV::Stub> loop(window);

  for (int i = 0; i < 3; ++i) StartPut(window.get(), "k", nullptr, window).Get();
  std::promise<std::thread::id> ran_on;
  StartPut(window.get(), "k", nullptr, window, [&] { ran_on.set_value(std::this_thread::get_id()); });
  auto done = ran_on.get_future();
  ASSERT_EQ(done.wait_for(kGuard), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());
  window->Shutdown();
  loop.Join();
}

// A lent future whose promise is fulfilled by an alarm on the window after
// `delay`: a caller waiting on it polls the window meanwhile.
future::Future<PutResult> StartLentAlarm(const std::shared_ptr<KVWindow>& window,
                                         std::chrono::milliseconds delay) {
  uint64_t id = 0;
  std::shared_ptr<AsyncCall> call = window->CreateCall(&id);
  auto alarm = std::make_shared<grpc::Alarm>();
  auto response = std::make_shared<PutResponseHolder>();
  response->promise.SetWaitDriver(window);
  future::Future<PutResult> future = response->promise.GetFuture();
  call->on_ok = [alarm, response] { response->promise.SetResult(PutResult()); };
  window->Start(id, [&] {
    alarm->Set(&window->cq, std::chrono::system_clock::now() + delay, KVWindow::Tag(id));
  });
  return future;
}

// A waiting caller that handles another call's event runs that call's
// handler, but the continuation a user attached to its future runs on the
// completion thread: never on a thread that waits for another result (and
// may hold locks the continuation takes).
TEST(AsyncCallWindow, AWaitingCallerHandsOthersContinuationsToTheCompletionThread) {
  FakeEtcdServer server;
  server.SetDefault(kPut, FakeEtcdServer::Ok(etcdserverpb::PutResponse()));
  auto window = NewWindow<etcdserverpb::KV>(server.endpoint());
  std::promise<std::thread::id> loop_thread;
  auto loop_id = loop_thread.get_future();
  std::thread loop([&] {
    loop_thread.set_value(std::this_thread::get_id());
    window->AsyncCompletionRPC();
  });
  const std::thread::id completion_thread = loop_id.get();

  constexpr int kRounds = 20;
  int handled_here = 0;
  for (int round = 0; round < kRounds; ++round) {
    // This thread polls (and keeps the window) from here on.
    StartPut(window.get(), "k", nullptr, window).Get();
    std::thread::id handler_ran_on;
    std::promise<std::thread::id> continuation_ran_on;
    future::Future<PutResult> other = StartPut(window.get(), "other", nullptr, window,
                                               [&] { handler_ran_on = std::this_thread::get_id(); });
    std::atomic<bool> attaching{true};
    std::atomic<bool> ran_at_once{false};
    other.Then([&](future::Future<PutResult>) {
      ran_at_once = attaching.load();  // the put had ended: Then runs it here
      continuation_ran_on.set_value(std::this_thread::get_id());
    });
    attaching = false;
    // Waits longer than the put takes: polls, and so handles the put's event.
    StartLentAlarm(window, std::chrono::milliseconds(30)).Get();
    auto ran_on = continuation_ran_on.get_future();
    ASSERT_EQ(ran_on.wait_for(kGuard), std::future_status::ready);
    const std::thread::id continuation = ran_on.get();
    if (ran_at_once) continue;
    if (handler_ran_on == std::this_thread::get_id()) ++handled_here;
    EXPECT_NE(continuation, std::this_thread::get_id()) << "round " << round;
    EXPECT_EQ(continuation, completion_thread) << "round " << round;
  }
  EXPECT_GT(handled_here, 0) << "this thread never handled the other call's event";
  window->Shutdown();
  loop.join();
}

// A handler that throws on a waiting caller: the exception reaches that
// caller, and the window still counts the event as handled, so a drain (and
// so the owner's destruction) ends.
TEST(AsyncCallWindow, AHandlerThrowingOnAWaitingCallerLeavesNothingHeld) {
  FakeEtcdServer server;
  server.SetDefault(kPut, FakeEtcdServer::Ok(etcdserverpb::PutResponse()));
  auto window = NewWindow<etcdserverpb::KV>(server.endpoint());
  CompletionThread<etcdserverpb::KV::Stub> loop(window);

  const std::thread::id caller = std::this_thread::get_id();
  bool threw = false;
  for (int attempt = 0; attempt < 20 && !threw; ++attempt) {
    future::Future<PutResult> put = StartPut(window.get(), "k", nullptr, window, [&] {
      if (std::this_thread::get_id() == caller) throw std::runtime_error("handler failed");
    });
    try {
      put.Get();
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "handler failed";
    }
  }
  ASSERT_TRUE(threw) << "the caller never handled its own event";

  auto drained = std::make_shared<std::promise<void>>();
  std::thread([window, drained] {
    window->Drain();
    drained->set_value();
  }).detach();
  const bool ended = drained->get_future().wait_for(kGuard) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the drain waits for an event that was handled";
  if (!ended) window->Shutdown();  // lets the loop end; the drain stays stuck
  loop.Join();
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::etcd
