/*
 * Lets protobuf parse an IOBuf's blocks in place and serialise straight into its storage. The
 * stream's position is the pair block_ and offset_, which Next, BackUp and Skip move in step with
 * byte_count_. Parsing uses the stream unless the buffer is one block.
 */
#include "common/iobuf_protobuf.h"

#include <climits>

namespace plimb::tesk::common {

bool IOBufAsZeroCopyInputStream::Next(const void** data, int* size) {
  if (block_ >= buf_.backing_block_num()) return false;
  // After a BackUp or a partial Skip this is only the block's remaining tail.
  const std::string_view piece = buf_.backing_block(block_).substr(offset_);
  *data = piece.data();
  *size = static_cast<int>(piece.size());  // blocks are at most 1 GiB
  byte_count_ += piece.size();
  ++block_;
  offset_ = 0;
  return true;
}

void IOBufAsZeroCopyInputStream::BackUp(int count) {
  // Protobuf backs up only into the piece that the last Next returned.
  --block_;
  // Counted from the block's end, so a piece that began partway in works too: backing up 30 in a
  // 100-byte block gives 70.
  offset_ = buf_.backing_block(block_).size() - static_cast<size_t>(count);
  byte_count_ -= count;
}

bool IOBufAsZeroCopyInputStream::Skip(int count) {
  size_t left = static_cast<size_t>(count);
  while (left > 0 && block_ < buf_.backing_block_num()) {
    const size_t avail = buf_.backing_block(block_).size() - offset_;
    if (left < avail) {
      offset_ += left;
      byte_count_ += left;
      return true;
    }
    left -= avail;
    byte_count_ += avail;
    ++block_;
    offset_ = 0;
  }
  return left == 0;
}

bool ParseFromIOBuf(google::protobuf::MessageLite* msg, const IOBuf& buf) {
  if (buf.backing_block_num() == 1) {
    const std::string_view piece = buf.backing_block(0);
    return msg->ParseFromArray(piece.data(), static_cast<int>(piece.size()));
  }
  IOBufAsZeroCopyInputStream in(buf);
  return msg->ParseFromZeroCopyStream(&in);
}

bool SerializeToIOBuf(const google::protobuf::MessageLite& msg, IOBuf* buf) {
  if (!msg.IsInitialized()) return false;
  const size_t n = msg.ByteSizeLong();
  if (n > INT_MAX) return false;
  if (n == 0) return true;
  auto* out = reinterpret_cast<uint8_t*>(buf->append_uninitialized(n));
  // Writes with the sizes that ByteSizeLong cached, so `msg` must not change in between.
  msg.SerializeWithCachedSizesToArray(out);
  return true;
}

}  // namespace plimb::tesk::common
