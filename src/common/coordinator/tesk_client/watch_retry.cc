/*
 * Keeps a watch going after its stream closes by registering it again on a new stream, spacing out
 * the attempts and giving up after a time window. RetryWatch decides between ending, deferring and
 * trying now; WatchKeyInternalAsync opens the stream and starts the call;
 * HandleWatchKeyInternalAsync judges the answer and lets PublishRetriedStream enter the stream in
 * the watch table. A failure before a stream exists is queued again here, while a later one closes
 * the stream and leaves the next attempt to its close handler. The table entry, matched by
 * watch_id, decides throughout whether the watch is still wanted.
 */
#include "common/coordinator/tesk_client/watch_retry.h"

#include <mutex>
#include <utility>

#include "common/coordinator/tesk_client/brpc_utils.h"
#include "common/coordinator/tesk_client/task_push.h"
#include "common/coordinator/tesk_client/tesk_service_stub.h"
#include "common/coordinator/tesk_client/watch_stream_receiver.h"
#include "common/coordinator/tesk_client/watch_timing.h"
#include "common/coordinator/watch_event.h"
#include "common/error_code.h"
#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/tesk_proto/service_rpc.pb.h"
#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::teskclient {

namespace {

// Queues the retry of a re-registration that could not start (no channel,
// no stream) for the next Completion.
void RequeueRetry(TeskServiceStub& stub, const WatchContextPtr& ctx) {
  // Reuses the status stored by RetryWatch, so the code the caller may finally hear survives the
  // extra round. RetryWatch has also just set last_retry_time, so the queued task is subject to
  // the normal spacing.
  PushDraining(stub, NewRetryTask(ctx, ctx->status), [&](int32_t) {
    TESK_LOG_LIMIT(indexclient_logger, warning, 10, 1)
        << "push retry task error, tasks queue full. " << " key:" << logger::Outside(ctx->key)
        << ",cookie:" << logger::Outside(ctx->cookie);
  });
}

// Publishes the re-registered `stream_id` in the watch's table entry,
// unless it closed already (its close handler then carries the watch on) or
// the watch was cancelled meanwhile (then it is closed).
void PublishRetriedStream(const WatchContextPtr& ctx, uint64_t stream_id) {
  enum { kPublished, kClosed, kCancelled } outcome;
  uint64_t retry_num = 0;
  uint64_t retry_num_run = 0;
  {
    std::lock_guard<common::SharedSpinLock> lock(watch_map_lock);
    auto it = ctx->watch_map->entries.find(WatchMapKey(ctx->key, ctx->cookie));
    // Tested first because the stream can close before its call completes. on_closed then found
    // the entry at kNoWatchStream and took the watch over; publishing now would enter a dead
    // stream that no further close event would clear. If this block gets the lock first, on_closed
    // finds its own id in the entry instead.
    if (ctx->closed_stream == stream_id) {
      outcome = kClosed;
    } else if (it == ctx->watch_map->entries.end() || it->second.watch_id != ctx->watch_id) {
      // An entry with another watch_id belongs to a newer registration of the same key and cookie
      // and must be left alone.
      outcome = kCancelled;
    } else {
      outcome = kPublished;
      retry_num = ctx->retry_num;
      retry_num_run = ctx->retry_num_run;
      // Zero makes the next RetryWatch start a new run. The reset happens before the lock is
      // dropped, because from then on a close can hand the watch to another thread that uses these
      // counters; the log below therefore works on copies.
      ctx->retry_num = 0;
      ctx->retry_num_run = 0;
      it->second.stream_id = stream_id;
    }
  }
  if (outcome == kPublished) {
    TESK_LOG(indexclient_logger, info)
        << "retry watch key, retry watch success." << ", key:=" << logger::Outside(ctx->key)
        << ",cookie=" << logger::Outside(ctx->cookie) << ", retry_num=" << retry_num
        << ", retry_num_run=" << retry_num_run;
  } else if (outcome == kCancelled) {
    TESK_LOG(indexclient_logger, info)
        << "client has cancelled watch during retry, key=" << logger::Outside(ctx->key)
        << " ,cookie=" << logger::Outside(ctx->cookie) << ", stream_id=" << stream_id;
    // Done after the lock is dropped, as the lock must not be held across a stream operation. The
    // close handler finds no entry for this watch_id and marks the context released.
    rpc::StreamClose(stream_id);
  }
}

// Completion of a re-registration call, on an RPC worker. The stream's
// receiver carries the watch: a failure closes the stream and its close
// handler continues the retries.
void HandleWatchKeyInternalAsync(WatchContextPtr ctx, rpc::Controller* cntl_raw,
                                 teskrpcpb::WatchKeyResponse* response_raw, uint64_t stream_id) {
  // Takes over the objects that WatchKeyInternalAsync allocated, so each return below frees them.
  std::unique_ptr<rpc::Controller> cntl(cntl_raw);
  std::unique_ptr<teskrpcpb::WatchKeyResponse> response(response_raw);
  const auto stub = ctx->stub.lock();
  const std::string remote = rpc::endpoint2str(cntl->remote_side());
  const std::string local = rpc::endpoint2str(cntl->local_side());
  if (cntl->Failed()) {
    TESK_LOG(indexclient_logger, error)
        << "watch key cntl error. key=" << logger::Outside(ctx->key) << ", cookie="
        << logger::Outside(ctx->cookie)
        << " remote=" << remote << " local=" << local << ", code=" << cntl->ErrorCode()
        << ", msg:" << logger::Outside(cntl->ErrorText());
    if (stub) stub->HandleIOError(error::KC_BRPC_CNTL_FAIL);
    // Closing is all that is needed to retry: the entry still holds kNoWatchStream, so on_closed
    // queues the next attempt. Queuing one here as well would give the watch two carriers.
    rpc::StreamClose(stream_id);
    return;
  }
  // A refused re-registration is a failure like a failed call: accepting it
  // would leave the watch on a stream the server does not feed.
  const int32_t code = response->header().err().code();
  if (code != 0) {
    TESK_LOG(indexclient_logger, error)
        << "watch key response failed. key=" << logger::Outside(ctx->key) << ", cookie="
        << logger::Outside(ctx->cookie)
        << " remote=" << remote << " local=" << local << ", err=" << code;
    if (stub) stub->HandleIOError(code);
    rpc::StreamClose(stream_id);
    return;
  }
  TESK_LOG(indexclient_logger, info)
      << "watch key success.key=" << logger::Outside(ctx->key) << ", cookie="
      << logger::Outside(ctx->cookie)
      << " remote=" << remote << " local=" << local << ", latency=" << cntl->latency_us() << "us";
  // Written before publishing, so a stream that cannot be written to never reaches the table and
  // takes the same close-and-retry path.
  const int32_t rc = WriteWatchHeartbeat(stream_id);
  if (rc != 0) {
    TESK_LOG(indexclient_logger, error)
        << "watch key write stream " << stream_id << " remote=" << remote << " local=" << local
        << " failed, err code:" << rc;
    rpc::StreamClose(stream_id);
    return;
  }
  PublishRetriedStream(ctx, stream_id);
}

}  // namespace

std::unique_ptr<Task> NewRetryTask(WatchContextPtr ctx, int32_t status) {
  return std::make_unique<Task>([ctx = std::move(ctx), status] { RetryWatch(ctx, status); });
}

// For example, a run starts at 0 s and registers at once (retry_num 1, retry_num_run 1). A call at
// 0.3 s is deferred (2, 1), one at 0.6 s registers again (3, 2), and one at 25.1 s ends the watch
// if no attempt has succeeded.
void RetryWatch(WatchContextPtr ctx, int32_t status) {
  {
    std::lock_guard<common::SharedSpinLock> lock(watch_map_lock);
    auto it = ctx->watch_map->entries.find(WatchMapKey(ctx->key, ctx->cookie));
    if (it == ctx->watch_map->entries.end() || it->second.watch_id != ctx->watch_id) {
      TESK_LOG(indexclient_logger, info) << "client has cancelled watch  OR  never watched, key="
                                         << logger::Outside(ctx->key) << " ,cookie="
                                         << logger::Outside(ctx->cookie);
      ctx->released.store(true, std::memory_order_release);
      return;
    }
  }
  const auto now = WatchNow();
  // Zero means no run is in progress, so first_retry_time is left over from construction or an
  // earlier run and must not be measured against the window.
  if (ctx->retry_num != 0) {
    if (now - ctx->first_retry_time > kWatchRetryWindow) {
      TESK_LOG(indexclient_logger, info)
          << "retry watch key retry time over 25s, return result." << ", key:="
          << logger::Outside(ctx->key)
          << ",cookie=" << logger::Outside(ctx->cookie) << ", retry_num=" << ctx->retry_num
          << ", retry_num_run=" << ctx->retry_num_run << ", status=" << status;
      {
        // The lock was dropped after the first check, so the watch may have been cancelled or
        // replaced since. The second look-up makes sure that only this registration's entry is
        // erased.
        std::lock_guard<common::SharedSpinLock> lock(watch_map_lock);
        auto it = ctx->watch_map->entries.find(WatchMapKey(ctx->key, ctx->cookie));
        if (it != ctx->watch_map->entries.end() && it->second.watch_id == ctx->watch_id) {
          ctx->watch_map->entries.erase(it);
        }
      }
      // Set before the callback, so that event tasks still in the queue stay silent once the
      // caller has been told the watch is over.
      ctx->released.store(true, std::memory_order_release);
      int32_t result = 0;
      // Runs without the lock. The result is ignored because there is no event to acknowledge.
      ctx->callback(ctx->arg, status, ctx->key, ctx->cookie, WatchEvent(), &result);
      return;
    }
    if (now - ctx->last_retry_time < kWatchRetrySpacing) {
      ++ctx->retry_num;
      TESK_LOG_LIMIT(indexclient_logger, warning, 1, 10)
          << "retry watch key last retry time less than 500ms,not retry." << ", key:="
          << logger::Outside(ctx->key)
          << ",cookie=" << logger::Outside(ctx->cookie) << ", retry_num=" << ctx->retry_num
          << ", retry_num_run=" << ctx->retry_num_run;
      auto stub = ctx->stub.lock();
      if (!stub) return;
      // last_retry_time stays as it is, so the spacing counts from the last real attempt and
      // repeated deferrals cannot push the next one back.
      PushDraining(*stub, NewRetryTask(ctx, status), [&](int32_t ran) {
        TESK_LOG_LIMIT(indexclient_logger, warning, 10, 1)
            << "push retry task error, completion num: " << ran << ", key:"
            << logger::Outside(ctx->key)
            << ",cookie:" << logger::Outside(ctx->cookie);
      });
      return;
    }
  } else {
    ctx->first_retry_time = now;
  }
  // The retry state is complete before the call starts, because its completion runs on another
  // thread and may reset the counters.
  ctx->last_retry_time = now;
  ++ctx->retry_num_run;
  ++ctx->retry_num;
  ctx->status = status;
  WatchKeyInternalAsync(std::move(ctx));
}

