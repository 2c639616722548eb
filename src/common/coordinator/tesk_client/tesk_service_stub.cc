#include "common/coordinator/tesk_client/tesk_service_stub.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/config_check.h"
#include "common/configs.h"
#include "common/executor/timed_executor_impl.h"
#include "common/perf_clock/perf_clock.h"
#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::teskclient {

namespace {

int64_t NowMs() { return static_cast<int64_t>(PerfClock::FioNow() / 1000000); }

}  // namespace

TeskServiceStub::TeskServiceStub() : master_stub_(std::make_unique<KmMasterStub>()) {}

TeskServiceStub::~TeskServiceStub() {
  Shutdown();
  // No refresh may run on the rest of the stub: the timer goes first. Its
  // destruction waits for the refresh under way (which Shutdown cut short)
  // and drops the queued ones. The timer's tasks never own the stub, so this
  // never runs on its thread.
  timer_.reset();
}

common::Error TeskServiceStub::Init(const std::string& endpoints) {
  TESK_LOG(indexclient_logger, info) << "Init tesk service stub, master:"
                                     << logger::Outside(endpoints);
  LoadConfig();
  common::Error error = master_stub_->Init(endpoints, options_.channel_option);
  if (error.Code() != 0) {
    TESK_LOG(indexclient_logger, error) << " Init kv master stub failed:"
                                        << logger::Outside(error.Message());
    return error;
  }
  TESK_LOG(indexclient_logger, info) << "Init kv master stub Successfully";
  error = UpdateShardView();
  if (error.Code() != 0) return error;
  TESK_LOG(indexclient_logger, info) << "Uptate ShardView Successfully";
  timer_ = common::NewTimer();
  if (const int rc = timer_->Start(); rc != 0) {
    TESK_LOG(indexclient_logger, error) << "Error Init Timer for TeskServiceStub code=" << rc;
    return common::Error(error::KC_CANNOT_INIT_KVCLIENT_SUCCESS);
  }
  PeriodUpdateSlotView();
  return common::Error();
}

int TeskServiceStub::LoadConfig() {
  Configs conf("kvclient");
  const std::string path = conf.config_file;  // the file may name another one
  conf.ReadConfFile(path);
  // A value the options cannot hold or honour is refused, never narrowed
  // into another one.
  RequireIntRanges(conf, path);
  options_.km_endpoints = conf.km_addr_list;
  options_.poll_task_num = static_cast<int32_t>(conf.kc_poll_task_num);
  options_.connect_km_max_retry_num = static_cast<int32_t>(conf.kc_connect_km_max_retry_num);
  options_.max_inflight_io_num = static_cast<int32_t>(conf.kc_max_inflight_io_num);
  options_.max_inflight_io_bytes = static_cast<int32_t>(conf.kc_max_inflight_io_bytes);
  options_.io_timeout = static_cast<uint64_t>(conf.kc_io_timeout);
  options_.channel_option.connect_timeout_ms = static_cast<int32_t>(conf.connect_timeout_ms);
  options_.channel_option.timeout_ms = static_cast<int32_t>(conf.timeout_ms);
  TESK_LOG(indexclient_logger, info)
      << "option [ km_endpoints: " << logger::Outside(options_.km_endpoints)
      << ", poll task num: " << options_.poll_task_num
      << ", connect_km_max_retry_num: " << options_.connect_km_max_retry_num
      << ", max thread inflight io numbers : " << options_.max_inflight_io_num
      << ", max thread inflight io bytes : " << options_.max_inflight_io_bytes
      << ", io_timeout: " << options_.io_timeout;
  return 0;
}

// --- Routing -----------------------------------------------------------------

