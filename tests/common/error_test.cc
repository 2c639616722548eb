/*
 * Pins down how an Error keeps its code and message through construction, copying, moving,
 * clearing and printing. The code is held as zero or a negative number, and the message is either
 * given by the caller or looked up from the code and attached on the first Message() call. Copies
 * share an attached text, yet changing one object leaves the others as they were.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <utility>

namespace plimb::tesk::common {
namespace {

std::string Print(const Error& e) {
  std::ostringstream os;
  os << e;
  return os.str();
}

// Either sign ends up negative, a form that can also hold INT_MIN, which has no positive
// counterpart in an int.
TEST(Error, StoresTheNegatedMagnitude) {
  struct Case {
    Error error;
    int32_t code;
  } cases[] = {
      {Error(12308), -12308},
      {Error(-12308), -12308},
      {Error(error::CC_CONNECT_FAIL), -12308},
      {Error::NewError(12308), -12308},
      {Error::NewError(error::CC_CONNECT_FAIL), -12308},
      {Error(0), 0},
      {Error(), 0},
      {Error(nullptr), 0},
      {Error::NoError(), 0},
      {Error(INT_MAX), -INT_MAX},
      {Error(INT_MIN), INT_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.Code(), c.code);
}

// A given text takes precedence over the lookup, a null text reads as empty, and code 0 drops the
// text altogether.
TEST(Error, MessageComesFromTheTableOrTheGivenText) {
  struct Case {
    Error error;
    const char* message;
  } cases[] = {
      {Error(12308), "connect fail"},
      {Error(0), ""},
      {Error::NoError(), ""},
      {Error(12109), ""},
      {Error(1008), "ERPCTIMEDOUT"},
      {Error::WithMessage(13000, "custom text"), "custom text"},
      {Error::WithMessage(13000, nullptr), ""},
      {Error::WithMessage(13000, ""), ""},
      {Error::WithMessage(0, "ignored"), ""},
      {Error(INT_MIN), "Unknown error -2147483648"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.error.Message(), c.message) << c.error.Code();
}

TEST(Error, CopiesShareTheAttachedText) {
  Error original(12308);
  Error before = original;  // copied before any text is attached
  const char* text = original.Message();
  Error after = original;
  // Both sides are const char*, so this compares addresses and not characters.
  EXPECT_EQ(after.Message(), text) << "a copy made after Message() shares the text";
  EXPECT_NE(before.Message(), text) << "a copy made before looks its text up itself";
  EXPECT_STREQ(before.Message(), "connect fail");

  Error assigned(13602);
  assigned = original;
  EXPECT_EQ(assigned.Code(), -12308);
  EXPECT_EQ(assigned.Message(), text);

  Error custom = Error::WithMessage(13000, "custom");
  assigned = custom;
  EXPECT_STREQ(assigned.Message(), "custom");
  // If the old text stayed attached, the next check would read "custom".
  assigned = Error(12308);  // a source without text drops the old one
  EXPECT_STREQ(assigned.Message(), "connect fail");

  Error& self = assigned;
  // Source and target are the same object, so code -12308 has to survive for its text to come out.
  assigned = self;
  EXPECT_STREQ(assigned.Message(), "connect fail");
}

TEST(Error, ClearLeavesOtherCopiesAlone) {
  Error a = Error::WithMessage(13000, "custom");
  Error b = a;
  // The text is shared with b at this point, so clearing may only give up a's hold on it.
  a.Clear();
  EXPECT_EQ(a.Code(), 0);
  EXPECT_STREQ(a.Message(), "");
  EXPECT_EQ(b.Code(), -13000);
  EXPECT_STREQ(b.Message(), "custom");
}

TEST(Error, MoveLeavesTheSourceEmpty) {
  Error a = Error::WithMessage(13000, "custom");
  Error b = std::move(a);
  EXPECT_EQ(b.Code(), -13000);
  EXPECT_STREQ(b.Message(), "custom");
  EXPECT_EQ(a.Code(), 0);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_STREQ(a.Message(), "");

  Error c(12308);
  // The target already holds -12308; the move must replace that code and also reset the source to
  // code 0.
  c = std::move(b);
  EXPECT_EQ(c.Code(), -13000);
  EXPECT_STREQ(c.Message(), "custom");
  EXPECT_EQ(b.Code(), 0);  // NOLINT(bugprone-use-after-move)
  EXPECT_STREQ(b.Message(), "");
}

// The message part is printed only when the text isn't empty, so 12109, whose table text is empty,
// prints its code alone, just as code 0 does.
TEST(Error, Prints) {
  EXPECT_EQ(Print(Error(12308)), "{code: -12308, message: \"connect fail\"}");
  EXPECT_EQ(Print(Error()), "{code: 0}");
  EXPECT_EQ(Print(Error(12109)), "{code: -12109}");
  EXPECT_EQ(Print(Error::WithMessage(13000, "x")), "{code: -13000, message: \"x\"}");
}

}  // namespace
}  // namespace plimb::tesk::common
