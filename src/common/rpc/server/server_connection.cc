#include "common/rpc/server/server_connection.h"

#include <arpa/inet.h>

#include <cerrno>

#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/rpc/frame_codec.h"
#include "common/rpc/rpc_errno.h"
#include "common/rpc/runtime.h"
#include "common/rpc/stream_impl.h"
#include "common/rpc/stream_internal.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::rpc {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The response of a request that carried a stream `accepted` by its
// handler: written and the stream connected in one step, so the handler's
// earlier writes follow the response and later ones (or a close) find the
// stream connected. A stream closed before its response sends CLOSE to the
// client's stream right after it. Returns the connection's answer to the
// write.
int SendAcceptedStreamResponse(const ServerRequest& request, StreamId accepted,
                               std::string response) {
  int rc = 0;
  std::shared_ptr<Stream> stream = Stream::Find(accepted);
  if (stream != nullptr && stream->SetConnected(&response, &rc)) return rc;
  wire::StreamFrameMeta close;
  close.set_stream_id(request.meta.stream_settings().stream_id());
  close.set_source_stream_id(static_cast<int64_t>(accepted));
  close.set_frame_type(wire::FRAME_TYPE_CLOSE);
  AppendStreamFrame(close, {}, &response);
  return request.conn->Write(std::move(response));
}

// An answer that its connection refused while it works (EOVERCROWDED: too
// much waits unsent) is lost: the client's call ends only at its deadline.
// It is logged, with its call and connection. One refused because the
// connection failed or closes is not: the client learns of that failure.
void LogDroppedAnswer(const ServerRequest& request, size_t bytes, int rc) {
  if (rc != EOVERCROWDED) return;
  const wire::RpcRequestMeta& call = request.meta.request();
  TESK_LOG(common_logger, error)
      << "server dropped its answer to " << call.service_name() << "/" << call.method_name()
      << " (correlation_id=" << request.meta.correlation_id() << ", " << bytes
      << " bytes): connection " << endpoint2str(request.conn->local_side()) << " <- "
      << endpoint2str(request.conn->remote_side())
      << " refused it with EOVERCROWDED, too much waits unsent";
}

// Sends the response to `request`: the error of `cntl` if it failed, else
// `response`. Wrapped in a DATA frame of the client's stream when the
// request carried one. `send`: who sends a plain response (one that
// connects a stream is sent at once).
// An answer larger than kMaxBodySize, which the client would refuse (and
// which could never be queued whole), is replaced by an EMSGSIZE error.
// An answer the connection refuses closes the stream it would have
// connected.
void SendResponse(const ServerRequest& request, Controller* cntl,
                  const google::protobuf::Message* response, StreamId accepted,
                  Connection::Send send = Connection::Send::kNow) {
  std::string payload;
  int code = cntl->ErrorCode();
  std::string text = cntl->ErrorText();
  if (code == 0 && response != nullptr) {
    if (!response->IsInitialized()) {
      code = EINTERNAL;
      text = "[E2001]Fail to serialize response";
    } else if (const size_t size = response->ByteSizeLong(); size > kMaxBodySize) {
      // Found before the copy, however long that would take.
      code = EMSGSIZE;
      text = FrameLimitText("response", size);
    } else if (!response->SerializeToString(&payload)) {
      code = EINTERNAL;
      text = "[E2001]Fail to serialize response";
      payload.clear();
    }
  }
  bool stream_ok = false;
  std::string frame;
  for (;;) {
    if (code != 0) {
      if (code < 0) code = EINTERNAL;
      payload.clear();
      text = "[" + endpoint2str(request.conn->local_side()) + "]" + text;
    }
    wire::RpcMeta meta;
    wire::RpcResponseMeta* response_meta = meta.mutable_response();
    response_meta->set_error_code(code);
    if (!text.empty()) response_meta->set_error_text(text);
    meta.set_compress_type(0);
    meta.set_correlation_id(request.meta.correlation_id());
    std::shared_ptr<Stream> stream;
    if (accepted != INVALID_STREAM_ID && code == 0) stream = Stream::Find(accepted);
    stream_ok = stream != nullptr;
    if (stream_ok) stream->FillSettings(meta.mutable_stream_settings());
    frame.clear();
    AppendRpcFrame(meta, payload, {}, &frame);
    if (request.meta.has_stream_settings()) {
      wire::StreamFrameMeta wrapper;
      wrapper.set_stream_id(request.meta.stream_settings().stream_id());
      wrapper.set_source_stream_id(stream_ok ? static_cast<int64_t>(accepted)
                                             : kInvalidWireStreamId);
      wrapper.set_frame_type(wire::FRAME_TYPE_DATA);
      wrapper.set_has_continuation(false);
      std::string wrapped;
      AppendStreamFrame(wrapper, frame, &wrapped);
      frame.swap(wrapped);
    }
    if (frame.size() <= kMaxBodySize) break;
    text = FrameLimitText("response", frame.size());
    code = EMSGSIZE;
  }
  const size_t bytes = frame.size();
  if (stream_ok) {
    const int rc = SendAcceptedStreamResponse(request, accepted, std::move(frame));
    if (rc == 0) return;
    LogDroppedAnswer(request, bytes, rc);
    if (std::shared_ptr<Stream> unanswered = Stream::Find(accepted)) unanswered->Close(rc, false);
    return;
  }
  const int rc = request.conn->Write(std::move(frame), send);
  LogDroppedAnswer(request, bytes, rc);
  // The response failed: the accepted stream closes unconnected.
  if (accepted == INVALID_STREAM_ID) return;
  if (std::shared_ptr<Stream> failed = Stream::Find(accepted)) failed->Close(code != 0 ? code : rc, false);
}

}  // namespace

void ServerConnection::FinishHandler(Controller* cntl, google::protobuf::Message* request_message,
                                     google::protobuf::Message* response) {
  std::shared_ptr<const ServerRequest> request = std::move(cntl->server_request_);
  // Every request is read from a ServerConnection.
  auto* conn = static_cast<ServerConnection*>(request->conn.get());
  const bool others = conn->serving_.fetch_sub(1, std::memory_order_relaxed) > 1;
  SendResponse(*request, cntl, response, cntl->accepted_stream(),
               others ? Send::kSoon : Send::kNow);
  delete request_message;
  delete response;
  delete cntl;
  request->server->HandlerEnded();
}

int StreamAccept(StreamId* response_stream, Controller& cntl, const StreamOptions* options) {
  const ServerRequest* request = cntl.server_request_.get();
  if (response_stream == nullptr || request == nullptr || !request->meta.has_stream_settings() ||
      cntl.accepted_stream_ != INVALID_STREAM_ID) {
    return -1;
  }
  std::shared_ptr<Stream> stream = Stream::Create(options ? *options : StreamOptions(), false);
  std::shared_ptr<ServerState> server = request->server;
  server->StreamAccepted();
  stream->SetOnFinished([server] { server->StreamFinished(); });
  // A stream that cannot be hosted (the connection failed) is closed at once;
  // the handler still gets its on_closed.
  stream->SetPeer(request->conn, request->meta.stream_settings());
  cntl.accepted_stream_ = stream->id();
  *response_stream = stream->id();
  return 0;
}

std::shared_ptr<ServerConnection> ServerConnection::Adopt(tcp::socket& socket,
                                                          std::shared_ptr<ServerState> server) {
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
                                   std::shared_ptr<ServerState> server)
    : Connection(io, remote, /*callers_read=*/false), server_(std::move(server)) {}

void ServerConnection::OnClosed(int error, const std::string& text) {
  std::lock_guard<std::mutex> lock(server_->mu);
  server_->connections.erase(this);
}

bool ServerConnection::OnRpcFrame(Frame&& frame) {
  auto request = std::make_shared<ServerRequest>();
  wire::RpcMeta& meta = request->meta;
  if (!ParseRpcMeta(frame.meta, &meta) || !meta.has_request()) return false;
  request->server = server_;
  request->conn = shared_from_this();

  // Answers that need no handler are sent from here; they run no user code.
  Controller early;
  early.server_side_ = true;
  const std::string& service_name = meta.request().service_name();
  const std::string& method_name = meta.request().method_name();
  // The handler's slot is taken before the service is looked up: Join waits
  // for every slot to end, and only then are the services deleted, so a
  // request read during a graceful stop never meets a deleted service.
  const bool started = server_->TryStartHandler();
  google::protobuf::Service*& service = request->service;
  const google::protobuf::MethodDescriptor*& method = request->method;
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
    SendResponse(*request, &early, nullptr, INVALID_STREAM_ID);
    if (started) server_->HandlerEnded();
    return true;
  }

  frame.body.resize(frame.body.size() - static_cast<size_t>(meta.attachment_size()));
  request->body = std::move(frame.body);
  serving_.fetch_add(1, std::memory_order_relaxed);
  // Only the last request of a read is served here; an earlier one goes to
  // a worker, so that one connection's requests use many cores.
  if (held_ != nullptr) {
    Runtime::Get().workers().Submit([earlier = std::move(held_)] { Serve(earlier); });
  }
  held_ = std::move(request);
  return true;
}

bool ServerConnection::OnStreamFrame(const std::shared_ptr<Connection>& self, Frame&& frame) {
  return HandleStreamFrame(self, std::move(frame), /*responses=*/nullptr);
}

void ServerConnection::OnReadEnd() {
  if (held_ == nullptr) return;
  Serve(std::move(held_));
}

void ServerConnection::Serve(std::shared_ptr<const ServerRequest> request) {
  auto* cntl = new Controller();
  cntl->server_side_ = true;
  cntl->remote_side_ = request->conn->remote_side();
  cntl->local_side_ = request->conn->local_side();
  cntl->log_id_ = request->meta.request().log_id();
  cntl->server_request_ = request;
  google::protobuf::Service* service = request->service;
  const google::protobuf::MethodDescriptor* method = request->method;
  google::protobuf::Message* req = service->GetRequestPrototype(method).New();
  google::protobuf::Message* response = service->GetResponsePrototype(method).New();
  if (!(req->ParsePartialFromString(request->body) && req->IsInitialized())) {
    cntl->SetFailed(EREQUEST, "Fail to parse request message, request_size=%zu",
                    request->body.size());
    FinishHandler(cntl, req, response);
    return;
  }
  service->CallMethod(method, cntl, req, response,
                      NewCallback(&ServerConnection::FinishHandler, cntl, req, response));
}

}  // namespace plimb::tesk::rpc