void WatchKeyInternalAsync(WatchContextPtr ctx) {
  auto stub = ctx->stub.lock();
  if (!stub) return;  // the client is gone
  teskrpcpb::WatchKeyRequest request;
  request.set_key(ctx->key);
  request.set_client_cookie(ctx->cookie);
  request.set_retry_flag(true);
  const int32_t slot = stub->GetSlotByKey(ctx->key);
  const std::shared_ptr<rpc::Channel> channel = stub->GetStreamChannelBySlot(slot);
  // There is no stream yet, hence no close handler to carry the watch on, so the retry has to be
  // queued here.
  if (!channel) {
    stub->HandleIOError(error::IS_SHARD_NOT_FOUND);
    TESK_LOG(indexclient_logger, info)
        << " can't find io_channel for slot " << slot << ". will retry watch again";
    RequeueRetry(*stub, ctx);
    return;
  }
  request.set_shard_sn(slot);
  request.set_view_version(stub->GetViewVersion());

  // Once the stream exists the receiver deletes itself in on_closed; until then it belongs to this
  // function.
  auto* receiver = new WatchStreamReceiver(ctx);
  auto cntl = std::make_unique<rpc::Controller>();
  cntl->set_timeout_ms(kWatchRetryCallTimeoutMs);
  uint64_t stream_id = kNoWatchStream;
  if (BrpcStreamCreate(stream_id, *cntl, receiver) != 0) {
    // Without a stream, on_closed will not run to delete the receiver or continue the watch, so
    // both are done by hand.
    delete receiver;
    TESK_LOG(indexclient_logger, error)
        << "watch key failed to create stream, retry watch failed, will retry again.";
    RequeueRetry(*stub, ctx);
    return;
  }
  auto* response = new teskrpcpb::WatchKeyResponse();
  // Ownership of the controller and the response passes to HandleWatchKeyInternalAsync, which
  // outlives this function's scope.
  rpc::Controller* cntl_raw = cntl.release();
  teskrpcpb::WatchService_Stub(channel.get())
      .WatchKey(cntl_raw, &request, response,
                rpc::NewCallback(&HandleWatchKeyInternalAsync, std::move(ctx), cntl_raw, response,
                                 stream_id));
}

}  // namespace plimb::tesk::common::coordinator::teskclient
