#include "common/rpc/stream_impl.h"

#include <atomic>
#include <shared_mutex>
#include <unordered_map>

#include "common/rpc/frame_codec.h"
#include "common/rpc/rpc_errno.h"
#include "common/rpc/runtime.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::rpc {
namespace {

// Consumption is reported to the peer once this much is unreported, else
// kFeedbackDelay after the round that consumed it: one FEEDBACK per round
// would double the frames of a fast stream of small messages.
constexpr int64_t kFeedbackBytes = 64 * 1024;
constexpr auto kFeedbackDelay = std::chrono::milliseconds(1);

// The table of live streams. Ids start at 1 and are never reused. Looked
// up for every frame and every write, changed once per stream: look-ups
// share the lock, so a stream's writer and the I/O thread reading its
// peer's frames never wait for each other.
struct StreamTable {
  std::shared_mutex mu;  // guards streams
  std::unordered_map<StreamId, std::shared_ptr<Stream>> streams;
  std::atomic<StreamId> next_id{1};
};

StreamTable& Table() {
  static StreamTable* table = new StreamTable();  // never destroyed
  return *table;
}

void Unregister(StreamId id) {
  std::shared_ptr<Stream> gone;  // released outside the lock
  std::unique_lock<std::shared_mutex> lock(Table().mu);
  auto it = Table().streams.find(id);
  if (it == Table().streams.end()) return;
  gone = std::move(it->second);
  Table().streams.erase(it);
}

std::string ControlFrame(int64_t remote_id, int64_t own_id, wire::FrameType type,
                         int64_t consumed) {
  wire::StreamFrameMeta meta;
  meta.set_stream_id(remote_id);
  meta.set_source_stream_id(own_id);
  meta.set_frame_type(type);
  if (type == wire::FRAME_TYPE_FEEDBACK) meta.mutable_feedback()->set_consumed_size(consumed);
  std::string frame;
  AppendStreamFrame(meta, {}, &frame);
  return frame;
}

}  // namespace

std::shared_ptr<Stream> Stream::Create(const StreamOptions& options, bool client) {
  const StreamId id = Table().next_id.fetch_add(1);
  std::shared_ptr<Stream> stream(new Stream(id, options, client));
  std::unique_lock<std::shared_mutex> lock(Table().mu);
  Table().streams.emplace(id, stream);
  return stream;
}

std::shared_ptr<Stream> Stream::Find(StreamId id) {
  std::shared_lock<std::shared_mutex> lock(Table().mu);
  auto it = Table().streams.find(id);
  return it == Table().streams.end() ? nullptr : it->second;
}

Stream::Stream(StreamId id, const StreamOptions& options, bool client)
    : id_(id), options_(options), awaiting_response_(client) {}

bool Stream::TakeResponse() {
  std::lock_guard<std::mutex> lock(mu_);
  const bool awaiting = awaiting_response_;
  awaiting_response_ = false;
  return awaiting;
}

bool Stream::HostedBy(const Connection* conn) const {
  std::lock_guard<std::mutex> lock(mu_);
  return has_peer_ ? host_.get() == conn : call_host_.get() == conn;
}

void Stream::SetCallConnection(std::shared_ptr<Connection> conn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!closed_ && !has_peer_) call_host_ = std::move(conn);
}

void Stream::FillSettings(wire::StreamSettings* settings) const {
  settings->set_stream_id(static_cast<int64_t>(id_));
  settings->set_need_feedback(options_.max_buf_size > 0);
  settings->set_writable(options_.handler != nullptr);
}

bool Stream::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

bool Stream::SetPeer(const std::shared_ptr<Connection>& host, const wire::StreamSettings& remote) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || has_peer_) return false;
    host_ = host;
    call_host_.reset();
    has_peer_ = true;
    remote_id_ = remote.stream_id();
    remote_need_feedback_ = remote.need_feedback();
    remote_writable_ = remote.writable();
    wire::StreamFrameMeta meta;
    meta.set_stream_id(remote_id_);
    meta.set_source_stream_id(static_cast<int64_t>(id_));
    meta.set_frame_type(wire::FRAME_TYPE_DATA);
    meta.set_has_continuation(false);
    data_meta_ = meta.SerializeAsString();
  }
  if (!host->AddStream(static_cast<int64_t>(id_), weak_from_this())) {
    Close(host->error(), false);
    return false;
  }
  return true;
}

bool Stream::SetConnected(std::string* first, int* rc) {
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || !has_peer_ || connected_) return false;
    connected_ = true;
    if (first != nullptr) out.swap(*first);
    awaiting_response_ = false;
    if (remote_writable_) {
      for (const IOBuf& message : held_) out += DataFrameLocked(message);
    }
    held_.clear();
    // Bytes consumed before the peer was known are reported now.
    if (remote_need_feedback_ && consumed_ > feedback_sent_) {
      out += ControlFrame(remote_id_, static_cast<int64_t>(id_), wire::FRAME_TYPE_FEEDBACK,
                          consumed_);
      feedback_sent_ = consumed_;
    }
    ArmIdleLocked();
    // Queued under mu_: a write or close that sees connected_ follows these.
    const int written = out.empty() ? 0 : host_->Write(std::move(out));
    if (rc != nullptr) *rc = written;
  }
  return true;
}

std::string Stream::DataFrameLocked(const IOBuf& message) const {
  std::string frame;
  frame.reserve(kFrameHeaderSize + data_meta_.size() + message.size());
  AppendStreamFrameHeader(data_meta_.size(), message.size(), &frame);
  frame += data_meta_;
  for (size_t i = 0; i < message.backing_block_num(); ++i) frame += message.backing_block(i);
  return frame;
}

int Stream::Write(const IOBuf& message) {
  std::string frame;
  std::shared_ptr<Connection> host;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return EINVAL;
    if (connected_ && !remote_writable_) {
      // The peer has no handler: it takes no data.
    } else {
      if (options_.max_buf_size > 0 && produced_ >= remote_consumed_ + options_.max_buf_size) {
        return EAGAIN;
      }
      produced_ += static_cast<int64_t>(message.size());
      if (!connected_) {
        held_.push_back(message);
        return 0;
      }
      frame = DataFrameLocked(message);
      host = host_;
    }
  }
  if (host == nullptr) {
    Close(EBADF, true);
    return EBADF;
  }
  // Sent by the I/O thread together with the messages written meanwhile.
  const int rc = host->Write(std::move(frame), Connection::Send::kSoon);
  if (rc == EOVERCROWDED) {
    // Not sent: the message does not count against the window.
    std::lock_guard<std::mutex> lock(mu_);
    produced_ -= static_cast<int64_t>(message.size());
  }
  return rc;
}

int Stream::Wait(const timespec* due_time) {
  std::unique_lock<std::mutex> lock(mu_);
  auto writable = [this] {
    return closed_ || options_.max_buf_size <= 0 ||
           produced_ < remote_consumed_ + options_.max_buf_size;
  };
  if (due_time == nullptr) {
    writable_cv_.wait(lock, writable);
  } else {
    const auto due = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(due_time->tv_sec) + std::chrono::nanoseconds(due_time->tv_nsec)));
    if (!writable_cv_.wait_until(lock, due, writable)) return ETIMEDOUT;
  }
  return closed_ ? EINVAL : 0;
}

bool Stream::OnData(const std::shared_ptr<Connection>& conn, const wire::StreamFrameMeta& meta,
                    std::string&& data) {
  int64_t unconsumed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return true;
    // Continuations never build a message larger than one frame could carry.
    if (partial_.size() + data.size() > kMaxBodySize) return false;
    unconsumed = received_ - consumed_;
    // The window bounds what waits here: a peer that keeps it writes a
    // message only while less than the window is unconsumed by what it was
    // told (never more than consumed_), so the inbox holds at most the
    // window and one message. A message that starts beyond it is refused.
    if (!partial_.empty() || options_.max_buf_size <= 0 ||
        unconsumed < options_.max_buf_size) {
      received_ += static_cast<int64_t>(data.size());
      if (meta.has_continuation()) {
        partial_ += data;
        return true;
      }
      if (!partial_.empty()) {
        partial_ += data;
        data.swap(partial_);
        partial_.clear();
      }
      inbox_.emplace_back(data);
      ScheduleLocked();
      return true;
    }
  }
  TESK_LOG(common_logger, error) << "stream " << id_ << " closed: its peer wrote beyond the window of "
                                 << options_.max_buf_size << " bytes, with " << unconsumed
                                 << " bytes not yet consumed";
  Close(EREQUEST, true);
  return true;
}

void Stream::OnFeedback(int64_t consumed) {
  int64_t written;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    // The peer cannot have consumed more than was written to it, nor less
    // than nothing. Checked before any arithmetic: with remote_consumed_ at
    // most produced_, the window's sum cannot overflow.
    if (consumed >= 0 && consumed <= produced_) {
      if (consumed > remote_consumed_) {  // smaller (older) counts are ignored
        remote_consumed_ = consumed;
        writable_cv_.notify_all();
      }
      return;
    }
    written = produced_;
  }
  TESK_LOG(common_logger, error) << "stream " << id_ << " closed: its peer reported consumed_size="
                                 << consumed << ", but " << written << " bytes were written";
  Close(EREQUEST, true);
}

void Stream::Close(int error, bool tell_peer) {
  std::string frame;
  std::shared_ptr<Connection> host;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    host = host_;
    call_host_.reset();
    if (tell_peer && connected_) {
      frame = ControlFrame(remote_id_, static_cast<int64_t>(id_), wire::FRAME_TYPE_CLOSE, 0);
    }
    held_.clear();
    partial_.clear();
    CancelIdleLocked();
    if (feedback_task_ != 0) Runtime::Get().timer().Cancel(feedback_task_);
    feedback_task_ = 0;
    writable_cv_.notify_all();
    ScheduleLocked();  // the consumer delivers what is queued, then on_closed
  }
  Unregister(id_);
  if (host != nullptr) {
    host->RemoveStream(static_cast<int64_t>(id_));
    if (!frame.empty()) host->Write(std::move(frame));
  }
}

void Stream::ScheduleLocked() {
  if (consumer_scheduled_ || on_closed_ran_) return;
  consumer_scheduled_ = true;
  auto self = shared_from_this();
  Runtime::Get().workers().Submit([self] { self->Consume(); });
}

void Stream::ArmIdleLocked() {
  CancelIdleLocked();
  if (options_.idle_timeout_ms < 0 || closed_) return;
  std::weak_ptr<Stream> weak = weak_from_this();
  idle_task_ = Runtime::Get().timer().Schedule(
      Timer::Clock::now() + std::chrono::milliseconds(options_.idle_timeout_ms), [weak] {
        if (auto stream = weak.lock()) stream->OnIdle();
      });
}

void Stream::CancelIdleLocked() {
  if (idle_task_ != 0) Runtime::Get().timer().Cancel(idle_task_);
  idle_task_ = 0;
}

void Stream::FeedbackLocked(bool now) {
  if (!connected_ || closed_ || !remote_need_feedback_ || consumed_ <= feedback_sent_) return;
  if (!now && consumed_ - feedback_sent_ < kFeedbackBytes) {
    // A little unreported: report it soon, together with what follows.
    if (feedback_task_ != 0) return;
    std::weak_ptr<Stream> weak = weak_from_this();
    feedback_task_ = Runtime::Get().timer().Schedule(
        Timer::Clock::now() + kFeedbackDelay, [weak] {
          if (auto stream = weak.lock()) {
            std::lock_guard<std::mutex> lock(stream->mu_);
            stream->feedback_task_ = 0;
            stream->FeedbackLocked(/*now=*/true);
          }
        });
    return;
  }
  if (feedback_task_ != 0) {
    Runtime::Get().timer().Cancel(feedback_task_);
    feedback_task_ = 0;
  }
  feedback_sent_ = consumed_;
  // Under mu_ so that reports reach the peer in increasing order.
  host_->Write(
      ControlFrame(remote_id_, static_cast<int64_t>(id_), wire::FRAME_TYPE_FEEDBACK, consumed_));
}

void Stream::OnIdle() {
  std::lock_guard<std::mutex> lock(mu_);
  idle_task_ = 0;
  if (closed_) return;
  idle_fired_ = true;
  ScheduleLocked();
}

void Stream::Consume() {
  StreamInputHandler* const handler = options_.handler;
  const size_t per_batch = std::max<size_t>(options_.messages_in_batch, 1);
  for (;;) {
    std::deque<IOBuf> messages;
    bool idle;
    bool closing;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (inbox_.empty() && !idle_fired_ && !closed_) {
        consumer_scheduled_ = false;
        return;
      }
      messages.swap(inbox_);
      idle = idle_fired_;
      idle_fired_ = false;
      closing = closed_;
      CancelIdleLocked();
    }
    int64_t bytes = 0;
    std::vector<IOBuf*> batch;
    batch.reserve(std::min(per_batch, messages.size()));
    for (size_t i = 0; i < messages.size(); i += per_batch) {
      batch.clear();
      for (size_t j = i; j < messages.size() && j < i + per_batch; ++j) {
        batch.push_back(&messages[j]);
        bytes += static_cast<int64_t>(messages[j].size());
      }
      if (handler != nullptr) handler->on_received_messages(id_, batch.data(), batch.size());
    }
    if (idle && bytes == 0 && !closing && handler != nullptr) handler->on_idle_timeout(id_);

    {
      std::lock_guard<std::mutex> lock(mu_);
      consumed_ += bytes;
      if (closing && inbox_.empty()) {
        on_closed_ran_ = true;
      } else {
        FeedbackLocked(/*now=*/false);
        if (connected_ && !closed_) ArmIdleLocked();
      }
    }
    if (closing && on_closed_ran_) {
      // Nothing touches the handler after this: it may delete itself.
      if (handler != nullptr) handler->on_closed(id_);
      if (on_finished_) on_finished_();
      return;
    }
  }
}

// The user's functions (stream.h).

int StreamWrite(StreamId stream_id, const IOBuf& message) {
  std::shared_ptr<Stream> stream = Stream::Find(stream_id);
  return stream == nullptr ? EINVAL : stream->Write(message);
}

int StreamWait(StreamId stream_id, const timespec* due_time) {
  std::shared_ptr<Stream> stream = Stream::Find(stream_id);
  return stream == nullptr ? EINVAL : stream->Wait(due_time);
}

int StreamClose(StreamId stream_id) {
  if (std::shared_ptr<Stream> stream = Stream::Find(stream_id)) stream->Close(0, true);
  return 0;
}

}  // namespace plimb::tesk::rpc
