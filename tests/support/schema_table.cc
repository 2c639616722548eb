/*
 * Renders a protobuf file descriptor as a list of text lines and compares it with a table read
 * from disk. LoadedSchemaFile finds the descriptor in the generated pool, RenderSchemaTable and
 * its helpers append the lines to one vector, and SchemaMatchesTable reports the first differing
 * entry with its neighbours from both sides. Line order and indentation are part of the
 * comparison, so a change to the rendering needs the tables to change with it.
 */
#include "support/schema_table.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <google/protobuf/descriptor.pb.h>

#include "support/kx_library.h"

namespace plimb::tesk::testing {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;

// " options {<text>}" when the descriptor's record carries options, else "".
template <class Proto>
std::string OptionsSuffix(const Proto& proto) {
  if (!proto.has_options()) return "";
  return " options {" + proto.options().ShortDebugString() + "}";
}

// Goes through the proto form because that records whether options are present; a descriptor's own
// options() returns a default instance when there are none.
template <class Described>
std::string OptionsOf(const Described& d) {
  typename Described::Proto proto;
  d.CopyTo(&proto);
  return OptionsSuffix(proto);
}

std::string Indent(int depth) { return std::string(2 * depth, ' '); }

// Writes the number alone, not the ranges or names behind it, and no line at all for zero. Two
// reserved names at depth 1 give "  reserved names 2".
void AddCount(std::vector<std::string>* out, int depth, const char* what, int count) {
  if (count != 0) out->push_back(Indent(depth) + what + " " + std::to_string(count));
}

void RenderEnum(const EnumDescriptor& e, int depth, std::vector<std::string>* out) {
  out->push_back(Indent(depth) + "enum " + e.full_name() + OptionsOf(e));
  for (int i = 0; i < e.value_count(); ++i) {
    const auto& v = *e.value(i);
    out->push_back(Indent(depth + 1) + "value " + std::to_string(v.number()) + " " + v.name() + OptionsOf(v));
  }
  AddCount(out, depth + 1, "reserved ranges", e.reserved_range_count());
  AddCount(out, depth + 1, "reserved names", e.reserved_name_count());
}

// A packed repeated int32 field `ids` numbered 4 gives "field 4 ids repeated int32 packed".
// Required and optional fields both read "singular", and an explicit default adds the word without
// its value.
std::string FieldLine(const FieldDescriptor& f) {
  std::string line = "field " + std::to_string(f.number()) + " " + f.name() + " " +
                     (f.is_repeated() ? "repeated " : "singular ");
  if (f.message_type() != nullptr) {
    line += "message " + f.message_type()->full_name();
  } else if (f.enum_type() != nullptr) {
    line += "enum " + f.enum_type()->full_name();
  } else {
    line += f.type_name();
  }
  if (f.is_packed()) line += " packed";
  if (f.containing_oneof() != nullptr) line += " oneof " + f.containing_oneof()->name();
  if (f.has_default_value()) line += " default";
  return line + OptionsOf(f);
}

// Nested types come before the message's own fields, depth first, each one level deeper. A map
// field's generated entry type appears among them as a nested message.
void RenderMessage(const Descriptor& m, int depth, std::vector<std::string>* out) {
  out->push_back(Indent(depth) + "message " + m.full_name() + OptionsOf(m));
  for (int i = 0; i < m.nested_type_count(); ++i) RenderMessage(*m.nested_type(i), depth + 1, out);
  for (int i = 0; i < m.enum_type_count(); ++i) RenderEnum(*m.enum_type(i), depth + 1, out);
  for (int i = 0; i < m.field_count(); ++i) out->push_back(Indent(depth + 1) + FieldLine(*m.field(i)));
  for (int i = 0; i < m.oneof_decl_count(); ++i) {
    out->push_back(Indent(depth + 1) + "oneof " + m.oneof_decl(i)->name() + OptionsOf(*m.oneof_decl(i)));
  }
  AddCount(out, depth + 1, "extensions", m.extension_count());
  AddCount(out, depth + 1, "extension ranges", m.extension_range_count());
  AddCount(out, depth + 1, "reserved ranges", m.reserved_range_count());
  AddCount(out, depth + 1, "reserved names", m.reserved_name_count());
}

void RenderService(const ServiceDescriptor& s, std::vector<std::string>* out) {
  out->push_back("service " + s.full_name() + OptionsOf(s));
  for (int i = 0; i < s.method_count(); ++i) {
    const auto& m = *s.method(i);
    // The index is the method's position in the service, so reordering methods changes these lines
    // even when the names stay the same.
    std::string line = Indent(1) + "method " + std::to_string(m.index()) + " " + m.name() + " " +
                       m.input_type()->full_name() + " " + m.output_type()->full_name();
    if (m.client_streaming()) line += " client_streaming";
    if (m.server_streaming()) line += " server_streaming";
    out->push_back(line + OptionsOf(m));
  }
}

std::string Excerpt(const std::vector<std::string>& lines, size_t at) {
  std::ostringstream s;
  // The subtraction is unsigned and would wrap for an `at` below 3.
  size_t from = at < 3 ? 0 : at - 3;
  for (size_t i = from; i < std::min(lines.size(), at + 4); ++i) {
    s << (i == at ? "> " : "  ") << (i + 1) << ": " << lines[i] << "\n";
  }
  // Reached when this list ended where the other one goes on.
  if (at >= lines.size()) s << "> " << (at + 1) << ": <end>\n";
  return s.str();
}

}  // namespace

const std::vector<std::string>& NativeSchemaFiles() {
  static const std::vector<std::string> files = {"tesk_kv.proto",        "tesk_lock.proto",
                                                 "service_rpc.proto",    "indexserverrpc.proto",
                                                 "blk_meta.proto",       "slotmasterrpc.proto"};
  return files;
}

const FileDescriptor* LoadedSchemaFile(const std::string& name) {
  // The pool finds the file only once the library's initialisers have registered it, so loading
  // comes first.
  if (!LoadKxLibrary()) return nullptr;
  return google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
}

std::vector<std::string> RenderSchemaTable(const FileDescriptor& file) {
  std::vector<std::string> out;
  google::protobuf::FileDescriptorProto proto;
  file.CopyTo(&proto);
  out.push_back("file " + file.name());
  out.push_back("package " + file.package());
  out.push_back(std::string("syntax ") + FileDescriptor::SyntaxName(file.syntax()));
  for (int i = 0; i < file.dependency_count(); ++i) out.push_back("dependency " + file.dependency(i)->name());
  AddCount(&out, 0, "public dependencies", file.public_dependency_count());
  AddCount(&out, 0, "weak dependencies", file.weak_dependency_count());
  if (proto.has_options()) out.push_back("options {" + proto.options().ShortDebugString() + "}");
  for (int i = 0; i < file.enum_type_count(); ++i) RenderEnum(*file.enum_type(i), 0, &out);
  for (int i = 0; i < file.message_type_count(); ++i) RenderMessage(*file.message_type(i), 0, &out);
  for (int i = 0; i < file.service_count(); ++i) RenderService(*file.service(i), &out);
  AddCount(&out, 0, "extensions", file.extension_count());
  return out;
}

::testing::AssertionResult SchemaMatchesTable(const std::string& file_name, const std::string& table_path) {
  const FileDescriptor* file = LoadedSchemaFile(file_name);
  if (file == nullptr) return ::testing::AssertionFailure() << file_name << " is not registered";
  std::ifstream in(table_path);
  if (!in) return ::testing::AssertionFailure() << "cannot read " << table_path;
  std::vector<std::string> want;
  for (std::string line; std::getline(in, line);) {
    // Blank lines and lines starting with # are not entries and do not count in the reported entry
    // number; an indented # line is compared like the rest.
    if (!line.empty() && line[0] != '#') want.push_back(line);
  }
  const std::vector<std::string> got = RenderSchemaTable(*file);
  // mismatch stops at the end of the shorter list, so a match needs both ends reached. If a table
  // of 10 lines agrees with the first 10 of 12 rendered ones, `at` is 10 and the report names
  // entry 11.
  const auto diff = std::mismatch(want.begin(), want.end(), got.begin(), got.end());
  if (diff.first == want.end() && diff.second == got.end()) return ::testing::AssertionSuccess();
  const size_t at = static_cast<size_t>(diff.first - want.begin());
  return ::testing::AssertionFailure() << file_name << " differs from " << table_path << " at entry " << (at + 1)
                                       << "\ntable:\n"
                                       << Excerpt(want, at) << "registered:\n"
                                       << Excerpt(got, at);
}

}  // namespace plimb::tesk::testing
