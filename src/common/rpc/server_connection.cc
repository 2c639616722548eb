#include "common/rpc/server_connection.h"

#include <arpa/inet.h>

#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/rpc/rpc_errno.h"
#include "common/rpc/runtime.h"
#include "common/rpc/server_state.h"
#include "common/rpc/stream_internal.h"

namespace plimb::tesk::rpc {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// What the response of one request needs to know about it.
struct RequestInfo {
  std::shared_ptr<Server::State> server;
  std::shared_ptr<Connection> conn;
  int64_t correlation_id = 0;
  bool has_stream = false;
  int64_t client_stream = 0;  // the client's id of its stream, when has_stream
};

// Sends the response for `info`: the error of `cntl` if it failed, else
// `response`. Wrapped in a DATA frame of the client's stream when the
// request carried one.
void SendResponse(const RequestInfo& info, Controller* cntl,
                  const google::protobuf::Message* response, StreamId accepted) {
  wire::RpcMeta meta;
  std::string payload;
  int code = cntl->ErrorCode();
  std::string text = cntl->ErrorText();
  if (code == 0 && response != nullptr &&
      !(response->IsInitialized() && response->SerializeToString(&payload))) {
    code = EINTERNAL;
    text = "[E2001]Fail to serialize response";
    payload.clear();
  }
  if (code != 0) {
    if (code < 0) code = EINTERNAL;
    payload.clear();
    text = "[" + endpoint2str(info.conn->local_side()) + "]" + text;
  }
  wire::RpcResponseMeta* response_meta = meta.mutable_response();
  response_meta->set_error_code(code);
  if (!text.empty()) response_meta->set_error_text(text);
  meta.set_compress_type(0);
  meta.set_correlation_id(info.correlation_id);
  const bool stream_ok = accepted != INVALID_STREAM_ID && code == 0 &&
                         FillResponseStreamSettings(accepted, meta.mutable_stream_settings());
  std::string frame;
  AppendRpcFrame(meta, payload, {}, &frame);
  if (info.has_stream) {
    wire::StreamFrameMeta wrapper;
    wrapper.set_stream_id(info.client_stream);
    wrapper.set_source_stream_id(stream_ok ? static_cast<int64_t>(accepted)
                                           : kInvalidWireStreamId);
    wrapper.set_frame_type(wire::FRAME_TYPE_DATA);
    wrapper.set_has_continuation(false);
    std::string wrapped;
    AppendStreamFrame(wrapper, frame, &wrapped);
    frame.swap(wrapped);
  }
  if (stream_ok) {
    SendAcceptedStreamResponse(accepted, info.client_stream, std::move(frame), info.conn);
    return;
  }
  const int rc = info.conn->Write(std::move(frame));
  if (accepted != INVALID_STREAM_ID) OnStreamResponseFailed(accepted, code != 0 ? code : rc, text);
}

// The `done` of one handler run: answers, then frees the call's objects.
void FinishHandler(RequestInfo info, Controller* cntl, google::protobuf::Message* request,
                   google::protobuf::Message* response) {
  SendResponse(info, cntl, response, cntl->accepted_stream());
  delete request;
  delete response;
  delete cntl;
  info.server->HandlerEnded();
}

}  // namespace

struct ServerConnection::Request {
  RequestInfo info;
  google::protobuf::Service* service;
  const google::protobuf::MethodDescriptor* method;
  std::string body;  // the request message, the attachment cut off
  wire::RpcMeta meta;
};

std::shared_ptr<ServerConnection> ServerConnection::Adopt(tcp::socket& socket,
                                                          std::shared_ptr<Server::State> server) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  EndPoint remote;
  if (!ec) {
    remote.ip.s_addr = htonl(peer.address().to_v4().to_uint());
    remote.port = peer.port();
  }
  auto& io = static_cast<asio::io_context&>(socket.get_executor().context());
  return std::shared_ptr<ServerConnection>(new ServerConnection(io, remote, std::move(server)));
}

void ServerConnection::Start(tcp::socket socket) { StartAccepted(std::move(socket)); }

ServerConnection::ServerConnection(asio::io_context& io, const EndPoint& remote,
                                   std::shared_ptr<Server::State> server)
    : Connection(io, remote), server_(std::move(server)) {}

void ServerConnection::OnClosed(int error, const std::string& text) {
  std::lock_guard<std::mutex> lock(server_->mu);
  server_->connections.erase(this);
}

