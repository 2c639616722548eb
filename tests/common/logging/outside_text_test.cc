// Outside text in records: control characters escaped, cut with a mark.
#include "tesk_log/outside_text.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::logger {
namespace {

TEST(OutsideTextTest, EscapesControlCharactersAndBackslash) {
  // The NUL case passes its length of 8, since a plain literal would end at the NUL and leave only
  // "nul". Bytes from 0x80 up pass unchanged.
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain key/1", "plain key/1"},
      {"", ""},
      {"a\nb", "a\\nb"},
      {"a\r\n[1] [x.cc:1] [f()] forged", "a\\r\\n[1] [x.cc:1] [f()] forged"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 passes
  };
  for (const auto& c : cases) EXPECT_EQ(OutsideString(c.text), c.shown) << c.shown;
  // A text of exactly the limit is still whole, so it gets no mark.
  EXPECT_EQ(OutsideString(std::string(kOutsideTextLimit, 'x')),
            std::string(kOutsideTextLimit, 'x'));
}

TEST(OutsideTextTest, CutsLongTextWithAMarkAndNeverSplitsACharacter) {
  EXPECT_EQ(OutsideString(std::string(1000, 'x')),
            std::string(512, 'x') + "...(512 of 1000 bytes)");
  EXPECT_EQ(OutsideString("abcdef", 3), "abc...(3 of 6 bytes)");
  // A two-byte character across the limit stays out whole.
  EXPECT_EQ(OutsideString("ab\xc3\xa9z", 3), "ab...(2 of 5 bytes)");
  // The limit of 2 falls inside the three-byte character, so the cut moves back to 1. The mark
  // gives the bytes kept, not the limit.
  EXPECT_EQ(OutsideString("a\xe2\x82\xac", 2), "a...(1 of 4 bytes)");
  // Escapes count once per input byte: a text of newlines stays bounded.
  const std::string shown = OutsideString(std::string(1 << 20, '\n'));
  // 512 newlines are kept and each shows as two characters, so 1024 characters stand before the
  // mark.
  EXPECT_EQ(shown, [] {
    std::string s;
    for (size_t i = 0; i < kOutsideTextLimit; ++i) s += "\\n";
    return s + "...(512 of 1048576 bytes)";
  }());
}

TEST(OutsideTextTest, ANullCStringIsEmpty) {
  const char* none = nullptr;
  std::ostringstream os;
  // Writing a null const char* straight to a stream is undefined, so Outside has to handle it
  // first.
  os << Outside(none);
  EXPECT_EQ(os.str(), "");
}

TEST(OutsideTextTest, KeepsARecordOnOneLine) {
  testing::LogCapture capture;
  // Unescaped, the newline would start a second line that looks like a record with its own prefix.
  TESK_LOG(kc_logger, error) << "key " << Outside("k\n[1] [a.cc:1] [f()] forged");
  const auto messages = capture.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "key k\\n[1] [a.cc:1] [f()] forged");
}

}  // namespace
}  // namespace plimb::tesk::logger
