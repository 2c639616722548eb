// The transport's frame codec: the baidu_std request/response frame ("PRPC")
// and the streaming frame ("STRM"), both a 12-byte header
//   magic(4) | body_size(4, big-endian) | meta_size(4, big-endian)
// followed by body_size bytes: meta_size bytes of meta, then the rest
// (payload and attachment for PRPC, message data for STRM).
//
// The codec works on plain bytes and knows nothing of connections. A
// FrameReader cuts frames from a byte stream and reports the violations that
// must close the connection: an unknown magic, a body above kMaxBodySize and
// a meta larger than its body. Its memory follows the bytes that arrived
// (within a factor of eight), not the sizes a header declares, and shrinks
// back after a large frame. The data of a large frame (past its meta) is
// received into the string that becomes the frame's body, so it is not
// copied again when the frame is cut. Metas themselves are parsed by their
// readers with ParseRpcMeta / ParseStreamMeta, which enforce required
// fields.
//
// Thread-safety: the free functions are pure; a FrameReader belongs to one
// thread (the connection's I/O thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/rpc/rpc_errno.h"
#include "common/rpc/iobuf.h"
#include "common/rpc/proto/kx_rpc_meta.pb.h"

namespace plimb::tesk::rpc {

inline constexpr size_t kFrameHeaderSize = 12;
// Largest body (meta and data, the header not counted) a peer may send.
inline constexpr uint64_t kMaxBodySize = kFrameLimitBytes;
// The id of no stream, as the wire carries it (all bits set).
inline constexpr int64_t kInvalidWireStreamId = -1;

enum class FrameKind { kRpc, kStream };

struct Frame {
  FrameKind kind = FrameKind::kRpc;
  std::string meta;  // serialized RpcMeta or StreamFrameMeta
  std::string body;  // what follows the meta
};

class FrameReader {
 public:
  enum class Status { kFrame, kNeedMore, kError };

  // Space for at least `n` more input bytes (room() of them, maybe more);
  // fill some, then Commit them.
  char* Prepare(size_t n);
  // The bytes the last Prepare made room for.
  size_t room() const { return room_; }
  void Commit(size_t n);
  // Appends input bytes (Prepare + copy + Commit).
  void Append(std::string_view bytes);

  // Cuts the next complete frame into `frame`. kError sets `error` to the
  // reason; the stream of bytes is then unusable and the connection must be
  // closed. Nothing is consumed on kNeedMore.
  Status Next(Frame* frame, std::string* error);

  // Bytes received but not yet cut into frames.
  size_t buffered() const { return end_ - begin_ + large_filled_; }
  // Bytes of buffer held, used or not.
  size_t capacity() const { return buf_.size() + large_.capacity(); }

  // Buffer kept between frames; a larger one, grown for a large frame, is
  // released once no more than this is still needed. A frame whose data is
  // larger is received into a buffer of its own.
  static constexpr size_t kRetainedCapacity = 256 * 1024;

 private:
  // Header and body of the frame at begin_, when its header is buffered.
  size_t PendingFrameSize() const;
  // The data of the frame at begin_ (header and meta buffered, `data_size`
  // bytes of data expected) is received into large_ from now on.
  void StartLargeData(size_t header_and_meta, size_t data_size);
  char* PrepareLarge(size_t n);

  std::string buf_;
  size_t begin_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // one past the last received byte
  size_t room_ = 0;   // bytes the last Prepare made room for
  // A large frame's data: buf_ holds its header and meta only; large_
  // holds large_filled_ received bytes (those past large_size_ belong to
  // the frames after it) and has room behind them.
  std::string large_;
  size_t large_filled_ = 0;
  size_t large_size_ = 0;  // 0: no large frame is being received
};

// Appends a complete PRPC frame. REQUIRES: meta.attachment_size() matches
// `attachment` (absent when empty).
void AppendRpcFrame(const wire::RpcMeta& meta, std::string_view payload,
                    std::string_view attachment, std::string* out);
// The same without an attachment, sharing the blocks of `payload` (its
// bytes are not copied): header and meta go into one new block.
void AppendRpcFrame(const wire::RpcMeta& meta, const IOBuf& payload, IOBuf* out);
// The same with `payload` copied behind the meta, the frame in one block.
void AppendRpcFrame(const wire::RpcMeta& meta, std::string_view payload, IOBuf* out);

// Appends a complete STRM frame.
void AppendStreamFrame(const wire::StreamFrameMeta& meta, std::string_view data,
                       std::string* out);
// Appends the header of a STRM frame with `meta_size` bytes of meta and
// `data_size` bytes of data; the caller appends those (a stream serializes
// the meta of its DATA frames once and reuses it).
void AppendStreamFrameHeader(size_t meta_size, size_t data_size, std::string* out);

// Parses a meta; false when the bytes do not parse, a required field is
// missing or bytes are left over.
bool ParseRpcMeta(const std::string& bytes, wire::RpcMeta* meta);
bool ParseStreamMeta(const std::string& bytes, wire::StreamFrameMeta* meta);

}  // namespace plimb::tesk::rpc
