#include "common/rpc/connection.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/rpc/rpc_errno.h"
#include "common/rpc/runtime.h"

namespace plimb::tesk::rpc {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr size_t kReadChunk = 64 * 1024;
// Rounds a writer sends before it hands the rest to the I/O thread.
constexpr int kMaxDrainRounds = 8;
// Most bytes queued on one connection and not yet handed to the socket
// before a further frame is refused: one largest frame, so that such a frame
// on its way never crowds out the frames beside it.
constexpr size_t kMaxUnwrittenBytes = kFrameHeaderSize + kMaxBodySize;
// A frame up to this size is copied into the queue's string of small frames
// (a copy costs less than a block of its own: an allocation on the writer,
// a free on the sender, a piece of the send); a larger one is queued by
// reference.
constexpr size_t kCopiedFrameBytes = 16 * 1024;
// How long a connection stays idle before the small frames' strings give
// back what a burst grew beyond kRetainedCopyBytes. Not at once: a stream
// of small messages goes idle between bursts, and growing the strings anew
// after each (large allocations, page faults) cost it most of its rate.
constexpr auto kIdleTrimDelay = std::chrono::milliseconds(200);

EndPoint ToEndPoint(const tcp::endpoint& ep) {
  EndPoint point;
  point.ip.s_addr = htonl(ep.address().to_v4().to_uint());
  point.port = ep.port();
  return point;
}

}  // namespace

Connection::Connection(asio::io_context& io, const EndPoint& remote, bool callers_read)
    : io_(io),
      callers_read_(callers_read),
      socket_(io),
      watch_(io),
      connect_timer_(io),
      remote_(remote) {}

Connection::~Connection() {
  if (owns_fd_) ::close(fd_);
}

int Connection::error() const {
  std::lock_guard<std::mutex> lock(write_mu_);
  return error_;
}

std::string Connection::error_text() const {
  std::lock_guard<std::mutex> lock(write_mu_);
  return error_text_;
}

EndPoint Connection::local_side() const {
  // Written once, before local_known_; read by every call's completion, so
  // not under write_mu_, which the writers of the connection hold.
  if (local_known_.load(std::memory_order_acquire)) return local_;
  return EndPoint();
}

bool Connection::AddStream(int64_t stream_id, std::weak_ptr<Hosted> stream) {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (error_ != 0) return false;
  streams_.emplace(stream_id, std::move(stream));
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
      // A timer that expired while the I/O thread was busy runs even when
      // cancelled, maybe after the connect's handler: it must not fail a
      // connection that connected (its requests are sent and would be sent
      // again by a retry).
      self->connect_timer_.async_wait([self](const boost::system::error_code& ec) {
        if (ec || self->connect_ended_) return;
        self->Fail(ETIMEDOUT, "Fail to connect " + endpoint2str(self->remote_) +
                                  ": Connection timed out");
      });
    }
    self->socket_.async_connect(ep, [self](const boost::system::error_code& ec) {
      self->connect_ended_ = true;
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
  if (callers_read_) {
    // Out of the I/O thread's epoll set (input a caller reads must not wake
    // it), into one of its own, armed as needed.
    const int watch = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLONESHOT;  // nothing wanted yet
    if (watch < 0 || ::epoll_ctl(watch, EPOLL_CTL_ADD, socket_.native_handle(), &event) != 0) {
      const int error = errno;
      if (watch >= 0) ::close(watch);
      Fail(error, std::string("Fail to watch the socket: ") + std::strerror(error));
      return;
    }
    watch_.assign(watch, ec);
    if (ec) {
      ::close(watch);
      Fail(ec.value(), "Fail to watch the socket: " + ec.message());
      return;
    }
    fd_ = socket_.release(ec);
    owns_fd_ = true;
  } else {
    fd_ = socket_.native_handle();
  }
  bool drain;
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (error_ != 0) return;  // failed or closing meanwhile; the close is queued
    if (!ec) {
      local_ = ToEndPoint(local);
      local_known_.store(true, std::memory_order_release);
    }
    connected_ = true;
    drain = QueuedLocked() && !sending_;
    sending_ = drain;
  }
  auto self = shared_from_this();
  StartWait(self);
  if (drain) Drain();
  WaitForInput(self);
}

