/*
 * Checks the coordinator's Error value: which constructor arguments make an error, how it prints,
 * and who keeps the text when values are copied, moved or cleared. A table drives the first test
 * through the accessors and the stream operator. The next two follow one text through several
 * holders, and the last copies a single Error on many threads to exercise the shared count.
 */
#include "common/coordinator/error.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace plimb::tesk::common::coordinator {
namespace {

std::string Printed(const Error& e) {
  std::ostringstream os;
  os << e;
  return os.str();
}

TEST(CoordinatorError, FormsAndPrintedTexts) {
  // A nonzero code makes an error, with or without text. Text alone gets code -1, but empty or
  // null text alone gives code 0 and no error. A zero code is never an error: Error(0, "ignored")
  // keeps its message but prints only {code: 0}.
  struct Case {
    const char* name;
    Error error;
    bool has_error;
    int code;
    const char* message;
    const char* printed;
  } cases[] = {
      {"default", Error(), false, 0, "", "{code: 0}"},
      {"null", Error(nullptr), false, 0, "", "{code: 0}"},
      {"code only", Error(-11003), true, -11003, "", "{code: -11003, msg: \"\"}"},
      {"text only", Error("boom"), true, -1, "boom", "{code: -1, msg: \"boom\"}"},
      {"empty text is no error", Error(""), false, 0, "", "{code: 0}"},
      {"null text is no error", Error(static_cast<const char*>(nullptr)), false, 0, "", "{code: 0}"},
      {"code and text", Error(13602, "no channel"), true, 13602, "no channel",
       "{code: 13602, msg: \"no channel\"}"},
      {"code and empty text", Error(5, ""), true, 5, "", "{code: 5, msg: \"\"}"},
      {"code and null text", Error(5, nullptr), true, 5, "", "{code: 5, msg: \"\"}"},
      {"zero code keeps text but is ok", Error(0, "ignored"), false, 0, "ignored", "{code: 0}"},
      {"grpc status", Error(14, "connection refused"), true, 14, "connection refused",
       "{code: 14, msg: \"connection refused\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.HasError(), c.has_error);
    // The conversion to bool is true for an error, the opposite of Ok().
    EXPECT_EQ(static_cast<bool>(c.error), c.has_error);
    EXPECT_EQ(c.error.Ok(), !c.has_error);
    EXPECT_EQ(c.error.Code(), c.code);
    EXPECT_STREQ(c.error.Message(), c.message);
    EXPECT_EQ(Printed(c.error), c.printed);
  }
}

TEST(CoordinatorError, CopiesShareTheTextUntilTheLastIsGone) {
  // Made on the heap so that it can be destroyed while its copies live on.
  auto* original = new Error(7, "shared text");
  Error copy(*original);
  Error assigned;
  assigned = copy;
  // Compares addresses, not characters, and must come before Clear, which gives the original an
  // empty text.
  EXPECT_EQ(copy.Message(), original->Message());  // one buffer, not duplicated
  original->Clear();
  EXPECT_TRUE(original->Ok());
  EXPECT_STREQ(original->Message(), "");
  delete original;
  EXPECT_STREQ(copy.Message(), "shared text");
  // Drops the second of three holders; `assigned` alone now keeps the text.
  copy = Error();
  EXPECT_STREQ(assigned.Message(), "shared text");
  EXPECT_EQ(assigned.Code(), 7);

  assigned = assigned;  // self-assignment changes nothing
  EXPECT_STREQ(assigned.Message(), "shared text");
}

TEST(CoordinatorError, MoveLeavesTheSourceClear) {
  Error source(-1, "moved");
  Error target(std::move(source));
  EXPECT_TRUE(source.Ok());  // NOLINT(bugprone-use-after-move)
  EXPECT_STREQ(source.Message(), "");
  EXPECT_EQ(target.Code(), -1);
  EXPECT_STREQ(target.Message(), "moved");

  Error other(3, "replaced");
  other = std::move(target);
  EXPECT_TRUE(target.Ok());  // NOLINT(bugprone-use-after-move)
  EXPECT_STREQ(other.Message(), "moved");
  // Moving a value onto itself must not clear it, although a move normally clears its source.
  other = std::move(other);
  EXPECT_STREQ(other.Message(), "moved");
}

// Copies made and dropped on many threads at once: the count must stay exact
// (a lost decrement leaks, an extra one frees twice; only --asan or --tsan
// sees either).
TEST(CoordinatorErrorUnderSanitizers, CopiesAcrossThreads) {
  const Error shared(42, "across threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 10000; ++i) {
        Error copy = shared;
        // The move empties `copy`, so each round ends with one holder to release, over 80,000
        // rounds in all.
        Error moved = std::move(copy);
        if (std::string(moved.Message()) != "across threads") std::abort();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_STREQ(shared.Message(), "across threads");
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator
