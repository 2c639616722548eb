// IOBuf: a byte buffer made of references into shared, reference-counted
// blocks, the transport's unit of data (frames, message bodies, stream
// messages) and the value type of watch events. It lives in the runtime so
// that the coordinator's records need nothing from the transport; the
// transport names it rpc::IOBuf ("common/rpc/iobuf.h").
//
// Copying an IOBuf copies its short list of block references, never the
// bytes; appending one IOBuf to another, and cutting bytes off the front, do
// the same. A block that two buffers share is never written again: a buffer
// appends into its last block only while it is that block's sole holder, so a
// copy never sees bytes change under it.
//
// Thread-safety: like a std::string. Any number of threads may read one IOBuf
// at once (const members, copying from it); a writer needs exclusive access
// to that IOBuf object. Different IOBufs that share blocks may be used on
// different threads freely: block reference counts are atomic.
//
// Protocol-buffer parsing and serialising through an IOBuf live in
// "common/iobuf_protobuf.h".
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace plimb::tesk::common {

class IOBuf {
 public:
  IOBuf() noexcept = default;
  // A buffer holding a copy of `bytes`.
  explicit IOBuf(std::string_view bytes);
  IOBuf(const IOBuf& other);
  IOBuf(IOBuf&& other) noexcept;
  IOBuf& operator=(const IOBuf& other);
  IOBuf& operator=(IOBuf&& other) noexcept;
  ~IOBuf();

  // Appends a copy of `n` bytes at `data`. REQUIRES: `data` points at `n`
  // readable bytes (may be null when `n` is 0).
  void append(const void* data, size_t n);
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  void push_back(char c) { append(&c, 1); }
  // Appends the bytes of `other` by sharing its blocks; `other` is unchanged.
  // `other` may be this buffer itself.
  void append(const IOBuf& other);
  // Appends the bytes of `other` by taking its block references over; `other`
  // ends empty.
  void append(IOBuf&& other);
  // Appends the bytes of `bytes` by taking its storage over, without copying
  // them (a frame built as a string joins a queue of frames this way);
  // `bytes` ends empty. Bytes past 1 GiB are copied instead.
  void adopt(std::string&& bytes);

  // Appends `n` bytes of unspecified content, contiguous in memory, and
  // returns where they start, so a serializer can write them in place.
  // The pointer stays valid until the next non-const call on this buffer.
  // REQUIRES: the caller writes all `n` bytes before this buffer is read,
  // copied or appended elsewhere.
  char* append_uninitialized(size_t n);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Drops every byte (and this buffer's share of its blocks).
  void clear();
  void swap(IOBuf& other) noexcept;

  // A copy of every byte.
  std::string to_string() const;
  // Copies up to `n` bytes starting at byte `pos` into `dst`; returns how many
  // were copied (fewer when the buffer ends first, 0 when `pos` >= size()).
  size_t copy_to(void* dst, size_t n, size_t pos = 0) const;
  // Whether this buffer holds exactly the bytes of `bytes`.
  bool equals(std::string_view bytes) const;

  // Moves the first min(n, size()) bytes to the back of `out` (sharing
  // blocks); returns how many were moved. REQUIRES: `out` is not this buffer.
  size_t cutn(IOBuf* out, size_t n);
  // Copies the first min(n, size()) bytes into `out` and removes them from
  // this buffer; returns how many. REQUIRES: `out` has room for them.
  size_t cutn(void* out, size_t n);
  // As above, appending the bytes to `*out`.
  size_t cutn(std::string* out, size_t n);
  // Removes the first min(n, size()) bytes; returns how many.
  size_t pop_front(size_t n);

  // The buffer's bytes as contiguous pieces, in order, for gathered writes and
  // zero-copy reads. Views stay valid until the next non-const call.
  size_t backing_block_num() const { return refs_.size(); }
  // REQUIRES: i < backing_block_num().
  std::string_view backing_block(size_t i) const;

  friend bool operator==(const IOBuf& a, const IOBuf& b);
  friend bool operator!=(const IOBuf& a, const IOBuf& b) { return !(a == b); }

 private:
  struct Block;  // reference-counted storage, defined in iobuf.cc
  // One range of one block; holds one reference to `block`.
  struct BlockRef {
    Block* block;
    uint32_t offset;
    uint32_t length;
  };

  // Appends `ref`, taking over its reference; merges it into the last range
  // when the two are adjacent in the same block.
  void push_ref(BlockRef ref);
  // The last block when this buffer may write behind its last range (sole
  // holder, range reaches the block's written end, room left), else null.
  Block* writable_tail() const;
  // Removes the first min(n, size()) bytes and returns how many; hands each
  // range removed, holding one reference, to `sink`.
  template <typename Sink>
  size_t cut_front(size_t n, Sink&& sink);
  // Makes room for `extra` more ranges, growing geometrically, so that
  // pushes after it cannot throw.
  void reserve_refs(size_t extra);
  // Appends a new block with room for at least `n` bytes, its range empty.
  Block* add_block(size_t n);

  std::vector<BlockRef> refs_;
  size_t size_ = 0;  // sum of the ranges' lengths
};

// Writes the raw bytes, as brpc's IOBuf does.
std::ostream& operator<<(std::ostream& os, const IOBuf& buf);

}  // namespace plimb::tesk::common