int Connection::Write(std::string bytes, Send send) {
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (const int rc = AdmitLocked(); rc != 0) return rc;
    unsent_ += bytes.size();
    if (bytes.size() <= kCopiedFrameBytes) {
      out_copied_.append(bytes);
    } else {
      EndCopiedLocked();
      out_.adopt(std::move(bytes));
    }
    if (!TakeSendingLocked()) return 0;
  }
  return SendQueued(send);
}

int Connection::Write(IOBuf bytes, Send send) {
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (const int rc = AdmitLocked(); rc != 0) return rc;
    unsent_ += bytes.size();
    if (bytes.size() <= kCopiedFrameBytes) {
      for (size_t i = 0; i < bytes.backing_block_num(); ++i) out_copied_ += bytes.backing_block(i);
    } else {
      EndCopiedLocked();
      out_.append(std::move(bytes));
    }
    if (!TakeSendingLocked()) return 0;
  }
  return SendQueued(send);
}

size_t Connection::CopiedFrameStorage(bool* settled) const {
  std::lock_guard<std::mutex> lock(write_mu_);
  *settled = !sending_ && !QueuedLocked() && !trim_armed_;
  return out_copied_.capacity() + sending_copied_.capacity();
}

bool Connection::ArmTrimLocked() {
  if (trim_armed_) return false;
  if (sending_copied_.capacity() <= kRetainedCopyBytes &&
      out_copied_.capacity() <= kRetainedCopyBytes) {
    return false;
  }
  trim_armed_ = true;
  takes_at_arm_ = takes_;
  return true;
}

void Connection::ScheduleTrim() {
  std::weak_ptr<Connection> weak = weak_from_this();
  Runtime::Get().timer().Schedule(std::chrono::steady_clock::now() + kIdleTrimDelay, [weak] {
    if (std::shared_ptr<Connection> self = weak.lock()) self->TrimIfIdle();
  });
}

void Connection::TrimIfIdle() {
  std::string spent_sending, spent_out;  // freed outside the lock
  bool again = false;
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (sending_ || QueuedLocked()) {
      // Busy: the Drain that finds it idle again arms a new check.
      trim_armed_ = false;
    } else if (takes_ != takes_at_arm_) {
      // Idle again, but not for the whole delay.
      takes_at_arm_ = takes_;
      again = true;
    } else {
      if (sending_copied_.capacity() > kRetainedCopyBytes) spent_sending.swap(sending_copied_);
      if (out_copied_.capacity() > kRetainedCopyBytes) spent_out.swap(out_copied_);
      trim_armed_ = false;
    }
  }
  if (again) ScheduleTrim();
}

int Connection::AdmitLocked() const {
  if (error_ != 0) return error_;
  // A peer that stopped reading does not make us buffer without bound.
  if (unsent_ > kMaxUnwrittenBytes) return EOVERCROWDED;
  return 0;
}

void Connection::EndCopiedLocked() {
  if (!out_copied_.empty()) out_.adopt(std::move(out_copied_));
}

bool Connection::QueuedLocked() const { return !out_.empty() || !out_copied_.empty(); }

bool Connection::TakeSendingLocked() {
  // Another thread is sending: it takes the queued bytes along.
  if (!connected_ || sending_) return false;
  sending_ = true;
  return true;
}

int Connection::SendQueued(Send send) {
  if (send == Send::kSoon) {
    // The I/O thread sends what is queued by the time it runs Drain.
    auto self = shared_from_this();
    asio::post(io_, [self] { self->Drain(); });
    return 0;
  }
  // This thread sends, without a hand-over to the I/O thread; frames that
  // others queue meanwhile go out in the same system calls.
  return Drain();
}