common::Error TeskServiceStub::UpdateShardView() {
  if (!BeginRefresh()) return common::Error();
  struct EndRefresh {
    std::atomic<bool>& running;
    ~EndRefresh() { running.store(false, std::memory_order_release); }
  } end_refresh{refresh_running_};
  TESK_LOG(indexclient_logger, debug) << "Begin update shard view";

  const int64_t old_version = master_stub_->view_version();
  const common::Error error = RefreshRouter();
  if (error.Code() != 0) {
    TESK_LOG(indexclient_logger, error) << "Update router Failed, message:"
                                        << logger::Outside(error.Message());
    return error;
  }
  AddServerStubs();

  // An unchanged view needs no new slot table, unless slots of it still
  // lack a stub (their server could not be reached before): those may have
  // one now.
  const int32_t old_version32 = static_cast<int32_t>(old_version);
  if (old_version32 > 0 && old_version == master_stub_->view_version() && !slots_without_stub_) {
    TESK_LOG(indexclient_logger, info)
        << "Needn't update. Shard view version is equal :" << old_version32;
    return common::Error();
  }
  SyncSlotTable();
  TESK_LOG(indexclient_logger, debug) << "End update slot view";
  return common::Error();
}

bool TeskServiceStub::BeginRefresh() {
  // Refreshes still queued on the timer when the stub shuts down do nothing.
  if (IsShutdown()) return false;
  // Taking the running flag first makes the refresh exclusive even when a
  // caller other than the timer thread asks for one.
  if (refresh_running_.exchange(true, std::memory_order_acq_rel)) {
    TESK_LOG(indexclient_logger, info) << "UpdateShardView task is already running";
    return false;
  }
  const int64_t now = NowMs();
  TESK_LOG(indexclient_logger, debug)
      << "last update time_ms=" << last_refresh_start_ms_ << ", current=" << now;
  if (last_refresh_start_ms_ != 0 && now < last_refresh_start_ms_ + kMinRefreshIntervalMs) {
    refresh_running_.store(false, std::memory_order_release);
    TESK_LOG_LIMIT(indexclient_logger, info, 1, 1)
        << "UpdateShardView refuse, The task is executing too frequently(once per second)";
    return false;
  }
  last_refresh_start_ms_ = now;
  return true;
}

common::Error TeskServiceStub::RefreshRouter() {
  common::Error error;
  for (;;) {
    error = master_stub_->InitKvMasterChannel();
    if (error.Code() == 0) {
      error = master_stub_->UpdateRouter();
    } else {
      TESK_LOG(indexclient_logger, warning)
          << "InitKvMasterChannel Failed, message:" << logger::Outside(error.Message())
          << ", retry InitKvMasterChannel, retry_num=" << refresh_retry_count_.load();
    }
    if (error.Code() == 0) break;
    // A stub shutting down stops retrying at once.
    if (refresh_retry_count_.fetch_add(1) >= kMaxRefreshAttempts - 1 || IsShutdown()) break;
  }
  refresh_retry_count_.store(0);
  return error;
}

void TeskServiceStub::AddServerStubs() {
  const std::vector<std::string> servers = master_stub_->index_servers();
  TESK_LOG(indexclient_logger, info) << "Server list size = " << servers.size();
  for (const std::string& address : servers) {
    auto found = server_stubs_.find(address);
    if (found != server_stubs_.end()) {
      found->second->UpdateShardSubQueueMap();
      continue;
    }
    auto stub = std::make_shared<KsServerStub>(address);
    common::Error init_error = stub->Init(options_);
    if (init_error.Code() != 0) {
      TESK_LOG(indexclient_logger, error) << "Init Server Stub failed: ret_code = "
                                          << init_error.Code() << " Message = "
                                          << logger::Outside(init_error.Message());
      continue;
    }
    server_stubs_.emplace(address, std::move(stub));
  }
}

void TeskServiceStub::SyncSlotTable() {
  const std::unordered_map<int32_t, std::string> slots = master_stub_->router()->slot_table();
  slots_without_stub_ = false;
  for (const auto& [slot, address] : slots) {
    bool same_server = false;
    const bool present = slot_stubs_.Visit(slot, [&](const std::shared_ptr<KsServerStub>& stub) {
      same_server = stub->server_address() == address;
    });
    if (present && same_server) continue;
    auto found = server_stubs_.find(address);
    if (found == server_stubs_.end()) {
      // The slot's old server no longer serves it.
      if (present) slot_stubs_.Erase(slot);
      TESK_LOG(indexclient_logger, error) << "No Stub found for server " << address;
      slots_without_stub_ = true;
      continue;
    }
    // One step, so that a look-up meanwhile finds the old stub or the new,
    // never none.
    slot_stubs_.InsertOrAssign(slot, found->second);
  }
}

