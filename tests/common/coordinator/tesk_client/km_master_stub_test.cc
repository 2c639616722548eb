// KmMasterStub against fake masters over real sockets: the address list,
// leader discovery, and the slot view fetch with its version cases.
#include "common/coordinator/tesk_client/km_master_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_kv_master.h"
#include "kv/kvmaster/proto/slotmasterrpc.pb.h"
#include "support/log_capture.h"

namespace plimb::tesk::common::coordinator::teskclient {
namespace {

using fakes::FakeKvMaster;
using fakes::Fault;
using fakes::SlotView;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;

constexpr auto kMasterWait = std::chrono::seconds(20);

// Generous by default: a discovery ends as soon as every master answered, and a
// loaded machine must not turn a late answer into a missed one.
network::ManageChannelOption MasterTimeouts(int timeout_ms = 5000) {
  network::ManageChannelOption option;
  option.connect_timeout_ms = 500;
  option.timeout_ms = timeout_ms;
  return option;
}

SlotView::Server Server(int32_t port, std::vector<int32_t> slots) {
  SlotView::Server server;
  server.ip = "10.0.0.1";
  server.port = port;
  server.slots = std::move(slots);
  return server;
}

TEST(MasterAddressListTest, SplitsAtCommasAndSemicolons) {
  struct Case {
    std::string text;
    std::vector<std::string> list;
  };
  const Case cases[] = {
      {"1.1.1.1:1;2.2.2.2:2,3.3.3.3:3", {"1.1.1.1:1", "2.2.2.2:2", "3.3.3.3:3"}},
      {"1.1.1.1:1,,2.2.2.2:2", {"1.1.1.1:1", "", "2.2.2.2:2"}},
      {"", {""}},
      // A text with "ip" anywhere loses its first five characters ...
      {"ip://1.1.1.1:1", {"1.1.1.1:1"}},
      {"1.1.1.1:1,ip", {".1:1", "ip"}},
      // ... and a shorter one all of them, without throwing.
      {"ip", {""}},
      {"ip:1", {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseMasterAddressList(c.text), c.list) << c.text;
  }
}

TEST(HostToAddressTest, FormsIpPortAndTellsWhetherThePortIsUsable) {
  struct Case {
    int32_t port;
    const char* address;
    bool usable;
  };
  const Case cases[] = {
      {8001, "10.1.2.3:8001", true},  {65535, "10.1.2.3:65535", true},
      {1, "10.1.2.3:1", true},        {0, "10.1.2.3:0", false},
      {-1, "10.1.2.3:-1", false},     {65536, "10.1.2.3:65536", false},
      {70000, "10.1.2.3:70000", false},
  };
  slotmasterpb::Host host;
  host.set_addr(inet_addr("10.1.2.3"));
  for (const Case& c : cases) {
    host.set_port(c.port);
    std::string address;
    EXPECT_EQ(HostToAddress(host, &address), c.usable) << c.port;
    EXPECT_EQ(address, c.address);  // never a truncated port
  }
  std::string address;
  EXPECT_FALSE(HostToAddress(slotmasterpb::Host(), &address));
  EXPECT_EQ(address, "0.0.0.0:0");
}

// A listener on 127.0.0.1 that answers whatever a connection sends with
// bytes of no frame at all, and holds the connection until destroyed.
class JunkMaster {
 public:
  JunkMaster() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] { Serve(); });
  }
  ~JunkMaster() {
    stop_ = true;
    thread_.join();
    for (int fd : connections_) close(fd);
    close(fd_);
  }

  const std::string& address() const { return address_; }

