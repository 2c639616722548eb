/*
 * Pins how Configs turns text into typed option values, reads them from INI files and describes
 * them in its option table. Value tests feed single texts through ChkOptVal, SetRawVal and
 * GetRawVal, and file tests write a scoped file and read it with readers of different sections. A
 * read first parses the whole file, then applies the reader's sections from general to specific
 * over the current values, stopping at the first bad one. The table tests check that its rows
 * agree with the members, the defaults and across threads.
 */
#include "common/configs.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "support/scoped_config_file.h"

namespace {

using plimb::tesk::testing::ScopedConfigFile;

// What SetRawVal does with one text: stores `stored` (as GetRawVal shows it),
// or raises bad_lexical_cast, or raises a std::bad_cast that is no
// bad_lexical_cast.
enum class Outcome { kStored, kBadLexicalCast, kBadCast };

// One text given to one option. For a rejected text, stored is ignored, because the option must
// then keep its earlier value.
struct ValueCase {
  const char* key;
  std::string text;
  Outcome outcome;
  std::string stored;  // GetRawVal afterwards, when kStored
};

// Turns the result of SetRawVal into an Outcome. An exception outside the std::bad_cast family is
// not caught and fails the test.
Outcome Apply(Configs& conf, const std::string& key, const std::string& text) {
  try {
    conf.SetRawVal(key, text);
    return Outcome::kStored;
  } catch (const boost::bad_lexical_cast&) {
    return Outcome::kBadLexicalCast;
  } catch (const std::bad_cast&) {
    return Outcome::kBadCast;
  }
}

// Runs each case on a fresh Configs, so no case sees the value of another. It also ties the
// methods together: ChkOptVal must predict whether SetRawVal accepts the text, and a refused text
// must leave the option as it was.
void ExpectCases(const std::vector<ValueCase>& cases) {
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " <- [" + c.text + "]");
    Configs conf("global");
    const std::string before = conf.GetRawVal(c.key);
    EXPECT_EQ(conf.ChkOptVal(c.key, c.text), c.outcome == Outcome::kStored);
    // A failed ASSERT returns from this helper only, which skips the remaining cases but not the
    // rest of the calling test.
    ASSERT_EQ(Apply(conf, c.key, c.text), c.outcome);
    EXPECT_EQ(conf.GetRawVal(c.key), c.outcome == Outcome::kStored ? c.stored : before);
  }
}

constexpr Outcome kStored = Outcome::kStored;
constexpr Outcome kLexical = Outcome::kBadLexicalCast;
constexpr Outcome kBadCast = Outcome::kBadCast;

TEST(ConfigsValues, SignedIntegers) {
  // The range is that of a 64-bit signed integer: 9223372036854775807 is stored and one more is
  // refused, not clamped. The whole text must be a decimal number, so a trailing blank, a
  // fraction, an exponent, a hex prefix or quotes all fail.
  ExpectCases({
      {"test_int", "42", kStored, "42"},
      {"test_int", "+7", kStored, "7"},
      {"test_int", "-9223372036854775808", kStored, "-9223372036854775808"},
      {"test_int", "9223372036854775807", kStored, "9223372036854775807"},
      {"test_int", "9223372036854775808", kLexical, ""},
      {"test_int", "-9223372036854775809", kLexical, ""},
      {"test_int", "0x10", kLexical, ""},
      {"test_int", "1.5", kLexical, ""},
      {"test_int", "1e3", kLexical, ""},
      {"test_int", "", kLexical, ""},
      {"test_int", "-", kLexical, ""},
      {"test_int", "\"7\"", kLexical, ""},
      {"test_int", "7 ", kLexical, ""},
  });
}

TEST(ConfigsValues, UnsignedIntegers) {
  // A minus sign is accepted and wraps modulo 2^64, so "-1" becomes 18446744073709551615. One
  // above that maximum is still refused.
  ExpectCases({
      {"test_uint", "5", kStored, "5"},
      {"test_uint", "+5", kStored, "5"},
      {"test_uint", "-1", kStored, "18446744073709551615"},
      {"test_uint", "18446744073709551615", kStored, "18446744073709551615"},
      {"test_uint", "18446744073709551616", kLexical, ""},
      {"test_uint", "1e3", kLexical, ""},
      {"test_uint", "", kLexical, ""},
      {"test_uint", "\"5\"", kLexical, ""},
  });
}

