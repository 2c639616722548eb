/*
 * Checks the code table and the two lookups over it: whether a number is one of its codes, and
 * which text belongs to it. The expected rows come from common/error_codes.def, so the tests walk
 * the same list that they check. Later tests cover numbers outside the table, which resolve to a
 * framework name, to the C library's text or, for zero, to an empty string. The last test reaches
 * the global functions through the shared library's symbol table.
 */
#include "common/error_code.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace plimb::tesk::error {
namespace {

struct Row {
  ErrorCode code;
  int value;
  const char* text;
};

// Expands each entry of the .def list into a Row. The name becomes the enumerator and the code
// stays a plain int, so a test can compare the two.
const std::vector<Row>& AllRows() {
  static const std::vector<Row> rows = {
#define TESK_ERROR_CODE(name, code, text) {name, code, text},
#include "common/error_codes.def"
#undef TESK_ERROR_CODE
  };
  return rows;
}

TEST(ErrorCodeTable, HoldsExactlyTheListedCodesInTheirGroups) {
  ASSERT_EQ(AllRows().size(), 444u);
  std::map<int, int> group_sizes;  // hundreds -> codes
  // Integer division forms the groups: 12308 / 100 = 123. The map iterates in ascending key order,
  // so the sizes below are listed from the lowest hundreds upwards.
  for (const Row& row : AllRows()) ++group_sizes[row.value / 100];
  std::vector<int> sizes;
  for (const auto& [hundreds, n] : group_sizes) sizes.push_back(n);
  EXPECT_EQ(sizes, (std::vector<int>{6, 3, 1, 38, 6, 49, 11, 11, 27, 39, 70, 7, 67, 64, 31, 9,
                                     1, 4}));

  // Nothing else in the span answers as a code of the table.
  int found = 0;
  // A repeated number in the list would make this count smaller than the row count, and an
  // unlisted number accepted by the lookup would make it larger.
  for (int code = 11000; code <= 13999; ++code) found += IsTeskError(code) ? 1 : 0;
  EXPECT_EQ(found, 444);
}

TEST(ErrorCodeTable, EveryCodeGivesItsTextThroughEveryLookupAndSign) {
  for (const Row& row : AllRows()) {
    SCOPED_TRACE(row.value);
    ASSERT_EQ(static_cast<int>(row.code), row.value);
    EXPECT_STREQ(GetErrorMessage(row.code), row.text);
    // The int lookups ignore the sign, so -12308 finds the same entry as 12308. The leading ::
    // below selects the global functions, which take the same numbers.
    for (int code : {row.value, -row.value}) {
      EXPECT_TRUE(IsTeskError(code));
      EXPECT_TRUE(::IsTeskError(code));
      EXPECT_STREQ(GetErrorMessage(code), row.text);
      EXPECT_STREQ(::ErrorMessage(code), row.text);
    }
  }
}

// These literals are independent of the .def list, so an edit to a listed text shows up here. Some
// codes, such as 12109, have an empty text; an empty result therefore doesn't mean that the code
// is unknown.
TEST(ErrorCodeTable, PinnedTexts) {
  // A sample across the groups, spelling kept as the peers send it.
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {11001, "no memory available"},
      {11003, "I don't support"},
      {11301, "BRPC No Method"},
      {11817, "failed to set recieve callback function"},
      {11906, "coordinator: lock deadline exceeded"},
      {12109, ""},
      {12111, ""},
      {12114, "chunk internal error, may have no journal space or memory"},
      {12119, ""},
      {12120, ""},
      {12123, ""},
      {12211, "alloc chunk count greater than config, default:512."},
      {12308, "connect fail"},
      {12429, "directory or file is already deleted"},
      {12539, "Bad read length."},
      {12645, "Internal error: task stage is not support."},
      {12670, "bad wal log version in DB."},
      {13006, "invalid brpc stream id"},
      {13103, "slot server is not responsible for this subqueue"},
      {13190, "slot flush db error"},
      {13212, "current kvmaster is not leader"},
      {13266, "fs not exists or abnormal, please check"},
      {13331, "kvclient slot view not match"},
      {13342, "kvclient no subqueue cache info"},
      {13411, "stream callback doesn't return in limited time"},
      {13500, "TSO Not Leader"},
      {13602, "index server shard not found"},
      {13604, "index server db stopped"},
  };
  for (const Case& c : cases) EXPECT_STREQ(GetErrorMessage(c.code), c.text) << c.code;
  EXPECT_EQ(CC_CONNECT_FAIL, 12308);
  EXPECT_EQ(IS_SHARD_NOT_FOUND, 13602);
  EXPECT_EQ(KM_CURRENT_KVMASTER_NOT_LEADER, 13212);
}

