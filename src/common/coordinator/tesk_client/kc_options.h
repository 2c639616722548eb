// The native client's options: the time-outs of every channel to the masters
// and index servers (ManageChannelOption), and the record the service stub
// loads from the "kvclient" section of the main configuration file.
// Plain values; not thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace plimb::tesk::network {

struct ManageChannelOption {
  int32_t connect_timeout_ms = 500;  // connection time-out of a channel, ms
  int32_t timeout_ms = 500;          // time-out of one call, ms
};

}  // namespace plimb::tesk::network

namespace plimb::tesk::kv::kc {

// Filled by TeskServiceStub::LoadConfig. Only `channel_option` changes
// behaviour; the other members are reported in the option record.
struct Options {
  std::string km_endpoints;           // km_addr_list (logged, not used to connect)
  int32_t poll_task_num = 0;          // kc_poll_task_num
  int32_t connect_km_max_retry_num = 0;  // kc_connect_km_max_retry_num
  int32_t max_inflight_io_num = 0;    // kc_max_inflight_io_num
  int32_t max_inflight_io_bytes = 0;  // kc_max_inflight_io_bytes
  uint64_t io_timeout = 0;            // kc_io_timeout
  network::ManageChannelOption channel_option;  // connect_timeout_ms, timeout_ms
};

}  // namespace plimb::tesk::kv::kc
