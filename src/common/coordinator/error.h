// Error: the outcome that every coordinator operation reports, a 32-bit code
// and an optional text.
//
// Code 0 means no error; -1 is an error given only as a text; any other code
// is one of the shared error numbering or, from the etcd back end, a gRPC
// status code, with the sign the back end gave it. The text is copied once,
// when the Error is built, and is then shared by every copy through an atomic
// reference count, so copies are cheap and may be made and destroyed on
// different threads. A single Error object is not safe for concurrent writes.
//
// This is the coordinator's error value, not the runtime's
// plimb::tesk::common::Error.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace plimb::tesk::common::coordinator {

class Error {
 public:
  // No error: code 0, no text.
  Error() noexcept = default;
  Error(std::nullptr_t) noexcept {}  // NOLINT: a null error is no error
  // `code` without a text.
  explicit Error(int code) noexcept : code_(code) {}
  // Code -1 with a copy of `message`; an empty or null `message` gives no
  // error at all (code 0), so failures are best built with a code and a text.
  explicit Error(const char* message);
  // `code` with a copy of `message` when that is neither null nor empty.
  Error(int code, const char* message);

  Error(const Error& other) noexcept;
  Error(Error&& other) noexcept;
  Error& operator=(const Error& other) noexcept;
  Error& operator=(Error&& other) noexcept;
  ~Error() { Clear(); }

  // Whether the code is not 0; the text plays no part.
  bool HasError() const { return code_ != 0; }
  explicit operator bool() const { return HasError(); }
  bool Ok() const { return code_ == 0; }

  int Code() const { return code_; }
  // The text, "" when there is none. Valid while this Error (or a copy
  // sharing the text) lives.
  const char* Message() const { return message_; }

  // Code 0 and no text; releases this Error's share of the text.
  void Clear() noexcept;

 private:
  struct SharedText;  // a counter followed by the text, one allocation

  int32_t code_ = 0;
  const char* message_ = "";      // the static "" exactly when text_ is null
  SharedText* text_ = nullptr;    // holds the counter of message_'s owners
};

// Writes "{code: N}" or, when HasError(), "{code: N, msg: \"text\"}", the text
// (often a peer's) escaped and cut as logger::Outside does.
std::ostream& operator<<(std::ostream& os, const Error& error);

}  // namespace plimb::tesk::common::coordinator
