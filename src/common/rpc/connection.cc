#include "common/rpc/connection.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "common/rpc/rpc_errno.h"
#include "common/rpc/stream_internal.h"

namespace plimb::tesk::rpc {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr size_t kReadChunk = 64 * 1024;

EndPoint ToEndPoint(const tcp::endpoint& ep) {
  EndPoint point;
  point.ip.s_addr = htonl(ep.address().to_v4().to_uint());
  point.port = ep.port();
  return point;
}

}  // namespace

Connection::Connection(asio::io_context& io, const EndPoint& remote)
    : io_(io), socket_(io), connect_timer_(io), remote_(remote) {}

Connection::~Connection() = default;

int Connection::error() const {
  std::lock_guard<std::mutex> lock(write_mu_);
  return error_;
}

std::string Connection::error_text() const {
  std::lock_guard<std::mutex> lock(write_mu_);
  return error_text_;
}

EndPoint Connection::local_side() const {
  std::lock_guard<std::mutex> lock(write_mu_);
  return local_;
}

bool Connection::AddStream(int64_t stream_id) {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (error_ != 0) return false;
  streams_.insert(stream_id);
  return true;
}

void Connection::RemoveStream(int64_t stream_id) {
  std::lock_guard<std::mutex> lock(write_mu_);
  streams_.erase(stream_id);
}

void Connection::StartConnect(int timeout_ms) {
  auto self = shared_from_this();
  asio::post(io_, [self, timeout_ms] {
    if (self->failed()) return;
    tcp::endpoint ep(asio::ip::address_v4(ntohl(self->remote_.ip.s_addr)), self->remote_.port);
    if (timeout_ms > 0) {
      self->connect_timer_.expires_after(std::chrono::milliseconds(timeout_ms));
      self->connect_timer_.async_wait([self](const boost::system::error_code& ec) {
        if (ec) return;
        self->Fail(ETIMEDOUT, "Fail to connect " + endpoint2str(self->remote_) +
                                  ": Connection timed out");
      });
    }
    self->socket_.async_connect(ep, [self](const boost::system::error_code& ec) {
      self->connect_timer_.cancel();
      if (ec) {
        const int code = ec == asio::error::operation_aborted ? ETIMEDOUT : ec.value();
        self->Fail(code, "Fail to connect " + endpoint2str(self->remote_) + ": " +
                             std::strerror(code));
        return;
      }
      self->OnConnected();
    });
  });
}

void Connection::StartAccepted(tcp::socket socket) {
  socket_ = std::move(socket);
  auto self = shared_from_this();
  asio::post(io_, [self] { self->OnConnected(); });
}

void Connection::OnConnected() {
  boost::system::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  socket_.native_non_blocking(true, ec);
  const tcp::endpoint local = socket_.local_endpoint(ec);
  bool flush;
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (error_ != 0) return;  // failed meanwhile; the close is queued
    if (!ec) local_ = ToEndPoint(local);
    connected_ = true;
    flush = out_pos_ < out_.size();
    flushing_ = flush;
  }
  if (flush) FlushOnIoThread();
  StartRead();
}

int Connection::Write(std::string bytes) {
  std::unique_lock<std::mutex> lock(write_mu_);
  if (error_ != 0) return error_;
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
  }
  if (!connected_ || flushing_) {
    out_.append(bytes);
    return 0;
  }
  // Nothing queued: try the socket directly from this thread, which saves
  // a hand-over to the I/O thread on the common path.
  out_ = std::move(bytes);
  const int rc = SendQueuedLocked();
  if (rc == 0) return 0;
  if (rc == EAGAIN) {
    flushing_ = true;
    lock.unlock();
    auto self = shared_from_this();
    asio::post(io_, [self] { self->FlushOnIoThread(); });
    return 0;
  }
  lock.unlock();
  Fail(rc, std::string("Fail to write into ") + endpoint2str(remote_) + ": " + std::strerror(rc));
  return rc;
}

int Connection::SendQueuedLocked() {
  const int fd = socket_.native_handle();
  while (out_pos_ < out_.size()) {
    const ssize_t n =
        ::send(fd, out_.data() + out_pos_, out_.size() - out_pos_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return EAGAIN;
      return errno;
    }
    out_pos_ += static_cast<size_t>(n);
  }
  out_.clear();
  out_pos_ = 0;
  return 0;
}

void Connection::FlushOnIoThread() {
  std::unique_lock<std::mutex> lock(write_mu_);
  if (!connected_) return;  // closed meanwhile
  const int rc = SendQueuedLocked();
  if (rc == 0) {
    flushing_ = false;
    return;
  }
  lock.unlock();
  if (rc == EAGAIN) {
    auto self = shared_from_this();
    socket_.async_wait(tcp::socket::wait_write, [self](const boost::system::error_code& ec) {
      if (!ec) self->FlushOnIoThread();
    });
    return;
  }
  Fail(rc, std::string("Fail to write into ") + endpoint2str(remote_) + ": " + std::strerror(rc));
}

void Connection::Fail(int error, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (error_ != 0) return;
    error_ = error != 0 ? error : EFAILEDSOCKET;
    error_text_ = text;
    failed_.store(true, std::memory_order_release);
  }
  auto self = shared_from_this();
  asio::post(io_, [self] { self->CloseOnIoThread(); });
}

void Connection::CloseOnIoThread() {
  std::unordered_set<int64_t> streams;
  int error;
  std::string text;
  {
    // Direct sends stop before the descriptor is closed.
    std::lock_guard<std::mutex> lock(write_mu_);
    connected_ = false;
    streams.swap(streams_);
    error = error_;
    text = error_text_;
    out_.clear();
    out_pos_ = 0;
  }
  boost::system::error_code ec;
  connect_timer_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  OnClosed(error, text);
  for (int64_t id : streams) OnHostConnectionFailed(id, error, text);
}

void Connection::StartRead() {
  auto self = shared_from_this();
  char* buf = reader_.Prepare(kReadChunk);
  socket_.async_read_some(
      asio::buffer(buf, kReadChunk), [self](const boost::system::error_code& ec, size_t n) {
        if (ec) {
          if (ec == asio::error::eof) {
            self->Fail(EEOF, "Got EOF of " + endpoint2str(self->remote_));
          } else if (ec != asio::error::operation_aborted) {
            self->Fail(ec.value(), "Fail to read from " + endpoint2str(self->remote_) + ": " +
                                       ec.message());
          }
          return;
        }
        self->reader_.Commit(n);
        Frame frame;
        std::string error;
        for (;;) {
          const FrameReader::Status status = self->reader_.Next(&frame, &error);
          if (status == FrameReader::Status::kNeedMore) break;
          if (status == FrameReader::Status::kError) {
            self->Fail(EINVAL, error);
            return;
          }
          const bool ok = frame.kind == FrameKind::kRpc
                              ? self->OnRpcFrame(std::move(frame))
                              : HandleStreamFrame(self, std::move(frame));
          if (!ok) {
            self->Fail(EINVAL, "Fail to parse the meta of a frame from " +
                                   endpoint2str(self->remote_));
            return;
          }
          if (self->failed()) return;
        }
        self->StartRead();
      });
}

}  // namespace plimb::tesk::rpc
