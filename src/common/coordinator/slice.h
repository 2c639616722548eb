// Slice: a read-only view of elements in a shared, immutable vector. Keys,
// values and range ends are byte slices (`Bytes`) throughout the coordinator.
//
// Copies share the vector through its atomic reference count: copying a
// Slice copies no element, and copies may live on different threads. The
// vector is never changed once a Slice holds it; setters replace whole slices.
// A single Slice object is not safe for concurrent writes.
//
// Slices built from bytes or text keep one spare zero element behind the
// content, so byte content can be read as a zero-terminated text in place.
// A default-built or moved-from Slice holds no vector and reads as empty.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace plimb::tesk::common::coordinator {

template <typename T>
class Slice {
  static_assert(std::is_trivially_copyable_v<T>, "Slice holds plain elements");

 public:
  using Vector = std::vector<T>;

  // Empty: no vector, offset and length 0.
  Slice() noexcept = default;

  // A copy of `count` elements at `data`, plus one zero element. A null
  // `data` or a `count` <= 0 gives the empty slice over one zero element.
  // Throws std::length_error when `count` >= 2^31 (the length is 32-bit).
  Slice(const void* data, int64_t count) {
    if (data == nullptr || count <= 0) {
      data_ = std::make_shared<const Vector>(1, T{});
      return;
    }
    CheckLength(count);
    const T* first = static_cast<const T*>(data);
    auto v = std::make_shared<Vector>();
    v->reserve(static_cast<size_t>(count) + 1);
    v->assign(first, first + count);
    v->push_back(T{});
    data_ = std::move(v);
    length_ = static_cast<int32_t>(count);
  }

  // The bytes of `bytes`, as the pointer-and-count form.
  Slice(const std::string& bytes) : Slice(bytes.data(), Count(bytes.size())) {}  // NOLINT
  Slice(std::string_view bytes) : Slice(bytes.data(), Count(bytes.size())) {}    // NOLINT

  // The zero-terminated `text` with its terminating zero; a null `text`
  // gives the empty slice over one zero element.
  Slice(const char* text)  // NOLINT: texts convert to slices implicitly
      : Slice(text, text == nullptr ? 0 : Count(std::strlen(text))) {}

  // A view of `length` elements of `data` from index `offset`, sharing it.
  // Throws std::out_of_range when the view does not lie inside the vector
  // (negative offset or length, or offset + length > data->size()).
  Slice(std::shared_ptr<const Vector> data, int32_t offset, int32_t length)
      : data_(std::move(data)), offset_(offset), length_(length) {
    const size_t size = data_ == nullptr ? 0 : data_->size();
    if (offset < 0 || length < 0 ||
        static_cast<size_t>(offset) + static_cast<size_t>(length) > size) {
      throw std::out_of_range("Slice: view outside its vector");
    }
  }

  Slice(const Slice&) = default;
  Slice& operator=(const Slice&) = default;
  // The source is left empty (no vector, offset and length 0).
  Slice(Slice&& other) noexcept
      : data_(std::move(other.data_)),
        offset_(std::exchange(other.offset_, 0)),
        length_(std::exchange(other.length_, 0)) {}
  Slice& operator=(Slice&& other) noexcept {
    if (this != &other) {
      data_ = std::move(other.data_);
      offset_ = std::exchange(other.offset_, 0);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }

  // The first element of the view; nullptr when no vector is held.
  const T* data() const { return data_ == nullptr ? nullptr : data_->data() + offset_; }
  int32_t length() const { return length_; }
  int32_t offset() const { return offset_; }
  bool empty() const { return length_ == 0; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + length_; }
  // The shared vector (null for an empty slice that holds none).
  const std::shared_ptr<const Vector>& vector() const { return data_; }

  // A std::string of the view's bytes.
  std::string string() const {
    static_assert(sizeof(T) == 1, "string() needs byte elements");
    if (length_ == 0) return std::string();
    return std::string(reinterpret_cast<const char*>(data()), static_cast<size_t>(length_));
  }

  friend bool operator==(const Slice& a, const Slice& b) {
    return a.length_ == b.length_ &&
           (a.length_ == 0 ||
            std::memcmp(a.data(), b.data(), static_cast<size_t>(a.length_) * sizeof(T)) == 0);
  }
  friend bool operator!=(const Slice& a, const Slice& b) { return !(a == b); }

 private:
  static int64_t Count(size_t n) {
    static_assert(sizeof(T) == 1, "text builders need byte elements");
    CheckLength(n);
    return static_cast<int64_t>(n);
  }
  template <typename N>
  static void CheckLength(N n) {
    if (static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      throw std::length_error("Slice: 2^31 elements or more");
    }
  }

  std::shared_ptr<const Vector> data_;
  int32_t offset_ = 0;
  int32_t length_ = 0;
};

// The coordinator's byte string: keys, values, range ends.
using Bytes = Slice<unsigned char>;

}  // namespace plimb::tesk::common::coordinator
