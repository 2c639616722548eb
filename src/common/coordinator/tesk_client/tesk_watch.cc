// TeskWatch: watch registration, cancel, listing and destruction. The
// notification half is in tesk_watch_notify.cc.
#include "common/coordinator/tesk_client/tesk_watch.h"

#include <google/protobuf/stubs/common.h>

#include <mutex>
#include <sstream>
#include <utility>

#include "common/coordinator/tesk_client/brpc_utils.h"
#include "common/coordinator/tesk_client/tesk_service_stub.h"
#include "common/coordinator/tesk_client/watch_stream_receiver.h"
#include "common/coordinator/tesk_client/watch_timing.h"
#include "common/error_code.h"
#include "common/rpc/controller.h"
#include "common/rpc/stream.h"
#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::teskclient {

namespace {

// The code is negated by hand because Error keeps the sign it is given, while common::Error turns
// codes negative itself.
Error NotSupported() { return Error(-error::COMMON_I_DONT_SUPPORT, "Not Support"); }

// "code=<code>, msg=<text>" of a failed call.
std::string CallFailure(const rpc::Controller& cntl) {
  // Joins the controller's numeric code and its text, so code 5 with text "x" reads "code=5,
  // msg=x". The callers return KC_BRPC_CNTL_FAIL as the code, which leaves this text as the one
  // place where the caller can see the underlying cause.
  return "code=" + std::to_string(cntl.ErrorCode()) + ", msg=" + cntl.ErrorText();
}

}  // namespace

// Shared check of the public operations, run before routing so that a refused call touches neither
// the stub nor the watch table. Callers test the result in an if: an Error that holds a failure
// counts as true and is returned as it is.
Error TeskWatch::RefuseInvalidText(const char* operation, const char* what,
                                   const std::string& text) {
  if (google::protobuf::internal::IsStructurallyValidUTF8(text.data(),
                                                          static_cast<int>(text.size()))) {
    return Error();
  }
  // Logs the size and the role of the text but not its bytes, since these have just failed the
  // check.
  TESK_LOG(indexclient_logger, error) << operation << " refused: the " << what
                                      << " is not valid UTF-8, size=" << text.size();
  return Error(error::KV_RECEIVED_INVALID_PARAMETERS,
               (std::string(what) + " is not valid UTF-8").c_str());
}

// The table is created here and the pointer is const, so watch_map_ is never null and stays the
// same table for the watcher's whole life. It is held by shared_ptr because stream handlers and
// queued tasks can outlive this object.
TeskWatch::TeskWatch(std::shared_ptr<TeskServiceStub> stub)
    : stub_(std::move(stub)), watch_map_(std::make_shared<WatchTable>()) {}

TeskWatch::~TeskWatch() {
  // Raised before the table is emptied, in the shared table and not in the watcher, so code that
  // still holds the table can read it after this object is gone. The release order pairs with an
  // acquire load on the reading side.
  watch_map_->watcher_gone.store(true, std::memory_order_release);
  std::unordered_map<std::string, WatchEntry> watches;
  {
    // Only the swap runs under the lock. The streams are closed from the local copy afterwards,
    // because no stream operation may hold this lock.
    std::lock_guard<common::SharedSpinLock> lock(watch_map_lock);
    watches.swap(watch_map_->entries);
  }
  // Each stream's close handler then finds no entry and ends its watch
  // without a callback.
  for (const auto& [name, entry] : watches) rpc::StreamClose(entry.stream_id);
}

// Answers -1 in place of a watch id, since the return type has no room for an Error. The arguments
// are ignored, so the callback is neither kept nor called.
int64_t TeskWatch::Watch(const Bytes&, WatchCallback, std::vector<OpOption>) { return -1; }

Error TeskWatch::Close(int64_t) { return NotSupported(); }

Error TeskWatch::Close() { return NotSupported(); }

void TeskWatch::Backoff(int32_t* delay_ms) {
  // Starting from 0 the delays run 1500, 3000, 3000 and so on: 1500 is below 3000 and doubles,
  // while 3000 is not and stays. The caller keeps the delay between calls and sets it to 0 to
  // start a new series.
  if (*delay_ms == 0) {
    *delay_ms = 1500;
  } else if (*delay_ms < 3000) {
    *delay_ms *= 2;
  }
}