int Connection::Drain() {
  for (int round = 0;; ++round) {
    bool idle = false;
    bool arm_trim = false;
    {
      std::lock_guard<std::mutex> lock(write_mu_);
      if (!connected_) {
        ClearSending();  // closed: what was not sent goes
        sending_ = false;
        return 0;
      }
      if (SendingEmpty()) {
        if (!QueuedLocked()) {
          sending_copied_.clear();
          sending_pos_ = 0;
          sending_ = false;
          // Idle: what a burst grew beyond the retained storage goes once
          // the connection stayed idle a while (TrimIfIdle); while frames
          // keep coming the two strings trade their storage.
          arm_trim = ArmTrimLocked();
          idle = true;
        } else if (round == kMaxDrainRounds) {
          // A writer does not send others' frames for ever: the I/O thread
          // takes over.
          auto self = shared_from_this();
          asio::post(io_, [self] { self->Drain(); });
          return 0;
        } else {
          sending_buf_.swap(out_);
          // The spent string's storage takes the next small frames.
          sending_copied_.clear();
          sending_pos_ = 0;
          sending_copied_.swap(out_copied_);
          ++takes_;
        }
      }
    }
    if (idle) {
      if (arm_trim) ScheduleTrim();
      return 0;
    }
    int rc = 0;
    const size_t sent = SendSome(&rc);
    {
      std::lock_guard<std::mutex> lock(write_mu_);
      unsent_ -= std::min(unsent_, sent);  // a close may have reset it
    }
    if (rc == 0) continue;
    if (rc == EAGAIN) {
      // The unsent rest stays where it is, before what is queued
      // meanwhile; nothing is copied back.
      WaitForRoom();
      return 0;
    }
    {
      std::lock_guard<std::mutex> lock(write_mu_);
      ClearSending();
      sending_ = false;
    }
    Fail(rc, std::string("Fail to write into ") + endpoint2str(remote_) + ": " + std::strerror(rc));
    return rc;
  }
}

size_t Connection::SendSome(int* error) {
  // Pieces per system call: enough for many small frames at once.
  constexpr size_t kMaxPieces = 64;
  const int fd = fd_;  // set before connected_
  size_t sent = 0;
  *error = 0;
  while (!SendingEmpty()) {
    iovec pieces[kMaxPieces];
    const size_t blocks = sending_buf_.backing_block_num();
    size_t count = std::min(kMaxPieces, blocks);
    for (size_t i = 0; i < count; ++i) {
      const std::string_view piece = sending_buf_.backing_block(i);
      pieces[i].iov_base = const_cast<char*>(piece.data());
      pieces[i].iov_len = piece.size();
    }
    if (count == blocks && count < kMaxPieces && sending_pos_ < sending_copied_.size()) {
      pieces[count].iov_base = sending_copied_.data() + sending_pos_;
      pieces[count].iov_len = sending_copied_.size() - sending_pos_;
      ++count;
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      const size_t framed = sending_buf_.pop_front(static_cast<size_t>(n));
      sending_pos_ += static_cast<size_t>(n) - framed;
      sent += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      *error = (errno == EAGAIN || errno == EWOULDBLOCK) ? EAGAIN : errno;
      break;
    }
  }
  return sent;
}

bool Connection::SendingEmpty() const {
  return sending_buf_.empty() && sending_pos_ == sending_copied_.size();
}

void Connection::ClearSending() {
  sending_buf_.clear();
  sending_copied_.clear();
  sending_pos_ = 0;
}

void Connection::WaitForRoom() {
  if (callers_read_) {
    std::lock_guard<std::mutex> lock(watch_mu_);
    want_room_ = true;
    Rearm();
    return;
  }
  auto self = shared_from_this();
  asio::post(io_, [self] {
    self->socket_.async_wait(tcp::socket::wait_write,
                             [self](const boost::system::error_code&) { self->Drain(); });
  });
}

void Connection::Fail(int error, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (failed_.load(std::memory_order_relaxed)) return;
    // A graceful close under way keeps its error.
    if (error_ == 0) {
      error_ = error != 0 ? error : EFAILEDSOCKET;
      error_text_ = text;
    }
    failed_.store(true, std::memory_order_release);
  }
  auto self = shared_from_this();
  asio::post(io_, [self] { self->CloseOnIoThread(); });
}

void Connection::CloseGracefully(int error, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (error_ != 0) return;
    error_ = error != 0 ? error : EFAILEDSOCKET;
    error_text_ = text;
  }
  auto self = shared_from_this();
  asio::post(io_, [self] {
    if (self->failed()) return;
    self->closing_ = true;
    if (!self->wait_armed_) {
      self->FinishGracefulClose(self);
      return;
    }
    // The pending read ends (cancelled, or with bytes that arrived just now)
    // and finishes the close.
    boost::system::error_code ec;
    self->socket_.cancel(ec);
  });
}

