/*
 * Pairs a code with a shared text that Message() looks up only when a nonzero code has none;
 * printing goes through the same lookup.
 */
#include "common/error.h"

#include <utility>

#include "tesk_log/outside_text.h"

namespace plimb::tesk::common {

Error::Error(int code, const char* text)
    : code_(Negate(code)), text_(std::make_shared<const std::string>(text ? text : "")) {}

// Moving an int leaves it unchanged, so the exchange is what zeroes the source.
Error::Error(Error&& other) noexcept
    : code_(std::exchange(other.code_, 0)), text_(std::move(other.text_)) {}

Error& Error::operator=(Error&& other) noexcept {
  if (this != &other) {
    code_ = std::exchange(other.code_, 0);
    text_ = std::move(other.text_);
  }
  return *this;
}

void Error::Clear() {
  code_ = 0;
  text_.reset();
}

const char* Error::Message() const {
  if (code_ == 0) return "";
  // An attached empty text is not null, so Error(12308, "") yields "" and not the table's text.
  if (!text_) text_ = std::make_shared<const std::string>(error::GetErrorMessage(code_));
  return text_->c_str();
}

std::ostream& operator<<(std::ostream& os, const Error& error) {
  os << "{code: " << error.Code();
  const char* message = error.Message();
  if (*message != '\0') os << ", message: \"" << logger::Outside(message) << '"';
  return os << '}';
}

}  // namespace plimb::tesk::common