// Checks the text, builds the context that ties callback, stub and table together, and leaves the
// registration to WatchKeyInternal. The call returns only once the stream is open and in the
// table, or the attempt has failed.
Error TeskWatch::WatchKey(const std::string& key, const std::string& cookie,
                          WatchKeyCallback callback, void* arg) {
  // The pairs hold pointers, so neither string is copied. The key is checked first; when both are
  // invalid the error names the key.
  for (const auto& [what, text] : {std::pair{"key", &key}, std::pair{"cookie", &cookie}}) {
    if (Error refused = RefuseInvalidText("WatchKey", what, *text)) return refused;
  }
  // One context is made for each registration. The stream's receiver shares it, which keeps it
  // alive after this function returns, and its watch_id is what the table entry records beside the
  // stream id.
  auto ctx = std::make_shared<WatchKeyCallbackContext>(callback, arg, key, cookie, stub_,
                                                       watch_map_, WatchNow());
  const common::Error err = WatchKeyInternal(key, cookie, ctx);
  if (err.Code() == 0) {
    TESK_LOG(indexclient_logger, info) << "Watch key success, key=" << logger::Outside(key)
                                       << ", cookie=" << logger::Outside(cookie);
  }
  // Converts the internal error to the public type. The code was already made negative by
  // common::Error and passes through unchanged, so a missing channel reaches the caller as a
  // negative code here but as a positive one from CancelWatch.
  return Error(err.Code(), err.Message());
}

// Runs the registration in order: route the key, look for a duplicate, open the stream, publish
// it. The table lock is taken twice, in the check here and in PublishWatch, and is free during the
// network calls between them.
common::Error TeskWatch::WatchKeyInternal(const std::string& key, const std::string& cookie,
                                          const WatchContextPtr& ctx) {
  const int32_t slot = stub_->GetSlotByKey(key);
  // Watches use the stream channel, while the one-shot calls in CancelWatch and ListWatch take the
  // rpc channel. The local shared_ptr must live until OpenWatchStream returns, because that
  // function gets only the raw pointer.
  const std::shared_ptr<rpc::Channel> channel = stub_->GetStreamChannelBySlot(slot);
  if (!channel) {
    stub_->HandleIOError(error::IS_SHARD_NOT_FOUND);
    TESK_LOG(indexclient_logger, info) << " can't find io_channel for shard " << slot;
    return common::Error(error::IS_SHARD_NOT_FOUND, "can't find server for shard");
  }
  const std::string name = WatchMapKey(key, cookie);
  {
    // This early look spares a known duplicate the cost of a stream and a server call. Its answer
    // holds only while the lock is held, so PublishWatch has to decide again when it inserts.
    std::lock_guard<common::SharedSpinLock> lock(watch_map_lock);
    auto it = watch_map_->entries.find(name);
    if (it != watch_map_->entries.end()) {
      TESK_LOG(indexclient_logger, error)
          << "the key has been watched, key=" << logger::Outside(key) << ", stream_id="
          << it->second.stream_id;
      return common::Error(error::KC_KEY_DUPLICATED_WATCH);
    }
  }
  teskrpcpb::WatchKeyRequest request;
  request.set_key(key);
  request.set_client_cookie(cookie);
  request.set_shard_sn(slot);
  request.set_view_version(stub_->GetViewVersion());
  // Stays at kNoWatchStream unless OpenWatchStream succeeds, so it must not be used before the
  // error check below.
  uint64_t stream_id = kNoWatchStream;
  const common::Error err = OpenWatchStream(channel.get(), request, ctx, &stream_id);
  if (err.Code() != 0) return err;
  return PublishWatch(name, request, ctx, stream_id);
}

