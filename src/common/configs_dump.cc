// The dumps of a Configs and the option-map row printer. Each dump visits the
// options in declaration order (configs.def), reading the members directly.
#include <ostream>

#include <boost/json/object.hpp>
#include <boost/variant/apply_visitor.hpp>

#include "common/configs.h"

namespace {

// The label an OptType has in DumpConfigs.
constexpr const char* TypeLabel(int type) {
  switch (type) {
    case Configs::OPT_INT: return "int";
    case Configs::OPT_UINT: return "uint";
    case Configs::OPT_FLOAT: return "float";
    case Configs::OPT_BOOL: return "bool";
    case Configs::OPT_STRING: return "string";
  }
  return "";
}

}  // namespace

void Configs::DumpConfigs(std::ostream& os) {
#define CONFIG_OPTION(type, name, default_value, description)              \
  os << #name " " << name << std::endl                                    \
     << "type:" << TypeLabel(OPT_##type) << ", description:" << description \
     << std::endl;
#include "common/configs.def"
#undef CONFIG_OPTION
}

void Configs::DumpSimpleConfigs(std::ostream& os) {
#define CONFIG_OPTION(type, name, default_value, description) \
  os << #name "=" << name << std::endl;
#include "common/configs.def"
#undef CONFIG_OPTION
}

void Configs::DumpJsonConfigs(boost::json::object& obj) {
  // operator[] appends a null member for a new key and keeps an existing
  // key's place; the assignment then sets the kind by the member's type.
#define CONFIG_OPTION(type, name, default_value, description) obj[#name] = name;
#include "common/configs.def"
#undef CONFIG_OPTION
}

std::ostream& operator<<(std::ostream& os, const Configs::MemberAttr& attr) {
  const bool designates = boost::apply_visitor(
      [](auto member) { return member != nullptr; }, attr.member);
  return os << designates << ", " << attr.type << ", " << attr.desc;
}
