// TeskWatch: key notification (NotifyKey, then GetNotifyResult polls until
// the watchers have answered, then the notify callback through the queue).
#include <cerrno>
#include <sstream>
#include <utility>

#include "common/coordinator/tesk_client/task_push.h"
#include "common/coordinator/tesk_client/tesk_service_stub.h"
#include "common/coordinator/tesk_client/tesk_watch.h"
#include "common/coordinator/tesk_client/watch_timing.h"
#include "common/error_code.h"
#include "common/rpc/controller.h"
#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::teskclient {

// What the queued notify task needs of one notification.
struct TeskWatch::NotifyCallbackContext {
  // Copied into the context because it runs later from the queue, after NotifyKeyWatcher may have
  // returned.
  NotifyCallback callback;
  // Handed back to the callback untouched. It is a plain pointer, so the caller must keep what it
  // points to alive until the callback has run.
  void* arg;
  std::string key;
  std::string value;  // a copy of the caller's bytes
  // Equal to value.size(), since negative lengths are refused before the context is built. The
  // queued task uses it for its log lines.
  int32_t value_len;
  int32_t type;       // the caller's event type, unconverted
};

namespace {

// Codes (after the runtime's sign rule) that the notification retries: a
// stale or missing route, a failed call, and EHOSTDOWN (no server to take
// the call).
bool IsRetryableNotifyCode(int32_t code) {
  // The constants are negated because common::Error has already made the codes negative. Code 0 is
  // not in the set, so a loop that goes on only for these codes also stops on success.
  return code == -error::IS_SHARD_NOT_FOUND || code == -error::KC_BRPC_CNTL_FAIL ||
         code == -error::KC_SLOT_VIEW_NOT_MATCH || code == -EHOSTDOWN;
}

// Puts KC_BRPC_CNTL_FAIL in place of the controller's own code, which survives only in the text.
// That makes each failed call retryable under IsRetryableNotifyCode, whatever its cause was.
common::Error CallFailure(const rpc::Controller& cntl) {
  const std::string text =
      "code=" + std::to_string(cntl.ErrorCode()) + ", msg=" + cntl.ErrorText();
  return common::Error(error::KC_BRPC_CNTL_FAIL, text.c_str());
}

}  // namespace

// Blocks through both phases: SendNotifyKey gets a sequence number, then AwaitNotifyAcks polls
// with it. A returned error means no callback was queued; a returned success means the callback
// carries the outcome, which may itself be an error code.
Error TeskWatch::NotifyKeyWatcher(const std::string& key, const void* value, int value_len,
                                  WatchEvent::EventType type, NotifyCallback callback,
                                  void* arg) {
  // A null value with length 0 passes and stands for an empty value. A negative length has to be
  // stopped here, because the cast to size_t below would turn -1 into a huge size.
  if (value_len < 0 || (value == nullptr && value_len != 0)) {
    TESK_LOG(indexclient_logger, error) << "NotifyKeyWatcher refused: no value of length "
                                        << value_len << ", key=" << logger::Outside(key);
    return Error(error::KV_RECEIVED_INVALID_PARAMETERS, "invalid notify value");
  }
  if (Error refused = RefuseInvalidText("NotifyKeyWatcher", "key", key)) return refused;
  const int32_t slot = stub_->GetSlotByKey(key);
  // Only PUT maps to EVENT_PUT; any other event type is sent as EVENT_DELETE. The context keeps
  // the caller's own type for the logs.
  const teskrpcpb::WatchEventType wire_type =
      type == WatchEvent::PUT ? teskrpcpb::EVENT_PUT : teskrpcpb::EVENT_DELETE;
  teskrpcpb::NotifyKeyRequest request;
  request.set_key(key);
  // Copies the bytes into the request, so the caller's buffer is not needed after this call. The
  // context takes its copy from the request and not from the caller's pointer.
  request.set_value(static_cast<const char*>(value), static_cast<size_t>(value_len));
  request.set_shard_sn(slot);
  request.set_type(wire_type);
  request.set_view_version(stub_->GetViewVersion());
  auto ctx = std::make_shared<NotifyCallbackContext>(
      NotifyCallbackContext{callback, arg, key, request.value(), value_len, type});

  teskrpcpb::NotifyKeyResponse response;
  const common::Error err = SendNotifyKey(slot, key, request, &response);
  // The context has not been handed on yet, so returning here drops it and the callback is never
  // called.
  if (err.Code() != 0) {
    TESK_LOG(indexclient_logger, error) << "NotifyKeyWatcher failed, key=" << logger::Outside(key)
                                        << ",value len =" << value_len << ",type=" << type
                                        << ". err: " << err;
    return Error(err.Code(), err.Message());
  }
  // Identifies this notification at the server; each GetNotifyResult poll sends it together with
  // the key.
  const uint64_t seq = response.seq();
  TESK_LOG(indexclient_logger, info) << "NotifyKeyWatcher success, key=" << logger::Outside(key)
                                     << ", value = " << logger::Outside(request.value())
                                     << ",value len =" << value_len << ",type=" << type
                                     << ", seq = " << seq;
  // With no watchers there are no acknowledgements to poll for. The callback is still queued, with
  // code 0, no results and count 0, so the caller hears of each successful notification in the
  // same way.
  if (response.watcher_num() == 0) {
    TESK_LOG(indexclient_logger, info)
        << "NotifyKeyWatcher watch num equal 0, key: " << logger::Outside(key) << ", val len: "
        << value_len
        << ", type: " << static_cast<int>(wire_type) << ", seq: " << seq;
    HandleNotifyCallback(std::move(ctx), 0, {}, 0);
    return Error();
  }
  return AwaitNotifyAcks(slot, key, seq, std::move(ctx));
}