common::Error TeskWatch::OpenWatchStream(rpc::Channel* channel,
                                         const teskrpcpb::WatchKeyRequest& request,
                                         const WatchContextPtr& ctx, uint64_t* stream_id_out) {
  const std::string& key = request.key();
  const std::string& cookie = request.client_cookie();
  // From here on the receiver carries the watch; a stream closed below ends
  // in its close handler, which finds no entry and releases the context.
  auto* receiver = new WatchStreamReceiver(ctx);
  rpc::Controller cntl;
  uint64_t stream_id = kNoWatchStream;
  // The stream is created on the same controller that carries the WatchKey call below, and before
  // that call, because the request is what offers the stream to the server.
  if (BrpcStreamCreate(stream_id, cntl, receiver) != 0) {
    // Without a stream no close handler will run for this receiver, so it is deleted here. On the
    // later failure paths the stream is closed instead, and deleting the receiver there as well
    // would free it twice.
    delete receiver;
    TESK_LOG(indexclient_logger, error) << "watch key failed to create stream";
    return common::Error(error::KC_STREAM_CREATE_FAIL, "watch key failed to create stream");
  }
  teskrpcpb::WatchKeyResponse response;
  // The null last argument makes the call synchronous: cntl and response are filled in when it
  // returns, and both may live on this stack frame.
  teskrpcpb::WatchService_Stub(channel).WatchKey(&cntl, &request, &response, nullptr);
  const std::string remote = rpc::endpoint2str(cntl.remote_side());
  const std::string local = rpc::endpoint2str(cntl.local_side());
  if (cntl.Failed()) {
    TESK_LOG(indexclient_logger, error)
        << "watch key cntl error. key=" << logger::Outside(key) << ", cookie="
        << logger::Outside(cookie)
        << " stream_id=" << stream_id << " remote=" << remote << " local=" << local
        << ", code=" << cntl.ErrorCode() << ", msg:" << logger::Outside(cntl.ErrorText());
    stub_->HandleIOError(error::KC_BRPC_CNTL_FAIL);
    rpc::StreamClose(stream_id);
    return common::Error(error::KC_BRPC_CNTL_FAIL, CallFailure(cntl).c_str());
  }
  // The call itself went through, but the server can still refuse the watch in the response
  // header. Its code and message are then passed to the caller in place of KC_BRPC_CNTL_FAIL.
  const teskrpcpb::Error& server_err = response.header().err();
  if (server_err.code() != 0) {
    rpc::StreamClose(stream_id);
    TESK_LOG(indexclient_logger, error)
        << "watch key response failed. key=" << logger::Outside(key) << ", cookie="
        << logger::Outside(cookie)
        << " remote=" << remote << " local=" << local << ", err=" << server_err.code();
    return common::Error(server_err.code(), server_err.msg().c_str());
  }
  // Marks the server's acceptance only. The heartbeat below or PublishWatch can still end this
  // registration with an error.
  TESK_LOG(indexclient_logger, info)
      << "watch key success.key=" << logger::Outside(key) << ", cookie=" << logger::Outside(cookie)
      << " stream_id=" << stream_id
      << " remote=" << remote << " local=" << local << ", latency=" << cntl.latency_us() << "us";
  // A result other than 0 is the write's own error code and becomes the code of the returned
  // error. The output id is set only after this step, so the caller never gets the id of a stream
  // closed here.
  const int32_t rc = WriteWatchHeartbeat(stream_id);
  if (rc != 0) {
    TESK_LOG(indexclient_logger, error) << "watch key write stream" << stream_id
                                        << " remote=" << remote << " local=" << local
                                        << " failed, err code:" << rc;
    rpc::StreamClose(stream_id);
    return common::Error(rc, "watch key failed: write stream error");
  }
  *stream_id_out = stream_id;
  return common::Error();
}

common::Error TeskWatch::PublishWatch(const std::string& name,
                                      const teskrpcpb::WatchKeyRequest& request,
                                      const WatchContextPtr& ctx, uint64_t stream_id) {
  const std::string& key = request.key();
  // The stream may have closed since the answer (its handler then found no
  // entry), and a concurrent WatchKey of the same key and cookie may have
  // won: either way this registration must not be published.
  {
    std::lock_guard<common::SharedSpinLock> lock(watch_map_lock);
    // Tested under the same lock hold as the insert below. With two separate holds, another thread
    // could change the table or the context between the test and the insert.
    if (ctx->closed_stream == stream_id) {
      TESK_LOG(indexclient_logger, error)
          << "watch key stream closed before the watch was in place" << ", key="
          << logger::Outside(key)
          << ", cookie=" << logger::Outside(request.client_cookie()) << ", stream_id=" << stream_id;
      // No StreamClose on this path, since the stream is already closed.
      return common::Error(error::KC_WATCH_KEY_CLOSED);
    }
    // An existing entry is left untouched by try_emplace. Say two calls for the same name pass the
    // early check with streams 5 and 7, and 5 is entered first: the second call gets inserted ==
    // false, logs stream 5 from the entry, and closes its own stream 7 below.
    auto [it, inserted] =
        watch_map_->entries.try_emplace(name, WatchEntry{stream_id, ctx->watch_id});
    if (inserted) return common::Error();
    TESK_LOG(indexclient_logger, error)
        << "the key has been watched, key=" << logger::Outside(key) << ", stream_id="
        << it->second.stream_id;
  }
  // Closed outside the lock, which no stream operation may hold; its handler
  // finds another watch's entry.
  rpc::StreamClose(stream_id);
  return common::Error(error::KC_KEY_DUPLICATED_WATCH);
}

