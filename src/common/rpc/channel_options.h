// ChannelOptions: how a Channel reaches its server (channel.h). A plain value.
#pragma once

#include <cstdint>
#include <string>

namespace plimb::tesk::rpc {

enum ConnectionType {
  CONNECTION_TYPE_UNKNOWN = 0,  // the protocol's default: single
  CONNECTION_TYPE_SINGLE = 1,   // one shared connection, calls multiplexed
  CONNECTION_TYPE_POOLED = 2,   // one call per connection at a time
  CONNECTION_TYPE_SHORT = 4,    // a new connection per call
};

struct ChannelOptions {
  // Limit of one connection attempt, ms; <= 0: only the call's deadline.
  int32_t connect_timeout_ms = 200;
  // Deadline of a whole call, retries included, ms; -1: none.
  int32_t timeout_ms = 500;
  // Further attempts after a failure in the retry set.
  int max_retry = 3;
  // Only "baidu_std" is spoken.
  std::string protocol = "baidu_std";
  ConnectionType connection_type = CONNECTION_TYPE_UNKNOWN;
  // Channels of different groups to one server use different connections.
  std::string connection_group;
};

}  // namespace plimb::tesk::rpc
