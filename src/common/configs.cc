/*
 * Turns INI text into typed option members, driven by one process-wide map from option name to
 * member pointer and type number. A file is parsed whole, then up to three sections pass through
 * ReadSection to SetRawVal, which looks up the key, converts the text and stores it. A rejected
 * value travels back out the same way, gaining its section and then its file. Defaults, copies and
 * the map all expand configs.def, so a row added there reaches each of them.
 */
#include "common/configs.h"

#include <sys/stat.h>

#include <iostream>
#include <locale>
#include <mutex>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/variant/get.hpp>

#include "common/config_check.h"
#include "common/config_path.h"
#include "common/config_value_error.h"

namespace {

// The words a bool option accepts, compared without ASCII case. An even
// position means false, an odd one true. Constant-initialised, so usable
// from any static initialiser.
constexpr std::string_view kBoolWords[] = {"false", "true", "off", "on", "no",
                                           "yes",   "N",    "Y",   "0",  "1"};

// Works on ASCII letters alone, so the process locale cannot change which words a bool option
// accepts.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The position of `text` among kBoolWords, or -1.
int BoolWordIndex(std::string_view text) {
  for (int i = 0; i < int(std::size(kBoolWords)); ++i) {
    // The index carries the meaning, so new words must be added as a false/true pair. "YES"
    // matches index 5, which is odd and therefore true; "n" matches index 6, false.
    if (EqualsIgnoringAsciiCase(text, kBoolWords[i])) return i;
  }
  return -1;
}

// `value` without one outer pair of double quotes, if it has one.
std::string Unquote(const std::string& value) {
  // The size test keeps a lone quote character as it is; without it, that one character would
  // count as both ends of a pair.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// The member that `attr` designates, as a T. Raises boost::bad_get when the
// row's member is of another type.
template <class T>
T& MemberOf(Configs& conf, const Configs::MemberAttr& attr) {
  // The map holds pointers to members, not addresses, so the same row serves every Configs object;
  // `conf` supplies the object here.
  return conf.*boost::get<T Configs::*>(attr.member);
}
template <class T>
const T& MemberOf(const Configs& conf, const Configs::MemberAttr& attr) {
  return conf.*boost::get<T Configs::*>(attr.member);
}

// What an option of `type` accepts, and its default, as a rejected value's
// message says it.
std::string Expected(const std::string& key, int type) {
  std::string expected;
  switch (type) {
    case Configs::OPT_INT:
      return ExpectedInt(key);  // the option's own range, where it has one
    case Configs::OPT_UINT:
      expected = "a whole number from 0 to 18446744073709551615, without unit, blanks or quotes";
      break;
    case Configs::OPT_FLOAT:
      expected = "a number such as 0.5 or 2e-3, without unit, blanks or quotes";
      break;
    case Configs::OPT_BOOL:
      expected = "one of true, false, yes, no, on, off, Y, N, 1, 0 (any case)";
      break;
  }
  // A temporary reader that has read no file supplies the compiled-in default, whatever value the
  // failing reader holds at that moment.
  return expected + " (the default is " + Configs("").GetRawVal(key) + ")";
}

// boost::lexical_cast<T>(value), or a ConfigNumberError for option `key`.
template <class T>
T ToNumber(const std::string& key, int type, const std::string& value) {
  T parsed;
  // The whole text must convert: "5s" and " 5" both fail. `parsed` has no value until the
  // conversion succeeds, so it is read only after this test.
  if (!boost::conversion::try_lexical_convert(value, parsed)) {
    throw ConfigNumberError(key, value, Expected(key, type));
  }
  return parsed;
}

// Fills the option map from configs.def. A name registered twice keeps its
// first row.
void BuildValAttrs(Configs::ValAttrs& attrs) {
// Each row becomes one emplace. An INT row named kc_io_timeout gives the key "kc_io_timeout", the
// pointer &Configs::kc_io_timeout and the type OPT_INT, so pointer and type number agree by
// construction.
#define CONFIG_OPTION(type, name, default_value, description)                   \
  attrs.emplace(#name, Configs::MemberAttr(&Configs::name, Configs::OPT_##type, \
                                           description));
#include "common/configs.def"
#undef CONFIG_OPTION
}

}  // namespace

Configs::MemberAttr::MemberAttr(MemberRef member, int type, const std::string& desc)
    : member(std::move(member)), type(type), desc(desc) {}

Configs::Configs(const std::string& name) : name_(name) {
  InitValAttrs();
  SetDefaultVal();
}

// No defaults are set first, because the clone overwrites every option member.
Configs::Configs(const Configs& other) {
  InitValAttrs();
  CloneConfigsVal(other);
}

Configs& Configs::operator=(const Configs& other) {
  InitValAttrs();
  CloneConfigsVal(other);
  return *this;
}

Configs::~Configs() = default;

