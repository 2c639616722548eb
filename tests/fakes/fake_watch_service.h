// WatchService: the key-watch half of a fake index server (teskrpcpb
// WatchService over our transport), answering as a real index server would:
//
//  - WatchKey accepts the request's stream and registers the watcher (key,
//    cookie) on it until the stream ends; a key and cookie may be registered
//    on several streams at once (a re-registration whose old stream has not
//    ended yet), and events go to each. The service sends a heartbeat on every
//    stream each heartbeat interval (0: it stays silent), and reads what the
//    client writes back: heartbeats and acknowledgements of events.
//  - PushEvent sends a change event with a fresh sequence number to every
//    watcher of a key; NotifyKey does the same and remembers the notification
//    by its sequence number; GetNotifyResult answers PROCESSING until every
//    watcher counted at notification time has acknowledged it, then FINISH,
//    with the acknowledgements so far.
//  - CancelWatch forgets the watcher and closes its streams; ListWatch
//    answers the cookies of a key's watchers, each once, in registration
//    order. A notification counts each cookie once.
//  - Faults are scripted per method (FailNext): an error in the response
//    header, a failed call, or dropped connections. Streams can be closed on
//    command, single watchers silenced, raw bytes sent.
//
// Independent of any test framework (the demo's cluster uses it too).
//
// Threads: handlers run on the transport's threads (see rpc/server.h; they
// never block), heartbeats on the service's own thread, the scripting and inspection members on any thread.
// All state lives in one State object shared with the accepted streams'
// handlers, so a stream may end after the service is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/controller.h"
#include "common/rpc/iobuf.h"
#include "common/tesk_proto/service_rpc.pb.h"

namespace plimb::tesk::fakes {

// The methods a fault can be scripted for.
enum class WatchMethod { kWatchKey, kCancelWatch, kNotifyKey, kGetNotifyResult, kListWatch };

// A scripted answer that replaces the normal one.
struct WatchFault {
  enum Kind {
    kHeaderError,     // answers `code` and `message` in the response header
    kCallFailure,     // fails the call with `code` (the client sees a failed call)
    kDropConnection,  // closes every connection of the server; no answer
  };
  Kind kind = kHeaderError;
  int code = 0;
  std::string message;
};

class WatchService : public teskrpcpb::WatchService {
 public:
  // A registered watcher.
  struct Watcher {
    std::string key;
    std::string cookie;
    rpc::StreamId stream = rpc::INVALID_STREAM_ID;  // the server's end
    bool retry = false;  // the registration carried retry_flag
  };
  // One acknowledgement read from a watcher's stream.
  struct Ack {
    rpc::StreamId stream = rpc::INVALID_STREAM_ID;
    uint64_t seq = 0;
    std::string key;
    std::string cookie;
    int32_t result = 0;
  };

  // `heartbeat_interval_ms` 0: silent.
  explicit WatchService(int heartbeat_interval_ms = 0);
  ~WatchService() override;
  WatchService(const WatchService&) = delete;
  WatchService& operator=(const WatchService&) = delete;

  // teskrpcpb::WatchService.
  void WatchKey(google::protobuf::RpcController* controller,
                const teskrpcpb::WatchKeyRequest* request, teskrpcpb::WatchKeyResponse* response,
                google::protobuf::Closure* done) override;
  void CancelWatch(google::protobuf::RpcController* controller,
                   const teskrpcpb::WatchKeyRequest* request,
                   teskrpcpb::WatchKeyResponse* response,
                   google::protobuf::Closure* done) override;
  void NotifyKey(google::protobuf::RpcController* controller,
                 const teskrpcpb::NotifyKeyRequest* request,
                 teskrpcpb::NotifyKeyResponse* response, google::protobuf::Closure* done) override;
  void GetNotifyResult(google::protobuf::RpcController* controller,
                       const teskrpcpb::GetNotifyResultRequest* request,
                       teskrpcpb::GetNotifyResultResponse* response,
                       google::protobuf::Closure* done) override;
  void ListWatch(google::protobuf::RpcController* controller,
                 const teskrpcpb::ListWatchRequest* request,
                 teskrpcpb::ListWatchResponse* response, google::protobuf::Closure* done) override;

  // --- Scripting ---

  // Heartbeat period in ms; 0: silent from now on.
  void SetHeartbeatInterval(int ms);
  // Stops (or resumes) heartbeats to the watcher of key and cookie.
  void SetSilent(const std::string& key, const std::string& cookie, bool silent);
  // The next `times` calls of `method` (times < 0: every call) answer `fault`.
  void FailNext(WatchMethod method, WatchFault fault, int times = 1);
  void ClearFaults();
  // GetNotifyResult answers PROCESSING whatever was acknowledged.
  void SetNotifyAlwaysProcessing(bool always);
  // What a kDropConnection fault runs (the hosting server's
  // CloseAllConnections). Set before the server starts.
  void SetDropConnections(std::function<void()> drop);

  // Sends an event with a fresh sequence number to every watcher of `key`;
  // returns the number. `type` EVENT_PUT or EVENT_DELETE.
  uint64_t PushEvent(const std::string& key, teskrpcpb::WatchEventType type,
                     const std::string& value, const std::string& pre_value = "");
  // Sends `message` as it is to every watcher of `key`, with a fixed `seq`
  // (duplicates and reordering); `message.key` defaults to `key`.
  void PushMessage(const std::string& key, teskrpcpb::WatchKeyMessage message);
  // Sends raw bytes as one stream message to the watcher of key and cookie.
  // Returns the write's result, or -1 without such a watcher.
  int SendRaw(const std::string& key, const std::string& cookie, const rpc::IOBuf& bytes);
  // Closes the server's end of the latest stream of key and cookie (that
  // registration is forgotten). False without such a watcher.
  bool CloseStream(const std::string& key, const std::string& cookie);

  // --- Inspection ---

  std::vector<Watcher> Watchers() const;
  // The latest stream of key and cookie, else INVALID_STREAM_ID.
  rpc::StreamId StreamOf(const std::string& key, const std::string& cookie) const;
  std::vector<teskrpcpb::WatchKeyRequest> WatchKeyRequests() const;
  std::vector<Ack> Acks() const;
  // Acks().size() without the copy: for waits that look at every change
  // while thousands of acknowledgements arrive (the copy, under the lock the
  // streams' handlers take, made a burst's waits quadratic).
  size_t AckCount() const;
  // Heartbeats read from clients, all streams together.
  int HeartbeatsReceived() const;
  // Streams whose on_closed has run on this side.
  int StreamsClosed() const;
  // Calls of `method` so far (faulted ones included).
  int Calls(WatchMethod method) const;
  // Messages read from clients that parsed as neither heartbeat nor ack.
  int BadMessagesReceived() const;

  // Waits until `done` holds, re-checking at every change of this service's
  // state (a call, a stream message, a close); false after `timeout`.
  // `done` runs without the service's lock, so it may call the members above.
  bool WaitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits for the next change of state, at most `timeout`. False on timeout.
  bool WaitForChange(std::chrono::milliseconds timeout) const;

  struct State;  // shared with the accepted streams and the heartbeat thread

 private:
  void HeartbeatLoop();

  std::shared_ptr<State> state_;
  std::thread heartbeat_thread_;
};

}  // namespace plimb::tesk::fakes