void Connection::FinishGracefulClose(const std::shared_ptr<Connection>& self) {
  // What has arrived by now, not what keeps arriving.
  const int fd = fd_;
  int available = 0;
  if (::ioctl(fd, FIONREAD, &available) != 0) available = 0;
  while (available > 0 && !failed()) {
    const size_t want = std::min(static_cast<size_t>(available), kReadChunk);
    const ssize_t n = ::recv(fd, reader_.Prepare(want), want, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reader_.Commit(static_cast<size_t>(n));
    available -= static_cast<int>(n);
    const bool ok = HandleFrames(self);
    OnReadEnd();
    if (!ok) return;
  }
  Fail(error(), error_text());
}

void Connection::CloseOnIoThread() {
  std::unordered_map<int64_t, std::weak_ptr<Hosted>> streams;
  int error;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    connected_ = false;
    streams.swap(streams_);
    error = error_;
    text = error_text_;
    out_.clear();
    out_copied_.clear();
    unsent_ = 0;
  }
  // The descriptor stays open until the connection is destroyed: a writer
  // may still be inside send() on it, and gets EPIPE from the shutdown.
  boost::system::error_code ec;
  connect_timer_.cancel();
  if (owns_fd_) {
    watch_.cancel(ec);
    ::shutdown(fd_, SHUT_RDWR);
  } else {
    socket_.cancel(ec);
    socket_.shutdown(tcp::socket::shutdown_both, ec);
  }
  OnClosed(error, text);
  for (auto& [id, weak] : streams) {
    if (std::shared_ptr<Hosted> stream = weak.lock()) stream->OnHostFailed(error, text);
  }
}

void Connection::WaitForInput(const std::shared_ptr<Connection>& self) {
  read_side_.store(kLoopWaits, std::memory_order_release);
  if (callers_read_) {
    std::lock_guard<std::mutex> lock(watch_mu_);
    Rearm();
  } else {
    StartWait(self);
  }
}

void Connection::StartWait(const std::shared_ptr<Connection>& self) {
  if (wait_armed_) return;
  wait_armed_ = true;
  if (callers_read_) {
    watch_.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self](const boost::system::error_code& ec) { self->OnWatched(self, ec); });
  } else {
    char* buf = reader_.Prepare(kReadChunk);
    socket_.async_read_some(asio::buffer(buf, reader_.room()),
                            [self](const boost::system::error_code& ec, size_t n) {
                              self->OnRead(self, ec, n);
                            });
  }
}

void Connection::Rearm() {
  epoll_event event{};
  event.events = EPOLLONESHOT;
  if (read_side_.load(std::memory_order_acquire) == kLoopWaits) event.events |= EPOLLIN | EPOLLRDHUP;
  if (want_room_) event.events |= EPOLLOUT;
  // Fails only once the connection has closed (the set is gone).
  ::epoll_ctl(watch_.native_handle(), EPOLL_CTL_MOD, fd_, &event);
}

void Connection::OnRead(const std::shared_ptr<Connection>& self,
                        const boost::system::error_code& ec, size_t n) {
  wait_armed_ = false;
  if (ec == asio::error::operation_aborted) {
    if (closing_ && !failed()) FinishGracefulClose(self);
    return;
  }
  if (ec) {
    if (ec == asio::error::eof) {
      Fail(EEOF, "Got EOF of " + endpoint2str(remote_));
    } else {
      Fail(ec.value(), "Fail to read from " + endpoint2str(remote_) + ": " + ec.message());
    }
    return;
  }
  reader_.Commit(n);
  const bool ok = HandleFrames(self);
  OnReadEnd();
  if (!ok || failed()) return;
  if (closing_) {
    FinishGracefulClose(self);
    return;
  }
  StartWait(self);
}

