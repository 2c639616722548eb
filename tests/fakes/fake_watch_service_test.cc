// The fake index server's WatchService, driven directly over our transport
// with generated stubs and raw client streams.
#include "fakes/fake_watch_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/rpc/iobuf_protobuf.h"
#include "common/rpc/rpc_errno.h"
#include "common/rpc/server/server.h"
#include "common/rpc/stream.h"

namespace plimb::tesk::fakes {
namespace {

constexpr auto kGuard = std::chrono::seconds(20);  // hang guard only

// The client's end of a watch stream: keeps what the server sends.
class ClientStream : public rpc::StreamInputHandler {
 public:
  int on_received_messages(rpc::StreamId, rpc::IOBuf* const messages[], size_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < size; ++i) {
      teskrpcpb::WatchKeyMessage message;
      // Heartbeats and events are both kept here, in arrival order; events() separates them later.
      if (rpc::ParseFromIOBuf(&message, *messages[i])) {
        messages_.push_back(message);
      } else {
        ++unparsed_;
      }
    }
    cv_.notify_all();
    return 0;
  }
  void on_idle_timeout(rpc::StreamId) override {}
  void on_closed(rpc::StreamId) override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool WaitMessages(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The count is of all messages since the stream began, not of new ones, so a second wait must
    // ask for the larger total.
    return cv_.wait_for(lock, kGuard, [&] { return messages_.size() >= n; });
  }
  bool WaitUnparsed(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return unparsed_ >= n; });
  }
  bool WaitClosed() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return closed_; });
  }
  std::vector<teskrpcpb::WatchKeyMessage> messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  // The data messages (heartbeats left out).
  std::vector<teskrpcpb::WatchKeyMessage> events() {
    std::vector<teskrpcpb::WatchKeyMessage> events;
    // messages() takes the lock and returns a copy, so this method must not hold mu_ itself.
    for (auto& message : messages()) {
      if (message.type() == teskrpcpb::MESSAGE_DATA) events.push_back(message);
    }
    return events;
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::vector<teskrpcpb::WatchKeyMessage> messages_;
  int unparsed_ = 0;
  bool closed_ = false;
};

class FakeWatchServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = new WatchService();
    // Installed before Start, since a handler could otherwise look for the callback before it is
    // there.
    service_->SetDropConnections([this] { server_.CloseAllConnections(); });
    // From here on the server deletes the service, so the tests use service_ but never free it.
    ASSERT_EQ(server_.AddService(service_, rpc::SERVER_OWNS_SERVICE), 0);
    // Port 0 lets the system choose a free port; the channel below asks the server which one it
    // got.
    ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
    rpc::ChannelOptions options;
    options.timeout_ms = 10000;
    // A retry would use up a second scripted fault and add to Calls, so each stub call must reach
    // the server at most once.
    options.max_retry = 0;
    options.connection_group = "stream_channel";
    ASSERT_EQ(channel_.Init(rpc::endpoint2str(server_.listen_address()).c_str(), &options), 0);
  }
  void TearDown() override {
    // The server goes first, which ends the streams that are still open. Waiting for their closes
    // before stopping it would hang on any stream a test left open.
    server_.Stop();
    server_.Join();
    // The client streams end with their connections; their handlers must
    // outlive on_closed.
    for (auto& stream : streams_) EXPECT_TRUE(stream->WaitClosed());
  }

  // A client stream handler that lives until the test's end.
  ClientStream& NewStream() {
    // Held by pointer so that the returned reference stays valid when the vector grows.
    streams_.push_back(std::make_unique<ClientStream>());
    return *streams_.back();
  }

  // Registers `cookie` on `key` with a new client stream. Returns the
  // controller's error code and the response's header code.
  std::pair<int, int> Watch(const std::string& key, const std::string& cookie,
                            ClientStream* handler, rpc::StreamId* id, bool retry = false) {
    rpc::Controller cntl;
    rpc::StreamOptions options;
    options.handler = handler;
    // The stream is attached to the controller before the call, so that the request carries it and
    // the server can accept it.
    EXPECT_EQ(rpc::StreamCreate(id, cntl, &options), 0);
    teskrpcpb::WatchKeyRequest request;
    request.set_key(key);
    request.set_client_cookie(cookie);
    request.set_retry_flag(retry);
    teskrpcpb::WatchKeyResponse response;
    // With a null closure the stub returns only when the call is over, so the response can be read
    // on the next line.
    stub_.WatchKey(&cntl, &request, &response, nullptr);
    // The two codes tell the failures apart: a header error of 13331 gives {0, 13331}, while a
    // failed call has its code in the first place.
    return {cntl.ErrorCode(), response.header().err().code()};
  }

  void Ack(rpc::StreamId id, const std::string& key, const std::string& cookie, uint64_t seq,
           int result) {
    teskrpcpb::WatchKeyMessageAck ack;
    // The type only has to differ from a heartbeat for the service to read the message as an
    // acknowledgement.
    ack.set_type(teskrpcpb::MESSAGE_DATA);
    ack.set_seq(seq);
    ack.set_key(key);
    ack.mutable_ack()->set_client_cookie(cookie);
    ack.mutable_ack()->set_result(result);
    rpc::IOBuf buf;
    rpc::SerializeToIOBuf(ack, &buf);
    ASSERT_EQ(rpc::StreamWrite(id, buf), 0);
  }

  std::vector<std::string> List(const std::string& key, int* code = nullptr) {
    rpc::Controller cntl;
    teskrpcpb::ListWatchRequest request;
    request.set_key(key);
    teskrpcpb::ListWatchResponse response;
    stub_.ListWatch(&cntl, &request, &response, nullptr);
    // A scripted header error still passes here, because the call itself succeeds; its code goes
    // out through `code`.
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    if (code != nullptr) *code = response.header().err().code();
    return {response.clients().begin(), response.clients().end()};
  }

  // Declared first and so destroyed last, after the stub, the channel and the server that may
  // still reach the handlers.
  std::vector<std::unique_ptr<ClientStream>> streams_;
  rpc::Server server_;
  WatchService* service_ = nullptr;  // owned by server_
  rpc::Channel channel_;
  teskrpcpb::WatchService_Stub stub_{&channel_};
};

TEST_F(FakeWatchServiceTest, RegistersWatchersPushesEventsAndRecordsAcks) {
  ClientStream& a = NewStream();
  ClientStream& b = NewStream();
  rpc::StreamId id_a, id_b;
  ASSERT_EQ(Watch("k", "ca", &a, &id_a), std::make_pair(0, 0));
  ASSERT_EQ(Watch("k", "cb", &b, &id_b, /*retry=*/true), std::make_pair(0, 0));
  EXPECT_EQ(List("k"), (std::vector<std::string>{"ca", "cb"}));
  EXPECT_TRUE(List("other").empty());
  ASSERT_EQ(service_->WatchKeyRequests().size(), 2u);
  EXPECT_TRUE(service_->WatchKeyRequests()[1].retry_flag());

  const uint64_t put = service_->PushEvent("k", teskrpcpb::EVENT_PUT, "v1", "v0");
  const uint64_t del = service_->PushEvent("k", teskrpcpb::EVENT_DELETE, "");
  EXPECT_LT(put, del);
  ASSERT_TRUE(a.WaitMessages(2));
  ASSERT_TRUE(b.WaitMessages(2));
  // The service was built with interval 0, so the two messages waited for above can only be the
  // two events.
  auto events = a.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_type(), teskrpcpb::EVENT_PUT);
  EXPECT_EQ(events[0].seq(), put);
  EXPECT_EQ(events[0].key(), "k");
  EXPECT_EQ(events[0].value(), "v1");
  EXPECT_EQ(events[0].pre_value(), "v0");
  EXPECT_EQ(events[1].event_type(), teskrpcpb::EVENT_DELETE);

  Ack(id_a, "k", "ca", put, 5);
  // The acknowledgement is read on a transport thread some time after the write, so the test must
  // wait for it before looking.
  ASSERT_TRUE(service_->WaitUntil([&] { return service_->Acks().size() == 1; }));
  const WatchService::Ack ack = service_->Acks()[0];
  EXPECT_EQ(ack.seq, put);
  EXPECT_EQ(ack.key, "k");
  EXPECT_EQ(ack.cookie, "ca");
  EXPECT_EQ(ack.result, 5);

  // A re-registration of the same key and cookie replaces the watcher.
  ClientStream& a2 = NewStream();
  rpc::StreamId id_a2;
  ASSERT_EQ(Watch("k", "ca", &a2, &id_a2, true), std::make_pair(0, 0));
  // The service now has ca on two streams and cb on one, and the list still names each cookie
  // once, in the order of first registration.
  EXPECT_EQ(List("k"), (std::vector<std::string>{"ca", "cb"}));
  rpc::StreamClose(id_a);
  rpc::StreamClose(id_b);
  rpc::StreamClose(id_a2);
}

