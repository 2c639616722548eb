// TeskServiceStub against the fake cluster over real sockets: start-up, the
// routing refresh and its rate limit, failover, the view version cases,
// index servers that go away, and look-ups during refreshes. Routing errors
// during a refresh that waits for an unreachable master are in
// tesk_service_stub_slow_test.cc.
#include "common/coordinator/tesk_client/tesk_service_stub.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/configs.h"
#include "common/coordinator/tesk_client/tesk_service_stub_fixture.h"
#include "fakes/fake_cluster.h"
#include "support/log_capture.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::common::coordinator::teskclient {
namespace {

using fakes::FakeCluster;
using fakes::FakeIndexServer;
using fakes::FakeKvMaster;
using fakes::Fault;
using fakes::SlotView;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ScopedConfigFile;

// The slot view call answers 13103 four times: one refresh's attempts.
Fault MovingFault() {
  Fault fault;
  fault.code = 13103;
  fault.message = "moving";
  // One refresh makes four attempts, so four failures use up the whole refresh. With a smaller
  // count a later attempt would get the real view and the refresh would succeed.
  fault.times = 4;
  return fault;
}

TEST_F(StubFixture, StartsAgainstOneMasterAndOneIndexServer) {
  auto stub = InitStub();
  EXPECT_EQ(stub->GetViewVersion(), 1);
  EXPECT_EQ(stub->GetSlotByKey("any key"), 0);
  // Slots 0 to 3 must all be routed. Slot 4 is the first one past them, so below the same look-ups
  // must give null instead of some other server's channel.
  for (int32_t slot = 0; slot < 4; ++slot) {
    EXPECT_EQ(ServerOf(stub, slot), cluster.index_server(0).address()) << slot;
    EXPECT_NE(stub->GetRpcChannelBySlot(slot), nullptr);
    EXPECT_NE(stub->GetStreamChannelBySlot(slot), nullptr);
  }
  EXPECT_EQ(stub->GetRpcChannelBySlot(4), nullptr);
  EXPECT_EQ(stub->GetStreamChannelBySlot(4), nullptr);
  EXPECT_EQ(stub->GetServerStubBySlot(4), nullptr);
  EXPECT_EQ(cluster.index_server(0).last_subqueue_request_version(), -1);
  // 5000 differs from the default of 10000 that StubOptionsTest expects, so this fails if Init
  // does not take the value from the config file.
  EXPECT_EQ(stub->options().channel_option.timeout_ms, 5000);
  // Log texts are matched exactly as the stub writes them, spelling included. Whoever changes a
  // message there has to change it here too, or the count drops to 0.
  EXPECT_EQ(log.Count("Init tesk service stub, master:" + cluster.MasterAddressList()), 1u);
  EXPECT_EQ(log.Count("Init kv master stub Successfully"), 1u);
  EXPECT_EQ(log.Count("Uptate ShardView Successfully"), 1u);
  // The periodic refresh right after start-up is refused by the rate limit.
  EXPECT_EQ(log.Count("Begin period update slot view"), 1u);
  // This counts refreshes that got past the rate limit. Init's own refresh and the refused
  // periodic one together leave it at 1.
  EXPECT_EQ(RefreshesStarted(), 1u);
}

TEST_F(StubFixture, FailsWhenTheFirstRefreshFails) {
  cluster.master(0).AddFault(FakeKvMaster::kGetIndexServerSlotsView, MovingFault());
  // The stub is built by hand because Init has to fail here and its error is what the test looks
  // at. The fault is already queued, since Init runs the first refresh itself.
  auto stub = std::make_shared<TeskServiceStub>();
  common::Error error = stub->Init(cluster.MasterAddressList());
  // The master answers 13103 and the caller gets it negated. The same sign change shows in the
  // later refresh that fails.
  EXPECT_EQ(error.Code(), -13103);
  EXPECT_EQ(cluster.master(0).Calls(FakeKvMaster::kGetIndexServerSlotsView), 4);
  EXPECT_EQ(log.Count("Update router Failed, message:moving"), 1u);
}

TEST_F(StubFixture, SwitchesToTheNewLeaderInsideOneRefresh) {
  FakeCluster two({/*masters=*/2});
  ASSERT_EQ(two.Start(), 0);
  // The config has to be in place before Init and stay in scope while the stub uses it, as this
  // test runs its own cluster beside the fixture's.
  ScopedConfigFile two_config(two.ClientConfig(500, 5000));
  auto stub = std::make_shared<TeskServiceStub>();
  ASSERT_EQ(stub->Init(two.MasterAddressList()).Code(), 0);
  EXPECT_EQ(stub->master_stub()->leader_address(), two.master(0).address());

  // The stub is not told of the change. It still calls master 0 and learns of the new leader only
  // from the refusal with 13212 that is counted below.
  two.SetLeader(1);
  // This makes version 2 with slots 2 and 3 only. GetSlotByKey must still answer 0, the first slot
  // known since start-up, and not 2.
  two.PublishSlots({{2, 3}});
  const size_t started = RefreshesStarted();
  ASSERT_EQ(RefreshOnce(stub.get()).Code(), 0);
  // Exactly one more refresh: the refusal, the search for the leader and the repeated call all
  // belong to it. A second refresh would have run into the one second limit.
  EXPECT_EQ(RefreshesStarted(), started + 1);
  EXPECT_EQ(stub->master_stub()->leader_address(), two.master(1).address());
  EXPECT_EQ(stub->GetViewVersion(), 2);
  EXPECT_EQ(stub->GetSlotByKey("k"), 0);  // the first slot never rises
  EXPECT_EQ(log.Count(" curr master isn't leader, error=13212"), 1u);
}

TEST_F(StubFixture, RefusesASecondRefreshWithinOneSecond) {
  auto stub = InitStub();
  const int calls = cluster.master(0).Calls(FakeKvMaster::kGetIndexServerSlotsView);
  // A refused refresh also returns 0, so the code cannot tell it from one that ran. The unchanged
  // number of calls at the master is the proof.
  EXPECT_EQ(stub->UpdateShardView().Code(), 0);
  EXPECT_EQ(cluster.master(0).Calls(FakeKvMaster::kGetIndexServerSlotsView), calls);
  EXPECT_EQ(RefreshesStarted(), 1u);
}

TEST_F(StubFixture, ARefreshWhoseAttemptsAllFailKeepsTheTables) {
  auto stub = InitStub();
  cluster.master(0).AddFault(FakeKvMaster::kGetIndexServerSlotsView, MovingFault());
  // If any attempt got through, this view would show: the version would become 2 and slot 9 would
  // get a server. The checks below rule out both.
  cluster.PublishSlots({{9}});
  const int calls = cluster.master(0).Calls(FakeKvMaster::kGetIndexServerSlotsView);
  common::Error error = RefreshOnce(stub.get());
  EXPECT_EQ(error.Code(), -13103);
  EXPECT_EQ(cluster.master(0).Calls(FakeKvMaster::kGetIndexServerSlotsView), calls + 4);
  EXPECT_EQ(log.Count("Update router Failed, message:moving"), 1u);
  EXPECT_EQ(stub->GetViewVersion(), 1);
  EXPECT_EQ(ServerOf(stub, 0), cluster.index_server(0).address());
  EXPECT_EQ(ServerOf(stub, 9), "");
  // The failed refresh counts for the rate limit.
  EXPECT_EQ(stub->UpdateShardView().Code(), 0);
  // Still calls + 4, so the 0 just returned stands for a refusal and not for a fifth attempt that
  // worked.
  EXPECT_EQ(cluster.master(0).Calls(FakeKvMaster::kGetIndexServerSlotsView), calls + 4);
}

TEST_F(StubFixture, RoutingErrorsStartARefreshNoSoonerThanOneSecondAfterTheLast) {
  // Taken before Init, so the time measured at the end includes the whole gap since Init's
  // refresh. Reading the clock after InitStub could make the 1000 ms check fail although the limit
  // was kept.
  const auto before_init = std::chrono::steady_clock::now();
  auto stub = InitStub();
  cluster.PublishSlots({{0, 1, 2, 3, 9}});
  // None of these is a routing error: 0 is success, and -13213 is what Init returns when no master
  // can be reached. They must not even ask for a refresh.
  for (int32_t code : {0, -13213, 11003, 13000}) stub->HandleIOError(code);
  EXPECT_EQ(log.Count("Handle Io  async update indexview:"), 0u);

  // The sign does not matter to the test for routing errors, because codes arrive both as sent and
  // negated.
  for (int32_t code : {12308, 13103, 13122, 13331, 13336, 13602}) {
    EXPECT_TRUE(TeskServiceStub::IsRoutingError(code)) << code;
    EXPECT_TRUE(TeskServiceStub::IsRoutingError(-code)) << code;
  }
  stub->HandleIOError(-13602);
  EXPECT_EQ(log.Count("Handle Io  async update indexview:-13602"), 1u);
  EXPECT_TRUE(log.WaitFor("UpdateShardView refuse", kWait));  // too soon after Init's

  const size_t started = RefreshesStarted();
  // HandleIOError only asks for a refresh, and those within the second are refused. The error is
  // therefore reported again and again until one refresh really starts.
  ASSERT_TRUE(Eventually([&] {
    stub->HandleIOError(13602);
    return RefreshesStarted() > started;
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - before_init, std::chrono::milliseconds(1000));
  ASSERT_TRUE(Eventually([&] { return stub->GetViewVersion() == 2; }));
  // The refresh runs on another thread, so the test waits for the route too and does not assume
  // that it is there as soon as the version reads 2.
  EXPECT_TRUE(Eventually([&] { return ServerOf(stub, 9) == cluster.index_server(0).address(); }));
}

TEST_F(StubFixture, AFirstViewOfVersionZeroRoutesNothingUntilANewerOne) {
  SlotView zero = cluster.view();
  // Only the version is changed; the view still lists its servers and slots. The missing routes
  // below therefore come from the version alone.
  zero.version = 0;
  cluster.PublishView(zero);
  auto stub = InitStub();
  EXPECT_EQ(stub->GetViewVersion(), 0);
  EXPECT_EQ(stub->GetSlotByKey("k"), router::ShardRouter::kNoSlot);
  EXPECT_EQ(stub->GetRpcChannelBySlot(0), nullptr);

  // Same servers and slots as before. Going from version 0 to 1 is enough to have them applied.
  zero.version = 1;
  cluster.PublishView(zero);
  ASSERT_EQ(RefreshOnce(stub.get()).Code(), 0);
  EXPECT_EQ(stub->GetSlotByKey("k"), 0);
  EXPECT_NE(stub->GetRpcChannelBySlot(0), nullptr);
}

TEST_F(StubFixture, KeepsItsRoutesWhenTheMasterAnswersAnOlderView) {
  auto stub = InitStub();
  SlotView older = cluster.view();
  older.version = 0;
  // Slot 9 is a marker: it would get a server only if the older view were applied, while slot 0
  // would show if the old routes had been dropped.
  older.servers[0].slots = {9};
  cluster.PublishView(older);
  // An older view is no error for the caller: the refresh returns 0, and only the log tells that
  // the view was not taken.
  ASSERT_EQ(RefreshOnce(stub.get()).Code(), 0);
  EXPECT_EQ(stub->GetViewVersion(), 1);
  EXPECT_EQ(ServerOf(stub, 0), cluster.index_server(0).address());
  EXPECT_EQ(ServerOf(stub, 9), "");
  EXPECT_EQ(log.Count("this TESK cluster may re-deploy, client have to restart"), 1u);
}

TEST_F(StubFixture, ADestroyedStubWaitsForTheRefreshOnItsTimer) {
  auto stub = InitStub();
  // A failed ASSERT inside a helper function leaves only that helper. This macro ends the test as
  // well, so it does not go on without a refresh under way.
  ASSERT_NO_FATAL_FAILURE(StartSlowRefresh(stub.get()));
  // A weak pointer does not keep the stub alive. It shows whether the reset below really destroyed
  // the stub or something else still held it.
  std::weak_ptr<TeskServiceStub> weak = stub;
  stub.reset();  // the refresh is under way on the timer thread
  EXPECT_TRUE(weak.expired());
  // Read without any waiting: the second ending, after the one from Init's refresh, must already
  // be logged when reset returns. A refresh may close with either text, so both are added up.
  EXPECT_EQ(log.Count("End update slot view") + log.Count("Needn't update."), 2u);
}

// The client's destructor shuts the stub down while calls in flight may
// still hold it: the refresh on the timer has ended when Shutdown returns,
// though the stub lives on (a refresh, or a timer thread left unjoined,
// would otherwise outlive the client, and run while the process exits).
TEST_F(StubFixture, ShutdownWaitsForTheRefreshOnItsTimerWhileTheStubLivesOn) {
  auto stub = InitStub();
  ASSERT_NO_FATAL_FAILURE(StartSlowRefresh(stub.get()));
  stub->Shutdown();  // the refresh is under way on the timer thread
  EXPECT_EQ(log.Count("End update slot view") + log.Count("Needn't update."), 2u);
}

TEST_F(StubFixture, ASlotOfAServerWithoutUsablePortIsTheFirstSlotAndHasNoChannel) {
  SlotView view = cluster.view();
  SlotView::Server no_host;
  no_host.has_host = false;
  // Slot 0 goes to a server without a host and the real server keeps 1 to 3. Slot 0 thus counts as
  // the first slot for keys although no call can be sent to it.
  no_host.slots = {0};
  view.servers[0].slots = {1, 2, 3};
  view.servers.insert(view.servers.begin(), no_host);
  cluster.PublishView(view);
  auto stub = InitStub();
  EXPECT_EQ(stub->GetSlotByKey("k"), 0);
  EXPECT_EQ(stub->GetRpcChannelBySlot(0), nullptr);
  EXPECT_EQ(stub->GetStreamChannelBySlot(0), nullptr);
  EXPECT_NE(stub->GetRpcChannelBySlot(1), nullptr);
  // The view lists two servers, but only the one with a usable address gets a stub.
  EXPECT_EQ(stub->server_stubs().size(), 1u);
  EXPECT_EQ(log.Count("No Stub found for server 0.0.0.0:0"), 1u);
}

// Slot lists passed to PublishSlots go by position: the first belongs to the server of A(), the
// second to that of B(). An empty list leaves a server in the view without slots.
class TwoServerFixture : public StubFixture {
 protected:
  TwoServerFixture() : StubFixture({/*masters=*/1, /*index_servers=*/2}) {}
  std::string A() { return cluster.index_server(0).address(); }
  std::string B() { return cluster.index_server(1).address(); }
};

TEST_F(TwoServerFixture, NewerViewsMoveSlotsAndOldEntriesStay) {
  cluster.PublishSlots({{7, 9}, {8}});
  auto stub = InitStub();
  EXPECT_EQ(ServerOf(stub, 7), A());
  // The stub and channel are held across the refresh, to see below that A's stub is reused and
  // that slot 7 has switched to another channel.
  auto a_stub = stub->GetServerStubBySlot(7);
  auto old_channel = stub->GetRpcChannelBySlot(7);

  cluster.PublishSlots({{8}, {7}});  // 7 moves to B, 9 leaves the view
  ASSERT_EQ(RefreshOnce(stub.get()).Code(), 0);
  EXPECT_EQ(ServerOf(stub, 7), B());
  EXPECT_EQ(ServerOf(stub, 8), A());
  EXPECT_EQ(ServerOf(stub, 9), A());  // kept from the earlier view
  EXPECT_EQ(stub->server_stubs().size(), 2u);
  EXPECT_EQ(stub->server_stubs().at(A()), a_stub);
  EXPECT_NE(old_channel, stub->GetRpcChannelBySlot(7));  // the copy held stays valid
}

TEST_F(TwoServerFixture, AnEqualVersionAddsServerStubsButLeavesTheSlotTable) {
  cluster.PublishSlots({{1}, {}});
  auto stub = InitStub();
  // The second server has no slots, yet it gets a stub: stubs follow the servers in the view, not
  // the slots.
  EXPECT_EQ(stub->server_stubs().size(), 2u);

  SlotView same = cluster.view();
  // Slot 1 is now listed under both servers while the version stays 2, because PublishView sends
  // the view as given. The slot must stay with A.
  same.servers[1].slots = {1};
  cluster.PublishView(same);
  ASSERT_EQ(RefreshOnce(stub.get()).Code(), 0);
  EXPECT_EQ(ServerOf(stub, 1), A());
  EXPECT_EQ(log.Count("Needn't update. Shard view version is equal :2"), 1u);
}

TEST_F(TwoServerFixture, AnIndexServerThatWasAwayGetsItsSlotsWhenItComesBack) {
  cluster.PublishSlots({{1}, {2}});
  // Stopped before Init, so the stub never reaches this server at start-up. Init must succeed all
  // the same and leave only slot 2 without a channel.
  cluster.index_server(1).Stop();
  auto stub = InitStub();
  EXPECT_EQ(ServerOf(stub, 1), A());
  EXPECT_EQ(stub->GetRpcChannelBySlot(2), nullptr);
  EXPECT_EQ(log.Count("Init Server Stub failed: ret_code = "), 1u);
  EXPECT_EQ(log.Count("No Stub found for server " + B()), 1u);

  // Same view version: the slot still gets its stub once the server is back.
  ASSERT_EQ(cluster.index_server(1).Restart(), 0);
  ASSERT_EQ(RefreshOnce(stub.get()).Code(), 0);
  EXPECT_EQ(ServerOf(stub, 2), B());
}

TEST_F(TwoServerFixture, AKnownIndexServerIsReachedAgainAfterARestart) {
  cluster.PublishSlots({{1}, {2}});
  auto stub = InitStub();
  auto channel = stub->GetRpcChannelBySlot(1);
  // Calls are compared with this number later. The refresh against the stopped server never
  // arrives there, so only the one after the restart adds to it.
  const int calls = cluster.index_server(0).Calls(FakeIndexServer::kGetShardSubqueueMap);

  cluster.index_server(0).Stop();
  ASSERT_EQ(RefreshOnce(stub.get()).Code(), 0);  // its map update fails, unheeded
  EXPECT_EQ(ServerOf(stub, 1), A());

  ASSERT_EQ(cluster.index_server(0).Restart(), 0);
  // Map version 2 marks the answer of the restarted server. Finding it in the stub proves that the
  // known stub was updated, and the channel check shows that it was not replaced.
  cluster.index_server(0).SetSubqueueMap({{1, 5}}, 2);
  ASSERT_EQ(RefreshOnce(stub.get()).Code(), 0);
  EXPECT_EQ(cluster.index_server(0).Calls(FakeIndexServer::kGetShardSubqueueMap), calls + 1);
  EXPECT_EQ(stub->GetServerStubBySlot(1)->map_version(), 2);
  EXPECT_EQ(stub->GetRpcChannelBySlot(1), channel);
}

TEST_F(TwoServerFixture, LooksUpSlotsFromManyThreadsDuringRefreshes) {
  // Every view in this test contains all of slots 0 to 7 and only swaps their servers. That is why
  // readers may demand a channel for each slot at any moment.
  cluster.PublishSlots({{0, 1, 2, 3}, {4, 5, 6, 7}});
  auto stub = InitStub();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        for (int32_t slot = 0; slot < 8; ++slot) {
          auto io = stub->GetRpcChannelBySlot(slot);
          auto stream = stub->GetStreamChannelBySlot(slot);
          auto server = stub->GetServerStubBySlot(slot);
          EXPECT_TRUE(io != nullptr && stream != nullptr && server != nullptr);
          // EXPECT_TRUE does not stop the thread, so a null server has to be skipped here to
          // report a failure instead of crashing.
          if (server) {
            EXPECT_FALSE(server->server_address().empty());
          }
        }
        EXPECT_EQ(stub->GetSlotByKey("k"), 0);
        // Publishing before Init raised the version from 1 to 2, so no reader may ever see less.
        EXPECT_GE(stub->GetViewVersion(), 2);
        // One reader also reports routing errors, so refreshes start from there as well as from
        // the loop below.
        if (t == 0) stub->HandleIOError(13602);
        lookups.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 3; ++round) {
    // Round 0 publishes version 3 and moves slot 0 to B, round 1 moves it back to A with version
    // 4, and round 2 to B again with version 5.
    if (round % 2 == 0) {
      cluster.PublishSlots({{4, 5, 6, 7}, {0, 1, 2, 3}});
    } else {
      cluster.PublishSlots({{0, 1, 2, 3}, {4, 5, 6, 7}});
    }
    const int64_t version = cluster.view().version;
    ASSERT_TRUE(Eventually([&] {
      // Calls within a second of the last refresh are refused with code 0, so the call is repeated
      // until version and route both match.
      stub->UpdateShardView();
      return stub->GetViewVersion() == version && ServerOf(stub, 0) == (round % 2 == 0 ? B() : A());
    }));
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  // Without this the test would also pass if the readers had never completed a round.
  EXPECT_GT(lookups.load(), 0);
}

TEST(StubStartupTest, FailsWithinTheTimeOutsWhenNoMasterIsReachable) {
  FakeCluster cluster;
  ASSERT_EQ(cluster.Start(), 0);
  ScopedConfigFile config(cluster.ClientConfig(200, 300));
  // The cluster is started first so that it has an address to put into the config. Stopping the
  // master afterwards leaves that address with nobody answering.
  cluster.master(0).Stop();
  LogCapture log;
  auto stub = std::make_shared<TeskServiceStub>();
  const auto start = std::chrono::steady_clock::now();
  common::Error error = stub->Init(cluster.MasterAddressList());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error.Code(), -13213);
  EXPECT_LT(elapsed, std::chrono::milliseconds(330 + 5000));
  EXPECT_EQ(log.Count(" Init kv master stub failed:get kvmaster leader failed"), 1u);
}

TEST(StubOptionsTest, LoadsAndLogsTheKvclientOptions) {
  struct Case {
    std::string config;
    std::string record;
    int32_t timeout_ms;
  };
  const Case cases[] = {
      {"", "option [ km_endpoints: 127.0.0.1:9001, poll task num: 16, connect_km_max_retry_num: 5, "
           "max thread inflight io numbers : 64, max thread inflight io bytes : 1572864, "
           "io_timeout: 55",
       10000},
      {"[kvclient]\nkc_io_timeout = 7\ntimeout_ms = 2000\nkm_addr_list = 10.0.0.1:1\n",
       "option [ km_endpoints: 10.0.0.1:1, poll task num: 16, connect_km_max_retry_num: 5, "
       "max thread inflight io numbers : 64, max thread inflight io bytes : 1572864, "
       "io_timeout: 7",
       2000},
      // kc_io_timeout bounds nothing: a stored "no limit" of -1 is kept, and
      // shown unsigned.
      {"[kvclient]\nkc_io_timeout = -1\n",
       "option [ km_endpoints: 127.0.0.1:9001, poll task num: 16, connect_km_max_retry_num: 5, "
       "max thread inflight io numbers : 64, max thread inflight io bytes : 1572864, "
       "io_timeout: 18446744073709551615",
       10000},
  };
  for (const Case& c : cases) {
    ScopedConfigFile config(c.config);
    // A new capture for each case, so a record logged by an earlier case cannot satisfy the check
    // of a later one.
    LogCapture log;
    TeskServiceStub stub;
    EXPECT_EQ(stub.LoadConfig(), 0);
    EXPECT_EQ(stub.options().channel_option.timeout_ms, c.timeout_ms);
    EXPECT_EQ(stub.options().channel_option.connect_timeout_ms, 5000);
    // Contains compares whole messages, so each record above must be the complete log line and not
    // just a part of it.
    EXPECT_THAT(log.Messages(), ::testing::Contains(c.record)) << c.config;
  }
}

// A value the options cannot hold or honour is refused with the message of a
// rejected value (option, value as written, section, file, the option's own
// accepted range, default), never narrowed into another one; so is a value
// that is no number at all. Values in range are taken as they are, and
// kc_io_timeout, which bounds nothing, takes any 64-bit value.
TEST(StubOptionsTest, RefusesValuesTheOptionsCannotHonour) {
  // These texts are the end of the error message and are compared character by character below. A
  // changed range or default in the options needs the same change here.
  constexpr char kTimeout[] = "a whole number from 1 to 2147483647 (milliseconds), without unit, "
                              "blanks or quotes (the default is 10000)";
  constexpr char kConnect[] = "a whole number from -1 to 2147483647 (milliseconds; -1 or 0: no "
                              "limit of its own, the call's timeout_ms bounds the connect), "
                              "without unit, blanks or quotes (the default is 5000)";
  constexpr char kIo[] = "a whole number from -9223372036854775808 to 9223372036854775807, "
                         "without unit, blanks or quotes (the default is 55)";
  constexpr char kCount[] = "a whole number from -2147483648 to 2147483647, without unit, blanks "
                            "or quotes (the default is 16)";
  struct Case {
    std::string section;
    std::string key;
    std::string value;
    const char* expected;  // null: accepted
  };
  // The values sit at the edges. Cut down to 32 bits, 4294967297 would turn into 1 and 4294967296
  // into 0, while 2147483648 is one above the largest accepted number.
  const Case cases[] = {
      {"kvclient", "timeout_ms", "4294967297", kTimeout},
      {"kvclient", "timeout_ms", "4294967296", kTimeout},
      {"global", "timeout_ms", "2147483648", kTimeout},
      {"kvclient", "timeout_ms", "-1", kTimeout},
      {"kvclient", "timeout_ms", "-5", kTimeout},
      {"kvclient", "timeout_ms", "0", kTimeout},
      {"kvclient", "timeout_ms", "1", nullptr},
      {"global", "timeout_ms", "2147483647", nullptr},
      {"kvclient", "connect_timeout_ms", "-2", kConnect},
      {"kvclient", "connect_timeout_ms", "4294967297", kConnect},
      {"kvclient", "connect_timeout_ms", "-1", nullptr},
      {"kvclient", "connect_timeout_ms", "0", nullptr},
      {"kvclient", "timeout_ms", "5s", kTimeout},
      {"global", "connect_timeout_ms", "1.5", kConnect},
      {"kvclient", "kc_io_timeout", "-1", nullptr},
      {"kvclient", "kc_io_timeout", "0", nullptr},
      {"global", "kc_io_timeout", "-9223372036854775808", nullptr},
      {"kvclient", "kc_io_timeout", "9223372036854775808", kIo},
      {"kvclient", "kc_poll_task_num", "2147483648", kCount},
      {"kvclient", "kc_poll_task_num", "-2147483648", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section + " " + c.key + " = " + c.value);
    ScopedConfigFile config("[" + c.section + "]\n" + c.key + " = " + c.value + "\n");
    TeskServiceStub stub;
    if (c.expected == nullptr) {
      EXPECT_EQ(stub.LoadConfig(), 0);
      // The file is read a second time for the raw text. This shows that the row's section and key
      // are really found, also for values written under [global], and it is the only value check
      // for kc_poll_task_num.
      Configs read("kvclient");
      read.ReadConfFile(config.path());
      EXPECT_EQ(read.GetRawVal(c.key), c.value);
      if (c.key == "timeout_ms") {
        EXPECT_EQ(stub.options().channel_option.timeout_ms, std::stoll(c.value));
      } else if (c.key == "connect_timeout_ms") {
        EXPECT_EQ(stub.options().channel_option.connect_timeout_ms, std::stoll(c.value));
      } else if (c.key == "kc_io_timeout") {
        // The option is unsigned, so a stored -1 is expected as 18446744073709551615.
        EXPECT_EQ(stub.options().io_timeout, static_cast<uint64_t>(std::stoll(c.value)));
      }
      continue;
    }
    try {
      stub.LoadConfig();
      // Reached only when LoadConfig did not throw. An exception of another type is not caught
      // here, and the test framework reports it as a failure.
      ADD_FAILURE() << "accepted";
    } catch (const ConfigNumberError& e) {
      EXPECT_EQ(std::string(e.what()), "bad value \"" + c.value + "\" for option " + c.key +
                                           " in section [" + c.section + "] of " + config.path() +
                                           ": expected " + c.expected);
    }
  }
}

TEST(StubTaskTest, RunsQueuedTasksAndDropsThemAtShutdown) {
  // Each task holds a copy of this pointer. A use count of 1 therefore means that every task has
  // been destroyed, whether it ran or not.
  auto owned = std::make_shared<int>(0);
  int ran = 0;
  auto Push = [&](TeskServiceStub* stub) {
    auto task = std::make_unique<Task>([owned, &ran] { ++ran; });
    return stub->PushTask(&task);
  };
  {
    // Init is never called in this test: the task queue works without any master.
    TeskServiceStub stub;
    ASSERT_TRUE(Push(&stub));
    ASSERT_TRUE(Push(&stub));
    // The argument limits how many tasks are run and the result is how many did. With two queued,
    // 0 runs none and 1 runs one; the next push makes it two again.
    EXPECT_EQ(stub.Completion(0), 0);
    EXPECT_EQ(stub.Completion(1), 1);
    ASSERT_TRUE(Push(&stub));
  }  // destroyed with two tasks queued: released unrun
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(owned.use_count(), 1);

  TeskServiceStub stub;
  ASSERT_TRUE(Push(&stub));
  stub.Shutdown();
  EXPECT_TRUE(stub.IsShutdown());
  // The queued task is released by Shutdown itself, while the stub still exists, and not only by
  // the destructor as in the block above.
  EXPECT_EQ(owned.use_count(), 1);
  auto refused = std::make_unique<Task>([owned] {});
  EXPECT_FALSE(stub.PushTask(&refused));
  // PushTask takes the task only when it accepts it. After a refusal the caller still owns it.
  EXPECT_NE(refused, nullptr);
  EXPECT_EQ(stub.Completion(10), 0);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::teskclient