TEST(ErrorCodeTable, CodesOutsideTheTableAreNotTeskErrors) {
  // Covers both ends of the span, gaps inside it (11100, and 13605 just after 13604), a framework
  // code, and INT_MIN, whose magnitude doesn't fit in an int.
  for (int code : {0, 11000, 13999, 13605, 11100, 14000, -10999, -14000, 1008, INT_MIN, INT_MAX}) {
    EXPECT_FALSE(IsTeskError(code)) << code;
    EXPECT_FALSE(::IsTeskError(code)) << code;
  }
}

// The enum overload matches the exact value and has no fallback: -12308 and 1008 give an empty
// string here, while the int overload gives "connect fail" and "ERPCTIMEDOUT".
TEST(ErrorCodeTable, EnumLookupDoesNotFoldTheSign) {
  EXPECT_STREQ(GetErrorMessage(static_cast<ErrorCode>(-12308)), "");
  EXPECT_STREQ(GetErrorMessage(static_cast<ErrorCode>(11000)), "");
  EXPECT_STREQ(GetErrorMessage(static_cast<ErrorCode>(1008)), "");
}

TEST(ErrorMessage, ZeroIsEmpty) {
  EXPECT_STREQ(GetErrorMessage(0), "");
  EXPECT_STREQ(::ErrorMessage(0), "");
}

TEST(ErrorMessage, FrameworkCodesGiveTheFrameworkName) {
  struct Case {
    int code;
    const char* name;
  } cases[] = {{1001, "ENOSERVICE"}, {1008, "ERPCTIMEDOUT"}, {1018, "EREJECT"},
               {2001, "EINTERNAL"},  {3002, "ERDMAMEM"}};
  for (const Case& c : cases) {
    for (int code : {c.code, -c.code}) {
      EXPECT_STREQ(GetErrorMessage(code), c.name) << code;
      EXPECT_STREQ(::ErrorMessage(code), c.name) << code;
    }
  }
}

TEST(ErrorMessage, OtherNumbersGiveTheCLibraryTextOnceCached) {
  // Besides two errno values, these numbers lie beside the known ranges: 1019 follows the named
  // 1018, and 13605 follows 13604.
  for (int number : {ETIMEDOUT, ECONNREFUSED, 11100, 999, 13605, 14000, 1019}) {
    SCOPED_TRACE(number);
    std::string expected = std::generic_category().message(number);
    const char* first = GetErrorMessage(number);
    // With a std::string on one side this compares characters; the pointer comparisons below check
    // that the address itself is the same.
    EXPECT_EQ(first, expected);
    EXPECT_EQ(GetErrorMessage(-number), first) << "both signs share one cached text";
    EXPECT_EQ(::ErrorMessage(number), first);
    EXPECT_EQ(GetErrorMessage(number), first) << "repeated calls return the same pointer";
  }
  EXPECT_STREQ(GetErrorMessage(11100), "Unknown error 11100");
}

// Negating INT_MIN overflows an int, so its sign can't be folded away like that of other negative
// numbers. It keeps its own text, which is cached as well.
TEST(ErrorMessage, MostNegativeIntKeepsItsSign) {
  const char* text = GetErrorMessage(INT_MIN);
  EXPECT_STREQ(text, "Unknown error -2147483648");
  EXPECT_EQ(GetErrorMessage(INT_MIN), text);
  EXPECT_STREQ(GetErrorMessage(INT_MAX), "Unknown error 2147483647");
}

TEST(ErrorMessage, LookupsAreExportedUnderTheirMangledNames) {
  // RTLD_NOLOAD yields a handle only if the library is already in the process; otherwise the
  // second call loads it.
  void* lib = ::dlopen(KX_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) lib = ::dlopen(KX_LIBRARY_PATH, RTLD_NOW);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  // The mangled name encodes the name's length, 11, and the int parameter, but not the return
  // type. The cast has to state that correctly by hand.
  auto is_tesk_error = reinterpret_cast<bool (*)(int)>(::dlsym(lib, "_Z11IsTeskErrori"));
  auto error_message = reinterpret_cast<const char* (*)(int)>(::dlsym(lib, "_Z12ErrorMessagei"));
  ASSERT_NE(is_tesk_error, nullptr);
  ASSERT_NE(error_message, nullptr);
  // Both calls come before dlclose, since the function pointers are valid only while the library
  // stays loaded.
  EXPECT_TRUE(is_tesk_error(-13602));
  EXPECT_STREQ(error_message(-13602), "index server shard not found");
  ::dlclose(lib);
}

}  // namespace
}  // namespace plimb::tesk::error