TEST_F(FakeWatchServiceTest, HeartbeatsEveryIntervalUnlessSilent) {
  ClientStream& a = NewStream();
  ClientStream& b = NewStream();
  rpc::StreamId id_a, id_b;
  ASSERT_EQ(Watch("k", "a", &a, &id_a), std::make_pair(0, 0));
  ASSERT_EQ(Watch("k", "b", &b, &id_b), std::make_pair(0, 0));
  // Silenced while heartbeats are still off. In the other order a heartbeat could reach b first
  // and break the check that it got nothing.
  service_->SetSilent("k", "b", true);
  service_->SetHeartbeatInterval(5);
  ASSERT_TRUE(a.WaitMessages(3));
  for (auto& message : a.messages()) EXPECT_EQ(message.type(), teskrpcpb::MESSAGE_HEARTBEAT);
  // Three heartbeats on a show that several periods have passed, so an empty b is due to the
  // silence and not to looking too early.
  EXPECT_TRUE(b.messages().empty());
  service_->SetHeartbeatInterval(0);

  // Heartbeats from the client are counted, not taken for acks.
  teskrpcpb::WatchKeyMessage heartbeat;
  heartbeat.set_type(teskrpcpb::MESSAGE_HEARTBEAT);
  rpc::IOBuf buf;
  rpc::SerializeToIOBuf(heartbeat, &buf);
  ASSERT_EQ(rpc::StreamWrite(id_b, buf), 0);
  // Waiting on this count also orders the next check: the message has been handled by then, so an
  // empty Acks() means it was not mistaken for one.
  ASSERT_TRUE(service_->WaitUntil([&] { return service_->HeartbeatsReceived() == 1; }));
  EXPECT_TRUE(service_->Acks().empty());
  rpc::StreamClose(id_a);
  rpc::StreamClose(id_b);
}

