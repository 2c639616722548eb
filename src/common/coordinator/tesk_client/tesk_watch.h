// TeskWatch: the native back end's watcher (Client::watcher of TeskClient):
// key watches carried by streams to the index server of the routed slot,
// their cancellation and listing, and key notifications.
//
// WatchKey registers key + cookie with the index server over a new stream
// (watch_stream_receiver.h); change events reach the callback inside
// Client::Completion and the callback's result is acknowledged on the
// stream. A stream that closes (server close, three silent idle periods, a
// failed write) is registered again within a 25 s window (watch_retry.h);
// when the window ends without a stream the callback hears -13327 "watch key
// closed" once with a default event and the watch is gone. CancelWatch
// forgets the watch and tells the server; ListWatch asks the server for the
// cookies watching a key; NotifyKeyWatcher announces a change of a key to
// its watchers and queues the notify callback with their acknowledgements.
// Watch and both Close are not supported (-1; -11003 "Not Support").
//
// Keys and cookies travel as protobuf strings: text that is not valid UTF-8
// is refused with 13000 before anything is sent.
//
// Threads: every operation may be called from any thread; WatchKey,
// CancelWatch, ListWatch and NotifyKeyWatcher block the caller for their
// calls and pauses (ListWatch up to 10 attempts and 28.5 s of pauses,
// NotifyKeyWatcher up to 7.5 s of pauses and 401 polls 10 ms apart). The
// callbacks run only inside Client::Completion, on its caller's thread.
//
// Ownership: the client owns the watcher; the watcher shares the client's
// service stub, and its watch table with the stream handlers and queued
// tasks, which reach the stub without owning it. Destroying the watcher
// closes every watch stream and calls no callback; events, retries and
// completions that arrive later find no table entry and end silently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/coordinator/tesk_client/watch_key_context.h"
#include "common/coordinator/watcher.h"
#include "common/error.h"
#include "common/tesk_proto/service_rpc.pb.h"

namespace plimb::tesk::rpc {
class Channel;
}  // namespace plimb::tesk::rpc

namespace plimb::tesk::common::coordinator::teskclient {

class TeskServiceStub;

class TeskWatch : public Watcher {
 public:
  // Attempts of ListWatch, and of the NotifyKey call of NotifyKeyWatcher.
  static constexpr int kListWatchAttempts = 10;
  static constexpr int kNotifyKeyAttempts = 3;
  // GetNotifyResult calls of one notification, and their spacing.
  static constexpr int kNotifyPollBudget = 401;
  static constexpr int kNotifyPollPauseMs = 10;

  explicit TeskWatch(std::shared_ptr<TeskServiceStub> stub);
  ~TeskWatch() override;
  TeskWatch(const TeskWatch&) = delete;
  TeskWatch& operator=(const TeskWatch&) = delete;

  int64_t Watch(const Bytes& key, WatchCallback callback, std::vector<OpOption> options) override;
  Error Close(int64_t watch_id) override;
  Error Close() override;

  // Registers the watch. Errors: -13602 no stream channel for the slot;
  // -13326 key and cookie already watched by this watcher; -13335 no stream;
  // -13336 the call failed; the server's code made negative; the heartbeat
  // write's code; -13327 the stream closed before the watch was in place;
  // 13000 invalid text. After an error nothing of the watch remains.
  Error WatchKey(const std::string& key, const std::string& cookie, WatchKeyCallback callback,
                 void* arg) override;
  // Forgets the watch (whatever the server answers) and tells the server.
  // Errors: 13602 no channel (the watch stays); 11002 no such watch; 13336
  // the call failed; the server's code as sent; 13000 invalid text.
  Error CancelWatch(const std::string& key, const std::string& cookie) override;
  // Appends the cookies of the key's watchers to `*cookies`. Retries -13602
  // and -13331 answers and a missing channel; -13310 after 10 attempts;
  // 13336 the call failed; other codes as sent; 13000 null output or
  // invalid text.
  Error ListWatch(const std::string& key, std::vector<std::string>* cookies) override;
  // Notifies the key's watchers and, on success (code 0), has queued exactly
  // one notify callback. Errors: the NotifyKey or GetNotifyResult failure
  // (codes negative); 13000 for a negative length, a null value with a
  // length, or invalid text.
  Error NotifyKeyWatcher(const std::string& key, const void* value, int value_len,
                         WatchEvent::EventType type, NotifyCallback callback,
                         void* arg) override;

  // Advances a back-off delay in ms: 0 -> 1500, below 3000 doubled, else
  // unchanged.
  static void Backoff(int32_t* delay_ms);

 private:
  struct NotifyCallbackContext;

  // No error when `text` is valid UTF-8; else logs and answers 13000.
  static Error RefuseInvalidText(const char* operation, const char* what,
                                 const std::string& text);

  common::Error WatchKeyInternal(const std::string& key, const std::string& cookie,
                                 const WatchContextPtr& ctx);
  // WatchKeyInternal's steps. OpenWatchStream creates the watch's stream and
  // registers the watch on it (the WatchKey call, then the first heartbeat);
  // on failure the stream is closed. PublishWatch enters the open stream in
  // the watch table, unless it closed meanwhile or another registration of
  // the same key and cookie won (then it is closed).
  common::Error OpenWatchStream(rpc::Channel* channel, const teskrpcpb::WatchKeyRequest& request,
                                const WatchContextPtr& ctx, uint64_t* stream_id);
  common::Error PublishWatch(const std::string& name, const teskrpcpb::WatchKeyRequest& request,
                             const WatchContextPtr& ctx, uint64_t stream_id);
  common::Error NotifyKeyWatcherInternal(int32_t slot, const std::string& key,
                                         const teskrpcpb::NotifyKeyRequest* request,
                                         teskrpcpb::NotifyKeyResponse* response);
  // NotifyKeyWatcher's steps: the NotifyKey call with its retries on routing
  // errors, then the polls for the watchers' answers until they are all in
  // or the budget is spent, ending in the notify callback.
  common::Error SendNotifyKey(int32_t slot, const std::string& key,
                              const teskrpcpb::NotifyKeyRequest& request,
                              teskrpcpb::NotifyKeyResponse* response);
  Error AwaitNotifyAcks(int32_t slot, const std::string& key, uint64_t seq,
                        std::shared_ptr<NotifyCallbackContext> ctx);
  common::Error GetNotifyKeyWatcherResult(int32_t slot, const std::string& key, uint64_t seq,
                                          teskrpcpb::NotifyStatus* status,
                                          std::vector<NotifyResult>* results);
  // Queues the notify callback with `code`, `results` and `count`; waits
  // while the queue is full.
  void HandleNotifyCallback(std::shared_ptr<NotifyCallbackContext> ctx, int32_t code,
                            std::vector<NotifyResult> results, int32_t count);

  const std::shared_ptr<TeskServiceStub> stub_;
  // Shared with every receiver and context this watcher created.
  const std::shared_ptr<WatchTable> watch_map_;
};

}  // namespace plimb::tesk::common::coordinator::teskclient