// Repeats NotifyKeyWatcherInternal while the code is retryable, up to kNotifyKeyAttempts times,
// and returns the error of the last attempt made.
common::Error TeskWatch::SendNotifyKey(int32_t slot, const std::string& key,
                                       const teskrpcpb::NotifyKeyRequest& request,
                                       teskrpcpb::NotifyKeyResponse* response) {
  common::Error err;
  int32_t delay_ms = 0;
  for (int attempt = 0; attempt < kNotifyKeyAttempts; ++attempt) {
    err = NotifyKeyWatcherInternal(slot, key, &request, response);
    // Leaves the loop on success and on a final failure alike; the caller tells them apart by the
    // returned code.
    if (!IsRetryableNotifyCode(err.Code())) break;
    TESK_LOG(indexclient_logger, warning)
        << "NotifyKeyWatcher failed because the slot view not match, or connect current "
           "indexserer failed, key="
        << logger::Outside(key) << ", err: " << err << ", will retry, retry count:" << attempt;
    stub_->HandleIOError(err.Code());
    // Three retryable failures pause for 1500, 3000 and 3000 ms, 7500 ms in all, because the third
    // one also waits before its error is returned.
    Backoff(&delay_ms);
    WatchSleep(std::chrono::milliseconds(delay_ms));
  }
  return err;
}

// Ends in one of two ways. Either an error is returned and ctx is dropped without a callback, or
// exactly one callback is queued and success is returned. Keep both halves together when adding an
// exit.
Error TeskWatch::AwaitNotifyAcks(int32_t slot, const std::string& key, uint64_t seq,
                                 std::shared_ptr<NotifyCallbackContext> ctx) {
  // Starts as PROCESSING and is written only by a poll that succeeds, so after a failed poll it
  // still holds the last status the server gave.
  teskrpcpb::NotifyStatus status = teskrpcpb::PROCESSING;
  std::vector<NotifyResult> results;
  common::Error err;
  // The loop has no condition of its own and is left by the break or a return. If all 401 polls
  // are used, the pauses alone take 401 * 10 = 4010 ms, with the time of the calls on top.
  for (int budget = kNotifyPollBudget;;) {
    err = GetNotifyKeyWatcherResult(slot, key, seq, &status, &results);
    if (err.Code() != 0) {
      stub_->HandleIOError(err.Code());
      // A code outside the retryable set ends the wait on the spot, however much of the budget is
      // left.
      if (!IsRetryableNotifyCode(err.Code())) {
        TESK_LOG(indexclient_logger, error) << "call GetNotifyKeyWatcher result request, key: "
                                            << logger::Outside(key) << ", seq: " << seq
                                            << "err: " << err;
        return Error(err.Code(), err.Message());
      }
      WatchSleep(std::chrono::milliseconds(kNotifyPollPauseMs));
      TESK_LOG_LIMIT(indexclient_logger, error, 1, 1)
          << "GetNotifyKeyWatcher result need retry, key: " << logger::Outside(key) << ", seq: "
          << seq
          << "err: " << err;
    } else if (status != teskrpcpb::PROCESSING) {
      // Any status other than PROCESSING counts as finished. The results then come from this one
      // poll, as those of earlier polls were cleared.
      break;
    } else {
      WatchSleep(std::chrono::milliseconds(kNotifyPollPauseMs));
    }
    // Failed polls and polls still in progress draw on the same budget. Only when it reaches 0
    // does control go on to the code below.
    if (--budget != 0) {
      // GetNotifyKeyWatcherResult appends, so acknowledgements reported in two polls would
      // otherwise be listed twice: 2 in one answer and the same 2 plus a third in the next would
      // give 5. The last poll is not cleared, which leaves its partial results for the callback.
      results.clear();
      continue;
    }
    // The budget ran out on a failed poll. The caller gets that error directly and no callback is
    // queued.
    if (err.Code() != 0) {
      TESK_LOG(indexclient_logger, error) << "call GetNotifyKeyWatcher result request, key: "
                                          << logger::Outside(key) << ", seq: " << seq << "err: "
                                          << err;
      return Error(err.Code(), err.Message());
    }
    TESK_LOG(indexclient_logger, info)
        << "GetNotifyKeyWatcher end, result: process, key: " << logger::Outside(key) << ", seq: "
        << seq
        << ",status: " << status << ",results.size: " << results.size();
    // The budget ran out while the server was still processing. This goes to the callback as
    // -KC_NOTIFY_ACK_NUM_LESS_THAN with the acknowledgements of the last poll, while the function
    // itself returns success.
    HandleNotifyCallback(std::move(ctx), -error::KC_NOTIFY_ACK_NUM_LESS_THAN, std::move(results),
                         0);
    return Error();
  }
  TESK_LOG(indexclient_logger, info)
      << "GetNotifyKeyWatcher end, result: finish, key: " << logger::Outside(key) << ", seq: "
      << seq
      << ",status: " << status << ",results.size: " << results.size();
  // Read before the vector is moved. Inside the call, the order in which arguments are evaluated
  // is not fixed, so size() could see the vector after the move and give 0.
  const auto count = static_cast<int32_t>(results.size());
  HandleNotifyCallback(std::move(ctx), 0, std::move(results), count);
  return Error();
}