void Connection::OnWatched(const std::shared_ptr<Connection>& self,
                           const boost::system::error_code& ec) {
  wait_armed_ = false;
  if (ec || failed()) {  // closed
    bool room;
    {
      std::lock_guard<std::mutex> lock(watch_mu_);
      room = std::exchange(want_room_, false);
    }
    // The waiting sender's unsent rest goes with the connection.
    if (room) Drain();
    return;
  }
  // Takes the events (the one-shot arming is spent); then arms again for
  // what is still wanted.
  epoll_event events[1];
  const int n = ::epoll_wait(watch_.native_handle(), events, 1, 0);
  const uint32_t got = n == 1 ? events[0].events : 0;
  int side = kLoopWaits;
  const bool read = (got & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0 &&
                    read_side_.compare_exchange_strong(side, kLoopReads, std::memory_order_acq_rel);
  bool room;
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    // Drain only for the writer that waits (it left sending_ set).
    room = want_room_ && (got & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0;
    if (room) want_room_ = false;
    // The one-shot arming is spent. Armed again now only for what is still
    // awaited: room, or input while the loop waits for it (not when it took
    // the read side just now: WaitForInput arms once it has read).
    if (want_room_ || read_side_.load(std::memory_order_acquire) == kLoopWaits) Rearm();
  }
  StartWait(self);
  if (room) Drain();
  // Else the input is a reading caller's.
  if (read) ReadOnLoop(self);
}

void Connection::ReadOnLoop(const std::shared_ptr<Connection>& self) {
  if (!failed() && ReadOnce(self)) WaitForInput(self);
}

bool Connection::ReadOnce(const std::shared_ptr<Connection>& self) {
  // All the room there is: a large frame's data comes in few reads.
  char* buf = reader_.Prepare(kReadChunk);
  const ssize_t n = ::recv(fd_, buf, reader_.room(), MSG_DONTWAIT);
  if (n == 0) {
    Fail(EEOF, "Got EOF of " + endpoint2str(remote_));
    return false;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return !failed();
    const int error = errno;
    Fail(error, "Fail to read from " + endpoint2str(remote_) + ": " + std::strerror(error));
    return false;
  }
  reader_.Commit(static_cast<size_t>(n));
  const bool ok = HandleFrames(self);
  OnReadEnd();
  return ok && !failed();
}

void Connection::ReadUntil(const std::atomic<bool>& done,
                           std::chrono::steady_clock::time_point deadline) {
  int side = kLoopWaits;
  if (!read_side_.compare_exchange_strong(side, kCallerReads, std::memory_order_acq_rel)) return;
  {
    // Input no longer wakes the I/O thread.
    std::lock_guard<std::mutex> lock(watch_mu_);
    Rearm();
  }
  auto self = shared_from_this();
  while (!done.load(std::memory_order_acquire) && !failed()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // Rounded up: a wake-up just before the deadline would poll again.
    const int64_t left_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    pollfd poll_fd{fd_, POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, static_cast<int>(std::min<int64_t>(left_ms, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && !ReadOnce(self)) break;
  }
  // Back to the loop, armed: input that came meanwhile wakes it at once.
  read_side_.store(kLoopWaits, std::memory_order_release);
  std::lock_guard<std::mutex> lock(watch_mu_);
  Rearm();
}

bool Connection::HandleFrames(const std::shared_ptr<Connection>& self) {
  // Work the frames of this read hand to workers goes in one batch.
  WorkerPool::Batch batch(Runtime::Get().workers());
  Frame& frame = frame_;
  std::string error;
  for (;;) {
    const FrameReader::Status status = reader_.Next(&frame, &error);
    if (status == FrameReader::Status::kNeedMore) return true;
    if (status == FrameReader::Status::kError) {
      Fail(EINVAL, error);
      return false;
    }
    const bool ok = frame.kind == FrameKind::kRpc ? OnRpcFrame(std::move(frame))
                                                  : OnStreamFrame(self, std::move(frame));
    // A large body parsed in place is not kept for the next frame.
    if (frame.body.capacity() > FrameReader::kRetainedCapacity) std::string().swap(frame.body);
    if (!ok) {
      Fail(EINVAL, "Fail to parse the meta of a frame from " + endpoint2str(remote_));
      return false;
    }
    if (failed()) return false;
  }
}

}  // namespace plimb::tesk::rpc
