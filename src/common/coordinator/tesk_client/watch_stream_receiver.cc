/*
 * Turns the events of one watch stream into queued tasks and keeps the stream alive with
 * heartbeats. Data messages become tasks that run the caller's callback and then acknowledge the
 * event on the stream it came from. When the stream closes, on_closed checks under watch_map_lock
 * whether this stream still stands for the watch; if so it queues a close notice, whose task
 * queues a RetryWatch, and otherwise it marks the context released. The receiver destroys itself
 * at the end of on_closed.
 */
#include "common/coordinator/tesk_client/watch_stream_receiver.h"

#include <utility>

#include "common/coordinator/tesk_client/brpc_utils.h"
#include "common/coordinator/tesk_client/task_push.h"
#include "common/coordinator/tesk_client/tesk_service_stub.h"
#include "common/coordinator/tesk_client/watch_retry.h"
#include "common/coordinator/watch_event.h"
#include "common/error_code.h"
#include "common/rpc/iobuf_protobuf.h"
#include "common/tesk_proto/service_rpc.pb.h"
#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::teskclient {

namespace {

// Serves both as the marker that turns a queued task into a retry and as the status the caller's
// callback receives if the retries run out.
constexpr int32_t kWatchClosed = -error::KC_WATCH_KEY_CLOSED;

// Queues the watch's event (code 0) or close notice (-13327) for
// Client::Completion. RPC worker thread: waits while the queue is full.
//
// The event task: a close notice becomes a retry; an event goes to the
// caller's callback and is acknowledged, unless the watch ended meanwhile.
void HandleWatchKeyCallbackNew(uint64_t stream_id, WatchContextPtr ctx, int32_t code,
                               const WatchEvent& event, uint64_t seq) {
  auto stub = ctx->stub.lock();
  if (!stub) return;  // the client is gone: no task would ever run
  // Copied because ctx is moved into the task below, while the message for a failed push still
  // needs both strings.
  const std::string key = ctx->key;
  const std::string cookie = ctx->cookie;
  auto task = std::make_unique<Task>([stream_id, ctx = std::move(ctx), code, event, seq] {
    // A close notice passes even for an ended watch: RetryWatch looks at the table itself and ends
    // it there. Events are checked when the task runs, not when it is queued, since the watch can
    // end in between.
    if (code != kWatchClosed && (ctx->released.load(std::memory_order_acquire) ||
                                 ctx->watch_map->watcher_gone.load(std::memory_order_acquire))) {
      return;
    }
    if (code != 0) {
      TESK_LOG(indexclient_logger, error) << "handle watch key callback error"
                                          << ", key:" << logger::Outside(ctx->key) << ",cookie:"
                                          << logger::Outside(ctx->cookie)
                                          << ", err: " << code;
    } else {
      TESK_LOG(indexclient_logger, info)
          << "handle watch key callback success" << ", key:" << logger::Outside(ctx->key)
          << ", cookie:" << logger::Outside(ctx->cookie) << ", event[type:" << event.type
          << ", key:" << logger::Outside(event.key) << ", value:"
          << logger::Outside(event.value.to_string())
          << ", prev_value:" << logger::Outside(event.prev_value.to_string()) << "]";
    }
    if (code == kWatchClosed) {
      TESK_LOG(indexclient_logger, info)
          << "watch key callback error, indexserver close watch stream. start retry watch."
          << ", key:" << logger::Outside(ctx->key) << ",cookie:" << logger::Outside(ctx->cookie)
          << ", err: "
          << code;
      // Locked again because the client may have gone between queuing and running; the task holds
      // no owning reference to the stub.
      auto retry_stub = ctx->stub.lock();
      if (!retry_stub) return;
      // This runs on the thread that empties the queue, so waiting for room as PushWaiting does
      // could wait forever; PushDraining makes room by running tasks itself.
      PushDraining(*retry_stub, NewRetryTask(ctx, kWatchClosed), [&](int32_t ran) {
        TESK_LOG_LIMIT(indexclient_logger, warning, 10, 1)
            << "push retry task error, completion num: " << ran << ", key:"
            << logger::Outside(ctx->key)
            << ",cookie:" << logger::Outside(ctx->cookie);
      });
      return;
    }
    // A callback that leaves the result untouched is acknowledged with 0.
    int32_t result = 0;
    ctx->callback(ctx->arg, code, ctx->key, ctx->cookie, event, &result);
    TESK_LOG(indexclient_logger, info)
        << "watch callback. stream id: " << stream_id << ". watch key=" << logger::Outside(ctx->key)
        << ", type=" << event.type << ", seq=" << seq << ", key=" << logger::Outside(ctx->key)
        << ", callback_code=" << result;
    // Sent after the callback because it carries its result. It goes to the stream that delivered
    // the event, even if the watch has moved to a newer one.
    SendNewValueAck(stream_id, ctx->key, ctx->cookie, seq, result);
  });
  PushWaiting(*stub, std::move(task), [&] {
    TESK_LOG_LIMIT(indexclient_logger, warning, 10, 1)
        << "push watchkey_cbnew_task error" << ", key:" << logger::Outside(key) << ",cookie:"
        << logger::Outside(cookie);
  });
}

WatchEvent::EventType ToEventType(teskrpcpb::WatchEventType type) {
  // Any type other than EVENT_PUT, including one unknown to this client, is reported as DELETE.
  return type == teskrpcpb::EVENT_PUT ? WatchEvent::PUT : WatchEvent::DELETE;
}

}  // namespace

