// Protocol-buffer messages parsed from and serialised into an IOBuf without
// flattening the buffer first.
//
// Thread-safety: as for the message and the buffer involved; the functions
// keep no state.
#pragma once

#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <cstdint>

#include "common/iobuf.h"

namespace plimb::tesk::common {

// Reads the bytes of an IOBuf block by block, as protobuf's parsers want.
// REQUIRES: `buf` outlives the stream and is not changed while it is read.
class IOBufAsZeroCopyInputStream : public google::protobuf::io::ZeroCopyInputStream {
 public:
  explicit IOBufAsZeroCopyInputStream(const IOBuf& buf) : buf_(buf) {}

  bool Next(const void** data, int* size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override { return byte_count_; }

 private:
  const IOBuf& buf_;
  size_t block_ = 0;        // next block that Next hands out
  size_t offset_ = 0;       // bytes of that block already consumed
  int64_t byte_count_ = 0;  // bytes handed out and not backed up
};

// Replaces `*msg` with the message parsed from every byte of `buf`. Returns
// false when the bytes are not a valid message or lack required fields.
bool ParseFromIOBuf(google::protobuf::MessageLite* msg, const IOBuf& buf);

// Appends the serialised `msg` to `*buf` in one contiguous piece. Returns
// false, leaving `*buf` unchanged, when `msg` lacks required fields or its
// serialised size exceeds 2 GiB.
bool SerializeToIOBuf(const google::protobuf::MessageLite& msg, IOBuf* buf);

}  // namespace plimb::tesk::common
