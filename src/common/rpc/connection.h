// Connection: one TCP connection carrying PRPC and STRM frames in both
// directions. It reads frames and hands them to its role (ClientConnection,
// ServerConnection) and to the streams it hosts; any thread may write whole
// frames.
//
// Who reads: the read side (the socket's input, the frame reader) has one
// owner at a time, handed over through read_side_:
//  - the I/O loop, by default: the connection's I/O thread waits for input
//    (an asio wait), reads what has come and handles it;
//  - on a connection this process dialled, a synchronous caller that would
//    otherwise sleep (ReadUntil): while the I/O loop only waits, the caller
//    takes the read side, polls the socket itself and handles every frame
//    it reads exactly as the I/O thread would, its own answer and others'
//    alike; once its answer is in (or the connection failed, or its
//    deadline passed) it hands the read side back. The answer then wakes
//    one thread (the caller) instead of two (the I/O thread, which wakes
//    the caller).
// So that input the caller reads does not wake the I/O thread as well, a
// dialled connection's socket is not in the I/O thread's epoll set: it sits
// in an epoll set of its own (watch_), one-shot, armed for input only while
// the I/O loop owns the read side and for output only while a writer waits
// for room, and the I/O thread waits on that set. Whoever changes the owner
// arms the set again (Rearm), so input that came meanwhile is read by the
// loop once it owns the read side again: nothing is read twice and nothing
// that has come stays unread.
//
// Threads: the read path, the connect and OnClosed never block; they run no
// user code, except the server handler a ServerConnection serves at the end
// of a read (see server.h). Of the client calls they end, only the
// library's own completions, which never block, run on the reading thread
// (see Controller::set_done_runs_inline); user closures and stream handlers
// go to workers. The connect, OnClosed and the graceful close run on the
// I/O thread. Write, Fail and CloseGracefully are thread-safe. A failed
// connection stays failed; the owner makes a new one.
// Lifetime: shared; the I/O handlers and a reading caller hold a reference
// while they are pending.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/rpc/endpoint.h"
#include "common/rpc/frame_codec.h"
#include "common/rpc/iobuf.h"

namespace plimb::tesk::rpc {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Who sends what Write queues when no thread is sending yet.
  enum class Send {
    // The calling thread, at once (a call's request, an answer): no
    // hand-off, the lowest latency.
    kNow,
    // The I/O thread, soon: frames that any thread queues meanwhile go out
    // in the same system call. For a stream's messages, and for calls and
    // answers beside others in flight on the connection, where one send per
    // frame would cost most of their CPU (each send on loopback also runs
    // the receiver's TCP input and wakes it).
    kSoon,
  };
  // Queues a complete frame (or several) for sending, in call order (a
  // frame queued kSoon never overtakes one queued before it, nor the other
  // way round). A small frame (up to 16 KiB) is copied into one string
  // with the small frames queued beside it, which the sender hands to the
  // socket in one piece; a larger one is not copied: the queue takes its
  // blocks (or the string's storage) over, and the sender hands them to the
  // socket from there, a large frame over many sends. The small frames'
  // storage is two strings (the one being filled and the one being sent,
  // which trade places so that a stream of small messages allocates
  // nothing). Once the connection has been idle (nothing queued, nothing
  // being sent, no frame taken) for 200 ms, what a burst grew either string
  // beyond kRetainedCopyBytes is freed (the transport's timer thread looks),
  // so an idle connection keeps at most 2 * kRetainedCopyBytes of it.
  // Returns 0;
  // EOVERCROWDED (nothing queued) when more than one largest frame (header
  // and kMaxBodySize) waits unsent already, so that one frame of any size
  // never crowds out the calls beside it; or the connection's error code
  // when it has failed. Frames queued while connecting go out once
  // connected.
  int Write(IOBuf bytes, Send send = Send::kNow);
  int Write(std::string bytes, Send send = Send::kNow);

  // Storage that each of the two strings of copied small frames keeps once
  // the connection is idle (see Write).
  static constexpr size_t kRetainedCopyBytes = 32 * 1024;
  // The storage the two strings of copied small frames hold now (their
  // capacity). *settled tells whether the connection is idle (nothing
  // queued, no thread sending) with no freeing of that storage pending: then
  // the figure is what it keeps while it stays idle. For memory accounting
  // and tests.
  size_t CopiedFrameStorage(bool* settled) const;

  // Closes the connection with `error` (once; later calls do nothing).
  // Pending calls and hosted streams learn it through OnClosed.
  void Fail(int error, const std::string& text);
  // Refuses writes with `error` from now on, handles the frames that have
  // arrived by now (what the socket holds included: stream messages reach
  // their streams, which deliver them before on_closed), then fails as
  // Fail(error, text). Does nothing once the connection failed or closes.
  // REQUIRES: the connection was not made with callers_read.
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
  // `callers_read`: synchronous callers may read it (ReadUntil).
  Connection(boost::asio::io_context& io, const EndPoint& remote, bool callers_read);

  // Starts connecting to remote_side(); a connect that does not finish
  // within `timeout_ms` (<= 0: no limit) fails with ETIMEDOUT.
  void StartConnect(int timeout_ms);
  // Adopts an accepted socket and starts reading.
  void StartAccepted(boost::asio::ip::tcp::socket socket);

  // Reads and handles frames on the calling thread until `done` holds, the
  // connection fails or `deadline` passes, if the read side is free (the
  // I/O loop only waits for input); else returns at once. Returns with the
  // read side handed back. For a thread that would otherwise sleep until
  // `done`: it must hold no lock that the handling of a frame may take, and
  // must be one that may handle any frame (no user closure waits on it).
  // REQUIRES: the connection was made with callers_read.
  void ReadUntil(const std::atomic<bool>& done, std::chrono::steady_clock::time_point deadline);

  // A PRPC frame arrived (on the thread that owns the read side). Returns false to close the connection with EINVAL.
  virtual bool OnRpcFrame(Frame&& frame) = 0;
  // A STRM frame arrived (`self` is this; on the thread that owns the read
  // side). Returns false to close the
  // connection with EINVAL.
  virtual bool OnStreamFrame(const std::shared_ptr<Connection>& self, Frame&& frame) = 0;
  // The frames of one read were handled, and the tasks they handed to the
  // workers submitted (on the thread that owns the read side).
  virtual void OnReadEnd() {}
  // The connection failed; every pending request must be failed now.
  virtual void OnClosed(int error, const std::string& text) = 0;

 private:
  // Owner of the read side (read_side_).
  enum ReadSide : int {
    // The I/O loop, waiting for input.
    kLoopWaits,
    // The I/O loop, reading (or a read is posted, or not yet connected).
    kLoopReads,
    // A caller in ReadUntil.
    kCallerReads,
  };

  // Hands the read side to the loop's wait for input (kLoopWaits) and arms
  // it. I/O thread; REQUIRES: the loop owns the read side.
  void WaitForInput(const std::shared_ptr<Connection>& self);
  // Accepted connections: reads from the socket (asio). Dialled ones: waits
  // on watch_ for input or room. I/O thread.
  void StartWait(const std::shared_ptr<Connection>& self);
  // An accepted connection's read ended with `n` bytes. I/O thread.
  void OnRead(const std::shared_ptr<Connection>& self, const boost::system::error_code& ec,
              size_t n);
  // watch_ says the socket of a dialled connection is readable or writable.
  // I/O thread.
  void OnWatched(const std::shared_ptr<Connection>& self, const boost::system::error_code& ec);
  // Arms watch_ for what is wanted now: input while the loop waits for it,
  // output while a writer waits for room. Any thread.
  void Rearm();
  // Dialled: reads once, handles what came, and waits again. I/O thread;
  // REQUIRES: the read side is kLoopReads.
  void ReadOnLoop(const std::shared_ptr<Connection>& self);
  // Reads what the socket holds (one recv) and handles the complete frames.
  // False when the connection failed (an error, EOF, a bad frame). REQUIRES:
  // this thread owns the read side.
  bool ReadOnce(const std::shared_ptr<Connection>& self);
  // Hands the complete frames buffered in reader_ to the role and the
  // streams. False when the connection failed meanwhile. `self` is this.
  bool HandleFrames(const std::shared_ptr<Connection>& self);
  // The end of CloseGracefully: reads what the socket holds now, without
  // waiting for more, handles it and fails the connection. I/O thread;
  // REQUIRES: no read is pending.
  void FinishGracefulClose(const std::shared_ptr<Connection>& self);
  void OnConnected();
  // Sends what is queued until nothing is, without blocking; when the socket
  // is full the I/O thread continues once it is writable. Returns 0 or the
  // errno that failed the connection. REQUIRES: sending_ was set for this
  // Drain (by this thread, or by the one that posted it to the I/O thread).
  int Drain();
  // Refuses a frame: returns the connection's error, or EOVERCROWDED when
  // too much waits unsent; else 0. REQUIRES: write_mu_ held.
  int AdmitLocked() const;
  // Small frames copied so far go to out_, before a frame queued by
  // reference. REQUIRES: write_mu_ held.
  void EndCopiedLocked();
  // Whether frames wait in out_ or out_copied_. REQUIRES: write_mu_ held.
  bool QueuedLocked() const;
  // The connection just went idle: true when a check that frees the small
  // frames' surplus storage must be scheduled (ScheduleTrim), which is then
  // counted as armed. REQUIRES: write_mu_ held.
  bool ArmTrimLocked();
  // Runs TrimIfIdle on the timer thread after kIdleTrimDelay, unless the
  // connection is gone by then. Any thread.
  void ScheduleTrim();
  // Frees what either small frames' string holds beyond kRetainedCopyBytes
  // when the connection stayed idle since the check was armed; else looks
  // again later, or leaves it to the next Drain that finds it idle. Timer
  // thread.
  void TrimIfIdle();
  // Takes the sending role when the connection is up and no thread holds it.
  // REQUIRES: write_mu_ held.
  bool TakeSendingLocked();
  // Sends what is queued as `send` says, on this thread or on the I/O
  // thread. REQUIRES: this thread took the sending role.
  int SendQueued(Send send);
  // Hands the front of sending_buf_ to the socket until it is empty or the
  // socket is full. Returns the bytes sent and sets *error (0, EAGAIN or
  // the send's errno). REQUIRES: as Drain.
  size_t SendSome(int* error);
  // Whether all that the sending role took was sent. REQUIRES: as Drain.
  bool SendingEmpty() const;
  // Drops what the sending role took. REQUIRES: as Drain.
  void ClearSending();
  // The socket is full: Drain goes on once it has room.
  void WaitForRoom();
  void CloseOnIoThread();