// Members are initialised in declaration order, so the class must declare key_ and cookie_ before
// callback_ctx_, which empties ctx, and watch_map_ after it.
WatchStreamReceiver::WatchStreamReceiver(WatchContextPtr ctx)
    : key_(ctx->key),
      cookie_(ctx->cookie),
      callback_ctx_(std::move(ctx)),
      watch_map_(callback_ctx_->watch_map) {}

WatchStreamReceiver::~WatchStreamReceiver() = default;

int WatchStreamReceiver::on_received_messages(rpc::StreamId id, rpc::IOBuf* const messages[],
                                              size_t size) {
  for (size_t i = 0; i < size; ++i) {
    // Refilled before parsing, so any message, even an unreadable one, counts as a sign of life
    // from the server.
    heartbeat_credit_ = kHeartbeatCredit;
    teskrpcpb::WatchKeyMessage message;
    if (!rpc::ParseFromIOBuf(&message, *messages[i])) {
      TESK_LOG(indexclient_logger, error)
          << "stream id: " << id << " received a message that does not parse, key="
          << logger::Outside(key_)
          << ", cookie=" << logger::Outside(cookie_) << ", size=" << messages[i]->size();
      // Skips just this message; the rest of the batch is still handled.
      continue;
    }
    switch (message.type()) {
      case teskrpcpb::MESSAGE_DATA: {
        TESK_LOG(indexclient_logger, info)
            << "stream id: " << id << " received notify value, key="
            << logger::Outside(message.key());
        WatchEvent event;
        event.type = ToEventType(message.event_type());
        event.key = message.key();
        event.value.append(message.value());
        event.prev_value.append(message.pre_value());
        if (callback_ctx_) HandleWatchKeyCallbackNew(id, callback_ctx_, 0, event, message.seq());
        break;
      }
      case teskrpcpb::MESSAGE_HEARTBEAT:
        break;
      default:
        TESK_LOG(indexclient_logger, error) << "unknown message type=" << message.type();
        break;
    }
  }
  return 0;
}

void WatchStreamReceiver::on_idle_timeout(rpc::StreamId id) {
  // With a credit of 2, two idle time-outs in a row each send a heartbeat and the third closes the
  // stream, unless a message arrives in between. The close leads through on_closed to a retry.
  if (heartbeat_credit_ == 0) {
    TESK_LOG(indexclient_logger, warning)
        << "miss heartbeat from key=" << logger::Outside(key_) << ", stream retry watch: " << id;
    rpc::StreamClose(id);
    return;
  }
  --heartbeat_credit_;
  const int32_t rc = WriteWatchHeartbeat(id);
  // A failed write does not close the stream here; the spent credit does so after further idle
  // time-outs.
  if (rc != 0) {
    TESK_LOG(indexclient_logger, error)
        << "hb message sent fail due to brpc error, stream=" << id << " , err=" << rc;
  }
}