// The order of steps decides what a failure leaves behind. The channel is looked up before the
// table is touched, so a missing route changes nothing; the entry is erased before the call, so a
// failed call does not bring the watch back.
Error TeskWatch::CancelWatch(const std::string& key, const std::string& cookie) {
  for (const auto& [what, text] : {std::pair{"key", &key}, std::pair{"cookie", &cookie}}) {
    if (Error refused = RefuseInvalidText("CancelWatch", what, *text)) return refused;
  }
  const int32_t slot = stub_->GetSlotByKey(key);
  const std::shared_ptr<rpc::Channel> channel = stub_->GetRpcChannelBySlot(slot);
  if (!channel) {
    stub_->HandleIOError(error::IS_SHARD_NOT_FOUND);
    TESK_LOG(indexclient_logger, error) << " can't find io_channel for shard " << slot;
    return Error(error::IS_SHARD_NOT_FOUND, "shard View need update");
  }
  {
    std::lock_guard<common::SharedSpinLock> lock(watch_map_lock);
    // Must build the name with WatchMapKey from the same key and cookie as WatchKeyInternal did,
    // or the entry is not found. The lock covers just the lookup and the erase and is released
    // before the blocking call.
    auto it = watch_map_->entries.find(WatchMapKey(key, cookie));
    if (it == watch_map_->entries.end()) {
      const std::string message = "No watch found for key|cookie: " + key + cookie;
      TESK_LOG(indexclient_logger, info) << logger::Outside(message);
      return Error(error::COMMON_INFO_NOT_EXIST, message.c_str());
    }
    // The stream is left to the server's close; its handler then finds no
    // entry and ends the watch without a callback.
    watch_map_->entries.erase(it);
  }
  teskrpcpb::WatchKeyRequest request;
  request.set_key(key);
  request.set_client_cookie(cookie);
  request.set_shard_sn(slot);
  request.set_view_version(stub_->GetViewVersion());
  rpc::Controller cntl;
  teskrpcpb::WatchKeyResponse response;
  teskrpcpb::WatchService_Stub(channel.get()).CancelWatch(&cntl, &request, &response, nullptr);
  const std::string remote = rpc::endpoint2str(cntl.remote_side());
  const std::string local = rpc::endpoint2str(cntl.local_side());
  if (cntl.Failed()) {
    stub_->HandleIOError(error::KC_BRPC_CNTL_FAIL);
    TESK_LOG(indexclient_logger, error)
        << "cancel watch failed, key: " << logger::Outside(key) << ", cookie: "
        << logger::Outside(cookie)
        << ", err: " << logger::Outside(cntl.ErrorText()) << ", remote: " << remote
        << ", local: " << local;
    return Error(error::KC_BRPC_CNTL_FAIL, CallFailure(cntl).c_str());
  }
  TESK_LOG(indexclient_logger, info) << "Received response from " << remote << " to " << local
                                     << " (attached=" << ")" << " latency=" << cntl.latency_us()
                                     << "us";
  const teskrpcpb::Error& server_err = response.header().err();
  if (server_err.code() == 0) {
    TESK_LOG(indexclient_logger, info) << "cancel watch success, key: " << logger::Outside(key)
                                       << ", cookie: "
                                       << logger::Outside(cookie) << ", remote: " << remote
                                       << ", local: " << local;
  } else {
    stub_->HandleIOError(server_err.code());
    TESK_LOG(indexclient_logger, error) << "cancel watch failed, key: " << logger::Outside(key)
                                        << ", cookie: "
                                        << logger::Outside(cookie) << ", remote: " << remote
                                        << ", local: " << local;
  }
  // Serves both outcomes, as code 0 means success. Error is built directly from the server's code,
  // so its sign stays as sent.
  return Error(server_err.code(), server_err.msg().c_str());
}

