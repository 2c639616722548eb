// User continuations of a client built as a user builds it (Builder "etcd"),
// against a stand-in etcd that holds one chosen call and answers the rest at
// once:
//   - a caller waiting with a continuation attached is released by its own
//     answer, not by the end of an unrelated call that is still held;
//   - a continuation whose capture starts a call on the same client when it
//     is destroyed does not freeze the client;
//   - a continuation or callback that holds the last reference to the
//     client, or to an election, lets it end.
// Each runs many rounds beside a CPU load: the caller that polls the queue
// itself, and a continuation handed to the completion thread, are what the
// rounds look for.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/coordinator/client.h"
#include "common/coordinator/election.h"
#include "common/coordinator/kv_results.h"
#include "fakes/fake_etcd_server.h"
#include "kx_etcd/etcdserver/etcdserverpb/rpc.pb.h"
#include "support/busy_cores.h"
#include "support/etcd_test_client.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::common::coordinator {
namespace {

using testing::FakeEtcdServer;

constexpr char kRange[] = "/etcdserverpb.KV/Range";
constexpr char kDeleteRange[] = "/etcdserverpb.KV/DeleteRange";

// Generous: only a hang takes this long, and a hang is what it detects.
constexpr std::chrono::seconds kHangBound{60};

FakeEtcdServer::Reply Holding(const std::string& key, const std::string& value) {
  etcdserverpb::RangeResponse response;
  mvccpb::KeyValue* kv = response.add_kvs();
  kv->set_key(key);
  kv->set_value(value);
  response.set_count(1);
  return FakeEtcdServer::Ok(response);
}

// Runs `step` on a thread of its own and waits for it up to kHangBound. A
// step still running then is a hang: the process cannot end cleanly (the
// step holds what hangs), so the test ends it with the failure said.
void WithinBound(const char* what, std::function<void()> step) {
  auto done = std::async(std::launch::async, std::move(step));
  if (done.wait_for(kHangBound) == std::future_status::ready) {
    done.get();
    return;
  }
  std::fprintf(stderr, "hung: %s\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

// The threads of this process whose name starts with `prefix`.
int ThreadsNamed(const std::string& prefix) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ++count;
  }
  closedir(tasks);
  return count;
}

// Waits until no thread named `prefix`... is left; false after kHangBound.
bool ThreadsEnd(const std::string& prefix) {
  const auto until = std::chrono::steady_clock::now() + kHangBound;
  while (ThreadsNamed(prefix) != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class EtcdContinuationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetDefault(kRange, Holding("k", "v"));
    client = testing::BuiltEtcdClient(server.endpoint());
    ASSERT_NE(client, nullptr);
  }

  testing::ScopedConfigFile no_options{""};
  FakeEtcdServer server;
  std::shared_ptr<Client> client;
};

TEST_F(EtcdContinuationTest, ACallerWithAContinuationIsReleasedByItsOwnAnswer) {
  // Every delete is held until its deadline (15 s); reads are answered at once.
  server.SetDefault(kDeleteRange, FakeEtcdServer::Hang());
  testing::BusyCores load;
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // idle first
    future::Future<DeleteRangeResult> held = client->kv->Delete("held", {});
    auto ran = std::make_shared<std::atomic<bool>>(false);
    future::Future<RangeResult> read = client->kv->Get("k", {});
    read.Then([ran](future::Future<RangeResult>) { ran->store(true); });
    read.Get();
    EXPECT_TRUE(ran->load()) << "round " << round << ": Get returned before its continuation ran";
    // Then on a complete state runs at once, on this thread: the held delete
    // must still be pending, or this caller was released by its end, not by
    // its own answer.
    auto over_here = std::make_shared<std::atomic<bool>>(false);
    const std::thread::id me = std::this_thread::get_id();
    held.Then([over_here, me](future::Future<DeleteRangeResult>) {
      if (std::this_thread::get_id() == me) over_here->store(true);
    });
    EXPECT_FALSE(over_here->load()) << "round " << round << ": released by the held call's end";
  }
}

// Starts a delete on the client when destroyed, as an RAII guard would.
struct DeletesWhenDestroyed {
  DeletesWhenDestroyed(KV* kv, std::atomic<int>* destroyed) : kv(kv), destroyed(destroyed) {}
  DeletesWhenDestroyed(const DeletesWhenDestroyed&) = delete;
  DeletesWhenDestroyed& operator=(const DeletesWhenDestroyed&) = delete;
  KV* const kv;
  std::atomic<int>* const destroyed;
  ~DeletesWhenDestroyed() {
    kv->Delete("guard", {});
    destroyed->fetch_add(1);
  }
};

TEST_F(EtcdContinuationTest, AContinuationsCaptureMayStartACallWhenDestroyed) {
  testing::BusyCores load;
  std::atomic<int> destroyed{0};
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    WithinBound("a read whose continuation's capture deletes a key", [&] {
      auto guard = std::make_shared<DeletesWhenDestroyed>(client->kv.get(), &destroyed);
      future::Future<RangeResult> read = client->kv->Get("k", {});
      read.Then([guard](future::Future<RangeResult>) {});
      guard.reset();
      EXPECT_EQ(read.Get().error.Code(), 0);
    });
  }
  // Every guard went, every delete it started reached the server, and the
  // client still answers.
  WithinBound("the guards' deletes", [&] {
    EXPECT_TRUE(server.WaitForCalls(kDeleteRange, kRounds, kHangBound));
    EXPECT_EQ(client->kv->Get("k", {}).Get().error.Code(), 0);
  });
  EXPECT_EQ(destroyed.load(), kRounds);
  WithinBound("the client's destruction", [&] { client.reset(); });
}

TEST_F(EtcdContinuationTest, AClientWhoseLastReferenceIsInItsContinuationEnds) {
  testing::BusyCores load;
  client.reset();
  for (int round = 0; round < 10; ++round) {
    std::shared_ptr<Client> built = testing::BuiltEtcdClient(server.endpoint());
    ASSERT_NE(built, nullptr);
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> continued = ran->get_future();
    // A caller that waits (and so polls) hands the continuation to the
    // completion thread; one that does not leaves it to that thread anyway.
    future::Future<RangeResult> read = built->kv->Get("k", {});
    read.Then([built, ran](future::Future<RangeResult>) { ran->set_value(); });
    if (round % 2 == 0) read.Get();
    built.reset();
    ASSERT_EQ(continued.wait_for(kHangBound), std::future_status::ready) << "round " << round;
    ASSERT_TRUE(ThreadsEnd("etcd-")) << "round " << round << ": the client's threads are left";
  }
}

TEST_F(EtcdContinuationTest, AnElectionWhoseLastReferenceIsInItsContinuationEnds) {
  testing::BusyCores load;
  for (int round = 0; round < 5; ++round) {
    std::shared_ptr<Election> election = client->NewElection("e", 7);
    ASSERT_NE(election, nullptr);
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> continued = ran->get_future();
    election->Leader("e").Then(
        [election, ran](future::Future<LeaderResult>) { ran->set_value(); });
    election.reset();
    ASSERT_EQ(continued.wait_for(kHangBound), std::future_status::ready) << "round " << round;
    ASSERT_TRUE(ThreadsEnd("etcd-elect")) << "round " << round;
  }
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator
