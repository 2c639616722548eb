/*
 * Keeps an error's text in one heap block behind an atomic count, so copies share it without
 * allocating. Constructors create the block, copying adds a share, moving hands one over, and
 * Clear, which assignment and destruction also run, gives one up.
 */
#include "common/coordinator/error.h"

#include <cstring>
#include <new>
#include <ostream>

#include "tesk_log/outside_text.h"

namespace plimb::tesk::common::coordinator {

struct Error::SharedText {
  std::atomic<int32_t> refs{1};

  char* text() { return reinterpret_cast<char*>(this + 1); }

  // n leaves out the terminating null: for "Not Support" it is 11, and 12 bytes follow the
  // counter.
  static SharedText* Create(const char* message, size_t n) {
    void* mem = ::operator new(sizeof(SharedText) + n + 1);
    auto* shared = new (mem) SharedText();
    std::memcpy(shared->text(), message, n + 1);
    return shared;
  }
};

Error::Error(const char* message) : Error(-1, message) {
  if (text_ == nullptr) code_ = 0;
}

Error::Error(int code, const char* message) : code_(code) {
  if (message != nullptr && message[0] != '\0') {
    text_ = SharedText::Create(message, std::strlen(message));
    message_ = text_->text();
  }
}

Error::Error(const Error& other) noexcept
    : code_(other.code_), message_(other.message_), text_(other.text_) {
  // Relaxed order is enough: other already holds a share, so the count cannot reach zero
  // meanwhile.
  if (text_ != nullptr) text_->refs.fetch_add(1, std::memory_order_relaxed);
}

Error::Error(Error&& other) noexcept
    : code_(other.code_), message_(other.message_), text_(other.text_) {
  other.code_ = 0;
  other.message_ = "";
  other.text_ = nullptr;
}

Error& Error::operator=(const Error& other) noexcept {
  // Clearing first on self-assignment would wipe the very code and text to be copied.
  if (this != &other) {
    Clear();
    code_ = other.code_;
    message_ = other.message_;
    text_ = other.text_;
    if (text_ != nullptr) text_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  if (this != &other) {
    Clear();
    code_ = other.code_;
    message_ = other.message_;
    text_ = other.text_;
    other.code_ = 0;
    other.message_ = "";
    other.text_ = nullptr;
  }
  return *this;
}

void Error::Clear() noexcept {
  code_ = 0;
  if (text_ == nullptr) return;
  // fetch_sub returns the count before the subtraction, so 1 marks the last owner; acquire-release
  // order puts other threads' use of the block before its deletion.
  if (text_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    text_->~SharedText();
    ::operator delete(text_);
  }
  message_ = "";
  text_ = nullptr;
}

std::ostream& operator<<(std::ostream& os, const Error& error) {
  os << "{code: " << error.Code();
  if (error.HasError()) os << ", msg: \"" << logger::Outside(error.Message()) << '"';
  return os << "}";
}

}  // namespace plimb::tesk::common::coordinator
