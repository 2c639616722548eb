// Waits and continuations of user code on the etcd back end's threads,
// against a real etcd:
//   - a Get on one of the library's threads that waits for a continuation is
//     a wait the wait rule sees: a cycle through it is refused at once,
//     whichever thread comes first;
//   - a wait made inside another (by what a released watch callback
//     captured) keeps the outer one, so a cycle through the outer one is
//     refused too;
//   - the continuation of an Unlock whose lock is gone runs on no completion
//     thread, may wait for its client, and the client's lease manager goes on;
//   - continuations run on the thread their headers name, one at a time with
//     the receivers, in the order they were completed, never out of turn on
//     a thread that waits for them.
// Every round is bounded: one that has not ended after kStuck is counted
// stuck and abandoned (what it holds is kept for good: destroying it would
// wait as well), and once the test has said so the process ends, since
// threads that wait for ever cannot be cleaned up.
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/coordinator/client.h"
#include "common/coordinator/op/op_option.h"
#include "support/etcd_test_client.h"
#include "support/latch.h"

namespace plimb::tesk::common::coordinator {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Latch;

// Only a round that waits for ever takes this long.
constexpr std::chrono::milliseconds kStuck = 20s;
// Stuck rounds after which a test stops: each costs kStuck.
constexpr int kMostStuck = 3;

// The calling thread's name as the kernel keeps it.
std::string ThreadName() {
  char name[17] = {};
  prctl(PR_GET_NAME, name);
  return name;
}

// The etcd objects' completion threads ("etcd-lease-cq", ...), which run no
// user code.
bool IsCompletionThread(const std::string& name) {
  return name.size() >= 3 && name.compare(name.size() - 3, 3, "-cq") == 0;
}

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether thread `tid` of this process is blocked in a futex wait (asleep on
// a condition or a mutex).
bool BlockedInFutex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  return number == SYS_futex;
}

// Waits for `latch` until `deadline`.
bool WaitUntil(Latch& latch, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return latch.Wait(std::max(left, std::chrono::milliseconds(0)));
}

// Looks at `done` until it holds, at most for `bound`: for states that
// nothing signals.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = kStuck) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// Whether `future`'s state is complete. Its continuation is attached
// already: a second Then is dropped while the state is pending, and runs at
// once on a complete one.
template <typename T>
bool Completed(future::Future<T> future) {
  bool complete = false;
  future.Then([&complete](future::Future<T>) { complete = true; });
  return complete;
}

// Attaches `continuation` to `future`, runs `before_get`, then waits in Get:
// "" once Get returned, else what it threw.
template <typename T>
std::string ThenGet(future::Future<T> future, std::function<void()> continuation,
                    const std::function<void()>& before_get) {
  future.Then([continuation = std::move(continuation)](future::Future<T>) { continuation(); });
  before_get();
  try {
    future.Get();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

class EtcdWaitOrderTest : public testing::EtcdSuite {
 protected:
  void TearDown() override {
    EtcdSuite::TearDown();
    if (abandoned_ == 0) return;
    std::printf("%d stuck round(s) abandoned; their threads wait for ever: the process ends\n",
                abandoned_);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }

  // A client of its own per round: a stuck round keeps its client.
  std::shared_ptr<Client> NewClient() { return testing::BuiltEtcdClient(etcd().endpoint()); }

  // Keeps what a stuck round holds for good (its threads use it; destroying
  // it would wait too) and counts the round.
  void Abandon(std::initializer_list<std::shared_ptr<void>> held) {
    static auto* const kept = new std::vector<std::shared_ptr<void>>();  // never destroyed
    kept->insert(kept->end(), held);
    ++abandoned_;
  }

  // Runs `step` on a thread of its own: true once it returned; false when it
  // has not by kStuck (the thread is left to it, holding what `step` holds,
  // and the round counts as abandoned).
  bool Bounded(std::function<void()> step) {
    auto done = std::make_shared<Latch>(1);
    std::thread thread([step = std::move(step), done]() mutable {
      step();
      step = nullptr;  // what it holds goes before the count
      done->CountDown();
    });
    if (done->Wait(kStuck)) {
      thread.join();
      return true;
    }
    thread.detach();
    ++abandoned_;
    return false;
  }

  // Destroys `client` (its last reference) within kStuck.
  bool Destroy(std::shared_ptr<Client> client) {
    return Bounded([client = std::move(client)]() mutable { client.reset(); });
  }

  // A watch of `key` from the store's next revision on, so that a put made
  // after this returns is seen.
  static int64_t WatchFromNow(Client& client, const std::string& key, WatchCallback callback) {
    const RangeResult now = client.kv->Get(key, {}).Get();
    EXPECT_FALSE(now.error) << now.error;
    return client.watcher->Watch(key, std::move(callback), {OpOption::WithRev(now.revision + 1)});
  }

  // A lease of the client's, granted and kept alive with `receiver`.
  static int64_t KeptLease(Client& client, KeepAliveCallback receiver) {
    const LeaseGrantResult granted = client.lease->Grant(30).Get();
    EXPECT_FALSE(granted.error) << granted.error;
    EXPECT_FALSE(client.lease->KeepAlive(granted.id, std::move(receiver)));
    return granted.id;
  }

  // Whether a test may run another round: it has not given up on
  // kMostStuck rounds yet.
  bool MayGoOn() const { return abandoned_ < kMostStuck; }

  int abandoned_ = 0;
};

// ---------------------------------------------------------------------------
// A watch callback waits in Get on a future whose continuation closes
// another watch of the client (a Close waits for the watch callbacks'
// thread). Every round ends, whichever starts first: the Close is refused at
// once when the Get waits already; a Get that comes after the Close finds
// its state complete and returns at once, or is refused where it would
// wait.

class EtcdGetWaitTest : public EtcdWaitOrderTest {};

// A call of a client whose future the watch callback waits on.
struct WaitedCall {
  const char* what;
  // Starts the call on `client`: ThenGet with it.
  std::function<std::string(Client& client, int64_t lease_id, const std::string& key,
                            std::function<void()> continuation,
                            const std::function<void()>& before_get)>
      then_get;
};

TEST_F(EtcdGetWaitTest, AWatchCallbackWaitingForAContinuationThatClosesAWatchEndsOrIsRefused) {
  constexpr int kRounds = 10;  // of each case
  const WaitedCall calls[] = {
      {"lease TimeToLive",
       [](Client& client, int64_t lease_id, const std::string&, std::function<void()> then,
          const std::function<void()>& before_get) {
         return ThenGet(client.lease->TimeToLive(lease_id), std::move(then), before_get);
       }},
      {"key-value Get",
       [](Client& client, int64_t, const std::string& key, std::function<void()> then,
          const std::function<void()>& before_get) {
         return ThenGet(client.kv->Get(key, {}), std::move(then), before_get);
       }},
  };
  // Which wait starts first: the other one waits until that one sleeps (or
  // has ended); or no order (either may come first).
  enum class First { kGet, kClose, kEither };
  const struct {
    First first;
    const char* what;
  } orders[] = {{First::kGet, ", the callback's Get first"},
                {First::kClose, ", the continuation's Close first"},
                {First::kEither, ", either first"}};
  for (const WaitedCall& call : calls) {
    for (const auto& order : orders) {
      const First first = order.first;
      const std::string what = std::string(call.what) + order.what;
      SCOPED_TRACE(what);
      int get_refused = 0;
      int close_refused = 0;
      int ended = 0;
      int stuck = 0;
      int rounds = 0;
      for (; rounds < kRounds && MayGoOn(); ++rounds) {
        SCOPED_TRACE(rounds);
        std::shared_ptr<Client> client = NewClient();
        ASSERT_NE(client, nullptr);
        const std::string watched = Key(what + "/" + std::to_string(rounds));
        const LeaseGrantResult lease = client->lease->Grant(30).Get();
        ASSERT_FALSE(lease.error) << lease.error;
        const int64_t other = client->watcher->Watch(watched + "/other", [](WatchResult) {}, {});
        ASSERT_GT(other, 0);
        struct Round {
          Latch waited{1};     // the watch callback's Get returned or threw
          Latch continued{1};  // the continuation's Close returned
          std::atomic<bool> once{false};
          std::atomic<pid_t> callback{0};  // the callback's thread
          std::atomic<pid_t> getter{0};    // the callback's thread, about to wait in Get
          std::atomic<pid_t> closer{0};  // the continuation's thread, about to Close
          std::string got;               // what Get threw
          Error closed;                  // what Close returned
        };
        auto round = std::make_shared<Round>();
        std::weak_ptr<Client> weak = client;
        auto close_other = [weak, round, other, first] {
          // Run at once by Then on the callback's thread (the call had
          // completed already): no order to wait for.
          const bool in_callback = ThreadId() == round->callback.load();
          if (first == First::kGet && !in_callback) {
            Eventually([&round] {
              const pid_t getter = round->getter.load();
              return round->waited.Remaining() == 0 || (getter != 0 && BlockedInFutex(getter));
            });
          }
          round->closer = ThreadId();
          if (auto client = weak.lock()) round->closed = client->watcher->Close(other);
          round->continued.CountDown();
        };
        auto before_get = [round, first] {
          round->getter = ThreadId();
          if (first == First::kClose) {
            Eventually([&round] {
              const pid_t closer = round->closer.load();
              return round->continued.Remaining() == 0 || (closer != 0 && BlockedInFutex(closer));
            });
          }
        };
        const auto then_get = call.then_get;
        ASSERT_GT(WatchFromNow(*client, watched,
                               [weak, round, then_get, close_other, before_get,
                                lease_id = lease.id, watched](WatchResult result) {
                                 if (result.events.empty() || round->once.exchange(true)) return;
                                 round->callback = ThreadId();
                                 if (auto client = weak.lock()) {
                                   round->got =
                                       then_get(*client, lease_id, watched, close_other, before_get);
                                 }
                                 round->waited.CountDown();
                               }),
                  0);
        ASSERT_FALSE(client->kv->Put(watched, "v", {}).Get().error);
        const auto deadline = Clock::now() + kStuck;
        if (!WaitUntil(round->waited, deadline) || !WaitUntil(round->continued, deadline)) {
          std::printf("stuck: the callback %s, the continuation %s\n",
                      round->waited.Remaining() == 0 ? "returned"
                      : round->getter.load() != 0    ? "waits"
                                                     : "has not run",
                      round->continued.Remaining() == 0 ? "returned"
                      : round->closer.load() != 0   ? "waits in Close"
                                                    : "has not started Close");
          ++stuck;
          Abandon({client});
          continue;
        }
        const bool refused_get = StartsWith(round->got, "Get refused: ");
        const bool refused_close =
            round->closed && StartsWith(round->closed.Message(), "Close refused");
        EXPECT_TRUE(round->got.empty() || refused_get) << "Get threw: " << round->got;
        EXPECT_TRUE(!round->closed || refused_close) << round->closed;
        get_refused += refused_get ? 1 : 0;
        close_refused += refused_close ? 1 : 0;
        ended += refused_get || refused_close ? 0 : 1;
        EXPECT_TRUE(Destroy(std::move(client)));
      }
      std::printf("%s: %d rounds: %d Get refused, %d Close refused, %d ended, %d stuck\n",
                  what.c_str(), rounds, get_refused, close_refused, ended, stuck);
      EXPECT_EQ(stuck, 0) << "rounds stuck (of " << rounds << ")";
    }
  }
}

// ---------------------------------------------------------------------------
// Waits nest: a receiver closes a watch; what the watch's callback captured
// closes another client's lease when it is released there (an inner wait
// that ends). Meanwhile a watch callback closes the receiver's lease
// manager, which waits for that receiver, whose Close waits for the watch
// callbacks' thread: that wait is refused, as it is without the inner one.

class EtcdNestedWaitTest : public EtcdWaitOrderTest {};

// Runs `run` when destroyed.
class OnRelease {
 public:
  explicit OnRelease(std::function<void()> run) : run_(std::move(run)) {}
  ~OnRelease() { run_(); }
  OnRelease(const OnRelease&) = delete;
  OnRelease& operator=(const OnRelease&) = delete;

 private:
  std::function<void()> run_;
};

TEST_F(EtcdNestedWaitTest, AWaitInsideAWaitKeepsTheOuterOneSoTheCycleThroughItIsRefused) {
  constexpr int kRounds = 5;
  int stuck = 0;
  int rounds = 0;
  for (; rounds < kRounds && MayGoOn(); ++rounds) {
    SCOPED_TRACE(rounds);
    std::shared_ptr<Client> first = NewClient();
    ASSERT_NE(first, nullptr);
    std::shared_ptr<Client> second = NewClient();
    ASSERT_NE(second, nullptr);
    KeptLease(*second, [](const LeaseKeepAliveResult&) {});
    struct Round {
      Latch callback_in{1};
      Latch released{1};  // the capture's destructor closed the second client's lease
      Latch callback_done{1};
      Latch receiver_done{1};
      std::atomic<bool> callback_once{false};
      std::atomic<bool> receiver_once{false};
      std::string released_on;
      Error receiver_closed;
    };
    auto round = std::make_shared<Round>();
    std::weak_ptr<Client> weak_first = first;
    std::weak_ptr<Client> weak_second = second;
    const std::string watched = Key("watched/" + std::to_string(rounds));

    auto capture = std::make_shared<OnRelease>([weak_second, round] {
      round->released_on = ThreadName();
      if (auto client = weak_second.lock()) client->lease->Close();
      round->released.CountDown();
    });
    const int64_t closed_watch =
        first->watcher->Watch(watched + "/closed", [capture](WatchResult) {}, {});
    capture.reset();
    ASSERT_GT(closed_watch, 0);
    ASSERT_GT(WatchFromNow(*first, watched,
                           [weak_first, round](WatchResult result) {
                             if (result.events.empty() || round->callback_once.exchange(true)) {
                               return;
                             }
                             round->callback_in.CountDown();
                             round->released.Wait(kStuck);
                             if (auto client = weak_first.lock()) client->lease->Close();
                             round->callback_done.CountDown();
                           }),
              0);
    KeptLease(*first, [weak_first, round, closed_watch](const LeaseKeepAliveResult&) {
      if (round->receiver_once.exchange(true)) return;
      round->callback_in.Wait(kStuck);
      if (auto client = weak_first.lock()) {
        round->receiver_closed = client->watcher->Close(closed_watch);
      }
      round->receiver_done.CountDown();
    });
    ASSERT_FALSE(first->kv->Put(watched, "v", {}).Get().error);
    const auto deadline = Clock::now() + kStuck;
    if (!WaitUntil(round->callback_done, deadline) || !WaitUntil(round->receiver_done, deadline)) {
      ++stuck;
      Abandon({first, second});
      continue;
    }
    ASSERT_TRUE(round->released.Wait(0ms)) << "the capture was not released";
    EXPECT_EQ(round->released_on, "etcd-lease-cb") << "released outside the receiver's Close";
    EXPECT_FALSE(round->receiver_closed) << round->receiver_closed;
    EXPECT_TRUE(Destroy(std::move(first)));
    EXPECT_TRUE(Destroy(std::move(second)));
  }
  std::printf("%d rounds, %d stuck\n", rounds, stuck);
  EXPECT_EQ(stuck, 0) << "rounds stuck (of " << rounds << ")";
}

// ---------------------------------------------------------------------------
// A lock destroyed while an Unlock with a continuation is in flight: the
// lease's answer to the unlock's revoke comes after the lock is gone (etcd is
// paused meanwhile).

// Rounds of an Unlock whose lock goes (with the client, unless
// `client_stays`) while its revoke is in flight: the continuation never
// runs on a completion thread. When the client stays, the continuation
// waits for a lease call of the client, which ends (or is refused), and the
// lease manager goes on handling answers.
class EtcdUnlockWithoutLockTest : public EtcdWaitOrderTest {
 protected:
  void RunRounds(bool client_stays);
};

void EtcdUnlockWithoutLockTest::RunRounds(bool client_stays) {
  constexpr int kRounds = 20;
  std::vector<std::string> threads;
  int stuck = 0;
  int rounds = 0;
  for (; rounds < kRounds && MayGoOn(); ++rounds) {
    SCOPED_TRACE(rounds);
    std::shared_ptr<Client> client = NewClient();
    ASSERT_NE(client, nullptr);
    struct Round {
      Latch continued{1};
      std::string ran_on;
      std::string waited;  // the continuation's TimeToLive: "answered", or what Get threw
      std::atomic<int> answers{0};  // keep-alive answers of the kept lease
    };
    auto round = std::make_shared<Round>();
    const int64_t kept = KeptLease(*client, [round](const LeaseKeepAliveResult& result) {
      if (!result.error) round->answers.fetch_add(1);
    });
    const LockResult held =
        client->lock->AcquireLock(Key("lock/" + std::to_string(rounds)), 30, {}).Get();
    ASSERT_FALSE(held.error) << held.error;
    std::weak_ptr<Client> weak = client;
    etcd().Pause();
    client->lock->Unlock(held.key).Then(
        [weak, round, kept, client_stays](future::Future<UnlockResult>) {
          round->ran_on = ThreadName();
          if (client_stays) {
            if (auto client = weak.lock()) {
              try {
                const LeaseTimeToLiveResult ttl = client->lease->TimeToLive(kept).Get();
                round->waited = ttl.error ? std::string("error ") + ttl.error.Message() : "answered";
              } catch (const std::exception& e) {
                round->waited = e.what();
              }
            }
          }
          round->continued.CountDown();
        });
    bool gone = false;
    if (client_stays) {
      gone = Bounded([client] { client->lock.reset(); });
    } else {
      gone = Destroy(std::move(client));
    }
    etcd().Resume();
    if (!gone || !round->continued.Wait(kStuck)) {
      ++stuck;
      if (gone && client != nullptr) Abandon({client});
      continue;
    }
    threads.push_back(round->ran_on);
    EXPECT_NE(round->ran_on, "etcd-lease-cq");
    EXPECT_FALSE(IsCompletionThread(round->ran_on)) << round->ran_on;
    if (!client_stays) continue;
    EXPECT_TRUE(round->waited == "answered" || StartsWith(round->waited, "Get refused: "))
        << round->waited;
    // The lease manager still handles answers: a later call's, and the
    // keep-alives'.
    auto later = std::make_shared<Latch>(1);
    client->lease->TimeToLive(kept).Then(
        [later](future::Future<LeaseTimeToLiveResult>) { later->CountDown(); });
    const int answers = round->answers.load();
    if (!later->Wait(kStuck) || !Eventually([&] { return round->answers.load() > answers; })) {
      ADD_FAILURE() << "the lease manager answers no more";
      ++stuck;
      Abandon({client});
      continue;
    }
    EXPECT_TRUE(Destroy(std::move(client)));
  }
  std::string seen;
  for (const std::string& thread : threads) seen += " " + thread;
  std::printf("%d rounds, %d stuck; continuations ran on:%s\n", rounds, stuck, seen.c_str());
  EXPECT_EQ(stuck, 0) << "rounds stuck (of " << rounds << ")";
}

// Suites of their own: ctest runs them side by side.
class EtcdUnlockWithLockGoneTest : public EtcdUnlockWithoutLockTest {};
class EtcdUnlockWithClientGoneTest : public EtcdUnlockWithoutLockTest {};

TEST_F(EtcdUnlockWithLockGoneTest, TheContinuationRunsOffTheCompletionThreadsAndMayWaitForItsClient) {
  RunRounds(true);
}

TEST_F(EtcdUnlockWithClientGoneTest, TheContinuationRunsOffTheCompletionThreads) {
  RunRounds(false);
}

// ---------------------------------------------------------------------------
// Order and thread: continuations c1 and c2, completed in that order, are
// queued behind running work, and the thread that waits for c2 is not the
// one that runs them.

class EtcdContinuationTurnTest : public EtcdWaitOrderTest {};

// What continuations c1 and c2 saw.
struct Turns {
  // Runs as continuation `which`.
  void Run(const std::string& which) {
    if (running.fetch_add(1) != 0) overlapped = true;
    if (receiver_running) beside_receiver = true;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ran.push_back(which + "@" + ThreadName());
    }
    if (receiver_running) beside_receiver = true;
    running.fetch_sub(1);
    if (which == "c2") c2_started = true;
  }
  std::vector<std::string> Ran() {
    std::lock_guard<std::mutex> lock(mutex);
    return ran;
  }

  std::mutex mutex;              // guards ran
  std::vector<std::string> ran;  // "<which>@<thread>", in the order they ran
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};        // c1 and c2 ran at once
  std::atomic<bool> receiver_running{false};  // the long receiver runs
  std::atomic<bool> beside_receiver{false};   // a continuation ran while it ran
  std::atomic<bool> c2_started{false};
};

// A receiver runs on etcd-lease-cb while a watch callback attaches c1 and c2
// to two lease calls (the second made once the first has completed) and
// waits on the second. etcd is paused while each is made and its
// continuation attached, and until the callback waits for the second: the
// answers come after that. The receiver runs on until the callback is in
// (or c2 runs).
// The lease header: continuations run on the delivery thread, in turn with
// the receivers, in the order they were completed.
TEST_F(EtcdContinuationTurnTest, LeaseContinuationsRunInTurnOnTheDeliveryThread) {
  constexpr int kRounds = 5;
  for (int round_number = 0; round_number < kRounds; ++round_number) {
    SCOPED_TRACE(round_number);
    std::shared_ptr<Client> client = NewClient();
    ASSERT_NE(client, nullptr);
    const LeaseGrantResult lease = client->lease->Grant(30).Get();
    ASSERT_FALSE(lease.error) << lease.error;
    struct Round {
      // Whether the second call's state is complete (false before the call).
      bool SecondCompleted() {
        future::Future<LeaseTimeToLiveResult> copy;
        {
          std::lock_guard<std::mutex> lock(mutex);
          copy = second;
        }
        return copy.Valid() && Completed(copy);
      }
      // Whether the watch callback is in Get, asleep.
      bool GetterAsleep() {
        const pid_t tid = getter.load();
        return tid != 0 && BlockedInFutex(tid);
      }

      Turns turns;
      Latch receiver_in{1};
      Latch paused_first{1};     // etcd is paused for the first call
      Latch first_attached{1};   // c1 is attached
      Latch first_completed{1};  // the first call has completed
      Latch paused_second{1};    // etcd is paused for the second call
      Latch receiver_done{1};
      Latch callback_done{1};
      std::atomic<bool> receiver_once{false};
      std::atomic<bool> callback_once{false};
      std::mutex mutex;  // guards second
      future::Future<LeaseTimeToLiveResult> second;
      std::atomic<pid_t> getter{0};    // the callback's thread, once it is about to wait
      bool receiver_released = false;  // by the wait (or by c2), not by its bound
      std::string got;                 // what the callback's Get threw
    };
    auto round = std::make_shared<Round>();
    std::weak_ptr<Client> weak = client;
    KeptLease(*client, [round](const LeaseKeepAliveResult&) {
      if (round->receiver_once.exchange(true)) return;
      round->turns.receiver_running = true;
      round->receiver_in.CountDown();
      round->receiver_released = Eventually([&round] {
        return round->turns.c2_started.load() ||
               (round->SecondCompleted() && round->GetterAsleep());
      });
      round->turns.receiver_running = false;
      round->receiver_done.CountDown();
    });
    const std::string watched = Key("turn/" + std::to_string(round_number));
    ASSERT_GT(WatchFromNow(*client, watched,
                           [weak, round, lease_id = lease.id](WatchResult result) {
                             if (result.events.empty() || round->callback_once.exchange(true)) {
                               return;
                             }
                             round->paused_first.Wait(kStuck);
                             if (auto client = weak.lock()) {
                               auto first = client->lease->TimeToLive(lease_id);
                               first.Then([round](auto) { round->turns.Run("c1"); });
                               round->first_attached.CountDown();
                               if (Eventually([&first] { return Completed(first); })) {
                                 round->first_completed.CountDown();
                               }
                               round->paused_second.Wait(kStuck);
                               auto second = client->lease->TimeToLive(lease_id);
                               second.Then([round](auto) { round->turns.Run("c2"); });
                               {
                                 std::lock_guard<std::mutex> lock(round->mutex);
                                 round->second = second;
                               }
                               round->getter = ThreadId();
                               try {
                                 second.Get();
                               } catch (const std::exception& e) {
                                 round->got = e.what();
                               }
                             }
                             round->callback_done.CountDown();
                           }),
              0);
    ASSERT_FALSE(client->kv->Put(watched, "v", {}).Get().error);
    const auto deadline = Clock::now() + kStuck;
    bool first_completed = false;
    bool waiting_seen = false;
    if (WaitUntil(round->receiver_in, deadline)) {
      etcd().Pause();
      round->paused_first.CountDown();
      WaitUntil(round->first_attached, deadline);
      etcd().Resume();
      first_completed = WaitUntil(round->first_completed, deadline);
    }
    if (first_completed) {
      etcd().Pause();
      round->paused_second.CountDown();
      waiting_seen = Eventually([&round] { return round->GetterAsleep(); });
      etcd().Resume();
    }
    if (!WaitUntil(round->callback_done, deadline + kStuck) ||
        !WaitUntil(round->receiver_done, deadline + kStuck)) {
      Abandon({client});
      FAIL() << "stuck";
    }
    ASSERT_TRUE(first_completed) << "the first call did not complete";
    EXPECT_TRUE(waiting_seen) << "the watch callback was not seen waiting";
    EXPECT_TRUE(round->receiver_released) << "the receiver ran to its bound";
    EXPECT_EQ(round->got, "");
    EXPECT_EQ(round->turns.Ran(),
              (std::vector<std::string>{"c1@etcd-lease-cb", "c2@etcd-lease-cb"}));
    EXPECT_FALSE(round->turns.beside_receiver) << "a continuation ran beside the receiver";
    EXPECT_FALSE(round->turns.overlapped);
    EXPECT_TRUE(Destroy(std::move(client)));
  }
}

// A key-value continuation (on etcd-kv-cq, where the key-value header runs
// them) starts a read with c1, polls the window until it has completed,
// starts a second with c2 and waits on it: the completion thread runs the
// continuations posted to it in posting order, also when the one it waits
// for is a later one.
TEST_F(EtcdContinuationTurnTest, KeyValueContinuationsRunInPostingOrderOnTheCompletionThread) {
  constexpr int kRounds = 10;
  std::shared_ptr<Client> client = NewClient();
  ASSERT_NE(client, nullptr);
  const std::string key = Key("k");
  ASSERT_FALSE(client->kv->Put(key, "v", {}).Get().error);
  std::weak_ptr<Client> weak = client;
  for (int round_number = 0; round_number < kRounds; ++round_number) {
    SCOPED_TRACE(round_number);
    struct Round {
      Turns turns;
      Latch done{1};
      std::string ran_on;
      bool first_completed = false;
      std::string got;  // what the Get on the second read threw
    };
    auto round = std::make_shared<Round>();
    // Paused, so that the continuation is attached before the answer comes.
    etcd().Pause();
    client->kv->Get(key, {}).Then([weak, round, key](future::Future<RangeResult>) {
      round->ran_on = ThreadName();
      if (auto client = weak.lock()) {
        auto first = client->kv->Get(key + "/1", {});
        first.Then([round](auto) { round->turns.Run("c1"); });
        // Nobody else polls the window while this runs: reads waited for
        // here take the first read's answer in.
        const auto deadline = Clock::now() + kStuck;
        while (!(round->first_completed = Completed(first)) && Clock::now() < deadline) {
          client->kv->Get(key, {}).Get();
        }
        auto second = client->kv->Get(key + "/2", {});
        second.Then([round](auto) { round->turns.Run("c2"); });
        try {
          second.Get();
        } catch (const std::exception& e) {
          round->got = e.what();
        }
      }
      round->done.CountDown();
    });
    etcd().Resume();
    if (!round->done.Wait(kStuck)) {
      Abandon({client});
      FAIL() << "stuck";
    }
    EXPECT_EQ(round->ran_on, "etcd-kv-cq");
    ASSERT_TRUE(round->first_completed);
    EXPECT_EQ(round->got, "");
    EXPECT_EQ(round->turns.Ran(), (std::vector<std::string>{"c1@etcd-kv-cq", "c2@etcd-kv-cq"}));
    EXPECT_FALSE(round->turns.overlapped);
  }
  EXPECT_TRUE(Destroy(std::move(client)));
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator
