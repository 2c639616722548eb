/*
 * Checks how a Bytes slice is built, shared, moved, bounded and compared. Slices built from text
 * own a vector with one spare zero byte after the content, while views refer to a range of a
 * vector passed in. Copies point at the same vector, and equality looks at content alone, so
 * slices with different storage can be equal.
 */
#include "common/coordinator/slice.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace plimb::tesk::common::coordinator {
namespace {

TEST(Slice, Builders) {
  // The explicit length 3 keeps the embedded zero; built from the bare literal, the string would
  // end at "a".
  const std::string with_zero("a\0b", 3);
  struct Case {
    const char* name;
    Bytes slice;
    std::string content;
    // Content size plus the spare zero byte, so "abc" needs 4 and an empty text still needs 1.
    size_t vector_size;  // 0 for no vector at all
  } cases[] = {
      {"default", Bytes(), "", 0},
      {"text", Bytes("abc"), "abc", 4},
      {"empty text", Bytes(""), "", 1},
      {"null text", Bytes(static_cast<const char*>(nullptr)), "", 1},
      {"bytes", Bytes("xyz", 2), "xy", 3},
      {"null bytes", Bytes(nullptr, 5), "", 1},
      {"zero count", Bytes("xyz", 0), "", 1},
      {"negative count", Bytes("xyz", -1), "", 1},
      {"string with embedded zero", Bytes(with_zero), with_zero, 4},
      {"empty string", Bytes(std::string()), "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.slice.string(), c.content);
    EXPECT_EQ(c.slice.length(), static_cast<int32_t>(c.content.size()));
    EXPECT_EQ(c.slice.offset(), 0);
    EXPECT_EQ(c.slice.empty(), c.content.empty());
    if (c.vector_size == 0) {
      EXPECT_EQ(c.slice.vector(), nullptr);
    } else {
      ASSERT_NE(c.slice.vector(), nullptr);
      EXPECT_EQ(c.slice.vector()->size(), c.vector_size);
      EXPECT_EQ(c.slice.vector()->back(), 0) << "spare zero byte";
    }
  }
}

TEST(Slice, CopiesShareAndMovesEmpty) {
  Bytes a("shared");
  Bytes b = a;
  EXPECT_EQ(a.vector(), b.vector());
  EXPECT_EQ(a, b);

  Bytes moved = std::move(a);
  EXPECT_EQ(moved.string(), "shared");
  // A moved-from slice reads as empty rather than dereferencing nothing.
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.string(), "");
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.begin(), a.end());

  Bytes c("x");
  c = std::move(b);
  EXPECT_EQ(c.string(), "shared");
  EXPECT_EQ(b.string(), "");  // NOLINT(bugprone-use-after-move)
}

TEST(Slice, ViewsCheckTheirBounds) {
  auto v = std::make_shared<const Bytes::Vector>(Bytes::Vector{'a', 'b', 'c', 'd'});
  Bytes mid(v, 1, 2);
  EXPECT_EQ(mid.string(), "bc");
  EXPECT_EQ(mid.offset(), 1);
  // An offset equal to the size, 4 here, is still valid for an empty view; offset 5 below is not,
  // even with length 0.
  EXPECT_EQ(Bytes(v, 4, 0).string(), "");

  struct Case {
    int32_t offset, length;
  } bad[] = {{0, 5}, {3, 2}, {5, 0}, {-1, 1}, {0, -1}};
  for (const Case& c : bad) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length);
    // Both the end and the signs matter: 0+5 and 3+2 each reach 5, past the 4 bytes held.
    EXPECT_THROW(Bytes(v, c.offset, c.length), std::out_of_range);
  }
  // A null vector counts as holding 0 bytes, so only the empty view of it is accepted.
  EXPECT_THROW(Bytes(nullptr, 0, 1), std::out_of_range);
  EXPECT_EQ(Bytes(nullptr, 0, 0).string(), "");
}

TEST(Slice, RefusesLengthsOf2To31OrMore) {
  const char byte = 'x';
  // The count is checked before any byte is read.
  EXPECT_THROW(Bytes(&byte, int64_t{1} << 31), std::length_error);
  // 2^32 cut down to 32 bits is 0, so a check made after narrowing would take this for an empty
  // slice.
  EXPECT_THROW(Bytes(&byte, int64_t{1} << 32), std::length_error);
}

TEST(Slice, EqualityComparesContent) {
  EXPECT_EQ(Bytes("ab"), Bytes(std::string("ab")));
  // The left side has no vector and the right side has one holding just the spare zero; both have
  // no content.
  EXPECT_EQ(Bytes(), Bytes(""));
  EXPECT_NE(Bytes("ab"), Bytes("ac"));
  EXPECT_NE(Bytes("ab"), Bytes("abc"));
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator
