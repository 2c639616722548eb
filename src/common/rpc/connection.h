// Connection: one TCP connection carrying PRPC and STRM frames in both
// directions. It reads frames on its I/O thread and hands them to its role
// (ClientConnection, ServerConnection) and to the streams it hosts; any
// thread may write whole frames.
//
// Threads: the read path, the connect and OnClosed run on the connection's
// I/O thread and must never block; they run no user code, except the server
// handler a ServerConnection serves at the end of a read (see server.h). Of
// the client calls they end, only the library's own completions, which never
// block, run here (see Controller::set_done_runs_inline); user closures go to
// workers. Write, Fail and CloseGracefully are thread-safe. A failed
// connection stays failed; the owner makes a new one.
// Lifetime: shared; the I/O handlers hold a reference while they are pending.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/rpc/endpoint.h"
#include "common/rpc/frame_codec.h"

namespace plimb::tesk::rpc {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues a complete frame (or several) for sending, in call order. Returns
  // 0; EOVERCROWDED (nothing queued) when 64 MiB wait unsent already; or the
  // connection's error code when it has failed. Frames queued while
  // connecting go out once connected.
  int Write(std::string bytes);

  // Closes the connection with `error` (once; later calls do nothing).
  // Pending calls and hosted streams learn it through OnClosed.
  void Fail(int error, const std::string& text);
  // Refuses writes with `error` from now on, handles the frames that have
  // arrived by now (what the socket holds included: stream messages reach
  // their streams, which deliver them before on_closed), then fails as
  // Fail(error, text). Does nothing once the connection failed or closes.
  void CloseGracefully(int error, const std::string& text);

  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // The error the connection failed with (0 while it works).
  int error() const;
  std::string error_text() const;
  EndPoint remote_side() const { return remote_; }
  EndPoint local_side() const;

  // What a connection carries besides calls (a stream): told once, on the
  // I/O thread, when the connection fails.
  class Hosted {
   public:
    virtual void OnHostFailed(int error, const std::string& text) = 0;

   protected:
    ~Hosted() = default;
  };
  // Streams hosted here are told the connection's error when it fails.
  // Returns false (and adds nothing) when the connection has already failed.
  bool AddStream(int64_t stream_id, std::weak_ptr<Hosted> stream);
  void RemoveStream(int64_t stream_id);

 protected:
  Connection(boost::asio::io_context& io, const EndPoint& remote);

  // Starts connecting to remote_side(); a connect that does not finish
  // within `timeout_ms` (<= 0: no limit) fails with ETIMEDOUT.
  void StartConnect(int timeout_ms);
  // Adopts an accepted socket and starts reading.
  void StartAccepted(boost::asio::ip::tcp::socket socket);

  // A PRPC frame arrived. Returns false to close the connection with EINVAL.
  virtual bool OnRpcFrame(Frame&& frame) = 0;
  // A STRM frame arrived (`self` is this). Returns false to close the
  // connection with EINVAL.
  virtual bool OnStreamFrame(const std::shared_ptr<Connection>& self, Frame&& frame) = 0;
  // The frames of one read were handled, and the tasks they handed to the
  // workers submitted.
  virtual void OnReadEnd() {}
  // The connection failed; every pending request must be failed now.
  virtual void OnClosed(int error, const std::string& text) = 0;

 private:
  void StartRead();
  void OnRead(const std::shared_ptr<Connection>& self, const boost::system::error_code& ec,
              size_t n);
  // Hands the complete frames buffered in reader_ to the role and the
  // streams. False when the connection failed meanwhile. `self` is this.
  bool HandleFrames(const std::shared_ptr<Connection>& self);
  // The end of CloseGracefully: reads what the socket holds now, without
  // waiting for more, handles it and fails the connection. REQUIRES: no read
  // pending.
  void FinishGracefulClose(const std::shared_ptr<Connection>& self);
  void OnConnected();
  // Sends what is queued until nothing is, without blocking; when the socket
  // is full the I/O thread continues once it is writable. Returns 0 or the
  // errno that failed the connection. REQUIRES: this thread set sending_.
  int Drain();
  void CloseOnIoThread();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer connect_timer_;  // I/O thread only
  const EndPoint remote_;
  EndPoint local_;              // set once connected, before reads start
  FrameReader reader_;          // I/O thread only
  Frame frame_;                 // I/O thread only: the frame being handled,
                                // whose buffers serve the next one
  bool reading_ = false;        // I/O thread only: a read is pending
  bool closing_ = false;        // I/O thread only: CloseGracefully awaits the read
  std::atomic<bool> failed_{false};

  mutable std::mutex write_mu_;  // guards the fields below
  bool connected_ = false;       // socket usable for sends
  bool sending_ = false;         // one thread (writer or I/O) is sending out_
  std::string out_;              // bytes queued and not yet taken by the sender
  int error_ = 0;                // writes are refused once set (failed or closing)
  std::string error_text_;
  std::unordered_map<int64_t, std::weak_ptr<Hosted>> streams_;  // by stream id
};

}  // namespace plimb::tesk::rpc
