#include "common/config_check.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <limits>
#include <locale>
#include <string>

#include "common/config_value_error.h"

namespace {

constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// An int option's accepted values and, for its message, what they mean.
struct IntRange {
  const char* key;
  int64_t min;
  int64_t max;
  const char* note;  // the unit, what some values mean; "" for none
};

// The int options the library narrows (to 32 bits) or gives a meaning, all
// read by TeskServiceStub::LoadConfig. kc_io_timeout is not here: it bounds
// nothing, and any 64-bit value is kept as it is.
constexpr IntRange kIntRanges[] = {
    // Every call and the master leader wait (1.1 times it) need a deadline:
    // the gateway's callers block until their call ends.
    {"timeout_ms", 1, kInt32Max, "milliseconds"},
    {"connect_timeout_ms", -1, kInt32Max,
     "milliseconds; -1 or 0: no limit of its own, the call's timeout_ms bounds the connect"},
    {"kc_poll_task_num", kInt32Min, kInt32Max, ""},
    {"kc_connect_km_max_retry_num", kInt32Min, kInt32Max, ""},
    {"kc_max_inflight_io_num", kInt32Min, kInt32Max, ""},
    {"kc_max_inflight_io_bytes", kInt32Min, kInt32Max, ""},
};

const IntRange* FindIntRange(const std::string& key) {
  for (const IntRange& range : kIntRanges) {
    if (key == range.key) return &range;
  }
  return nullptr;
}

}  // namespace

ConfigSource FindConfigSource(const Configs& conf, const std::string& path,
                              const std::string& key) {
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::read_ini(path, tree, std::locale());
  } catch (const boost::property_tree::ini_parser_error&) {
    return {};
  }
  // The reader's sections, the one applied last first.
  const std::string& name = conf.section();
  std::string sections[3] = {name, "", "global"};
  if (const std::string::size_type dot = name.find('.'); dot != std::string::npos) {
    sections[1] = name.substr(0, dot);
  }
  for (const std::string& section : sections) {
    if (section.empty()) continue;
    // find() matches the top-level key exactly, as the reader does.
    auto it = tree.find(section);
    if (it == tree.not_found()) continue;
    // The last occurrence wins, as the reader applies keys in file order.
    ConfigSource source;
    for (const auto& [option, node] : it->second) {
      if (option == key) source = {section, node.data()};
    }
    if (!source.section.empty()) return source;
  }
  return {};
}

std::string ExpectedInt(const std::string& key) {
  const IntRange* range = FindIntRange(key);
  std::string expected = "a whole number from ";
  if (range == nullptr) {
    expected += std::to_string(std::numeric_limits<int64_t>::min()) + " to " +
                std::to_string(std::numeric_limits<int64_t>::max());
  } else {
    expected += std::to_string(range->min) + " to " + std::to_string(range->max);
    if (range->note[0] != '\0') expected += std::string(" (") + range->note + ")";
  }
  return expected + ", without unit, blanks or quotes (the default is " +
         Configs("").GetRawVal(key) + ")";
}

void RequireIntRanges(const Configs& conf, const std::string& path) {
  for (const IntRange& range : kIntRanges) {
    const std::string value = conf.GetRawVal(range.key);
    const int64_t number = std::stoll(value);
    if (number >= range.min && number <= range.max) continue;
    const ConfigSource source = FindConfigSource(conf, path, range.key);
    ConfigNumberError error(range.key, source.section.empty() ? value : source.text,
                            ExpectedInt(range.key));
    if (!source.section.empty()) {
      error.SetSection(source.section);
      error.SetFile(path);
    }
    throw error;
  }
}
