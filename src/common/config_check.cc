#include "common/config_check.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <locale>
#include <string>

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

void RequireIntInRange(const Configs& conf, const std::string& path, const std::string& key,
                       int64_t min, int64_t max, const std::string& note) {
  const std::string value = conf.GetRawVal(key);
  const int64_t number = std::stoll(value);
  if (number >= min && number <= max) return;
  const ConfigSource source = FindConfigSource(conf, path, key);
  std::string expected = "a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max);
  if (!note.empty()) expected += " (" + note + ")";
  expected += ", without unit, blanks or quotes (the default is " + Configs("").GetRawVal(key) + ")";
  ConfigNumberError error(key, source.section.empty() ? value : source.text, expected);
  if (!source.section.empty()) {
    error.SetSection(source.section);
    error.SetFile(path);
  }
  throw error;
}
