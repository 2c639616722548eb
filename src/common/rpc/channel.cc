/*
 * Validates a server address and options into a CallTarget, then hands each CallMethod to a
 * ClientCall that shares that target and does the sending, waiting and retrying.
 */
#include "common/rpc/channel.h"

#include "common/rpc/client_call.h"

namespace plimb::tesk::rpc {

// The placeholder target has valid == false, so a call before Init ends with EINVAL rather than
// dereferencing null.
Channel::Channel() : target_(std::make_shared<CallTarget>()) {}
Channel::~Channel() = default;

int Channel::Init(const char* server_addr_and_port, const ChannelOptions* options) {
  EndPoint server;
  if (server_addr_and_port == nullptr || hostname2endpoint(server_addr_and_port, &server) != 0) {
    return -1;
  }
  return Init(server, options);
}

int Channel::Init(const EndPoint& server, const ChannelOptions* options) {
  ChannelOptions chosen = options != nullptr ? *options : ChannelOptions();
  if (!chosen.protocol.empty() && chosen.protocol != "baidu_std") return -1;
  switch (chosen.connection_type) {
    case CONNECTION_TYPE_UNKNOWN:
      chosen.connection_type = CONNECTION_TYPE_SINGLE;
      break;
    case CONNECTION_TYPE_SINGLE:
    case CONNECTION_TYPE_POOLED:
    case CONNECTION_TYPE_SHORT:
      break;
    default:
      return -1;
  }
  // Blanks around the group name do not make another group.
  std::string& group = chosen.connection_group;
  // An all-blank group becomes empty: npos erases everything here, and below npos + 1 wraps to 0.
  group.erase(0, group.find_first_not_of(" \t\r\n"));
  group.erase(group.find_last_not_of(" \t\r\n") + 1);
  // Replaced, not modified: calls in flight keep the old target, and a failed Init leaves the
  // previous one in place.
  target_ = std::make_shared<CallTarget>(server, std::move(chosen));
  return 0;
}

const ChannelOptions& Channel::options() const { return target_->options; }

void Channel::CallMethod(const google::protobuf::MethodDescriptor* method,
                         google::protobuf::RpcController* controller,
                         const google::protobuf::Message* request,
                         google::protobuf::Message* response, google::protobuf::Closure* done) {
  // Must be owned by a shared_ptr, since the call uses shared_from_this to outlive this function
  // when done is set.
  auto call = std::make_shared<ClientCall>(target_, method, static_cast<Controller*>(controller),
                                           response, done);
  call->Start(*request);
}

}  // namespace plimb::tesk::rpc
