// The generated schema code puts enumerators into namespaces and classes
// (teskrpcpb::FINISH, slotmasterpb::NORMAL, Compare::VERSION, ...). A macro
// named like one of them, or a `using namespace` of a schema package, would
// silently change what those names mean. This test keeps the project's own
// sources free of both.

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "support/schema_table.h"

namespace plimb::tesk::testing {
namespace {

void AddEnumerators(const google::protobuf::EnumDescriptor& e, std::set<std::string>* names) {
  for (int i = 0; i < e.value_count(); ++i) names->insert(e.value(i)->name());
}

// Descends into nested messages, so an enumerator is collected however deeply its enum is nested;
// the names carry no scope, and equal ones from different enums collapse in the set.
void AddEnumerators(const google::protobuf::Descriptor& d, std::set<std::string>* names) {
  for (int i = 0; i < d.enum_type_count(); ++i) AddEnumerators(*d.enum_type(i), names);
  for (int i = 0; i < d.nested_type_count(); ++i) AddEnumerators(*d.nested_type(i), names);
}

std::set<std::string> SchemaEnumerators() {
  std::set<std::string> names;
  for (const std::string& name : NativeSchemaFiles()) {
    const auto* file = LoadedSchemaFile(name);
    if (file == nullptr) continue;
    for (int i = 0; i < file->enum_type_count(); ++i) AddEnumerators(*file->enum_type(i), &names);
    for (int i = 0; i < file->message_type_count(); ++i) AddEnumerators(*file->message_type(i), &names);
  }
  return names;
}

TEST(SchemaEnumeratorHazards, NoSourceDefinesAMacroNamedLikeAnEnumeratorOrUsesASchemaNamespace) {
  const std::set<std::string> enumerators = SchemaEnumerators();
  // Files that are not loaded are skipped while collecting, so the set could be empty and would
  // then let every macro pass; these three names show that it was filled.
  ASSERT_TRUE(enumerators.count("VERSION") && enumerators.count("FINISH") && enumerators.count("NORMAL"));
  // Anchored to the start of the line: `#  define VERSION 2` captures VERSION, while a define
  // behind `//` does not match.
  const std::regex define(R"(^\s*#\s*define\s+(\w+))");
  // Matches `using namespace ::teskrpcpb;` as well as the form without the leading colons, by the
  // `pb` that the schema package names end in.
  const std::regex using_schema(R"(\busing\s+namespace\s+(::)?\w+pb\b)");
  const std::filesystem::path root(KX_SOURCE_DIR);
  int files = 0;
  for (const char* top : {"src", "tests", "bench", "demo"}) {
    // A missing directory is skipped, since the iterator would throw on it.
    if (!std::filesystem::exists(root / top)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / top)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cc" && ext != ".hpp" && ext != ".cpp")) continue;
      ++files;
      std::ifstream in(entry.path());
      int line_no = 0;
      for (std::string line; std::getline(in, line);) {
        ++line_no;
        std::smatch m;
        const std::string where = entry.path().string() + ":" + std::to_string(line_no);
        if (std::regex_search(line, m, define)) {
          EXPECT_EQ(enumerators.count(m[1].str()), 0u) << where << " defines " << m[1];
        }
        EXPECT_FALSE(std::regex_search(line, using_schema)) << where << ": " << line;
      }
    }
  }
  // With a wrong root all four directories would be skipped and the test would pass without
  // reading a line.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace plimb::tesk::testing