TEST_F(FakeWatchServiceTest, NotificationFinishesWhenEveryWatcherAcknowledged) {
  ClientStream& a = NewStream();
  ClientStream& b = NewStream();
  rpc::StreamId id_a, id_b;
  ASSERT_EQ(Watch("k", "a", &a, &id_a), std::make_pair(0, 0));
  ASSERT_EQ(Watch("k", "b", &b, &id_b), std::make_pair(0, 0));

  rpc::Controller cntl;
  teskrpcpb::NotifyKeyRequest notify;
  notify.set_key("k");
  notify.set_value("new");
  notify.set_type(teskrpcpb::EVENT_DELETE);
  teskrpcpb::NotifyKeyResponse notified;
  stub_.NotifyKey(&cntl, &notify, &notified, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(notified.watcher_num(), 2);
  ASSERT_TRUE(a.WaitMessages(1));
  EXPECT_EQ(a.events()[0].seq(), notified.seq());
  EXPECT_EQ(a.events()[0].event_type(), teskrpcpb::EVENT_DELETE);
  EXPECT_EQ(a.events()[0].value(), "new");

  // Uses a fresh controller for each call and returns the whole response, so the status and the
  // acknowledgements come from the same answer.
  auto poll = [&] {
    rpc::Controller poll_cntl;
    teskrpcpb::GetNotifyResultRequest request;
    request.set_key("k");
    request.set_seq(notified.seq());
    teskrpcpb::GetNotifyResultResponse response;
    stub_.GetNotifyResult(&poll_cntl, &request, &response, nullptr);
    EXPECT_FALSE(poll_cntl.Failed());
    return response;
  };
  // No acknowledgement has been sent, so the service compares 0 with 2 watchers.
  EXPECT_EQ(poll().status(), teskrpcpb::PROCESSING);
  Ack(id_a, "k", "a", notified.seq(), 0);
  // Without this wait the poll could overtake the acknowledgement and show no answers yet.
  ASSERT_TRUE(service_->WaitUntil([&] { return service_->Acks().size() == 1; }));
  auto partial = poll();
  EXPECT_EQ(partial.status(), teskrpcpb::PROCESSING);
  ASSERT_EQ(partial.client_acks_size(), 1);
  EXPECT_EQ(partial.client_acks(0).client_cookie(), "a");
  Ack(id_b, "k", "b", notified.seq(), 3);
  ASSERT_TRUE(service_->WaitUntil([&] { return service_->Acks().size() == 2; }));
  auto finished = poll();
  EXPECT_EQ(finished.status(), teskrpcpb::FINISH);
  ASSERT_EQ(finished.client_acks_size(), 2);
  // Acknowledgements are kept in order of arrival. The wait for a's before sending b's makes index
  // 1 certain to be b.
  EXPECT_EQ(finished.client_acks(1).result(), 3);

  // All answers are in, so only this switch can turn the status back to PROCESSING.
  service_->SetNotifyAlwaysProcessing(true);
  EXPECT_EQ(poll().status(), teskrpcpb::PROCESSING);

  // An unknown sequence number is an error.
  rpc::Controller unknown_cntl;
  teskrpcpb::GetNotifyResultRequest unknown;
  unknown.set_key("k");
  // Far above the numbers given out so far, so no notification can match it.
  unknown.set_seq(notified.seq() + 100);
  teskrpcpb::GetNotifyResultResponse unknown_response;
  stub_.GetNotifyResult(&unknown_cntl, &unknown, &unknown_response, nullptr);
  EXPECT_EQ(unknown_response.header().err().code(), 11002);
  rpc::StreamClose(id_a);
  rpc::StreamClose(id_b);
}

TEST_F(FakeWatchServiceTest, CancelAndServerCloseEndTheStream) {
  ClientStream& a = NewStream();
  ClientStream& b = NewStream();
  rpc::StreamId id_a, id_b;
  ASSERT_EQ(Watch("k", "a", &a, &id_a), std::make_pair(0, 0));
  ASSERT_EQ(Watch("k", "b", &b, &id_b), std::make_pair(0, 0));

  rpc::Controller cntl;
  teskrpcpb::WatchKeyRequest cancel;
  cancel.set_key("k");
  cancel.set_client_cookie("a");
  teskrpcpb::WatchKeyResponse response;
  stub_.CancelWatch(&cntl, &cancel, &response, nullptr);
  ASSERT_FALSE(cntl.Failed());
  EXPECT_EQ(response.header().err().code(), 0);
  EXPECT_TRUE(a.WaitClosed());
  // The cancelled watcher is erased before the call is answered, so the list needs no wait.
  EXPECT_EQ(List("k"), std::vector<std::string>{"b"});

  EXPECT_TRUE(service_->CloseStream("k", "b"));
  EXPECT_TRUE(b.WaitClosed());
  // The first call already erased the registration, so the second finds none, whether or not the
  // stream's close has been handled.
  EXPECT_FALSE(service_->CloseStream("k", "b"));
  EXPECT_TRUE(List("k").empty());
  // One close comes from CancelWatch and one from CloseStream. The service's own on_closed may run
  // later than the client's, hence the wait.
  ASSERT_TRUE(service_->WaitUntil([&] { return service_->StreamsClosed() == 2; }));
}

TEST_F(FakeWatchServiceTest, ClientCloseForgetsTheWatcher) {
  ClientStream& a = NewStream();
  rpc::StreamId id;
  ASSERT_EQ(Watch("k", "a", &a, &id), std::make_pair(0, 0));
  rpc::StreamClose(id);
  // Nothing on the service side asked for this close, so the watcher can only disappear through
  // the stream handler's on_closed.
  ASSERT_TRUE(service_->WaitUntil([&] { return service_->Watchers().empty(); }));
}

TEST_F(FakeWatchServiceTest, ScriptedFaults) {
  // Header errors: the stream of a failed registration is accepted (so the
  // client sees the code) but no watcher is registered.
  service_->FailNext(WatchMethod::kWatchKey, {WatchFault::kHeaderError, 13331, "view"}, 2);
  for (int i = 0; i < 2; ++i) {
    ClientStream& handler = NewStream();
    rpc::StreamId id;
    EXPECT_EQ(Watch("k", "a", &handler, &id), std::make_pair(0, 13331));
    // The service accepted the stream and leaves it open after a header error, so the client has
    // to close it.
    rpc::StreamClose(id);
    EXPECT_TRUE(handler.WaitClosed());
  }
  EXPECT_TRUE(service_->Watchers().empty());

  // A failed call ends the accepted stream.
  service_->FailNext(WatchMethod::kWatchKey, {WatchFault::kCallFailure, rpc::EINTERNAL, "boom"});
  ClientStream& failed = NewStream();
  rpc::StreamId failed_id;
  // Only the controller's code is checked, since a failed call has no response header to rely on.
  EXPECT_EQ(Watch("k", "a", &failed, &failed_id).first, rpc::EINTERNAL);
  EXPECT_TRUE(failed.WaitClosed());

  // Every ListWatch answers -13331 until the faults are cleared.
  service_->FailNext(WatchMethod::kListWatch, {WatchFault::kHeaderError, -13331, "dismatch"}, -1);
  for (int i = 0; i < 3; ++i) {
    int code = 0;
    List("k", &code);
    EXPECT_EQ(code, -13331);
  }
  service_->ClearFaults();
  // Starts at a value that is not expected, so that 0 shows the code was really written by List.
  int code = -1;
  List("k", &code);
  EXPECT_EQ(code, 0);
  // Three faulted calls and the one after ClearFaults: clearing does not reset the count.
  EXPECT_EQ(service_->Calls(WatchMethod::kListWatch), 4);

  // A dropped connection fails the call and every stream on it.
  ClientStream& live = NewStream();
  rpc::StreamId live_id;
  ASSERT_EQ(Watch("k", "live", &live, &live_id), std::make_pair(0, 0));
  service_->FailNext(WatchMethod::kNotifyKey, {WatchFault::kDropConnection, 0, ""});
  rpc::Controller cntl;
  teskrpcpb::NotifyKeyRequest notify;
  notify.set_key("k");
  teskrpcpb::NotifyKeyResponse notified;
  stub_.NotifyKey(&cntl, &notify, &notified, nullptr);
  // The connection goes down before an answer is sent, and the channel does not retry, so the
  // failure reaches the caller.
  EXPECT_TRUE(cntl.Failed());
  EXPECT_TRUE(live.WaitClosed());
}

TEST_F(FakeWatchServiceTest, RawAndRepeatedMessages) {
  ClientStream& a = NewStream();
  rpc::StreamId id;
  ASSERT_EQ(Watch("k", "a", &a, &id), std::make_pair(0, 0));
  teskrpcpb::WatchKeyMessage message;
  // A value outside the named types: PushMessage must pass on what it is given without checking
  // it.
  message.set_type(static_cast<teskrpcpb::WatchMessageType>(7));
  message.set_seq(42);
  service_->PushMessage("k", message);
  // The same message again, with the same number. PushEvent could not produce this, as it takes a
  // fresh number each time.
  service_->PushMessage("k", message);
  ASSERT_TRUE(a.WaitMessages(2));
  EXPECT_EQ(a.messages()[1].seq(), 42u);
  // The key was left empty above, so it was filled in by PushMessage.
  EXPECT_EQ(a.messages()[1].key(), "k");
  EXPECT_EQ(a.messages()[1].type(), 7);
  EXPECT_EQ(service_->SendRaw("k", "nobody", rpc::IOBuf("x")), -1);
  EXPECT_EQ(service_->SendRaw("k", "a", rpc::IOBuf("\x0a")), 0);  // a truncated field
  // The bytes reach the client as a message of their own and fail to parse there, so they raise
  // unparsed_ and not the message list.
  EXPECT_TRUE(a.WaitUnparsed(1));
  rpc::StreamClose(id);
}

}  // namespace
}  // namespace plimb::tesk::fakes