// Loops over two kinds of routing trouble, a missing channel and a server that answers with a
// routing code. A failed call or another server code returns at once.
Error TeskWatch::ListWatch(const std::string& key, std::vector<std::string>* cookies) {
  if (cookies == nullptr) {
    TESK_LOG(indexclient_logger, error) << "ListWatch refused: no output list, key="
                                        << logger::Outside(key);
    return Error(error::KV_RECEIVED_INVALID_PARAMETERS, "list watch needs an output list");
  }
  if (Error refused = RefuseInvalidText("ListWatch", "key", key)) return refused;
  const int32_t slot = stub_->GetSlotByKey(key);
  teskrpcpb::ListWatchRequest request;
  request.set_key(key);
  request.set_shard_sn(slot);
  request.set_view_version(stub_->GetViewVersion());
  rpc::Controller cntl;
  teskrpcpb::ListWatchResponse response;
  int32_t delay_ms = 0;
  // When every attempt is retried, the pauses add up to 1500 + 9 * 3000 = 28500 ms, because the
  // last attempt also pauses before the loop ends.
  for (int attempt = 0; attempt < kListWatchAttempts; ++attempt) {
    // The controller and the response are reused between attempts. Both are cleared first so that
    // a failure or an answer from the previous round cannot be taken for this one's.
    cntl.Reset();
    response.Clear();
    // Looked up again on each attempt, so a channel that appears or changes during the pause is
    // picked up.
    const std::shared_ptr<rpc::Channel> channel = stub_->GetRpcChannelBySlot(slot);
    if (!channel) {
      TESK_LOG(indexclient_logger, info) << " can't find io_channel for slot " << slot;
      stub_->HandleIOError(error::IS_SHARD_NOT_FOUND);
      Backoff(&delay_ms);
      WatchSleep(std::chrono::milliseconds(delay_ms));
      continue;
    }
    teskrpcpb::WatchService_Stub(channel.get()).ListWatch(&cntl, &request, &response, nullptr);
    if (cntl.Failed()) {
      TESK_LOG(indexclient_logger, error)
          << "ListWatch failed, key: " << logger::Outside(key) << ", err: "
          << logger::Outside(cntl.ErrorText())
          << ", remote: " << rpc::endpoint2str(cntl.remote_side())
          << ", local: " << rpc::endpoint2str(cntl.local_side());
      stub_->HandleIOError(error::KC_BRPC_CNTL_FAIL);
      return Error(error::KC_BRPC_CNTL_FAIL, CallFailure(cntl).c_str());
    }
    const teskrpcpb::Error& server_err = response.header().err();
    const int32_t code = server_err.code();
    // The codes are compared as the server sends them, already negative, so the constants are
    // negated here.
    if (code == -error::IS_SHARD_NOT_FOUND || code == -error::KC_SLOT_VIEW_NOT_MATCH) {
      TESK_LOG(indexclient_logger, warning)
          << "list watch failed because the slot view dismatch, or connect current indexserver "
             "failed, key="
          << logger::Outside(key) << ", err: " << Error(code, server_err.msg().c_str())
          << ", will retry, retry count:" << attempt;
      stub_->HandleIOError(code);
      Backoff(&delay_ms);
      WatchSleep(std::chrono::milliseconds(delay_ms));
      continue;
    }
    if (code != 0) return Error(code, server_err.msg().c_str());
    // The caller's list is changed only on this success path; an error leaves it as it was.
    // Existing elements are kept: a list holding "a" and an answer of "b" and "c" ends as "a",
    // "b", "c", and the log below then shows size 3 and "a,b,c".
    cookies->insert(cookies->end(), response.clients().begin(), response.clients().end());
    std::ostringstream joined;
    for (size_t i = 0; i < cookies->size(); ++i) joined << (i == 0 ? "" : ",") << (*cookies)[i];
    TESK_LOG(indexclient_logger, info) << "list watch success, key=" << logger::Outside(key)
                                       << ", cookie size=" << cookies->size()
                                       << ", cookie=" << logger::Outside(joined.str());
    return Error();
  }
  TESK_LOG(indexclient_logger, fatal)
      << "list watch reconnect indexserver reach MAX retry count, key=" << logger::Outside(key);
  // Reached only when each attempt ended in one of the two continue branches. The fixed code
  // replaces the last routing error, which is found only in the log.
  return Error(-error::KC_EXCEPTION, "list watch fail");
}

}  // namespace plimb::tesk::common::coordinator::teskclient
