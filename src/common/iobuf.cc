#include "common/iobuf.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>

namespace plimb::tesk::common {
namespace {

// New blocks grow with the buffer: a small value gets a small block, a large
// message 8 KiB pieces. A single append larger than that gets a block of its
// own size, up to kMaxBlock.
constexpr size_t kMinBlock = 64;
constexpr size_t kDefaultBlock = 8192;
constexpr size_t kMaxBlock = size_t{1} << 30;

}  // namespace

// A block header followed by `capacity` bytes of storage in one allocation;
// or, for an adopted string, followed by that string (moved in), whose bytes
// it uses: full from the start, nothing is ever written behind them.
// Bytes [0, size) have been written; they never change once written. Only a
// buffer that holds the sole reference writes at `size` and moves it.
struct IOBuf::Block {
  std::atomic<int32_t> refs{1};
  uint32_t capacity;
  uint32_t size = 0;
  bool adopted = false;  // the storage is a string after the header
  char* bytes;

  explicit Block(uint32_t cap) : capacity(cap), bytes(reinterpret_cast<char*>(this + 1)) {}
  ~Block() {
    if (adopted) reinterpret_cast<std::string*>(this + 1)->~basic_string();
  }

  static Block* Create(size_t capacity) {
    void* mem = ::operator new(sizeof(Block) + capacity);
    return new (mem) Block(static_cast<uint32_t>(capacity));
  }
  // REQUIRES: 0 < s.size() <= kMaxBlock.
  static Block* Adopt(std::string&& s) {
    static_assert(alignof(std::string) <= alignof(Block), "the string follows the header");
    void* mem = ::operator new(sizeof(Block) + sizeof(std::string));
    Block* b = new (mem) Block(0);
    auto* owned = new (b + 1) std::string(std::move(s));
    b->adopted = true;
    b->bytes = owned->data();
    b->capacity = b->size = static_cast<uint32_t>(owned->size());
    return b;
  }
  char* data() { return bytes; }
  void Ref() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      this->~Block();
      ::operator delete(this);
    }
  }
  // Acquire pairs with other holders' release in Unref: their reads of this
  // block happen before our writes behind their ranges.
  bool IsSoleHolder() const { return refs.load(std::memory_order_acquire) == 1; }
};

IOBuf::IOBuf(std::string_view bytes) { append(bytes); }

IOBuf::IOBuf(const IOBuf& other) : refs_(other.refs_), size_(other.size_) {
  for (const BlockRef& r : refs_) r.block->Ref();
}

IOBuf::IOBuf(IOBuf&& other) noexcept { swap(other); }

IOBuf& IOBuf::operator=(const IOBuf& other) {
  if (this != &other) {
    IOBuf copy(other);
    swap(copy);
  }
  return *this;
}

IOBuf& IOBuf::operator=(IOBuf&& other) noexcept {
  if (this != &other) {
    clear();
    swap(other);
  }
  return *this;
}

IOBuf::~IOBuf() { clear(); }

void IOBuf::swap(IOBuf& other) noexcept {
  refs_.swap(other.refs_);
  std::swap(size_, other.size_);
}

void IOBuf::clear() {
  for (const BlockRef& r : refs_) r.block->Unref();
  refs_.clear();
  size_ = 0;
}

void IOBuf::push_ref(BlockRef ref) {
  if (ref.length == 0) {
    ref.block->Unref();
    return;
  }
  size_ += ref.length;
  if (!refs_.empty()) {
    BlockRef& back = refs_.back();
    if (back.block == ref.block && back.offset + back.length == ref.offset) {
      back.length += ref.length;
      ref.block->Unref();
      return;
    }
  }
  refs_.push_back(ref);
}

void IOBuf::reserve_refs(size_t extra) {
  const size_t need = refs_.size() + extra;
  // At least a few: a frame is a head and a payload or two.
  if (need > refs_.capacity()) refs_.reserve(std::max({need, 2 * refs_.capacity(), size_t{4}}));
}

IOBuf::Block* IOBuf::writable_tail() const {
  if (refs_.empty()) return nullptr;
  const BlockRef& back = refs_.back();
  Block* b = back.block;
  if (!b->IsSoleHolder() || back.offset + back.length != b->size ||
      b->size == b->capacity) {
    return nullptr;
  }
  return b;
}

IOBuf::Block* IOBuf::add_block(size_t n) {
  size_t cap = std::max(n, std::min(kDefaultBlock, std::max(kMinBlock, size_)));
  cap = std::min(cap, kMaxBlock);
  reserve_refs(1);  // so that the push below cannot throw
  Block* b = Block::Create(cap);
  refs_.push_back(BlockRef{b, 0, 0});
  return b;
}

void IOBuf::append(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    Block* b = writable_tail();
    if (b == nullptr) b = add_block(n);
    const size_t k = std::min<size_t>(n, b->capacity - b->size);
    std::memcpy(b->data() + b->size, p, k);
    b->size += static_cast<uint32_t>(k);
    refs_.back().length += static_cast<uint32_t>(k);
    size_ += k;
    p += k;
    n -= k;
  }
}

void IOBuf::append(const IOBuf& other) {
  if (&other == this) {
    // Pushing may merge a range into this buffer's last one, which a loop
    // over our own list would then read changed: append a copy instead.
    append(IOBuf(other));
    return;
  }
  reserve_refs(other.refs_.size());
  for (BlockRef r : other.refs_) {
    r.block->Ref();
    push_ref(r);
  }
}

void IOBuf::append(IOBuf&& other) {
  if (&other == this) {
    append(static_cast<const IOBuf&>(other));
    return;
  }
  reserve_refs(other.refs_.size());
  for (const BlockRef& r : other.refs_) push_ref(r);
  other.refs_.clear();
  other.size_ = 0;
}

void IOBuf::adopt(std::string&& bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > kMaxBlock) {
    append(bytes);
    bytes.clear();
    return;
  }
  reserve_refs(1);  // so that the push below cannot throw
  Block* b = Block::Adopt(std::move(bytes));
  push_ref(BlockRef{b, 0, b->size});
}

char* IOBuf::append_uninitialized(size_t n) {
  if (n == 0) return nullptr;
  if (n > kMaxBlock) throw std::length_error("IOBuf: contiguous append too large");
  Block* b = writable_tail();
  if (b == nullptr || b->capacity - b->size < n) b = add_block(n);
  char* p = b->data() + b->size;
  b->size += static_cast<uint32_t>(n);
  refs_.back().length += static_cast<uint32_t>(n);
  size_ += n;
  return p;
}

std::string IOBuf::to_string() const {
  std::string s;
  s.reserve(size_);
  for (const BlockRef& r : refs_) s.append(r.block->data() + r.offset, r.length);
  return s;
}

size_t IOBuf::copy_to(void* dst, size_t n, size_t pos) const {
  char* out = static_cast<char*>(dst);
  size_t copied = 0;
  for (const BlockRef& r : refs_) {
    if (copied == n) break;
    if (pos >= r.length) {
      pos -= r.length;
      continue;
    }
    const size_t k = std::min<size_t>(r.length - pos, n - copied);
    std::memcpy(out + copied, r.block->data() + r.offset + pos, k);
    copied += k;
    pos = 0;
  }
  return copied;
}

bool IOBuf::equals(std::string_view bytes) const {
  if (bytes.size() != size_) return false;
  size_t pos = 0;
  for (const BlockRef& r : refs_) {
    if (std::memcmp(r.block->data() + r.offset, bytes.data() + pos, r.length) != 0) {
      return false;
    }
    pos += r.length;
  }
  return true;
}

bool operator==(const IOBuf& a, const IOBuf& b) {
  if (a.size() != b.size()) return false;
  // Walk both range lists at once, comparing the overlapping pieces.
  size_t i = 0, j = 0, off_a = 0, off_b = 0;
  while (i < a.refs_.size() && j < b.refs_.size()) {
    const std::string_view pa = a.backing_block(i).substr(off_a);
    const std::string_view pb = b.backing_block(j).substr(off_b);
    const size_t k = std::min(pa.size(), pb.size());
    if (std::memcmp(pa.data(), pb.data(), k) != 0) return false;
    off_a += k;
    off_b += k;
    if (off_a == a.refs_[i].length) ++i, off_a = 0;
    if (off_b == b.refs_[j].length) ++j, off_b = 0;
  }
  return true;
}

template <typename Sink>
size_t IOBuf::cut_front(size_t n, Sink&& sink) {
  n = std::min(n, size_);
  size_t left = n;
  size_t whole = 0;  // leading ranges that go entirely
  while (left > 0) {
    BlockRef& r = refs_[whole];
    if (r.length <= left) {
      left -= r.length;
      sink(r);  // the range's reference goes with it
      ++whole;
    } else {
      r.block->Ref();
      sink(BlockRef{r.block, r.offset, static_cast<uint32_t>(left)});
      r.offset += static_cast<uint32_t>(left);
      r.length -= static_cast<uint32_t>(left);
      left = 0;
    }
  }
  refs_.erase(refs_.begin(), refs_.begin() + whole);
  size_ -= n;
  return n;
}

size_t IOBuf::cutn(IOBuf* out, size_t n) {
  out->reserve_refs(refs_.size());
  return cut_front(n, [out](BlockRef r) { out->push_ref(r); });
}

size_t IOBuf::pop_front(size_t n) {
  return cut_front(n, [](BlockRef r) { r.block->Unref(); });
}

size_t IOBuf::cutn(void* out, size_t n) {
  return pop_front(copy_to(out, n));
}

size_t IOBuf::cutn(std::string* out, size_t n) {
  n = std::min(n, size_);
  const size_t old = out->size();
  out->resize(old + n);
  return cutn(out->data() + old, n);
}

std::string_view IOBuf::backing_block(size_t i) const {
  const BlockRef& r = refs_[i];
  return std::string_view(r.block->data() + r.offset, r.length);
}

std::ostream& operator<<(std::ostream& os, const IOBuf& buf) {
  for (size_t i = 0; i < buf.backing_block_num(); ++i) {
    const std::string_view piece = buf.backing_block(i);
    os.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  return os;
}

}  // namespace plimb::tesk::common