void WatchStreamReceiver::on_closed(rpc::StreamId id) {
  TESK_LOG(indexclient_logger, info) << "stream close: cookie=" << logger::Outside(cookie_)
                                     << "stream id: " << id
                                     << "callback_ctx_=" << static_cast<const void*>(
                                                                callback_ctx_.get());
  bool carries_watch = false;
  if (callback_ctx_) {
    std::lock_guard<common::SharedSpinLock> lock(watch_map_lock);
    // Recorded whatever the table says, so that a re-registration whose call completes later sees
    // in PublishRetriedStream that this stream is already dead.
    callback_ctx_->closed_stream = id;
    auto it = watch_map_->entries.find(WatchMapKey(key_, cookie_));
    // The entry may hold this id (a published stream) or kNoWatchStream (a re-registered stream
    // that closed before it was published). A missing entry or another watch_id means the watch
    // was cancelled or replaced.
    if (it != watch_map_->entries.end() && it->second.watch_id == callback_ctx_->watch_id &&
        (it->second.stream_id == id || it->second.stream_id == kNoWatchStream)) {
      // The entry itself stays in the table during the retries, since RetryWatch takes a missing
      // one as a cancellation.
      it->second.stream_id = kNoWatchStream;
      carries_watch = true;
    }
  }
  if (carries_watch) {
    // Called after the lock is released: it may wait for room in the queue, and the tasks that
    // would make room can need the same lock in RetryWatch.
    HandleWatchKeyCallbackNew(id, std::move(callback_ctx_), kWatchClosed, WatchEvent(), 0);
  } else if (callback_ctx_) {
    callback_ctx_->released.store(true, std::memory_order_release);
  }
  // No member may be touched after this point.
  delete this;
}

// Returns the code of BrpcStreamWrite, 0 on success; what a failure means is left to the caller,
// which closes a newly registered stream but merely logs on an idle one.
int32_t WriteWatchHeartbeat(uint64_t stream_id) {
  teskrpcpb::WatchKeyMessage heartbeat;
  heartbeat.set_type(teskrpcpb::MESSAGE_HEARTBEAT);
  rpc::IOBuf buf;
  rpc::SerializeToIOBuf(heartbeat, &buf);
  return BrpcStreamWrite(stream_id, buf);
}

// seq ties the acknowledgement to the event being answered. A failed write is logged and not
// repeated, so the caller's callback is not run again from here.
void SendNewValueAck(uint64_t stream_id, const std::string& key, const std::string& cookie,
                     uint64_t seq, int32_t result) {
  teskrpcpb::WatchKeyMessageAck ack;
  ack.set_type(teskrpcpb::MESSAGE_DATA);
  ack.set_seq(seq);
  ack.set_key(key);
  ack.mutable_ack()->set_client_cookie(cookie);
  ack.mutable_ack()->set_result(result);
  rpc::IOBuf buf;
  rpc::SerializeToIOBuf(ack, &buf);
  const int32_t rc = BrpcStreamWrite(stream_id, buf);
  if (rc != 0) {
    TESK_LOG(indexclient_logger, error)
        << "write stream message error. id: " << stream_id << ", key=" << logger::Outside(key)
        << ", seq=" << seq
        << ", cookie_=" << logger::Outside(cookie) << ", callback_code=" << result << ", ret="
        << rc;
  } else {
    TESK_LOG(indexclient_logger, info)
        << "write stream message success. id: " << stream_id << ", key=" << logger::Outside(key)
        << ", seq=" << seq << ", cookie_=" << logger::Outside(cookie) << ", callback_code="
        << result;
  }
}

}  // namespace plimb::tesk::common::coordinator::teskclient