  boost::asio::io_context& io_;
  const bool callers_read_;
  // Dialled: connects, then lets go of the socket (fd_), which then sits in
  // watch_'s set only. Accepted: owns the socket for its life.
  boost::asio::ip::tcp::socket socket_;
  boost::asio::posix::stream_descriptor watch_;  // dialled: the epoll set of fd_
  boost::asio::steady_timer connect_timer_;  // I/O thread only
  bool connect_ended_ = false;  // I/O thread only: the connect's handler ran
  const EndPoint remote_;
  EndPoint local_;              // set once connected, before local_known_ and reads start
  std::atomic<bool> local_known_{false};  // local_ is set (and no longer changes)
  int fd_ = -1;                 // the socket's; set once connected, before reads start
  bool owns_fd_ = false;        // fd_ was let go by socket_: closed with the connection
  std::atomic<int> read_side_{kLoopReads};  // a ReadSide: who reads
  FrameReader reader_;          // read side's owner only
  Frame frame_;                 // read side's owner only: the frame being
                                // handled, whose buffers serve the next one
  bool wait_armed_ = false;     // I/O thread only: the asio read or wait is pending
  bool closing_ = false;        // I/O thread only: CloseGracefully is under way
  std::atomic<bool> failed_{false};

  std::mutex watch_mu_;         // guards want_room_ and the arming of watch_
  bool want_room_ = false;      // a writer waits for room (dialled)

  // Taken from out_ and out_copied_ and not yet sent: the frames of
  // sending_buf_, then sending_copied_ from sending_pos_ on. Only the
  // thread that holds the sending role (sending_) touches them; it reads
  // them without a lock, and changes sending_copied_ under write_mu_ only
  // (so its capacity may be read under write_mu_).
  IOBuf sending_buf_;
  std::string sending_copied_;
  size_t sending_pos_ = 0;

  mutable std::mutex write_mu_;  // guards the fields below
  bool connected_ = false;       // socket usable for sends
  bool sending_ = false;         // one thread (writer or I/O) is sending out_
  IOBuf out_;                    // frames queued and not yet taken by the sender
  std::string out_copied_;       // small frames queued after out_'s, copied
  size_t unsent_ = 0;            // bytes queued or taken, not yet sent
  uint64_t takes_ = 0;           // times the sending role took queued frames
  bool trim_armed_ = false;      // a TrimIfIdle is scheduled
  uint64_t takes_at_arm_ = 0;    // takes_ when it was scheduled
  int error_ = 0;                // writes are refused once set (failed or closing)
  std::string error_text_;
  std::unordered_map<int64_t, std::weak_ptr<Hosted>> streams_;  // by stream id
};

}  // namespace plimb::tesk::rpc
