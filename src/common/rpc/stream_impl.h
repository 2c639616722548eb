// Stream: one end of a stream, and the process-wide table of live streams
// (ids are unique for the life of the process and never reused).
//
// Threads: frames arrive on I/O threads; the user's functions (stream.h)
// on any thread; the handler runs on workers through the stream's serial
// consumer, one round at a time; the idle timer on the timer thread. All
// mutable state is guarded by mu_. Lifetime: shared by the table (until
// closed), the consumer and timers; the handler is called until on_closed.
//
// Its .cc also holds StreamWrite, StreamWait and StreamClose (stream.h);
// StreamCreate is with the controller that carries the stream to its call,
// StreamAccept in the server half.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rpc/connection.h"
#include "common/rpc/iobuf.h"
#include "common/rpc/stream.h"
#include "common/rpc/timer.h"

namespace plimb::tesk::rpc {

class Stream : public std::enable_shared_from_this<Stream>, public Connection::Hosted {
 public:
  // Creates and registers a stream. Server streams know their peer and host
  // connection from the start; client streams learn them from the response.
  // A client stream awaits its call's response as its first DATA frame.
  static std::shared_ptr<Stream> Create(const StreamOptions& options, bool client);
  static std::shared_ptr<Stream> Find(StreamId id);

  StreamId id() const { return id_; }

  // The settings this end announces.
  void FillSettings(wire::StreamSettings* settings) const;
  bool closed() const;
  // Client: true once, for the first DATA frame (the call's response).
  bool TakeResponse();
  // True when frames arriving on `conn` may address this stream: only its
  // host connection, or before it has one, its creating call's connection.
  // Frames from any other connection are treated as for an unknown stream.
  bool HostedBy(const Connection* conn) const;
  // Client: the connection the creating call goes over.
  void SetCallConnection(std::shared_ptr<Connection> conn);

  // Sets the peer and the host connection. False when the stream is closed
  // or the connection failed.
  bool SetPeer(const std::shared_ptr<Connection>& host, const wire::StreamSettings& remote);
  // From now on, writes go out: first `*first` (a server stream's response,
  // taken only when this returns true), then the held ones; `*rc` is the
  // connection's answer to that write. Starts the idle timer. False (nothing
  // written) when the stream is closed or already connected.
  bool SetConnected(std::string* first = nullptr, int* rc = nullptr);

  // Runs `fn` once on_closed has returned. REQUIRES: before the stream can
  // close (right after Create).
  void SetOnFinished(std::function<void()> fn) { on_finished_ = std::move(fn); }

  int Write(const IOBuf& message);
  int Wait(const timespec* due_time);
  // A DATA frame for this stream. False: a message reassembled from
  // continuations outgrows kMaxBodySize (the connection must close). A
  // message that starts while max_buf_size bytes (or more) are received and
  // not yet consumed breaks the window (the peer ignores our FEEDBACK): it
  // is dropped and the stream closes, with a record; what was received
  // before it is still delivered.
  bool OnData(const std::shared_ptr<Connection>& conn, const wire::StreamFrameMeta& meta,
              std::string&& data);
  // A FEEDBACK frame: the peer has consumed `consumed` bytes in all. A count
  // it cannot have (negative, more than was written) closes the stream.
  void OnFeedback(int64_t consumed);
  // Closes the stream: no more writes, remaining messages are delivered,
  // then on_closed. `tell_peer`: send CLOSE when connected.
  void Close(int error, bool tell_peer);
  // The host connection failed: closes with its error, telling no peer.
  void OnHostFailed(int error, const std::string& text) override { Close(error, false); }

 private:
  Stream(StreamId id, const StreamOptions& options, bool client);
  // Makes sure a consumer round will run. REQUIRES: mu_ held.
  void ScheduleLocked();
  void Consume();
  void ArmIdleLocked();
  void CancelIdleLocked();
  void OnIdle();
  // Reports consumed_ to a peer that asked for FEEDBACK: at once when `now`
  // or much is unreported, else from a timer shortly. REQUIRES: mu_ held.
  void FeedbackLocked(bool now);
  // The DATA frame of `message` to the peer. REQUIRES: mu_ held, peer known.
  std::string DataFrameLocked(const IOBuf& message) const;

  const StreamId id_;
  const StreamOptions options_;
  std::function<void()> on_finished_;  // set before the stream can close

  mutable std::mutex mu_;                  // guards everything below
  std::condition_variable writable_cv_;    // window opened or stream closed
  bool awaiting_response_ = false;  // client: the first DATA is the response
  bool connected_ = false;
  bool closed_ = false;
  bool on_closed_ran_ = false;
  std::shared_ptr<Connection> host_;
  std::shared_ptr<Connection> call_host_;  // client, until the peer is known
  bool has_peer_ = false;
  int64_t remote_id_ = 0;
  bool remote_need_feedback_ = false;
  bool remote_writable_ = false;
  std::string data_meta_;  // the serialized meta of every DATA frame to the peer
  // Writing side: bytes accepted by Write, and the peer's consumed count.
  int64_t produced_ = 0;
  int64_t remote_consumed_ = 0;
  std::vector<IOBuf> held_;  // messages written before connected
  // Reading side.
  std::string partial_;  // a message whose continuation frames are arriving
  std::deque<IOBuf> inbox_;
  int64_t received_ = 0;       // bytes of DATA accepted (continuations included)
  bool idle_fired_ = false;
  bool consumer_scheduled_ = false;
  int64_t consumed_ = 0;       // bytes handed to the handler
  int64_t feedback_sent_ = 0;  // consumed count last sent to the peer
  Timer::TaskId feedback_task_ = 0;  // a FEEDBACK due shortly
  Timer::TaskId idle_task_ = 0;
};

}  // namespace plimb::tesk::rpc
