// plimb::tesk::common::Error: the runtime's error value. It holds a code of
// the shared numbering (common/error_code.h), always stored as the negative
// of its magnitude (0: no error; the most negative `int`, which has no
// positive counterpart, is stored as itself), and a text that is looked up in
// the error-code table the first time it is needed. Copies share one text.
//
// Not thread-safe: one value must not be used by two threads at once, since
// Message() attaches the text to a const value. Separate copies may live on
// different threads: their shared text is never written once attached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "common/error_code.h"

namespace plimb::tesk::common {

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: implicit, `return nullptr;` means no error
  Error(error::ErrorCode code) : code_(Negate(code)) {}  // NOLINT: implicit
  explicit Error(int code) : code_(Negate(code)) {}
  // Attaches a copy of `text` at once; a null text attaches an empty text.
  Error(int code, const char* text);

  Error(const Error& other) = default;
  Error& operator=(const Error& other) = default;
  // The source is left with code 0 and no text.
  Error(Error&& other) noexcept;
  Error& operator=(Error&& other) noexcept;

  static Error NoError() { return Error(); }
  static Error NewError(error::ErrorCode code) { return Error(code); }
  static Error NewError(int code) { return Error(code); }
  static Error WithMessage(int code, const char* text) { return Error(code, text); }

  // The stored code: 0, or negative.
  int32_t Code() const { return code_; }

  // Code 0 and no text. Copies made earlier keep theirs.
  void Clear();

  // "" when the code is 0; else the attached text, or, when none is attached,
  // the text of error::GetErrorMessage for the code, which is attached now.
  // The pointer stays valid until this value is assigned to, cleared or
  // destroyed.
  const char* Message() const;

 private:
  static int32_t Negate(int code) {
    int64_t magnitude = error::Magnitude(code);
    return magnitude > INT32_MAX ? INT32_MIN : static_cast<int32_t>(-magnitude);
  }

  int32_t code_ = 0;
  // Shared between copies; null until attached. Never written once attached:
  // every change replaces the pointer.
  mutable std::shared_ptr<const std::string> text_;
};

// Writes {code: -12308, message: "connect fail"}, or {code: 0} and
// {code: -12109} when Message() is empty, the text (perhaps a peer's) escaped
// and cut as logger::Outside does. Calls Message(), so it may attach the text.
std::ostream& operator<<(std::ostream& os, const Error& error);

}  // namespace plimb::tesk::common
