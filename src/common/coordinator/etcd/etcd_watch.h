// EtcdWatcher: the etcd back end's Watcher. Every watch of one client rides a
// single bidirectional stream of etcd's Watch service; each watch is created on
// it under an id the client picks (a call id of the watcher's window) and keeps
// for its whole life, and etcd's answers reach the watch's callback by that id.
//
// When a read on the stream fails (etcd restarted, connection lost), the stream
// is opened again after a back-off that starts at 1 s, and every watch still
// registered is created again under its old id, starting after the last
// revision its callback was given, so that no event is lost or repeated.
//
// A stream's start and each write on it are bounded by the write deadline
// (kWriteDeadline unless the constructor is given another): a peer that does
// not take the write (gRPC's flow control window exhausted, a frozen etcd)
// breaks the stream once it passes: the stream is cancelled, the operation
// fails, and the stream is opened again as after a failed read. So neither
// Watch, Close nor the destructor waits for ever on a peer.
//
// Threads:
// - Watch and both Close run on callers' threads and block until their write on
//   the stream has completed (at most the write deadline, plus the moment the
//   cancelled write takes to end), which the completion thread ends. Where
//   that wait would never end (common/executor/wait_rule.h: from a watch
//   callback, from the destructor of what one captures, or from a thread
//   that the completion thread waits for, through a callback that waits for
//   a lease's receivers, say) they fail at once, with -1 and an error record
//   "Watch refused: <why>" or a -1 Error "Close refused: <why>".
// - The completion thread runs every completion and every watch callback, one
//   at a time, in the order of etcd's answers. A callback that blocks holds up
//   every later answer of this watcher.
// - The timer hands re-openings of the stream to a pool of 1 to 4 threads.
//
// Ownership: the client owns the watcher; the watcher owns its stub, queue,
// threads, streams and watch records. Callbacks of operations still on the
// queue hold what they touch; the destructor refuses new watches, cancels
// every watch, cancels the stream, stops the timer and pool, and drains the
// queue before anything is released. A watch's callback (with what it
// captures) is destroyed with no lock of the watcher held: on the thread that
// closes the watch, or on the completion thread after a delivery that was
// under way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>


#include "common/coordinator/etcd/async_call_fwd.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/watcher.h"
#include "common/sharded_map.h"
// The constructor takes the service's generated stub: a class nested in the
// service's class, which only the generated header declares.
#include "kx_etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"

namespace plimb::tesk::common {
class Executor;
class LaneWait;
class TimedExecutor;
}  // namespace plimb::tesk::common

namespace plimb::tesk::common::coordinator::etcd {

class EtcdWatcher final : public Watcher {
 public:
  using Stub = std::unique_ptr<etcdserverpb::Watch::Stub>;

  // How long a stream's start or a write on it may wait for the peer before
  // the stream is given up. Writes on a healthy stream take microseconds;
  // the bound allows for a peer that is slow for a while (a loaded etcd, a
  // large request) and ends the wait on one that takes nothing.
  static constexpr std::chrono::milliseconds kWriteDeadline{15'000};

  // Builds the watcher and starts its threads; opens no stream (the first
  // Watch does). `token` is the client's token, shared. `write_deadline`:
  // see kWriteDeadline. REQUIRES: write_deadline > 0.
  EtcdWatcher(Stub stub, std::shared_ptr<AuthToken> token,
              std::chrono::milliseconds write_deadline = kWriteDeadline);
  // Refuses new watches, cancels every watch, then stops: see the header
  // comment.
  // REQUIRES: no other thread is inside an operation of this watcher.
  ~EtcdWatcher() override;

  EtcdWatcher(const EtcdWatcher&) = delete;
  EtcdWatcher& operator=(const EtcdWatcher&) = delete;

  // Creates a watch of `key` with the options of a watch operation (range,
  // prefix, start revision, filters, previous values, progress notification,
  // fragments) and returns its id (> 0), or -1 when the watcher is stopping,
  // the callback is empty, the stream cannot be opened or the create request
  // cannot be written (within the write deadline). Returns once the request
  // is written, before etcd's answer. `callback` receives every answer with events, a compaction or a
  // cancellation by etcd, on the completion thread.
  int64_t Watch(const Bytes& key, WatchCallback callback, std::vector<OpOption> options) override;
  // Ends the watch `watch_id`: forgets it and writes its cancel request (also
  // for an id it does not know). Returns the write's error; -1 "watch stream
  // not open" when no stream was ever opened.
  Error Close(int64_t watch_id) override;
  // Ends every watch. Always clear; failed cancel writes are only logged.
  Error Close() override;

  // Key watches and notifications are served by the native back end only:
  // each answers -1 "Not Support" and never calls its callback.
  Error WatchKey(const std::string& key, const std::string& cookie, WatchKeyCallback callback,
                 void* arg) override;
  Error CancelWatch(const std::string& key, const std::string& cookie) override;
  Error ListWatch(const std::string& key, std::vector<std::string>* cookies) override;
  Error NotifyKeyWatcher(const std::string& key, const void* value, int value_len,
                         WatchEvent::EventType type, NotifyCallback callback,
                         void* arg) override;

 private:
  struct WatchTerms;
  struct WatchClient;
  struct Stream;
  class OpOutcome;
  using Window = AsyncCallWindow<etcdserverpb::Watch::Stub>;

  // Makes sure a stream is open with every registered watch created on it.
  // REQUIRES: mutex_ held.
  bool EnsureStreamOpen();
  // EnsureStreamOpen's steps. StartStream opens a new stream, makes it the
  // current one (cancelling the one it replaces) and posts its first read;
  // nullptr when it could not. RecreateWatches creates every registered
  // watch on `stream` again, under its old id, after the last revision its
  // callback saw; false (the stream cancelled) when a write failed.
  // REQUIRES (both): mutex_ held.
  std::shared_ptr<Stream> StartStream();
  bool RecreateWatches(const std::shared_ptr<Stream>& stream);
  // Writes `request` on `stream` as the operation `call` (id `call_id`) and
  // waits for the write's completion (AwaitStreamOp); `on_fail` is the error
  // text of a failed write. REQUIRES: mutex_ held.
  Error WriteAndWait(const std::shared_ptr<Stream>& stream, std::shared_ptr<AsyncCall> call,
                     uint64_t call_id, const etcdserverpb::WatchRequest& request,
                     const char* on_fail);
  // Waits for the start or a write on `stream` whose end `outcome` records.
  // Once the write deadline has passed, gives the stream up (GiveUpStream)
  // and waits for the cancelled operation's end, which the cancellation
  // brings at once. Returns whether the operation completed with ok and in
  // time. REQUIRES: mutex_ held (at most one operation of ours outstanding).
  bool AwaitStreamOp(const std::shared_ptr<Stream>& stream, OpOutcome& outcome, const char* what);
  // Marks `stream` broken, cancels it, and closes it when current; its
  // outstanding read then fails and schedules the re-opening.
  void GiveUpStream(const std::shared_ptr<Stream>& stream);
  // Posts the next read on `stream`.
  void StreamRead(const std::shared_ptr<Stream>& stream);
  // Completion thread: a read completed, or failed.
  void DispatchWatchResponse(const etcdserverpb::WatchResponse& response);
  void OnWatchStreamReadFailed(const std::shared_ptr<Stream>& stream,
                               const etcdserverpb::WatchResponse& response);
  // Schedules a re-opening, the current back-off from now, unless one is
  // pending.
  void ScheduleReopen();
  // Pool thread: opens the stream again; on failure schedules the next try.
  void ReopenWatchStream();
  void AsyncCompletionRPC();
  // The error of a Close that `waiting` refused.
  static Error CloseRefused(const LaneWait& waiting);

  const std::shared_ptr<Window> window_;
  const std::shared_ptr<AuthToken> token_;
  const std::chrono::milliseconds write_deadline_;
  // Registered watches by id. Synchronises itself; no map lock is held while
  // a write is waited for or a callback runs, and a watch leaves it by Take,
  // so that its last release happens outside the lock. Only the completion
  // thread and the thread that takes a watch out hold a WatchClient (and so
  // its callback); re-registrations under mutex_ hold its WatchTerms alone.
  ShardedMap<int64_t, std::shared_ptr<WatchClient>> watchers_;
  std::atomic<bool> stop_{false};

  // Serialises openings of the stream and every write on it (at most one
  // write outstanding); held until the write's completion has arrived. The
  // completion thread never takes it. Lock order: mutex_, then state_mutex_.
  std::mutex mutex_;
  // Guards stream_ and stream_open_, which the completion thread also touches
  // (a failed read closes the stream). Never held while waiting.
  std::mutex state_mutex_;
  std::shared_ptr<Stream> stream_;  // the current stream; empty before the first
  bool stream_open_ = false;        // stream_ started and every watch created on it

  // Re-opening after a failure: one pending at a time, paced by kWatchReopen
  // (etcd_retry_rule.h) over the re-openings that failed in a row.
  std::atomic<bool> reopen_pending_{false};
  std::atomic<int> reopen_failures_{0};

  std::unique_ptr<Executor> executor_;
  std::unique_ptr<TimedExecutor> timer_;
  std::thread cq_thread_;
};

}  // namespace plimb::tesk::common::coordinator::etcd
