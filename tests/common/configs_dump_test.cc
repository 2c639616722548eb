/*
 * Pins the exact output of the text, JSON and table-row printers of Configs. The helpers dump into
 * a string stream and split the text into lines, which the tests then compare by position, by
 * neighbour or by whole-line match. Expected texts and counts assume the built-in defaults, so
 * each test builds its own Configs and changes only what it checks. The last test looks at the
 * built library itself instead of calling it.
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include <cstdint>
#include <iomanip>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/configs.h"

namespace {

// A closing newline adds no empty element at the end, so the element count equals the number of
// lines written.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> SimpleLines(Configs& conf) {
  std::ostringstream out;
  conf.DumpSimpleConfigs(out);
  // Checked on the raw text, because Lines gives the same result with or without the last newline.
  EXPECT_EQ(out.str().back(), '\n');
  return Lines(out.str());
}

std::vector<std::string> FullLines(Configs& conf) {
  std::ostringstream out;
  conf.DumpConfigs(out);
  return Lines(out.str());
}

// The line after `first` in `lines`, or "" when `first` is absent or last.
std::string LineAfter(const std::vector<std::string>& lines, const std::string& first) {
  // Written as i + 1 < size() because size() - 1 would wrap around to a huge number for an empty
  // vector.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == first) return lines[i + 1];
  }
  return "";
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

TEST(ConfigsDump, SimpleDumpOfDefaults) {
  Configs conf("global");
  const std::vector<std::string> lines = SimpleLines(conf);
  // One line per option, as long as no default value holds a newline.
  ASSERT_EQ(lines.size(), 422u);
  const std::vector<std::string> first(lines.begin(), lines.begin() + 13);
  // This is declaration order. The table from ValAttrMap is sorted by name and would start with
  // brpc_client_thread_num.
  EXPECT_EQ(first, (std::vector<std::string>{
                       "test_int=-1", "test_uint=0", "test_float=0", "test_bool=0",
                       "test_str=str test", "config_file=/etc/tesk/tesk.conf",
                       "log_config_file=/etc/tesk/tesk_log.conf", "log_dir=/var/log/tesk",
                       "cluster_id=520b8c48-3988-4075-9a28-8fd2027c5421",
                       "cluster_network=127.0.0.1/24", "connect_timeout_ms=5000",
                       "timeout_ms=10000", "bvar_dump_interval=0"}));
  EXPECT_EQ(lines.back(), "sfs_client_perf_collect_period_sec=60");
  EXPECT_TRUE(Contains(lines, "coordinator_enable_auth=0"));
  EXPECT_TRUE(Contains(lines, "km_local_ip="));
  EXPECT_TRUE(Contains(lines, "ks_full_cache_rs_table_cap=171798691840"));
}

TEST(ConfigsDump, FullDumpOfDefaults) {
  Configs conf("global");
  const std::vector<std::string> lines = FullLines(conf);
  // Two lines per option, 2 * 422 = 844: option i has its name and value at 2 * i and its type and
  // description at 2 * i + 1. The last option, i = 421, is therefore at 842 and 843.
  ASSERT_EQ(lines.size(), 844u);
  EXPECT_EQ(lines[0], "test_int -1");
  EXPECT_EQ(lines[1].rfind("type:int, description:", 0), 0u);
  EXPECT_EQ(lines[842], "sfs_client_perf_collect_period_sec 60");
  EXPECT_EQ(lines[843].rfind("type:uint, description:", 0), 0u);
  EXPECT_EQ(LineAfter(lines, "timeout_ms 10000"),
            "type:int, description:network request timeout, unit (ms)");
  // An option without a description still gets its second line, which ends right after the colon;
  // this keeps the pairing by even and odd lines intact.
  EXPECT_EQ(LineAfter(lines, "fm_addr_list 127.0.0.1:9399"), "type:string, description:");
  EXPECT_EQ(LineAfter(lines, "bvar_dump_interval 0"), "type:int, description:bvar_dump_interval");
  EXPECT_EQ(LineAfter(lines, "test_float 0"), "type:float, description:test option: float");
  EXPECT_EQ(LineAfter(lines, "coordinator_enable_auth 0"),
            "type:bool, description:enable coordinator auth");
  EXPECT_EQ(LineAfter(lines, "kc_kv_client_type tesk"),
            "type:string, description:coordinator client type for kv: etcd, tesk");
  // An empty value leaves the separating blank at the end of the line.
  EXPECT_TRUE(Contains(lines, "km_local_ip "));
}

TEST(ConfigsDump, TextDumpsShareDeclarationOrderWithTheJsonDump) {
  Configs conf("global");
  const std::vector<std::string> simple = SimpleLines(conf);
  const std::vector<std::string> full = FullLines(conf);
  boost::json::object obj;
  conf.DumpJsonConfigs(obj);
  ASSERT_EQ(obj.size(), 422u);
  size_t i = 0;
  // A boost::json::object iterates in insertion order, so walking it replays the order in which
  // the dump added the options.
  for (const auto& member : obj) {
    const std::string name(member.key());
    SCOPED_TRACE(name);
    // The separator is part of the comparison, so a longer option name that merely begins with
    // this one does not match.
    EXPECT_EQ(simple[i].substr(0, name.size() + 1), name + "=");
    EXPECT_EQ(full[2 * i].substr(0, name.size() + 1), name + " ");
    EXPECT_EQ(conf.ValAttrMap().count(name), 1u);
    ++i;
  }
}

TEST(ConfigsDump, ValuesFollowTheStreamNotGetRawVal) {
  Configs conf("global");
  conf.test_uint = std::numeric_limits<std::uint64_t>::max();
  conf.test_float = 0.1234567891;
  conf.test_bool = true;
  // The explicit length carries the text past its embedded null, where a plain C string would end
  // after seven characters. The tenth character is the literal's own terminator, so the value
  // holds two nulls.
  conf.test_str = std::string("a\nb=\"c\"\0d", 10);
  conf.km_local_ip = "";

  std::ostringstream simple;
  conf.DumpSimpleConfigs(simple);
  const std::string text = simple.str();
  // The leading newline ties the match to the start of a line. It works for these options because
  // test_int is printed before them.
  EXPECT_NE(text.find("\ntest_uint=18446744073709551615\n"), std::string::npos);
  // The dump uses the stream's default precision of six significant digits, while GetRawVal gives
  // enough digits to restore the same double.
  EXPECT_NE(text.find("\ntest_float=0.123457\n"), std::string::npos);
  EXPECT_EQ(conf.GetRawVal("test_float"), "0.12345678910000001");
  EXPECT_NE(text.find("\ntest_bool=1\n"), std::string::npos);
  EXPECT_NE(text.find("\ntest_str=" + std::string("a\nb=\"c\"\0d", 10) + "\n"), std::string::npos);
  EXPECT_NE(text.find("\nkm_local_ip=\n"), std::string::npos);

  std::ostringstream words;
  // The dump keeps the format flags of the caller's stream, so the same bools that print as 0 and
  // 1 above become words here.
  words << std::boolalpha;
  conf.DumpSimpleConfigs(words);
  EXPECT_NE(words.str().find("\ncoordinator_enable_auth=false\n"), std::string::npos);
  EXPECT_NE(words.str().find("\ntest_bool=true\n"), std::string::npos);
}

TEST(ConfigsDump, FailedStreamStaysFailed) {
  Configs conf("global");
  std::ostringstream out;
  // A stream with badbit set ignores every insertion. The dump must neither clear the state nor
  // get text into the buffer.
  out.setstate(std::ios::badbit);
  conf.DumpConfigs(out);
  EXPECT_TRUE(out.bad());
  EXPECT_EQ(out.str(), "");
}

TEST(ConfigsDump, JsonKindsFollowTheOptionTypes) {
  Configs conf("global");
  // Zero and seven would fit either integer kind, so the kinds checked below must come from the
  // option's declared type and not from the size of the value.
  conf.test_uint = 0;
  conf.timeout_ms = 7;
  boost::json::object obj;
  conf.DumpJsonConfigs(obj);
  ASSERT_EQ(obj.size(), 422u);
  const std::map<int, boost::json::kind> kinds = {
      {Configs::OPT_INT, boost::json::kind::int64},
      {Configs::OPT_UINT, boost::json::kind::uint64},
      {Configs::OPT_FLOAT, boost::json::kind::double_},
      {Configs::OPT_BOOL, boost::json::kind::bool_},
      {Configs::OPT_STRING, boost::json::kind::string}};
  std::map<boost::json::kind, int> per_kind;
  for (const auto& [name, attr] : conf.ValAttrMap()) {
    ASSERT_TRUE(obj.contains(name)) << name;
    EXPECT_EQ(obj.at(name).kind(), kinds.at(attr.type)) << name;
    ++per_kind[obj.at(name).kind()];
  }
  // The five counts add up to 422, so every option falls into one of these kinds.
  EXPECT_EQ(per_kind[boost::json::kind::int64], 205);
  EXPECT_EQ(per_kind[boost::json::kind::uint64], 143);
  EXPECT_EQ(per_kind[boost::json::kind::double_], 1);
  EXPECT_EQ(per_kind[boost::json::kind::bool_], 31);
  EXPECT_EQ(per_kind[boost::json::kind::string], 42);

  EXPECT_EQ(obj.begin()->key(), "test_int");
  EXPECT_EQ(obj.begin()->value(), boost::json::value(std::int64_t{-1}));
  EXPECT_EQ((obj.end() - 1)->key(), "sfs_client_perf_collect_period_sec");
  EXPECT_EQ(obj.at("test_uint").as_uint64(), 0u);
  EXPECT_EQ(obj.at("timeout_ms").as_int64(), 7);
  EXPECT_EQ(obj.at("coordinator_enable_auth").as_bool(), false);
  EXPECT_EQ(obj.at("km_addr_list").as_string(), "127.0.0.1:9001");
  EXPECT_EQ(obj.at("test_float").as_double(), 0.0);
}

TEST(ConfigsDump, JsonDumpKeepsPresentKeysInPlace) {
  Configs conf("global");
  boost::json::object obj;
  obj["timeout_ms"] = "ten seconds";
  obj["extra"] = boost::json::array{1, 2};
  conf.DumpJsonConfigs(obj);
  // The 422 options plus "extra" make 423: timeout_ms was there already and gets a new value and
  // kind in its old place, not a second entry.
  ASSERT_EQ(obj.size(), 423u);
  auto it = obj.begin();
  EXPECT_EQ(it->key(), "timeout_ms");
  EXPECT_EQ(it->value(), boost::json::value(std::int64_t{10000}));
  ++it;
  EXPECT_EQ(it->key(), "extra");
  EXPECT_EQ(it->value(), (boost::json::array{1, 2}));
  ++it;
  // The options that were missing are appended after the caller's keys, starting with the first
  // declared one.
  EXPECT_EQ(it->key(), "test_int");

  // Serialized text also shows member order, so this proves that a repeated dump neither moves nor
  // adds anything.
  const std::string first = boost::json::serialize(obj);
  conf.DumpJsonConfigs(obj);
  EXPECT_EQ(boost::json::serialize(obj), first);
}

// A row prints three fields: a bool, the type number and the description. The first is not the
// option's value, since coordinator_enable_auth defaults to false and yet prints true. No newline
// is added, so a second row continues the same line.
TEST(ConfigsDump, RowPrinter) {
  Configs conf("global");
  const Configs::ValAttrs& attrs = conf.ValAttrMap();
  std::ostringstream out;
  out << attrs.at("connect_timeout_ms");
  EXPECT_EQ(out.str(), "1, 1, network connect timeout, unit (ms)");
  out << attrs.at("fm_addr_list");
  EXPECT_EQ(out.str(), "1, 1, network connect timeout, unit (ms)1, 5, ");

  std::ostringstream words;
  words << std::boolalpha << attrs.at("coordinator_enable_auth");
  EXPECT_EQ(words.str(), "true, 4, enable coordinator auth");
}

// Programs that load the library call the dumps and the row printer by their
// C++ names.
TEST(ConfigsDump, DumpsAreExportedFromTheLibrary) {
  FILE* pipe = popen("nm -DC --defined-only " KX_LIBRARY_PATH, "r");
  ASSERT_NE(pipe, nullptr);
  std::string symbols;
  char buffer[4096];
  // Reads to the end of the output before pclose, so nm is never cut off while writing. The buffer
  // has no terminator, hence the explicit length n.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) symbols.append(buffer, n);
  // Zero means that nm ran and succeeded; otherwise the missing names below would say nothing
  // about the library.
  ASSERT_EQ(pclose(pipe), 0);
  for (const char* name :
       {"Configs::DumpConfigs(std::ostream&)", "Configs::DumpSimpleConfigs(std::ostream&)",
        "Configs::DumpJsonConfigs(boost::json::object&)",
        "operator<<(std::ostream&, Configs::MemberAttr const&)",
        "Configs::ReadConfFile(std::__cxx11::basic_string<char, std::char_traits<char>, "
        "std::allocator<char> > const&)"}) {
    // " T " marks a global symbol in the code section, and the closing newline demands the whole
    // signature, so a changed parameter type fails as well.
    EXPECT_NE(symbols.find(std::string(" T ") + name + "\n"), std::string::npos) << name;
  }
}

}  // namespace
