// EtcdWatcher against a stand-in etcd that stops reading its watch stream
// (a stalled peer: gRPC's flow control window fills, and a write is never
// taken): the write's wait ends at the write deadline, the stream is given
// up and opened again, and neither Watch nor the destructor waits for ever.
// The callbacks of watches whose create failed are released outside the
// watcher's lock: what they capture may call the watcher.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_watch.h"
#include "fakes/fake_etcd_server.h"
#include "kx_etcd/etcdserver/etcdserverpb/rpc.pb.h"
#include "support/busy_cores.h"
#include "support/log_capture.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using testing::FakeEtcdServer;
using namespace std::chrono_literals;

constexpr char kWatch[] = "/etcdserverpb.Watch/Watch";
// The watchers' write deadline: short, so that the test is quick, yet long
// enough for a healthy stream's start and writes on a loaded machine under a
// sanitizer (the channel is connected first).
constexpr auto kWriteDeadline = 5s;
// Far above any write deadline used here: a wait that reaches it hung.
constexpr auto kHang = 60s;

// Calls Close on its watcher when destroyed (every copy does): an object a
// callback captures that starts a call on the watcher as it goes.
class ClosesOnDestruction {
 public:
  ClosesOnDestruction(EtcdWatcher* watcher, int64_t id, std::shared_ptr<std::atomic<int>> closes)
      : watcher_(watcher), id_(id), closes_(std::move(closes)) {}
  ClosesOnDestruction(const ClosesOnDestruction&) = default;
  ~ClosesOnDestruction() {
    if (watcher_ == nullptr) return;
    watcher_->Close(id_);
    closes_->fetch_add(1);
  }

 private:
  EtcdWatcher* watcher_;
  int64_t id_;
  std::shared_ptr<std::atomic<int>> closes_;
};

// Whether the server receives a create request of a watch of `key` among its
// requests from the `from`th on, within `timeout` (a request written is read
// by the server a moment later).
bool ReceivesCreateOf(const FakeEtcdServer& server, const std::string& key, size_t from,
                      std::chrono::milliseconds timeout = 20s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto requests = server.Requests();
    int watch_requests = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].method != kWatch) continue;
      ++watch_requests;
      etcdserverpb::WatchRequest request;
      if (i >= from && request.ParseFromString(requests[i].body) &&
          request.create_request().key() == key) {
        return true;
      }
    }
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= 0s) return false;
    server.WaitForCalls(kWatch, watch_requests + 1,
                        std::chrono::duration_cast<std::chrono::milliseconds>(left));
  }
}

// Runs `fn` on a thread of its own and returns its result's future, whose
// destructor does not wait: a test that finds the call hung leaves it.
template <typename Fn>
auto Detached(Fn fn) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  std::thread(std::move(task)).detach();
  return result;
}

// What one round uses; leaked when a call hung, whose thread still uses it.
struct Round {
  testing::LogCapture log;
  FakeEtcdServer server;
  std::unique_ptr<EtcdWatcher> watcher;
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
};

TEST(EtcdWatchStallTest, AWriteThePeerNeverTakesBreaksTheStreamWhichIsOpenedAgain) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "beside a CPU load" : "idle");
    auto load = testing::MaybeBusyCores(busy);
    auto round = std::make_unique<Round>();
    FakeEtcdServer& server = round->server;
    // The first request on the first stream is never answered, and nothing
    // after it is read.
    server.Script(kWatch, FakeEtcdServer::Hang());
    auto channel = grpc::CreateChannel(server.endpoint(), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + kHang));
    round->watcher = std::make_unique<EtcdWatcher>(etcdserverpb::Watch::NewStub(channel),
                                                   std::make_shared<AuthToken>(), kWriteDeadline);
    EtcdWatcher* watcher = round->watcher.get();
    const int64_t first = watcher->Watch(Bytes("first"), [](WatchResult) {}, {});
    ASSERT_GT(first, 0);
    const int64_t closed = watcher->Watch(Bytes("closed"), [](WatchResult) {}, {});
    ASSERT_GT(closed, first);

    // Creates of 1 MiB keys fill the stream's window until one is not
    // taken; their callbacks capture an object that closes `closed`.
    auto stalled = Detached([watcher, closed, closes = round->closes] {
      for (int i = 0; i < 64; ++i) {
        ClosesOnDestruction guard(watcher, closed, closes);
        const std::string key(1 << 20, static_cast<char>('a' + i % 26));
        if (watcher->Watch(Bytes(key), [guard](WatchResult) {}, {}) < 0) return i;
      }
      return -1;
    });
    if (stalled.wait_for(kHang) != std::future_status::ready) {
      ADD_FAILURE() << "Watch waited for a write the peer never takes";
      round.release();  // the hung call still uses it
      return;
    }
    EXPECT_GE(stalled.get(), 0) << "every write was taken: the window never filled";
    EXPECT_GE(round->log.Count("write not taken by etcd within 5000 ms: stream given up"), 1u);
    EXPECT_GE(round->closes->load(), 1);

    // The stream is opened again, with the first watch created on it again
    // (and not the closed one); a new watch works.
    const size_t before = server.Requests().size();
    const int64_t later = watcher->Watch(Bytes("later"), [](WatchResult) {}, {});
    EXPECT_GT(later, first);
    EXPECT_TRUE(ReceivesCreateOf(server, "first", before));
    EXPECT_TRUE(ReceivesCreateOf(server, "later", before));
    EXPECT_FALSE(ReceivesCreateOf(server, "closed", before, 0ms));

    Round* leaked = round.get();
    auto destroyed = Detached([leaked] {
      leaked->watcher.reset();
      return true;
    });
    if (destroyed.wait_for(kHang) != std::future_status::ready) {
      ADD_FAILURE() << "the watcher's destructor hung";
      round.release();
      return;
    }
  }
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::etcd
