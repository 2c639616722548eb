// Text from outside the library in a log record.
//
// Keys, stored values, peers' error texts, exception texts of callers' code,
// endpoint lists from the configuration: anything the library did not write
// itself goes into a record through Outside(), so that one record stays one
// line of bounded size whatever the text holds:
//
//   TESK_LOG(kc_logger, error) << "Put kv failed, key " << logger::Outside(key);
//
// Written as is, except:
//   - a control character (below 0x20, and 0x7f) is written escaped: "\n",
//     "\r", "\t", else "\xHH"; a backslash is written "\\", so an escaped
//     text reads back unambiguously. Bytes from 0x80 up pass unchanged (UTF-8
//     text stays readable); a cut never splits a UTF-8 sequence.
//   - text longer than `limit` bytes (kOutsideTextLimit unless given) is cut
//     after at most `limit` bytes and marked "...(<kept> of <size> bytes)".
// So at most 4 * limit bytes plus the mark reach the record. The library's
// own texts are written as they are.
//
// Thread-safe: a value that lives within one statement.
#ifndef TESK_LOG_OUTSIDE_TEXT_H_
#define TESK_LOG_OUTSIDE_TEXT_H_

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace plimb::tesk::logger {

// The bytes of outside text a record keeps, per text.
inline constexpr size_t kOutsideTextLimit = 512;

struct OutsideText {
  std::string_view text;
  size_t limit;
};

// REQUIRES: `text` outlives the statement (it is written there).
inline OutsideText Outside(std::string_view text, size_t limit = kOutsideTextLimit) {
  return OutsideText{text, limit};
}
// A null C string is written as empty.
inline OutsideText Outside(const char* text, size_t limit = kOutsideTextLimit) {
  return OutsideText{text != nullptr ? std::string_view(text) : std::string_view(), limit};
}

std::ostream& operator<<(std::ostream& os, const OutsideText& outside);

// The text as a record would show it.
std::string OutsideString(std::string_view text, size_t limit = kOutsideTextLimit);

}  // namespace plimb::tesk::logger

#endif  // TESK_LOG_OUTSIDE_TEXT_H_