TEST(ConfigsValues, Doubles) {
  // GetRawVal shows up to 17 significant digits, which is why 0.1 reads back as
  // 0.10000000000000001 while -0.25 and 1000, exact in binary, stay short. An unfinished exponent
  // or a sign after the digits is refused.
  ExpectCases({
      {"test_float", "0.1", kStored, "0.10000000000000001"},
      {"test_float", "1e3", kStored, "1000"},
      {"test_float", "-2.5E-1", kStored, "-0.25"},
      {"test_float", "inf", kStored, "inf"},
      {"test_float", "-Infinity", kStored, "-inf"},
      {"test_float", "NaN", kStored, "nan"},
      {"test_float", "1e", kLexical, ""},
      {"test_float", "1E", kLexical, ""},
      {"test_float", "1.5+", kLexical, ""},
      {"test_float", "1.5-", kLexical, ""},
      {"test_float", "1.5x", kLexical, ""},
      {"test_float", "", kLexical, ""},
      {"test_float", "\"1.5\"", kLexical, ""},
  });
}

TEST(ConfigsValues, Strings) {
  // One pair of enclosing quotes is removed and the rest is kept, so "a"b" loses only its outer
  // two. A single quote character, or a quote at one end only, is no pair and stays.
  ExpectCases({
      {"test_str", "plain", kStored, "plain"},
      {"test_str", "\"quoted\"", kStored, "quoted"},
      {"test_str", "\"\"", kStored, ""},
      {"test_str", "\"", kStored, "\""},
      {"test_str", "\"a\"b\"", kStored, "a\"b"},
      {"test_str", "a\"", kStored, "a\""},
      {"test_str", "\"a", kStored, "\"a"},
      {"test_str", "a=b;c", kStored, "a=b;c"},
      {"test_str", "", kStored, ""},
  });
}

TEST(ConfigsValues, BooleansByEveryWordInAnyCase) {
  // The order matters: words at even positions mean false and those at odd positions mean true,
  // which the loop uses to derive the expected value.
  const std::array<const char*, 10> words = {"false", "true", "off", "on", "no",
                                             "yes",   "N",    "Y",   "0",  "1"};
  std::vector<ValueCase> cases;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string word = words[i];
    std::string lower, upper, mixed;
    for (size_t j = 0; j < word.size(); ++j) {
      lower += char(std::tolower(word[j]));
      upper += char(std::toupper(word[j]));
      // Alternates the case starting with a capital, so "yes" becomes "YeS".
      mixed += char(j % 2 ? std::tolower(word[j]) : std::toupper(word[j]));
    }
    const std::string value = i % 2 ? "true" : "false";
    for (const std::string& text : {word, lower, upper, mixed}) {
      cases.push_back({"test_bool", text, kStored, value});
      // A second option shows that the words belong to the type and not to test_bool alone.
      cases.push_back({"coordinator_enable_auth", text, kStored, value});
    }
  }
  // Bools raise a plain std::bad_cast, unlike the numbers. Quotes are not removed for them, blanks
  // are not skipped, and a word must match in full, so both "ye" and "truee" fail.
  for (const char* bad : {"2", "enabled", "", "ye", "truee", "\"true\"", " on"}) {
    cases.push_back({"test_bool", bad, kBadCast, ""});
  }
  ExpectCases(cases);
}

TEST(ConfigsValues, BoolSetFromOnReadsBackTrue) {
  Configs conf("global");
  conf.SetRawVal("test_bool", "On");
  EXPECT_TRUE(conf.test_bool);
  // The option holds only the bool and not the word it was set from, so it reads back as "true".
  EXPECT_EQ(conf.GetRawVal("test_bool"), "true");
}

TEST(ConfigsValues, UnknownKeyChangesNothing) {
  Configs conf("global");
  std::ostringstream before;
  conf.DumpSimpleConfigs(before);
  // Option names are compared exactly, with case and blanks, so a near miss counts as unknown.
  for (const char* key : {"no_such_option", "TEST_INT", "test_int ", ""}) {
    SCOPED_TRACE(key);
    EXPECT_NO_THROW(conf.SetRawVal(key, "12"));
    EXPECT_FALSE(conf.ChkOptVal(key, "12"));
    // An empty result can also mean a known option with an empty value, such as km_local_ip by
    // default; by itself it does not prove that the name is unknown.
    EXPECT_EQ(conf.GetRawVal(key), "");
  }
  std::ostringstream after;
  conf.DumpSimpleConfigs(after);
  EXPECT_EQ(before.str(), after.str());
}

// The readers of the library and two made-up ones, over one file.
TEST(ConfigsFile, SectionPrecedence) {
  ScopedConfigFile file(
      "test_str = before any section\n"
      "[global]\n"
      "km_addr_list = 10.0.0.1:9001\n"
      "timeout_ms = 1\n"
      "[kvclient]\n"
      "km_addr_list = 10.0.0.2:9001\n"
      "connect_timeout_ms = 2\n"
      "[kvclient.node1]\n"
      "connect_timeout_ms = 3\n"
      "[kvclient.node1.x]\n"
      "test_int = 4\n"
      "[kvmaster.]\n"
      "test_int = 5\n");
  // What one reader should end up with. A value of 5000 for connect_timeout_ms or -1 for test_int
  // is the default, meaning that no applied section set it.
  struct Case {
    const char* section;
    const char* km_addr_list;
    int64_t connect_timeout_ms;
    int64_t timeout_ms;
    int64_t test_int;
  } cases[] = {
      {"kvclient", "10.0.0.2:9001", 2, 1, -1},
      {"kvmaster", "10.0.0.1:9001", 5000, 1, -1},
      {"global", "10.0.0.1:9001", 5000, 1, -1},
      {"kvclient.node1", "10.0.0.2:9001", 3, 1, -1},
      // global, kvclient, kvclient.node1.x: never the middle kvclient.node1.
      {"kvclient.node1.x", "10.0.0.2:9001", 2, 1, 4},
      {"kvmaster.", "10.0.0.1:9001", 5000, 1, 5},
      {"unknown", "10.0.0.1:9001", 5000, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    Configs conf(c.section);
    conf.ReadConfFile(conf.config_file);
    EXPECT_EQ(conf.km_addr_list, c.km_addr_list);
    EXPECT_EQ(conf.connect_timeout_ms, c.connect_timeout_ms);
    EXPECT_EQ(conf.timeout_ms, c.timeout_ms);
    EXPECT_EQ(conf.test_int, c.test_int);
    // The key above the first section header belongs to no section, so no reader applies it.
    EXPECT_EQ(conf.test_str, "str test");
  }
}

TEST(ConfigsFile, FileSyntax) {
  // Blanks around section names, keys and values are dropped, as is text after the closing
  // bracket. Only the first "=" splits a line, and a semicolon starts a comment only at the start
  // of a line, so test_str keeps both the second "=" and everything after the semicolon.
  ScopedConfigFile file(
      "# comment\n"
      "; another comment\n"
      "\n"
      "  [ kvclient ]  trailing text\n"
      "  kc_kv_client_type   =   etcd  \n"
      "km_addr_list = \"a:1,b:2\"\n"
      "test_str = x = y ; not a comment\n"
      "Test_Int = 9\n");
  Configs conf("kvclient");
  conf.ReadConfFile(file.path());
  EXPECT_EQ(conf.kc_kv_client_type, "etcd");
  // The parser leaves the quotes in place; they go when the value is stored, by the same rule as
  // in the Strings test.
  EXPECT_EQ(conf.km_addr_list, "a:1,b:2");
  EXPECT_EQ(conf.test_str, "x = y ; not a comment");
  EXPECT_EQ(conf.test_int, -1);  // keys are compared with case
}

TEST(ConfigsFile, EachReadOverlaysTheCurrentValues) {
  ScopedConfigFile file("[global]\ntest_int = 1\ntest_str = first\n");
  Configs conf("global");
  conf.ReadConfFile(file.path());
  file.Rewrite("[global]\ntest_uint = 2\ntest_str = second\n");
  conf.ReadConfFile(file.path());
  // The second file no longer has test_int. Reading does not reset options first, so the value
  // from the first read remains; a caller who wants a clean start has to call SetDefaultVal.
  EXPECT_EQ(conf.test_int, 1);
  EXPECT_EQ(conf.test_uint, 2u);
  EXPECT_EQ(conf.test_str, "second");
}

TEST(ConfigsFile, MalformedFileRaisesBeforeApplyingAnything) {
  struct Case {
    std::string content;
    int line;
    const char* message;
  } cases[] = {
      {"[global]\ntest_int = 1\n[kvclient\n", 3, "unmatched '['"},
      {"[global]\ntest_int = 1\n[global]\n", 3, "duplicate section name"},
      {"[global]\ntest_int = 1\nnot a key line\n", 3, "'=' character not found in line"},
      {"[global]\ntest_int = 1\n= 5\n", 3, "key expected"},
      {"[global]\ntest_int = 1\ntest_int = 2\n", 3, "duplicate key name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ScopedConfigFile file(c.content);
    Configs conf("global");
    try {
      conf.ReadConfFile(file.path());
      ADD_FAILURE() << "no exception";
    } catch (const boost::property_tree::ini_parser_error& e) {
      EXPECT_EQ(std::string(e.what()),
                file.path() + "(" + std::to_string(c.line) + "): " + c.message);
    }
    // The valid test_int = 1 above the error was not applied either, because values are set only
    // once the whole file has parsed.
    EXPECT_EQ(conf.test_int, -1);
  }
}

TEST(ConfigsFile, BadValueKeepsTheKeysBeforeIt) {
  // The file is well formed, so the failure comes while values are applied: test_int from global,
  // then test_uint from kvclient, then test_bool throws. Nothing is rolled back, and test_str is
  // never reached.
  ScopedConfigFile file(
      "[global]\n"
      "test_int = 5\n"
      "[kvclient]\n"
      "test_uint = 7\n"
      "test_bool = maybe\n"
      "test_str = after\n");
  Configs conf("kvclient");
  EXPECT_THROW(conf.ReadConfFile(file.path()), std::bad_cast);
  EXPECT_EQ(conf.test_int, 5);
  EXPECT_EQ(conf.test_uint, 7u);
  EXPECT_FALSE(conf.test_bool);
  EXPECT_EQ(conf.test_str, "str test");

  file.Rewrite("[global]\ntimeout_ms = 10s\nconnect_timeout_ms = 1\n");
  Configs other("global");
  EXPECT_THROW(other.ReadConfFile(file.path()), boost::bad_lexical_cast);
  EXPECT_EQ(other.timeout_ms, 10000);
  // The bad timeout_ms comes first in the section, so the good value after it is not applied and
  // the default stays.
  EXPECT_EQ(other.connect_timeout_ms, 5000);
}

// A rejected value explains itself: the option, the value, what the option
// expects, and the section and file it came from, whichever of the reader's
// sections held it.
TEST(ConfigsFile, RejectedValuesNameOptionSectionFileValueAndWhatWasExpected) {
  struct Case {
    const char* reader;
    std::string file;
    Outcome outcome;
    std::string where;     // " in section [...]", before " of <file>"
    std::string what;      // the message up to `where`
    std::string expected;  // the message after ": expected "
  };
  const std::string int_range = "a whole number from -9223372036854775808 to 9223372036854775807, "
                                "without unit, blanks or quotes";
  const std::string bool_words = "one of true, false, yes, no, on, off, Y, N, 1, 0 (any case)";
  // The reader's name and the reported section can differ. For kvclient.node1 the bad test_uint
  // sits in [kvclient], which is applied first, so the valid 3 in the more specific section comes
  // too late to help. Values are quoted exactly as written in the file, which is why a quoted
  // "yes" shows doubled quotes.
  const std::vector<Case> cases = {
      {"kvclient", "[kvclient]\nkc_io_timeout = 5s\n", kLexical, " in section [kvclient]",
       "bad value \"5s\" for option kc_io_timeout", int_range + " (the default is 55)"},
      {"coordinator", "[coordinator]\ncoordinator_enable_auth = enabled\n", kBadCast,
       " in section [coordinator]", "bad value \"enabled\" for option coordinator_enable_auth",
       bool_words + " (the default is false)"},
      // Read by a kvclient reader from the sections it applies before its own.
      // An option with a range of its own quotes it, not its type's.
      {"kvclient", "[global]\ntimeout_ms = 1.5\n[kvclient]\n", kLexical, " in section [global]",
       "bad value \"1.5\" for option timeout_ms",
       "a whole number from 1 to 2147483647 (milliseconds), without unit, blanks or quotes "
       "(the default is 10000)"},
      {"kvclient.node1", "[kvclient]\ntest_uint = many\n[kvclient.node1]\ntest_uint = 3\n",
       kLexical, " in section [kvclient]", "bad value \"many\" for option test_uint",
       "a whole number from 0 to 18446744073709551615, without unit, blanks or quotes "
       "(the default is 0)"},
      {"global", "[global]\ntest_float = 1,5\n", kLexical, " in section [global]",
       "bad value \"1,5\" for option test_float",
       "a number such as 0.5 or 2e-3, without unit, blanks or quotes (the default is 0)"},
      {"global", "[global]\ntest_int =\n", kLexical, " in section [global]",
       "bad value \"\" for option test_int", int_range + " (the default is -1)"},
      {"global", "[global]\ntest_bool = \"yes\"\n", kBadCast, " in section [global]",
       "bad value \"\"yes\"\" for option test_bool", bool_words + " (the default is false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reader) + ": " + c.file);
    ScopedConfigFile file(c.file);
    Configs conf(c.reader);
    std::string message;
    // Stays kStored when nothing is thrown, which then fails the comparison with the expected
    // outcome.
    Outcome outcome = kStored;
    try {
      conf.ReadConfFile(file.path());
    } catch (const boost::bad_lexical_cast& e) {
      outcome = kLexical;
      message = e.what();
    } catch (const std::bad_cast& e) {
      outcome = kBadCast;
      message = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    // The file path is known only at run time, so the message is put together here from the parts
    // of the case.
    EXPECT_EQ(message, c.what + c.where + " of " + file.path() + ": expected " + c.expected);
  }
}

// Outside a file, the message names what the reader knows.
TEST(ConfigsFile, RejectedValuesOutsideAFileNameWhatIsKnown) {
  Configs conf("kvclient");
  try {
    // Setting a value directly involves no section or file: both accessors return empty strings
    // and the message goes straight from the option name to "expected".
    conf.SetRawVal("test_bool", "maybe");
    ADD_FAILURE() << "test_bool accepted maybe";
  } catch (const ConfigValueError& e) {
    EXPECT_EQ(std::string(e.message()),
              "bad value \"maybe\" for option test_bool: expected one of true, false, yes, no, "
              "on, off, Y, N, 1, 0 (any case) (the default is false)");
    EXPECT_EQ(e.option(), "test_bool");
    EXPECT_EQ(e.value(), "maybe");
    EXPECT_EQ(e.section(), "");
    EXPECT_EQ(e.file(), "");
  }
  // Builds the parsed form of a file by hand, so that ReadSection knows the section but has no
  // file to report. The message then names [kvclient] without the "of" part.
  boost::property_tree::ptree tree;
  tree.put_child("kvclient", boost::property_tree::ptree());
  tree.get_child("kvclient").push_back({"kc_io_timeout", boost::property_tree::ptree("9x")});
  try {
    conf.ReadSection(tree, "kvclient");
    ADD_FAILURE() << "kc_io_timeout accepted 9x";
  } catch (const ConfigNumberError& e) {
    EXPECT_EQ(e.section(), "kvclient");
    EXPECT_EQ(e.file(), "");
    // rfind with position 0 is a prefix test, so the wording after "a whole number" is left open
    // here.
    EXPECT_EQ(std::string(e.what()).rfind("bad value \"9x\" for option kc_io_timeout in section "
                                          "[kvclient]: expected a whole number",
                                          0),
              0u)
        << e.what();
  }
}

TEST(ConfigsFile, MissingFileIsReportedAndKeepsDefaults) {
  ScopedConfigFile file("");
  const std::string missing = file.dir() + "/missing.conf";
  Configs conf("kvclient");
  // A value other than the default shows that a missing file leaves the current values alone
  // instead of resetting them.
  conf.test_int = 3;
  ::testing::internal::CaptureStderr();
  // A missing file raises nothing; the line on stderr is the only sign a caller gets.
  conf.ReadConfFile(missing);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Configs cannot access file: " + missing + ", maybe not exist\n");
  EXPECT_EQ(conf.test_int, 3);
  EXPECT_EQ(conf.kc_kv_client_type, "tesk");
}

// Unlike a missing path, which is only reported, a path that exists but cannot be read as a file
// raises the parser's error.
TEST(ConfigsFile, UnreadablePathRaises) {
  ScopedConfigFile file("");
  Configs conf("global");
  // A folder passes stat() but is no file to read.
  EXPECT_THROW(conf.ReadConfFile(file.dir()), boost::property_tree::ini_parser_error);
}

TEST(ConfigsCopy, CopyHasEmptySectionAndAssignmentKeepsItsOwn) {
  // Every section sets test_int to a different number, so the value after a read tells which
  // section was applied last.
  ScopedConfigFile file(
      "[global]\ntest_int = 1\n"
      "[]\ntest_int = 2\n"
      "[kvclient]\ntest_int = 3\n"
      "[kvmaster]\ntest_int = 4\n");
  Configs source("kvclient");
  source.ReadConfFile(file.path());
  source.test_str = "copied";
  source.test_float = 0.5;

  Configs copy(source);
  // Copying takes the option values but not the section, so a copy that reads a file again no
  // longer sees [kvclient].
  EXPECT_EQ(copy.section(), "");
  EXPECT_EQ(copy.test_int, 3);
  EXPECT_EQ(copy.test_str, "copied");
  EXPECT_EQ(copy.test_float, 0.5);
  copy.ReadConfFile(file.path());
  EXPECT_EQ(copy.test_int, 2);  // global, then the section with the empty name

  Configs assigned("kvmaster");
  // Assignment takes the values of source, including test_int = 3, but the target goes on reading
  // as kvmaster. The next read therefore applies global's 1 and then kvmaster's 4.
  assigned = source;
  EXPECT_EQ(assigned.section(), "kvmaster");
  EXPECT_EQ(assigned.test_str, "copied");
  EXPECT_EQ(assigned.test_int, 3);
  assigned.ReadConfFile(file.path());
  EXPECT_EQ(assigned.test_int, 4);

  std::ostringstream a, b;
  source.DumpSimpleConfigs(a);
  Configs(source).DumpSimpleConfigs(b);
  // The two objects differ in section and still dump the same text, so a dump does not reveal
  // which section a reader uses.
  EXPECT_EQ(a.str(), b.str());
}

TEST(ConfigsTable, RowsAndTypes) {
  const Configs::ValAttrs& attrs = Configs("global").ValAttrMap();
  ASSERT_EQ(attrs.size(), 422u);
  // The table is sorted by name, unlike the dumps, which follow declaration order.
  EXPECT_EQ(attrs.begin()->first, "brpc_client_thread_num");
  EXPECT_EQ(attrs.rbegin()->first, "timeout_ms");
  std::map<int, int> per_type;
  for (const auto& [name, attr] : attrs) {
    SCOPED_TRACE(name);
    // which() counts the variant's alternatives from 0 and the type numbers start at 1, so OPT_INT
    // goes with alternative 0 and OPT_STRING with 4. Reordering either list alone breaks this
    // match.
    EXPECT_EQ(int(attr.member.which()) + 1, attr.type);
    ++per_type[attr.type];
  }
  EXPECT_EQ(per_type, (std::map<int, int>{{Configs::OPT_INT, 205},
                                          {Configs::OPT_UINT, 143},
                                          {Configs::OPT_FLOAT, 1},
                                          {Configs::OPT_BOOL, 31},
                                          {Configs::OPT_STRING, 42}}));
}

TEST(ConfigsTable, EveryRowReachesItsOwnMember) {
  // Setting each option in turn must change exactly that option.
  Configs conf("global");
  const Configs::ValAttrs& attrs = conf.ValAttrMap();
  std::map<std::string, std::string> values;
  for (const auto& [name, attr] : attrs) values[name] = conf.GetRawVal(name);
  for (const auto& [name, attr] : attrs) {
    // Bools are flipped because 12345 is no bool word. For the other four types 12345 is valid and
    // reads back as the same text.
    const std::string text = attr.type == Configs::OPT_BOOL
                                 ? (conf.GetRawVal(name) == "true" ? "false" : "true")
                                 : "12345";
    conf.SetRawVal(name, text);
    values[name] = conf.GetRawVal(name);
    ASSERT_NE(values[name], "") << name;
  }
  // A second pass after all writes catches a later write that changed an earlier option: two rows
  // sharing one bool would flip it twice, and the first would no longer match.
  for (const auto& [name, attr] : attrs) EXPECT_EQ(conf.GetRawVal(name), values[name]);
  std::set<std::string> texts;
  for (const auto& [name, attr] : attrs) {
    if (attr.type != Configs::OPT_BOOL) texts.insert(values[name]);
  }
  EXPECT_EQ(texts, (std::set<std::string>{"12345"}));
}

TEST(ConfigsTable, SpotDefaultsAndReset) {
  // Sets options of several types to values other than their defaults, so that the reset has
  // something to undo. The file must exist before the Configs is built, since its path is the
  // expected config_file.
  ScopedConfigFile file(
      "[global]\n"
      "kc_kv_client_type = etcd\nkm_local_ip = 10.1.1.1\ntest_float = 2.5\n"
      "coordinator_enable_auth = yes\nks_full_cache_rs_table_cap = 1\n");
  const std::map<std::string, std::string> defaults = {
      {"config_file", file.path()},  // "/etc/tesk/tesk.conf" unless replaced
      {"log_config_file", "/etc/tesk/tesk_log.conf"},
      {"kc_kv_client_type", "tesk"},
      {"km_addr_list", "127.0.0.1:9001"},
      {"coordinator_enable_auth", "false"},
      {"test_int", "-1"},
      {"test_float", "0"},
      {"test_str", "str test"},
      {"ks_full_cache_rs_table_cap", "171798691840"},
      {"km_local_ip", ""},
      {"connect_timeout_ms", "5000"},
      {"timeout_ms", "10000"},
      {"kc_poll_task_num", "16"},
      {"kc_connect_km_max_retry_num", "5"},
      {"kc_io_timeout", "55"},
      {"kc_max_inflight_io_num", "64"},
      {"kc_max_inflight_io_bytes", "1572864"},
      {"fm_idle_timeout_s", "-1"},
      {"cs_max_journal_size", "214748364800"},
      {"cs_cpu_set", "[2,3,4,5,6,7,8,9,10,11,12,13]"},
      {"ks_slot_full_cache_disable_all", "true"},
      {"sfs_client_perf_collect_period_sec", "60"},
  };
  Configs conf("global");
  // The first round checks a newly built object and the second the same object after a file read
  // and SetDefaultVal, so both ways must lead to the same defaults.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, value] : defaults) EXPECT_EQ(conf.GetRawVal(name), value) << name;
    conf.ReadConfFile(file.path());
    EXPECT_EQ(conf.kc_kv_client_type, "etcd");
    conf.SetDefaultVal();
  }
}

TEST(ConfigsTable, ConcurrentFirstUseBuildsOneTable) {
  std::vector<std::thread> threads;
  // Sized in advance, so each thread writes only its own element and the vector never reallocates;
  // no lock is needed.
  std::vector<const Configs::ValAttrs*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      Configs conf("kvclient");
      seen[i] = &conf.ValAttrMap();
      EXPECT_EQ(seen[i]->size(), 422u);
    });
  }
  for (auto& thread : threads) thread.join();
  // Comparing addresses, not contents, shows that all readers share one table instead of holding
  // equal copies.
  for (const auto* table : seen) EXPECT_EQ(table, seen[0]);
}

}  // namespace