 private:
  // Until stopped, polling in short turns: each connection gets junk once
  // its first bytes arrived.
  void Serve() {
    while (!stop_) {
      pollfd listener{fd_, POLLIN, 0};
      if (poll(&listener, 1, 50) != 1) continue;
      const int fd = accept(fd_, nullptr, nullptr);
      if (fd < 0) continue;
      connections_.push_back(fd);
      pollfd readable{fd, POLLIN, 0};
      while (!stop_ && poll(&readable, 1, 50) == 0) {
      }
      char request[4096];
      if (read(fd, request, sizeof(request)) > 0) {
        static constexpr char kJunk[] = "junk that is no frame of any protocol\n";
        EXPECT_GT(write(fd, kJunk, sizeof(kJunk) - 1), 0);
      }
    }
  }

  const int fd_;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::vector<int> connections_;  // the serving thread's until it is joined
  std::thread thread_;
};

class MasterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* master : {&a, &b}) ASSERT_EQ(master->Start(), 0);
    b.FollowLeader(a.address());
  }

  std::string Addresses() const { return a.address() + "," + b.address(); }

  FakeKvMaster a, b;
  LogCapture log;
};

TEST_F(MasterFixture, FindsTheLeaderThatEveryMasterNames) {
  KmMasterStub stub;
  common::Error error = stub.Init(Addresses(), MasterTimeouts());
  ASSERT_EQ(error.Code(), 0) << error;
  EXPECT_TRUE(stub.channel_ready());
  EXPECT_EQ(stub.leader_address(), a.address());
  EXPECT_THAT(stub.master_addresses(), ElementsAre(a.address(), b.address()));
  // Both queries were sent; the second answer found the leader already set.
  EXPECT_TRUE(log.WaitFor(" has been found and set earlier.", kMasterWait));
  EXPECT_EQ(log.Count("set kvmaster leader success, kvmaster leader=" + a.address()), 1u);
}

TEST_F(MasterFixture, TheFirstAnswerWinsWhenMastersDisagree) {
  b.BecomeLeader();  // two masters, each naming itself
  Fault late;
  late.delay_ms = 1000;
  a.AddFault(FakeKvMaster::kQueryLeader, late);
  KmMasterStub stub;
  ASSERT_EQ(stub.Init(Addresses(), MasterTimeouts()).Code(), 0);
  EXPECT_EQ(stub.leader_address(), b.address());
  EXPECT_TRUE(log.WaitFor("KVMaster Leader result=" + a.address() + ", but Leader=" + b.address() +
                              " has been found and set earlier.",
                          kMasterWait));
}

TEST_F(MasterFixture, FailsWithinTheWaitWhenNoMasterNamesALeader) {
  a.ForgetLeader();
  b.ForgetLeader();
  KmMasterStub stub;
  const auto start = std::chrono::steady_clock::now();
  // Long enough that a loaded machine still delivers both refusals within the
  // call's timeout: a query that timed out would be a different record.
  common::Error error = stub.Init(Addresses(), MasterTimeouts(1500));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error.Code(), -13213);
  EXPECT_STREQ(error.Message(), "get kvmaster leader failed");
  EXPECT_GE(elapsed, std::chrono::milliseconds(1650));  // the whole wait: 1.1 x timeout
  EXPECT_LT(elapsed, std::chrono::milliseconds(1650 + 5000));
  EXPECT_FALSE(stub.channel_ready());
  // Both refusals arrive, the later ones perhaps after the wait ended.
  const auto deadline = std::chrono::steady_clock::now() + kMasterWait;
  while (log.Count("Query kvmaster leader failed, code=13212") < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    log.WaitFor("Query kvmaster leader failed, code=13212", std::chrono::milliseconds(50));
  }
  EXPECT_EQ(log.Count("Query kvmaster leader failed, code=13212"), 2u);
  for (const std::string& master : {a.address(), b.address()}) {
    EXPECT_EQ(log.Count("Query kvmaster leader failed, code=13212, message=current kvmaster is "
                        "not leader, kvmaster " + master),
              1u);
  }
  EXPECT_EQ(log.Count("kvmaster leader not found,  timeous_ms:1500, connect_timeous_ms:500, "
                      "km_add_list:" + a.address() + " " + b.address() + " "),
            1u);
  EXPECT_EQ(log.Count("InitKvMasterChannel Failed, message:get kvmaster leader failed"), 1u);
}

TEST(MasterAddressTest, TellsItemsThatCanNeverWorkByTheirForm) {
  const struct {
    const char* item;
    bool can_work;
  } cases[] = {
      {"127.0.0.1:9001", true},  {" 10.0.0.1:1 ", true},    {"master-1.example:65535", true},
      {"", false},               {"  ", false},             {"not an address", false},
      {"127.0.0.1:99999", false}, {"127.0.0.1:65536", false}, {"127.0.0.1:0", false},
      {"127.0.0.1", false},      {":9001", false},          {"127.0.0.1:", false},
      {"127.0.0.1:90a1", false}, {"127.0.0.1:-1", false},   {"not an:9001", false},
      {"[::1]:9001", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CanBeMasterAddress(c.item), c.can_work) << c.item;
}

// A list without one entry that can work sends nothing and fails at once,
// not after the leader wait; each such entry is named in a warning.
TEST_F(MasterFixture, AListWithoutAUsableEntryFailsAtOnce) {
  const struct {
    const char* list;
    size_t entries;
  } cases[] = {{"", 1}, {"not an address", 1}, {"127.0.0.1:99999", 1}, {"127.0.0.1:0;,", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    log.Clear();
    KmMasterStub stub;
    const auto start = std::chrono::steady_clock::now();
    common::Error error = stub.Init(c.list, MasterTimeouts(20000));  // a wait of 22 s
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(error.Code(), -13213);
    EXPECT_EQ(log.Count(" init brpc channel for query kvmaster leader failed"), c.entries);
    EXPECT_EQ(log.Count(" send master leader query request to count=0 masters"), 1u);
    EXPECT_EQ(log.Count("kvmaster leader not found"), 1u);
  }
  // One usable entry among them is enough.
  log.Clear();
  KmMasterStub stub;
  ASSERT_EQ(stub.Init("not an address," + a.address() + ",127.0.0.1:0", MasterTimeouts()).Code(),
            0);
  EXPECT_EQ(stub.leader_address(), a.address());
  EXPECT_EQ(log.Count(" init brpc channel for query kvmaster leader failed"), 2u);
}

// A master whose answer the transport cannot read is named in the failure
// record, which the transport's own text does not do: among several masters
// an operator sees which one is wrong.
TEST_F(MasterFixture, AFailedQueryNamesTheMasterItWentTo) {
  JunkMaster junk;
  KmMasterStub stub;
  ASSERT_EQ(stub.Init(a.address() + "," + junk.address(), MasterTimeouts()).Code(), 0);
  EXPECT_EQ(stub.leader_address(), a.address());
  ASSERT_TRUE(log.WaitFor(", kvmaster " + junk.address(), kMasterWait));
  const std::vector<std::string> failures = [&] {
    std::vector<std::string> found;
    for (const std::string& message : log.Messages()) {
      if (message.rfind("Query kvmaster leader failed,", 0) == 0) found.push_back(message);
    }
    return found;
  }();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], ::testing::EndsWith(", kvmaster " + junk.address()));
  // The transport's text alone does not name it.
  const std::string transport_text =
      failures[0].substr(0, failures[0].size() - (", kvmaster " + junk.address()).size());
  EXPECT_THAT(transport_text, ::testing::Not(HasSubstr(junk.address())));
}

TEST_F(MasterFixture, AnswersArrivingAfterTheStubIsGoneAreHarmless) {
  Fault silent;
  silent.silent = true;
  a.AddFault(FakeKvMaster::kQueryLeader, silent);
  std::weak_ptr<const void> discovery;
  {
    KmMasterStub stub;
    discovery = stub.discovery_state();
    rpc::ChannelOptions options;
    options.connect_timeout_ms = 500;
    options.timeout_ms = 10000;
    stub.GetKvMasterLeader({a.address()}, options);
    ASSERT_TRUE(a.WaitForCalls(FakeKvMaster::kQueryLeader, 1, kMasterWait));
  }
  EXPECT_FALSE(discovery.expired());  // the query in flight still holds it
  // The held answer goes out into a closed connection: the query's
  // completion runs now, on a worker, after its stub was destroyed.
  a.Stop();
  EXPECT_TRUE(log.WaitFor("Query kvmaster leader failed,", kMasterWait));
  const auto deadline = std::chrono::steady_clock::now() + kMasterWait;
  while (!discovery.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(discovery.expired());
}

class ViewFixture : public MasterFixture {
 protected:
  void SetUp() override {
    MasterFixture::SetUp();
    ASSERT_EQ(stub.Init(Addresses(), MasterTimeouts()).Code(), 0);
  }

  void Publish(int64_t version, std::vector<SlotView::Server> servers, int32_t slots = 16384) {
    SlotView view;
    view.version = version;
    view.all_slots_num = slots;
    view.servers = std::move(servers);
    a.SetView(view);
  }

  std::unordered_map<int, std::string> Table() {
    int64_t version = 0;
    int32_t count = 0;
    std::unordered_map<int, std::string> table;
    EXPECT_EQ(stub.GetAllSlotsView(0, &version, &count, table).Code(), 0);
    EXPECT_EQ(count, static_cast<int32_t>(table.size()));
    EXPECT_EQ(version, stub.view_version());
    return table;
  }

  KmMasterStub stub;
};

TEST_F(ViewFixture, AppliesNewerViewsAndKeepsTheFirstSlotLowering) {
  std::string server;
  EXPECT_EQ(stub.GetSingleSlotView(1, &server).Code(), -13332);  // no router yet
  EXPECT_EQ(stub.GetSlotByKey("k"), router::ShardRouter::kNoSlot);

  Publish(5, {Server(1001, {3, 4}), Server(1002, {1, 2})});
  ASSERT_EQ(stub.UpdateRouter().Code(), 0);
  EXPECT_EQ(stub.view_version(), 5);
  EXPECT_EQ(stub.router()->GetViewVersion(), 5);
  EXPECT_EQ(stub.GetSlotByKey("k"), 1);
  EXPECT_THAT(stub.index_servers(), ElementsAre("10.0.0.1:1001", "10.0.0.1:1002"));
  EXPECT_EQ(Table().size(), 4u);
  EXPECT_EQ(log.Count("indexserver: 10.0.0.1:1002 shards: count=2 sn array=[1, 2, ] first_shard = 1"),
            1u);
  EXPECT_EQ(stub.GetSingleSlotView(1, &server).Code(), 0);
  EXPECT_EQ(server, "10.0.0.1:1002");
  EXPECT_EQ(stub.GetSingleSlotView(9, &server).Code(), -1);

  Publish(6, {Server(1001, {3, 4}), Server(1002, {2})}, /*slots=*/1000);
  ASSERT_EQ(stub.UpdateRouter().Code(), 0);
  EXPECT_EQ(Table().size(), 3u);
  EXPECT_EQ(stub.GetSlotByKey("k"), 1);  // slot 1 left the view; the first slot stays
  EXPECT_EQ(stub.router()->slot_count(), 16384);  // fixed by the first view
}

TEST_F(ViewFixture, EqualAndOlderViewsChangeNothing) {
  Publish(5, {Server(1001, {3, 4})});
  ASSERT_EQ(stub.UpdateRouter().Code(), 0);

  Publish(5, {Server(1002, {1})});
  EXPECT_EQ(stub.UpdateRouter().Code(), 0);
  Publish(4, {Server(1002, {1})});
  EXPECT_EQ(stub.UpdateRouter().Code(), 0);

  EXPECT_EQ(stub.view_version(), 5);
  EXPECT_THAT(stub.index_servers(), ElementsAre("10.0.0.1:1001"));
  EXPECT_EQ(Table().size(), 2u);
  EXPECT_EQ(log.Count("new_view_version is smaller than old_view_version, this TESK cluster may "
                      "re-deploy, client have to restart"),
            1u);
}

TEST_F(ViewFixture, AFirstViewWithVersionZeroIsNotApplied) {
  Publish(0, {Server(1001, {3, 4})});
  ASSERT_EQ(stub.UpdateRouter().Code(), 0);
  ASSERT_NE(stub.router(), nullptr);
  EXPECT_TRUE(Table().empty());
  EXPECT_TRUE(stub.index_servers().empty());
  EXPECT_EQ(stub.GetSlotByKey("k"), router::ShardRouter::kNoSlot);
}

TEST_F(ViewFixture, ServersWithoutAUsablePortGetNoStubButTheirSlotsCount) {
  SlotView::Server no_host = Server(0, {1});
  no_host.has_host = false;
  Publish(2, {no_host, Server(70000, {2}), Server(1003, {3})});
  ASSERT_EQ(stub.UpdateRouter().Code(), 0);
  // Requests go to slot 1, as every client of the cluster sends them; no
  // stub is made for its address, so they find no channel.
  EXPECT_EQ(stub.GetSlotByKey("k"), 1);
  EXPECT_THAT(stub.index_servers(), ElementsAre("10.0.0.1:1003"));
  EXPECT_EQ(Table(), (std::unordered_map<int, std::string>{
                         {1, "0.0.0.0:0"}, {2, "10.0.0.1:70000"}, {3, "10.0.0.1:1003"}}));
  EXPECT_EQ(log.Count("indexserver with invalid port=70000 gets no stub, address: 10.0.0.1:70000"),
            1u);
  EXPECT_EQ(log.Count("indexserver with invalid port=0 gets no stub, address: 0.0.0.0:0"), 1u);
  EXPECT_EQ(log.Count("indexserver: 0.0.0.0:0 shards: count=1 sn array=[1, ] first_shard = 1"), 1u);
}

TEST_F(ViewFixture, ANotLeaderAnswerClearsReadinessAndOtherErrorsDoNot) {
  Publish(5, {Server(1001, {3})});
  a.AddFault(FakeKvMaster::kGetIndexServerSlotsView, Fault{13103, "busy"});
  common::Error error = stub.UpdateRouter();
  EXPECT_EQ(error.Code(), -13103);
  EXPECT_STREQ(error.Message(), "busy");
  EXPECT_TRUE(stub.channel_ready());
  EXPECT_EQ(log.Count(" get all slots view failed, error: 13103, old version: -1, new version: 0"),
            1u);

  a.FollowLeader(b.address());
  error = stub.UpdateRouter();
  EXPECT_EQ(error.Code(), -13212);
  EXPECT_FALSE(stub.channel_ready());
  EXPECT_EQ(stub.router(), nullptr);
  EXPECT_EQ(log.Count(" curr master isn't leader, error=13212"), 1u);

  // The next InitKvMasterChannel runs a new discovery.
  b.BecomeLeader();
  b.SetView(a.view());
  ASSERT_EQ(stub.InitKvMasterChannel().Code(), 0);
  EXPECT_EQ(stub.leader_address(), b.address());
  ASSERT_EQ(stub.UpdateRouter().Code(), 0);
  EXPECT_EQ(stub.view_version(), 5);
}

TEST_F(ViewFixture, AFailedCallClearsReadiness) {
  a.Stop();
  common::Error error = stub.UpdateRouter();
  EXPECT_NE(error.Code(), 0);
  EXPECT_FALSE(stub.channel_ready());
  EXPECT_EQ(log.Count(" get all shards view cntl failed,"), 1u);
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::teskclient