void TeskServiceStub::PeriodUpdateSlotView() {
  TESK_LOG(indexclient_logger, debug) << "Begin period update slot view";
  UpdateShardView();
  // The timer is joined before the stub goes: its tasks may use `this`.
  timer_->DoExecuteAt("", 0,
                      std::chrono::steady_clock::now() + std::chrono::milliseconds(kRefreshPeriodMs),
                      [this] { PeriodUpdateSlotView(); });
}

void TeskServiceStub::AsyncUpdateShardView() {
  TESK_LOG(indexclient_logger, info) << "Handle AsyncUpdateShardView:";
  // In Init (its own refresh is under way), or shut down (no more refreshes).
  if (!timer_ || IsShutdown()) return;
  // A refresh that has not started yet serves this request too. One task
  // per request would pile up while a refresh waits for an unreachable
  // master (memory without bound during an error storm), and each would then
  // run a refresh of its own long after the errors stopped.
  if (refresh_queued_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t id = timer_->DoExecuteAt("", 0, std::chrono::steady_clock::now(), [this] {
    refresh_queued_.store(false, std::memory_order_release);
    UpdateShardView();
  });
  if (id == 0) refresh_queued_.store(false, std::memory_order_release);  // stopping
}

bool TeskServiceStub::IsRoutingError(int32_t code) {
  switch (std::abs(static_cast<int64_t>(code))) {
    case error::CC_CONNECT_FAIL:
    case error::SS_NOT_RESPONSIBLE_SUBQUEUE:
    case error::SS_SLOT_ALREADY_CLOSED:
    case error::KC_SLOT_VIEW_NOT_MATCH:
    case error::KC_BRPC_CNTL_FAIL:
    case error::IS_SHARD_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

void TeskServiceStub::HandleIOError(int32_t code) {
  if (!IsRoutingError(code)) return;
  TESK_LOG(indexclient_logger, info) << "Handle Io  async update indexview:" << code;
  AsyncUpdateShardView();
}

std::shared_ptr<KsServerStub> TeskServiceStub::GetServerStubBySlot(int32_t slot) const {
  std::shared_ptr<KsServerStub> stub;
  slot_stubs_.Visit(slot, [&](const std::shared_ptr<KsServerStub>& s) { stub = s; });
  return stub;
}

std::shared_ptr<rpc::Channel> TeskServiceStub::GetRpcChannelBySlot(int32_t slot) const {
  std::shared_ptr<rpc::Channel> channel;
  slot_stubs_.Visit(slot, [&](const std::shared_ptr<KsServerStub>& s) { channel = s->io_channel(); });
  return channel;
}

std::shared_ptr<rpc::Channel> TeskServiceStub::GetStreamChannelBySlot(int32_t slot) const {
  std::shared_ptr<rpc::Channel> channel;
  slot_stubs_.Visit(slot,
                    [&](const std::shared_ptr<KsServerStub>& s) { channel = s->stream_channel(); });
  return channel;
}

// --- Tasks -------------------------------------------------------------------

bool TeskServiceStub::PushTask(std::unique_ptr<Task>* task) {
  if (IsShutdown()) return false;
  return tasks_.Push(task);
}

int32_t TeskServiceStub::Completion(int32_t n) { return tasks_.RunTasks(n); }

void TeskServiceStub::Shutdown() {
  if (!shutdown_.exchange(true, std::memory_order_acq_rel)) {
    TESK_LOG(indexclient_logger, info) << "Shutdown tesk service stub: routing refreshes stop";
  }
  // A refresh waiting for a master leader stops waiting; one between
  // attempts makes no more.
  master_stub_->Abort();
  // Joined here, not only by the destructor: calls in flight may keep the
  // stub after its client is gone, and its timer thread must not outlive
  // the client (a refresh running on, or a thread left unjoined, while the
  // process exits).
  if (timer_) timer_->Join();
  tasks_.Clear();
}

}  // namespace plimb::tesk::common::coordinator::teskclient
