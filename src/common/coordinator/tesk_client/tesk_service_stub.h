// TeskServiceStub: the native back end's routing and channel layer, shared by
// the native client, its key-value object and its watcher.
//
// It holds the client options (the "kvclient" section), the key-value master
// stub (leader discovery and slot view), the routing tables of index-server
// stubs, the timer whose thread runs every routing refresh after start-up,
// and the task queue through which the watch paths hand callbacks to the
// thread that calls Completion.
//
// Routing: UpdateShardView refreshes the view (one refresh at a time, at most
// one start per second, up to four attempts of leader discovery and slot view
// fetch); Init runs the first on the caller's thread, the timer then every
// 300 s and at once after HandleIOError saw a routing error. Request paths
// take a slot with GetSlotByKey, the version with GetViewVersion and the
// channels of the slot's index server with GetRpcChannelBySlot (io channel)
// and GetStreamChannelBySlot (stream channel).
//
// Threads: Init on the thread that builds the client, before the timer
// exists. Afterwards any thread may call GetSlotByKey, GetViewVersion, the
// channel look-ups, HandleIOError, AsyncUpdateShardView, PushTask,
// Completion, Shutdown (not on an I/O thread, see there) and IsShutdown.
// The refreshes (UpdateShardView, PeriodUpdateSlotView) run on the timer
// thread after Init; one runs at a time whoever calls (a call meeting one
// under way returns at once), and the server stub table, the refresh
// fields and the master stub belong to the refresh under way.
//
// Lifetime: created shared (std::make_shared) and shared by the client, its
// TeskKV and its TeskWatch. The timer's tasks reach the stub without owning
// it, and the destructor stops and joins the timer before anything else, so
// the stub is never destroyed on its own timer thread and no refresh outlives
// it. Shutdown (from the client's destructor, or the stub's) refuses new
// tasks, stops the refreshes, ends the timer thread and destroys the queued
// tasks unrun; push loops that wait for room give up once IsShutdown() is
// true. So the client and the stub go within moments whatever failed
// before, also with the masters unreachable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/coordinator/tesk_client/kc_options.h"
#include "common/coordinator/tesk_client/km_master_stub.h"
#include "common/coordinator/tesk_client/ks_server_stub.h"
#include "common/coordinator/tesk_client/task_queue.h"
#include "common/error.h"
#include "common/rpc/channel.h"
#include "common/sharded_map.h"

namespace plimb::tesk::common {
class TimedExecutorImpl;
}  // namespace plimb::tesk::common

namespace plimb::tesk::common::coordinator::teskclient {

class TeskServiceStub {
 public:
  // Period of the timer's refresh.
  static constexpr int64_t kRefreshPeriodMs = 300 * 1000;
  // Least time between the starts of two refreshes.
  static constexpr int64_t kMinRefreshIntervalMs = 1000;
  // Attempts of leader discovery and slot view fetch per refresh.
  static constexpr int32_t kMaxRefreshAttempts = 4;

  TeskServiceStub();
  ~TeskServiceStub();
  TeskServiceStub(const TeskServiceStub&) = delete;
  TeskServiceStub& operator=(const TeskServiceStub&) = delete;

  // Loads the options, finds the master leader among `endpoints` (the master
  // address list), runs the first routing refresh and starts the timer with
  // the periodic refresh. Blocks. An error leaves the stub unusable: drop it.
  // A configuration value LoadConfig refuses passes as its exception, before
  // anything else is done. When no entry of `endpoints` can be a master's
  // address, Init fails at once with -13213 (no leader wait).
  // REQUIRES: called once, before any other member but the constructor.
  common::Error Init(const std::string& endpoints);

  // Fills the options from the "kvclient" section and logs them. Returns 0.
  // A value the options cannot hold or honour raises ConfigNumberError (as a
  // value that does not parse does), quoting the option's range
  // (RequireIntRanges, common/config_check.h): timeout_ms outside 1..2^31-1
  // (no call goes without a deadline), connect_timeout_ms outside
  // -1..2^31-1 (-1 and 0: the call's deadline bounds the connect), and the
  // counts kc_poll_task_num, kc_connect_km_max_retry_num,
  // kc_max_inflight_io_num and kc_max_inflight_io_bytes outside 32 bits.
  // kc_io_timeout bounds nothing and takes any value.
  int LoadConfig();
  const kv::kc::Options& options() const { return options_; }

  // --- Routing -------------------------------------------------------------

  // One routing refresh on the calling thread. Success also when refused
  // (one already running, or less than 1 s since the last start).
  common::Error UpdateShardView();
  // A refresh, then the next one scheduled kRefreshPeriodMs later.
  void PeriodUpdateSlotView();
  // Schedules a refresh on the timer, due now, unless one scheduled earlier
  // has not started yet (it serves this request too).
  void AsyncUpdateShardView();
  // Schedules a refresh when `code` (either sign) is a routing error: 12308,
  // 13103, 13122, 13331, 13336 or 13602. Any thread.
  void HandleIOError(int32_t code);
  static bool IsRoutingError(int32_t code);

  // The slot every request is addressed to: the router's first slot
  // (router::ShardRouter::kNoSlot before any view). Any thread.
  int32_t GetSlotByKey(const std::string& key) const { return master_stub_->GetSlotByKey(key); }
  // The view version requests carry. Any thread.
  int64_t GetViewVersion() const { return master_stub_->view_version(); }

  // The index-server stub routed for `slot`, and its channels; empty when
  // the slot has none. Any thread; the result stays valid after a refresh
  // replaced the slot's entry.
  std::shared_ptr<KsServerStub> GetServerStubBySlot(int32_t slot) const;
  std::shared_ptr<rpc::Channel> GetRpcChannelBySlot(int32_t slot) const;
  std::shared_ptr<rpc::Channel> GetStreamChannelBySlot(int32_t slot) const;

  // The master stub. Its mutators belong to the refresh's thread.
  KmMasterStub* master_stub() const { return master_stub_.get(); }
  // The index-server stubs by address. Refresh thread (or after Shutdown).
  const std::unordered_map<std::string, std::shared_ptr<KsServerStub>>& server_stubs() const {
    return server_stubs_;
  }

  // --- Tasks ---------------------------------------------------------------

  // Queues `*task` for a later Completion and takes it: true. False when the
  // queue is full or the stub is shut down; `*task` then stays with the
  // caller (a push loop tries again only while !IsShutdown()).
  // REQUIRES: *task is not null.
  bool PushTask(std::unique_ptr<Task>* task);
  // Runs up to `n` queued tasks in push order on the calling thread; returns
  // how many ran (0 for n <= 0).
  int32_t Completion(int32_t n);

  // Refuses further tasks and refreshes, stops the timer and waits for its
  // thread to end (a refresh under way stops waiting for a master leader and
  // ends after its current attempt; refreshes still queued do nothing) and
  // destroys the queued tasks unrun. So no refresh runs once it returns,
  // even while calls in flight still hold the stub (the client's destructor
  // calls it; the stub may go much later, on a worker). Idempotent.
  // REQUIRES: not on the timer's thread nor on a transport I/O thread (the
  // refresh under way may wait for an answer that thread reads); one call at
  // a time.
  void Shutdown();
  bool IsShutdown() const { return shutdown_.load(std::memory_order_acquire); }

 private:
  // The steps of UpdateShardView. BeginRefresh takes refresh_running_ and
  // returns true, unless the stub shuts down, a refresh runs or the last one
  // began less than kMinRefreshIntervalMs ago. RefreshRouter makes the
  // leader channel usable and applies the leader's slot view, up to
  // kMaxRefreshAttempts times. AddServerStubs makes a stub for each new
  // index server of the view.
  bool BeginRefresh();
  common::Error RefreshRouter();
  void AddServerStubs();
  // Puts the stubs of the router's slot table into the slot stub table.
  void SyncSlotTable();

  // Refresh state. refresh_running_ is taken (exchanged to true) by a refresh
  // and guards the refresh fields, server_stubs_ and the master stub.
  int64_t last_refresh_start_ms_ = 0;  // 0: never
  std::atomic<bool> refresh_running_{false};
  std::atomic<int32_t> refresh_retry_count_{0};
  // A refresh is scheduled on the timer and has not started yet.
  std::atomic<bool> refresh_queued_{false};
  // The last slot table sync left slots of the view without a stub.
  bool slots_without_stub_ = false;
  // Created before Init, so the request-side readers never see it absent.
  std::unique_ptr<KmMasterStub> master_stub_;
  // slot -> stub of the slot's index server. Readers take a sub-map's lock
  // shared, the refresh exclusive.
  common::ShardedMap<int32_t, std::shared_ptr<KsServerStub>> slot_stubs_;
  // address -> stub; only grows. The refresh under way only.
  std::unordered_map<std::string, std::shared_ptr<KsServerStub>> server_stubs_;
  kv::kc::Options options_;
  TaskQueue tasks_;
  std::atomic<bool> shutdown_{false};
  // Destroyed first, by the destructor.
  std::unique_ptr<common::TimedExecutorImpl> timer_;
};

}  // namespace plimb::tesk::common::coordinator::teskclient
