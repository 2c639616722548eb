/*
 * Checks the two helpers behind range options and comparisons: GetPrefix, which computes the end
 * of a key prefix's range, and CmpResult, which turns an operator's text into an enumerator.
 * Besides the values, the GetPrefix tests look at the storage of the answer, a vector of its own
 * or one shared by all answers of 00.
 */
#include "common/coordinator/op/op_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace plimb::tesk::common::coordinator::op_util {
namespace {

std::string KeyHex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned here: a negative char would give a negative index into digits.
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(GetPrefix, RangeEnds) {
  // Only ff is dropped, since it cannot be raised: 61fe gives 61ff, but 01ffff gives 02. The key
  // with a zero byte needs its explicit length, or the string would end before it.
  struct Case {
    std::string key;
    std::string end_hex;
  } cases[] = {
      {"abc", "616264"},
      {"ab\xff", "6163"},
      {"a\xfe", "61ff"},
      {"\xff\xff", "00"},
      {"\xff\xff\xff", "00"},
      {"", "00"},
      {std::string("a\0", 2), "6101"},
      {"\x01\xff\xff", "02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(KeyHex(Bytes(c.key)));
    const Bytes end = GetPrefix(Bytes(c.key));
    EXPECT_EQ(KeyHex(end), c.end_hex);
    EXPECT_EQ(end.offset(), 0);
    if (c.end_hex != "00") {
      // A new vector holding exactly the range end: no spare zero byte.
      EXPECT_EQ(end.vector()->size(), static_cast<size_t>(end.length()));
    }
  }
  EXPECT_EQ(KeyHex(GetPrefix(Bytes())), "00");
}

TEST(GetPrefix, WorksOnTheViewOnly) {
  // The view covers just a and b. Neither the x before it nor the y after it may reach the answer.
  auto v = std::make_shared<const Bytes::Vector>(Bytes::Vector{'x', 'a', 'b', 'y'});
  const Bytes end = GetPrefix(Bytes(v, 1, 2));
  EXPECT_EQ(end.string(), "ac");
  EXPECT_EQ(end.offset(), 0);
}

TEST(GetPrefix, AllFFAnswersShareOneVectorAcrossThreads) {
  const Bytes first = GetPrefix(Bytes("\xff"));
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own slot and nothing is reallocated
  // meanwhile.
  std::vector<const Bytes::Vector*> seen(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&seen, t] { seen[t] = GetPrefix(Bytes()).vector().get(); });
  }
  for (auto& th : threads) th.join();
  for (const auto* v : seen) EXPECT_EQ(v, first.vector().get());
  EXPECT_EQ(first.length(), 1);
  EXPECT_EQ(*first.data(), 0);
}

TEST(CmpResult, OperatorTexts) {
  struct Case {
    const char* op;
    Cmp::Result result;
  } good[] = {{"=", Cmp::EQUAL}, {">", Cmp::GREATER}, {"<", Cmp::LESS},
              {"!", Cmp::NOT_EQUAL}, {"!=", Cmp::NOT_EQUAL}};
  for (const Case& c : good) {
    EXPECT_EQ(CmpResult(c.op), c.result) << c.op;
    // One-character operators must also work through the char overload; "!=" has no such form.
    if (c.op[1] == '\0') {
      EXPECT_EQ(CmpResult(c.op[0]), c.result) << c.op;
    }
  }

  // The whole text must match, so "==" is refused although it starts with a valid operator.
  struct Bad {
    const char* op;
    std::string text;
  } bad[] = {
      {"==", "Unknown compare result_: =="},
      {">=", "Unknown compare result_: >="},
      {"<=", "Unknown compare result_: <="},
      {"", "Unknown compare result_: "},
      {"x", "Unknown compare result_: x"},
      {nullptr, "compare result_ is null."},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.text);
    try {
      CmpResult(c.op);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
  try {
    CmpResult('x');
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown compare result_: x");
  }
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::op_util
