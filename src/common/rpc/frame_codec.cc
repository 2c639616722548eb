#include "common/rpc/frame_codec.h"

#include <algorithm>
#include <cstring>

namespace plimb::tesk::rpc {
namespace {

constexpr char kRpcMagic[4] = {'P', 'R', 'P', 'C'};
constexpr char kStreamMagic[4] = {'S', 'T', 'R', 'M'};

uint32_t ReadBigEndian32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

void WriteBigEndian32(uint32_t v, char* out) {
  out[0] = static_cast<char>(v >> 24);
  out[1] = static_cast<char>(v >> 16);
  out[2] = static_cast<char>(v >> 8);
  out[3] = static_cast<char>(v);
}

void AppendBigEndian32(uint32_t v, std::string* out) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
               static_cast<char>(v >> 8), static_cast<char>(v)};
  out->append(b, 4);
}

void AppendHeader(const char* magic, size_t meta_size, size_t rest_size, std::string* out) {
  out->append(magic, 4);
  AppendBigEndian32(static_cast<uint32_t>(meta_size + rest_size), out);
  AppendBigEndian32(static_cast<uint32_t>(meta_size), out);
}

void AppendFrame(const char* magic, const google::protobuf::MessageLite& meta,
                 std::string_view data, std::string_view tail, std::string* out) {
  const size_t meta_size = meta.ByteSizeLong();
  out->reserve(out->size() + kFrameHeaderSize + meta_size + data.size() + tail.size());
  AppendHeader(magic, meta_size, data.size() + tail.size(), out);
  const size_t at = out->size();
  out->resize(at + meta_size);
  meta.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(&(*out)[at]));
  out->append(data.data(), data.size());
  out->append(tail.data(), tail.size());
}

}  // namespace

char* FrameReader::Prepare(size_t n) {
  if (large_size_ > 0) return PrepareLarge(n);
  if (begin_ == end_) begin_ = end_ = 0;
  const size_t used = end_ - begin_;
  if (buf_.size() > kRetainedCapacity && used + n <= kRetainedCapacity) {
    // A large frame is gone: give its buffer back.
    std::string small(kRetainedCapacity, '\0');
    std::memcpy(&small[0], buf_.data() + begin_, used);
    buf_.swap(small);
    begin_ = 0;
    end_ = used;
  }
  if (buf_.size() - end_ < n) {
    // Move the unconsumed bytes to the front before growing.
    if (begin_ > 0) {
      std::memmove(&buf_[0], &buf_[begin_], used);
      end_ = used;
      begin_ = 0;
    }
    if (buf_.size() - end_ < n) {
      // Doubling keeps the copies of a large frame few; a frame whose size
      // is known needs no more than itself and this read.
      size_t grown = buf_.size() * 2;
      if (const size_t frame = PendingFrameSize(); frame > 0) {
        grown = std::min(grown, std::max(frame, end_) + n);
      }
      buf_.resize(std::max(grown, end_ + n));
    }
  }
  room_ = buf_.size() - end_;
  return &buf_[end_];
}

void FrameReader::StartLargeData(size_t header_and_meta, size_t data_size) {
  const size_t arrived = end_ - begin_ - header_and_meta;
  large_.clear();
  large_.reserve(arrived);
  large_.append(buf_, begin_ + header_and_meta, arrived);
  large_filled_ = arrived;
  large_size_ = data_size;
  end_ = begin_ + header_and_meta;
}

char* FrameReader::PrepareLarge(size_t n) {
  const size_t need = large_filled_ + n;
  if (need > large_.capacity()) {
    // Grows with what arrives, fourfold, and to the whole data (and one
    // read's worth of the frames after it) once that is no more than twice
    // as much: the copies of the growth add up to a sixth of the data at
    // most, and room is held for no more than eight times what came.
    const size_t most = std::max(need, large_size_ + n);
    const size_t grown = std::max(need, 4 * large_.capacity());
    large_.reserve(2 * grown >= most ? most : grown);
  }
  large_.resize(large_.capacity());
  room_ = large_.size() - large_filled_;
  return &large_[large_filled_];
}

size_t FrameReader::PendingFrameSize() const {
  if (end_ - begin_ < kFrameHeaderSize) return 0;
  return kFrameHeaderSize + ReadBigEndian32(buf_.data() + begin_ + 4);
}

void FrameReader::Commit(size_t n) {
  if (large_size_ > 0) {
    large_filled_ += n;
  } else {
    end_ += n;
  }
}

void FrameReader::Append(std::string_view bytes) {
  std::memcpy(Prepare(bytes.size()), bytes.data(), bytes.size());
  Commit(bytes.size());
}

FrameReader::Status FrameReader::Next(Frame* frame, std::string* error) {
  if (large_size_ > 0) {
    // Header and meta were checked when the large frame started.
    if (large_filled_ < large_size_) return Status::kNeedMore;
    const char* p = buf_.data() + begin_;
    frame->kind = std::memcmp(p, kRpcMagic, 4) == 0 ? FrameKind::kRpc : FrameKind::kStream;
    frame->meta.assign(p + kFrameHeaderSize, end_ - begin_ - kFrameHeaderSize);
    std::string data = std::move(large_);
    large_ = std::string();
    const size_t after = large_filled_ - large_size_;
    data.resize(large_size_ + after);
    large_filled_ = large_size_ = 0;
    begin_ = end_ = 0;
    // What came after the frame goes back to the small buffer.
    if (after > 0) {
      std::memcpy(Prepare(after), data.data() + data.size() - after, after);
      Commit(after);
    }
    data.resize(data.size() - after);
    frame->body = std::move(data);
    return Status::kFrame;
  }
  const size_t available = end_ - begin_;
  const char* p = buf_.data() + begin_;
  // The magic is checked as soon as its bytes are here, so garbage closes the
  // connection without waiting for a whole header.
  const size_t magic_bytes = std::min<size_t>(available, 4);
  FrameKind kind;
  if (std::memcmp(p, kRpcMagic, magic_bytes) == 0) {
    kind = FrameKind::kRpc;
  } else if (std::memcmp(p, kStreamMagic, magic_bytes) == 0) {
    kind = FrameKind::kStream;
  } else {
    *error = "unknown frame magic";
    return Status::kError;
  }
  if (available < kFrameHeaderSize) return Status::kNeedMore;
  const uint32_t body_size = ReadBigEndian32(p + 4);
  const uint32_t meta_size = ReadBigEndian32(p + 8);
  if (body_size > kMaxBodySize) {
    *error = "body_size=" + std::to_string(body_size) + " is larger than max_body_size=" +
             std::to_string(kMaxBodySize);
    return Status::kError;
  }
  if (meta_size > body_size) {
    *error = "meta_size=" + std::to_string(meta_size) + " is larger than body_size=" +
             std::to_string(body_size);
    return Status::kError;
  }
  // The body is not made room for here: a header alone must not make a peer
  // cost memory it never sends.
  if (available < kFrameHeaderSize + body_size) {
    const size_t data_size = body_size - meta_size;
    if (data_size > kRetainedCapacity && available >= kFrameHeaderSize + meta_size) {
      StartLargeData(kFrameHeaderSize + meta_size, data_size);
    }
    return Status::kNeedMore;
  }
  p = buf_.data() + begin_;
  frame->kind = kind;
  frame->meta.assign(p + kFrameHeaderSize, meta_size);
  // A large frame's body, if the last frame had one, is not kept for this.
  if (frame->body.capacity() > kRetainedCapacity) std::string().swap(frame->body);
  frame->body.assign(p + kFrameHeaderSize + meta_size, body_size - meta_size);
  begin_ += kFrameHeaderSize + body_size;
  return Status::kFrame;
}

void AppendRpcFrame(const wire::RpcMeta& meta, std::string_view payload,
                    std::string_view attachment, std::string* out) {
  AppendFrame(kRpcMagic, meta, payload, attachment, out);
}

namespace {

// Writes the header and meta of a PRPC frame with `payload_size` bytes of
// payload at `out`, which has room for them; returns where the payload goes.
char* WriteRpcHead(const wire::RpcMeta& meta, size_t meta_size, size_t payload_size, char* out) {
  std::memcpy(out, kRpcMagic, 4);
  WriteBigEndian32(static_cast<uint32_t>(meta_size + payload_size), out + 4);
  WriteBigEndian32(static_cast<uint32_t>(meta_size), out + 8);
  meta.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out + kFrameHeaderSize));
  return out + kFrameHeaderSize + meta_size;
}

}  // namespace

void AppendRpcFrame(const wire::RpcMeta& meta, const IOBuf& payload, IOBuf* out) {
  const size_t meta_size = meta.ByteSizeLong();
  WriteRpcHead(meta, meta_size, payload.size(),
               out->append_uninitialized(kFrameHeaderSize + meta_size));
  out->append(payload);
}

void AppendRpcFrame(const wire::RpcMeta& meta, std::string_view payload, IOBuf* out) {
  const size_t meta_size = meta.ByteSizeLong();
  char* at = WriteRpcHead(meta, meta_size, payload.size(),
                          out->append_uninitialized(kFrameHeaderSize + meta_size + payload.size()));
  if (!payload.empty()) std::memcpy(at, payload.data(), payload.size());
}

void AppendStreamFrame(const wire::StreamFrameMeta& meta, std::string_view data,
                       std::string* out) {
  AppendFrame(kStreamMagic, meta, data, {}, out);
}

void AppendStreamFrameHeader(size_t meta_size, size_t data_size, std::string* out) {
  AppendHeader(kStreamMagic, meta_size, data_size, out);
}

// Parsed partially and checked afterwards: a peer's malformed meta must not
// write protobuf's own error records.
bool ParseRpcMeta(const std::string& bytes, wire::RpcMeta* meta) {
  return meta->ParsePartialFromString(bytes) && meta->IsInitialized();
}

bool ParseStreamMeta(const std::string& bytes, wire::StreamFrameMeta* meta) {
  return meta->ParsePartialFromString(bytes) && meta->IsInitialized();
}

}  // namespace plimb::tesk::rpc