// Makes a single attempt and leaves retries, pauses and HandleIOError to SendNotifyKey. The
// channel is looked up on each call, so a retry can go out over a different one.
common::Error TeskWatch::NotifyKeyWatcherInternal(int32_t slot, const std::string& key,
                                                  const teskrpcpb::NotifyKeyRequest* request,
                                                  teskrpcpb::NotifyKeyResponse* response) {
  const std::shared_ptr<rpc::Channel> channel = stub_->GetRpcChannelBySlot(slot);
  if (!channel) {
    TESK_LOG(indexclient_logger, info) << " can't find io_channel for slot " << slot;
    // Becomes a negative code through common::Error, which is the form IsRetryableNotifyCode
    // expects, so a missing channel is retried like a routing answer from the server.
    return common::Error(error::IS_SHARD_NOT_FOUND, "can't find server for shard");
  }
  TESK_LOG(indexclient_logger, info) << "NotifyKeyWatcher key=" << logger::Outside(key);
  rpc::Controller cntl;
  teskrpcpb::WatchService_Stub(channel.get()).NotifyKey(&cntl, request, response, nullptr);
  const std::string remote = rpc::endpoint2str(cntl.remote_side());
  const std::string local = rpc::endpoint2str(cntl.local_side());
  // Tested before the response is read, since the header, key and seq mean something only after a
  // call that went through.
  if (cntl.Failed()) {
    TESK_LOG(indexclient_logger, error)
        << "NotifyKeyWatcher failed, key: " << logger::Outside(key) << ", err: "
        << logger::Outside(cntl.ErrorText())
        << ", remote: " << remote << ", local: " << local << ", latency=" << cntl.latency_us()
        << "us";
    return CallFailure(cntl);
  }
  TESK_LOG(indexclient_logger, info) << "Received response from " << remote << " to " << local
                                     << " (attached=" << ")" << " latency=" << cntl.latency_us()
                                     << "us";
  const teskrpcpb::Error& server_err = response->header().err();
  if (server_err.code() == 0) {
    TESK_LOG(indexclient_logger, info)
        << "NotifyKeyWatcher success, request key: " << logger::Outside(key) << ", resp key: "
        << logger::Outside(response->key())
        << ", wathch_num: " << response->watcher_num() << ", seq: " << response->seq()
        << ", remote: " << remote << ", local: " << local << ", latency=" << cntl.latency_us()
        << "us";
  } else {
    TESK_LOG(indexclient_logger, error)
        << "NotifyKeyWatcher failed, key: " << logger::Outside(key) << ", resp key: "
        << logger::Outside(response->key())
        << ", wathch_num: " << response->watcher_num() << ", seq: " << response->seq()
        << ", remote: " << remote << ", local: " << local << ", latency=" << cntl.latency_us()
        << "us" << ", err: " << server_err.code();
  }
  // Covers success and refusal alike. A server code of 0 gives an error object with code 0, which
  // SendNotifyKey takes as the end of its loop.
  return common::Error(server_err.code(), server_err.msg().c_str());
}

// Makes one poll. On success it appends to results and sets status; on failure it leaves both
// untouched. The caller must therefore clear results between polls and check the returned code
// before it trusts status.
common::Error TeskWatch::GetNotifyKeyWatcherResult(int32_t slot, const std::string& key,
                                                   uint64_t seq, teskrpcpb::NotifyStatus* status,
                                                   std::vector<NotifyResult>* results) {
  const std::shared_ptr<rpc::Channel> channel = stub_->GetRpcChannelBySlot(slot);
  if (!channel) {
    TESK_LOG(indexclient_logger, info) << " can't find io_channel for slot " << slot;
    return common::Error(error::IS_SHARD_NOT_FOUND, "can't find server for shard");
  }
  teskrpcpb::GetNotifyResultRequest request;
  request.set_key(key);
  request.set_seq(seq);
  request.set_shard_sn(slot);
  // The request is built anew for each poll, so it carries the view version the stub holds at that
  // moment.
  request.set_view_version(stub_->GetViewVersion());
  rpc::Controller cntl;
  teskrpcpb::GetNotifyResultResponse response;
  teskrpcpb::WatchService_Stub(channel.get())
      .GetNotifyResult(&cntl, &request, &response, nullptr);
  const std::string remote = rpc::endpoint2str(cntl.remote_side());
  const std::string local = rpc::endpoint2str(cntl.local_side());
  TESK_LOG(indexclient_logger, info)
      << "GetNotifyKeyWatcher result request, key: " << logger::Outside(key) << ", seq: " << seq
      << ", remote side: " << remote << ", local side: " << local
      << ", latency=" << cntl.latency_us() << "us";
  if (cntl.Failed()) {
    TESK_LOG(indexclient_logger, error)
        << "GetNotifyKeyWatcher failed, key: " << logger::Outside(key) << ", seq: " << seq
        << ", err: " << cntl.ErrorCode() << ", remote: " << remote << ", local: " << local
        << ", latency=" << cntl.latency_us() << "us";
    // Comes back as -KC_BRPC_CNTL_FAIL, which AwaitNotifyAcks retries within its budget.
    return CallFailure(cntl);
  }
  const teskrpcpb::Error& server_err = response.header().err();
  if (server_err.code() == 0) {
    TESK_LOG(indexclient_logger, info)
        << "GetNotifyKeyWatcher success, request key: " << logger::Outside(key) << ", seq: " << seq
        << ", resp key: " << logger::Outside(response.key()) << ", seq: " << seq
        << ", status: " << response.status() << ", acks_size: " << response.client_acks_size()
        << ", remote: " << remote << ", local: " << local << ", latency=" << cntl.latency_us()
        << "us";
    // Acknowledgements are taken over even while the status is PROCESSING. This is how a wait that
    // runs out can still hand partial results to the callback.
    for (const teskrpcpb::WatchKeyAck& ack : response.client_acks()) {
      results->push_back(NotifyResult{ack.client_cookie(), ack.result()});
      TESK_LOG(indexclient_logger, info) << "GetNotifyKeyWatcher success. ack.cookie="
                                         << logger::Outside(ack.client_cookie())
                                         << ", ack.result: " << ack.result();
    }
    *status = response.status();
  } else {
    TESK_LOG(indexclient_logger, error)
        << "GetNotifyKeyWatcher failed, request key: " << logger::Outside(key) << ", seq: " << seq
        << ", resp key: " << logger::Outside(response.key()) << ", seq: " << seq
        << ", status: " << response.status() << ", acks_size: " << response.client_acks_size()
        << ", remote: " << remote << ", local: " << local << ", latency=" << cntl.latency_us()
        << "us" << ", err: " << server_err.code();
  }
  return common::Error(server_err.code(), server_err.msg().c_str());
}