void Configs::ReadConfFile(const std::string& path) {
  struct stat st;
  // Checked before parsing because read_ini throws for a file it cannot open, whereas a missing
  // file must leave the current values in place.
  if (stat(path.c_str(), &st) != 0) {
    std::cerr << "Configs cannot access file: " + path + ", maybe not exist" << std::endl;
    return;
  }
  boost::property_tree::ptree tree;
  boost::property_tree::read_ini(path, tree, std::locale());

  try {
    ReadSection(tree, "global");
    // Only the first '.' counts: a reader named "a.b.c" applies "global", "a" and "a.b.c", but not
    // "a.b".
    const std::string::size_type dot = name_.find('.');
    if (dot != std::string::npos) ReadSection(tree, name_.substr(0, dot));
    ReadSection(tree, name_);
  } catch (ConfigValueError& e) {
    e.SetFile(path);
    // A bare throw keeps the exception's own type, so a handler for boost::bad_lexical_cast or
    // std::bad_cast still matches; `throw e` would slice it to the base.
    throw;
  }
}

void Configs::ReadSection(boost::property_tree::ptree tree, std::string section) {
  // find() matches the top-level key exactly; get_child() would split the
  // name at '.'.
  auto it = tree.find(section);
  if (it == tree.not_found()) return;
  try {
    for (const auto& [key, node] : it->second) SetRawVal(key, node.data());
  } catch (ConfigValueError& e) {
    // Recorded here because SetRawVal knows just the key and the text, and ReadConfFile can no
    // longer tell which of its sections failed.
    e.SetSection(section);
    throw;
  }
}

void Configs::SetRawVal(const std::string& key, const std::string& value) {
  const ValAttrs& attrs = ValAttrMap();
  auto it = attrs.find(key);
  if (it == attrs.end()) return;
  const MemberAttr& attr = it->second;
  // Each conversion completes before the store, so a failure leaves the
  // member as it was.
  switch (attr.type) {
    case OPT_INT:
      MemberOf<std::int64_t>(*this, attr) = ToNumber<std::int64_t>(key, attr.type, value);
      break;
    case OPT_UINT:
      // The text "-1" is accepted and stores 18446744073709551615.
      MemberOf<std::uint64_t>(*this, attr) = ToNumber<std::uint64_t>(key, attr.type, value);
      break;
    case OPT_FLOAT:
      MemberOf<double>(*this, attr) = ToNumber<double>(key, attr.type, value);
      break;
    case OPT_BOOL: {
      const int index = BoolWordIndex(value);
      if (index < 0) throw ConfigBoolError(key, value, Expected(key, attr.type));
      MemberOf<bool>(*this, attr) = index % 2 == 1;
      break;
    }
    case OPT_STRING:
      // Quotes are removed for strings alone, so "5" written with its quotes is rejected by a
      // number option.
      MemberOf<std::string>(*this, attr) = Unquote(value);
      break;
  }
}

// Repeats the conversions of SetRawVal without storing or throwing. A change to what one accepts
// must be made in the other, or the answer here stops predicting the result there.
bool Configs::ChkOptVal(const std::string& key, const std::string& value) const {
  const ValAttrs& attrs = ValAttrMap();
  auto it = attrs.find(key);
  if (it == attrs.end()) return false;
  switch (it->second.type) {
    case OPT_INT: {
      std::int64_t parsed;
      return boost::conversion::try_lexical_convert(value, parsed);
    }
    case OPT_UINT: {
      std::uint64_t parsed;
      return boost::conversion::try_lexical_convert(value, parsed);
    }
    case OPT_FLOAT: {
      double parsed;
      return boost::conversion::try_lexical_convert(value, parsed);
    }
    case OPT_BOOL:
      return BoolWordIndex(value) >= 0;
    case OPT_STRING:
      return true;
  }
  return false;
}

std::string Configs::GetRawVal(const std::string& key) const {
  const ValAttrs& attrs = ValAttrMap();
  auto it = attrs.find(key);
  if (it == attrs.end()) return std::string();
  const MemberAttr& attr = it->second;
  switch (attr.type) {
    case OPT_INT:
      return std::to_string(MemberOf<std::int64_t>(*this, attr));
    case OPT_UINT:
      return std::to_string(MemberOf<std::uint64_t>(*this, attr));
    case OPT_FLOAT:
      // std::to_string would print six decimals and turn 1e-9 into 0.000000; lexical_cast keeps
      // enough digits for SetRawVal to read the same double back.
      return boost::lexical_cast<std::string>(MemberOf<double>(*this, attr));
    case OPT_BOOL:
      return MemberOf<bool>(*this, attr) ? "true" : "false";
    case OPT_STRING:
      return MemberOf<std::string>(*this, attr);
  }
  return std::string();
}

void Configs::CloneConfigsVal(const Configs& other) {
#define CONFIG_OPTION(type, name, default_value, description) name = other.name;
#include "common/configs.def"
#undef CONFIG_OPTION
}

void Configs::SetDefaultVal() {
#define CONFIG_OPTION(type, name, default_value, description) name = default_value;
#include "common/configs.def"
#undef CONFIG_OPTION
}

// The constructors call this for its side effect, so the map is filled before the new object is
// used.
void Configs::InitValAttrs() { ValAttrMap(); }

const Configs::ValAttrs& Configs::ValAttrMap() const {
  static ValAttrs attrs;
  static std::once_flag built;
  // If filling throws, the flag stays unset and the next caller tries again; rows already present
  // are kept, since emplace skips existing keys.
  std::call_once(built, [] { BuildValAttrs(attrs); });
  return attrs;
}