bool ServerConnection::OnRpcFrame(Frame&& frame) {
  wire::RpcMeta meta;
  if (!ParseRpcMeta(frame.meta, &meta) || !meta.has_request()) return false;
  RequestInfo info;
  info.server = server_;
  info.conn = shared_from_this();
  info.correlation_id = meta.correlation_id();
  info.has_stream = meta.has_stream_settings();
  if (info.has_stream) info.client_stream = meta.stream_settings().stream_id();

  // Answers that need no handler are sent from here; they run no user code.
  Controller early;
  early.server_side_ = true;
  const std::string& service_name = meta.request().service_name();
  const std::string& method_name = meta.request().method_name();
  // The handler's slot is taken before the service is looked up: Join waits
  // for every slot to end, and only then are the services deleted, so a
  // request read during a graceful stop never meets a deleted service.
  const bool started = server_->TryStartHandler();
  google::protobuf::Service* service = nullptr;
  const google::protobuf::MethodDescriptor* method = nullptr;
  if (!started) {
    early.SetFailed(ELOGOFF, "Server is stopping");
  } else if ((service = server_->FindService(service_name)) == nullptr) {
    // As brpc: a full name (with a dot) names a method nobody serves; only
    // a short name can name a missing service.
    if (service_name.find('.') != std::string::npos) {
      early.SetFailed(ENOMETHOD, "Fail to find method=%s/%s", service_name.c_str(),
                      method_name.c_str());
    } else {
      early.SetFailed(ENOSERVICE, "Fail to find service=%s", service_name.c_str());
    }
  } else if ((method = service->GetDescriptor()->FindMethodByName(method_name)) == nullptr) {
    early.SetFailed(ENOMETHOD, "Fail to find method=%s/%s", service_name.c_str(),
                    method_name.c_str());
  } else if (meta.compress_type() != 0) {
    early.SetFailed(EREQUEST, "Fail to parse request, CompressType=%d", meta.compress_type());
  } else if (meta.attachment_size() < 0 ||
             static_cast<size_t>(meta.attachment_size()) > frame.body.size()) {
    early.SetFailed(EREQUEST, "attachment_size=%d is larger than request_size=%zu",
                    meta.attachment_size(), frame.body.size());
  }
  if (early.Failed()) {
    SendResponse(info, &early, nullptr, INVALID_STREAM_ID);
    if (started) server_->HandlerEnded();
    return true;
  }

  frame.body.resize(frame.body.size() - static_cast<size_t>(meta.attachment_size()));
  // Only the last request of a read is served here; an earlier one goes to
  // a worker, so that one connection's requests use many cores.
  if (held_ != nullptr) {
    Runtime::Get().workers().Submit([request = std::move(held_)] { Serve(*request); });
  }
  held_ = std::make_shared<Request>(
      Request{std::move(info), service, method, std::move(frame.body), std::move(meta)});
  return true;
}

void ServerConnection::OnReadEnd() {
  if (held_ == nullptr) return;
  std::shared_ptr<Request> request = std::move(held_);
  Serve(*request);
}

void ServerConnection::Serve(const Request& request) {
  const RequestInfo& info = request.info;
  auto* cntl = new Controller();
  cntl->server_side_ = true;
  cntl->remote_side_ = info.conn->remote_side();
  cntl->local_side_ = info.conn->local_side();
  cntl->log_id_ = request.meta.request().log_id();
  cntl->server_state_ = info.server;
  cntl->server_connection_ = info.conn;
  if (request.meta.has_stream_settings()) {
    cntl->has_remote_stream_ = true;
    cntl->remote_stream_settings_ = request.meta.stream_settings();
  }
  google::protobuf::Service* service = request.service;
  const google::protobuf::MethodDescriptor* method = request.method;
  google::protobuf::Message* req = service->GetRequestPrototype(method).New();
  google::protobuf::Message* response = service->GetResponsePrototype(method).New();
  if (!(req->ParsePartialFromString(request.body) && req->IsInitialized())) {
    cntl->SetFailed(EREQUEST, "Fail to parse request message, request_size=%zu",
                    request.body.size());
    FinishHandler(info, cntl, req, response);
    return;
  }
  service->CallMethod(method, cntl, req, response,
                      NewCallback(&FinishHandler, info, cntl, req, response));
}

}  // namespace plimb::tesk::rpc