// Packs the outcome into a task and does not call the callback itself. It can block the thread of
// NotifyKeyWatcher while the queue is full.
void TeskWatch::HandleNotifyCallback(std::shared_ptr<NotifyCallbackContext> ctx, int32_t code,
                                     std::vector<NotifyResult> results, int32_t count) {
  // Copied before ctx is moved into the task. The warning lambda below needs the key when ctx is
  // already empty, and reading ctx->key there would dereference a null pointer.
  const std::string key = ctx->key;
  // The task owns the context and the results, so it depends on neither the watcher nor the stack
  // of this call once it is queued.
  auto task = std::make_unique<Task>([ctx = std::move(ctx), code,
                                      results = std::move(results), count] {
    if (code != 0) {
      TESK_LOG(indexclient_logger, error)
          << "handle notify key callback error" << ", key=" << logger::Outside(ctx->key)
          << ", val=" << static_cast<const void*>(ctx->value.data())
          << "val len = " << ctx->value_len << ", type=" << ctx->type << ", err_code: " << code;
      // Passes the partial results along but always 0 as the count, so on an error the callback
      // cannot take the count for the size of the results.
      ctx->callback(ctx->arg, code, results, 0);
      return;
    }
    std::ostringstream acks;
    acks << "[";
    for (const NotifyResult& result : results) {
      // Entries follow one another without a separator: cookies c1 and c2 with results 0 and 1
      // read "[[cookie:c1,result:0][cookie:c2,result:1]]".
      acks << "[cookie:" << result.client_cookie << ",result:" << result.result << "]";
    }
    acks << "]";
    // The value is logged as an address and a length, not as content. The cast to void* matters
    // here, as a char pointer would be printed as text.
    TESK_LOG(indexclient_logger, info)
        << "handle watch key callback success" << ", key=" << logger::Outside(ctx->key)
        << ", val=" << static_cast<const void*>(ctx->value.data())
        << "val len = " << ctx->value_len << ", type=" << ctx->type
        << ", acks size=" << results.size() << ", acks=" << logger::Outside(acks.str());
    ctx->callback(ctx->arg, 0, results, count);
  });
  // The stub is passed by reference and the task by move, so the task must not be used after this
  // line. The lambda only logs, under a rate limit, so that a long wait on a full queue does not
  // flood the log.
  PushWaiting(*stub_, std::move(task), [&] {
    TESK_LOG_LIMIT(indexclient_logger, warning, 10, 1)
        << "push task error in HandleNotifyCallback," << ", key:" << logger::Outside(key);
  });
}

}  // namespace plimb::tesk::common::coordinator::teskclient
