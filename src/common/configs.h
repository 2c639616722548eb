// Configs: the storage system's configuration reader.
//
// One object holds every option of the storage system (422 of them) as a typed
// public member with a compiled-in default (the rows of common/configs.def).
// A component builds its own reader with a section name, reads the main
// configuration file, takes the members it needs and drops the object:
//
//   Configs conf("kvclient");
//   conf.ReadConfFile(conf.config_file);
//   auto timeout = conf.kc_io_timeout;
//
// The file is INI as Boost.PropertyTree reads it. ReadConfFile applies the
// section "global", then the section named by the text before the first '.'
// of the reader's name (if it has a '.'), then the section of the full name;
// each overrides the one before, and all override the defaults.
//
// Threads: an object has no lock; build, read and drop it on one thread, or
// serialise every change (reading a file, setting, assigning) with its readers.
// The process-wide option map (ValAttrMap) is built once, under a once-flag,
// and is read-only afterwards: any thread may use it.
//
// Errors: a missing or unreachable file is reported on standard error and
// leaves the defaults; a malformed file raises
// boost::property_tree::ini_parser_error before anything is applied; a bad
// value raises ConfigNumberError, a boost::bad_lexical_cast (int, uint,
// float), or ConfigBoolError, a std::bad_cast (bool), at its key, after the
// keys before it were applied. Their text names the option, the value, what
// the option expects, and the section and file it was read from
// (common/config_value_error.h). Unknown keys and absent sections are ignored
// silently.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <tuple>

#include <boost/json/fwd.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/variant/variant.hpp>

#include "common/config_value_error.h"

class Configs {
 public:
  // The five option types; the value is what the dumps and MemberAttr carry.
  enum OptType : int {
    OPT_INT = 1,     // label "int", std::int64_t
    OPT_UINT = 2,    // label "uint", std::uint64_t
    OPT_FLOAT = 3,   // label "float", double
    OPT_BOOL = 4,    // label "bool", bool
    OPT_STRING = 5,  // label "string", std::string
  };

  // The member type of an OptType.
  template <int Type>
  using OptValue = std::tuple_element_t<
      Type - 1,
      std::tuple<std::int64_t, std::uint64_t, double, bool, std::string>>;

  // A pointer to one option member. The alternative index plus one is the
  // option's OptType.
  using MemberRef = boost::variant<std::int64_t Configs::*, std::uint64_t Configs::*,
                                   double Configs::*, bool Configs::*,
                                   std::string Configs::*>;

  // One row of the option map.
  struct MemberAttr {
    MemberAttr(MemberRef member, int type, const std::string& desc);

    MemberRef member;  // the option's member
    int type;          // an OptType, matching member's alternative
    std::string desc;  // one line of text
  };

  // Option name -> row, ordered by name (byte order).
  using ValAttrs = std::map<std::string, MemberAttr>;

  // A reader for section `name`, every option at its default.
  explicit Configs(const std::string& name);
  // Takes other's option values; the section name stays empty.
  Configs(const Configs& other);
  // Takes other's option values and keeps this reader's section name.
  Configs& operator=(const Configs& other);
  ~Configs();

  // The section name given at construction (empty for a copy).
  const std::string& section() const { return name_; }

  // Applies the file at `path` over the current values (see the top of this
  // file for precedence and errors). May be called again: each call overlays.
  void ReadConfFile(const std::string& path);

  // Applies every key of the top-level section `section` of a parsed file, in
  // file order. The section is found by its exact name ('.' is no path
  // separator here); a missing section changes nothing.
  void ReadSection(boost::property_tree::ptree tree, std::string section);

  // Sets the option `key` from text. Unknown keys are ignored. int, uint and
  // float use boost::lexical_cast's rules (a uint accepts a leading '-', taken
  // modulo 2^64) and raise ConfigNumberError; bool accepts false/true, off/on,
  // no/yes, N/Y, 0/1 in any case and raises ConfigBoolError; a string loses
  // one outer pair of double quotes. On an exception the member keeps its
  // value. ReadSection and ReadConfFile add the section and the file to the
  // exception on its way out.
  void SetRawVal(const std::string& key, const std::string& value);

  // Whether SetRawVal(key, value) would succeed and change a member: false for
  // unknown keys, always true for string options. Changes nothing.
  bool ChkOptVal(const std::string& key, const std::string& value) const;

  // The value of option `key` as text ("" for unknown keys): integers in
  // decimal, the double with 17 significant digits, bools as "true"/"false",
  // strings as stored.
  std::string GetRawVal(const std::string& key) const;

  // Copies every option value of `other`, not the section name.
  void CloneConfigsVal(const Configs& other);

  // Resets every option to its default; the section name stays.
  void SetDefaultVal();

  // Makes sure the option map is built.
  void InitValAttrs();

  // The process-wide option map: 422 rows, built on the first call (callers
  // racing with it wait), never changed afterwards.
  const ValAttrs& ValAttrMap() const;

  // The dumps write the current option values in declaration order with the
  // stream's own formatting (a bool is 1/0 unless boolalpha is set) and end
  // each line with std::endl. They change nothing in the object.

  // Two lines per option: "name value", then "type:label, description:text".
  void DumpConfigs(std::ostream& os);
  // One line per option: "name=value".
  void DumpSimpleConfigs(std::ostream& os);
  // Sets one member per option in `obj` (int64, uint64, double, bool or
  // string by the option's type). New keys go after the present ones; present
  // keys keep their place; other members stay.
  void DumpJsonConfigs(boost::json::object& obj);

 private:
  std::string name_;

 public:
  // The options, one member per row of configs.def, in its order.
#define CONFIG_OPTION(type, name, default_value, description) OptValue<OPT_##type> name;
#include "common/configs.def"
#undef CONFIG_OPTION
};

// Writes one row of the option map without a line end: whether it designates
// a member (through bool insertion), ", ", the type number, ", ", the
// description.
std::ostream& operator<<(std::ostream& os, const Configs::MemberAttr& attr);
