// The encoding rules that every message of the six native schemas follows,
// checked on every message and field through reflection: defaults are not
// written, message fields and oneof members have presence, repeated numbers
// are packed and accepted unpacked, enums are open, string fields are checked
// as UTF-8 under their full names while bytes fields take anything, and
// unknown fields are kept.

#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "support/protobuf_log_capture.h"
#include "support/schema_table.h"
#include "support/wire_case.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using plimb::tesk::testing::LoadedSchemaFile;
using plimb::tesk::testing::NativeSchemaFiles;
using plimb::tesk::testing::ProtobufLogCapture;
using plimb::tesk::testing::ToHex;
using plimb::tesk::testing::Varint;

// Visits `d` before its nested messages. A map entry is skipped because it is a message the
// protobuf compiler makes for a map field, not one the schema declares.
void ForEachMessage(const Descriptor& d, const std::function<void(const Descriptor&)>& fn) {
  if (d.options().map_entry()) return;
  fn(d);
  for (int i = 0; i < d.nested_type_count(); ++i) ForEachMessage(*d.nested_type(i), fn);
}

// Calls `fn` for every message (map entries aside) of the six files.
void ForEachNativeMessage(const std::function<void(const Descriptor&)>& fn) {
  for (const std::string& name : NativeSchemaFiles()) {
    const auto* file = LoadedSchemaFile(name);
    // A failed ASSERT leaves only this helper: the test that called it goes on, already marked as
    // failed.
    ASSERT_NE(file, nullptr) << name;
    for (int i = 0; i < file->message_type_count(); ++i) ForEachMessage(*file->message_type(i), fn);
  }
}

void ForEachNativeField(const std::function<void(const FieldDescriptor&)>& fn) {
  ForEachNativeMessage([&](const Descriptor& d) {
    for (int i = 0; i < d.field_count(); ++i) {
      // Each failure inside `fn` is reported with the field's name, and a `return` in `fn` skips
      // just that one field.
      SCOPED_TRACE(d.field(i)->full_name());
      fn(*d.field(i));
    }
  });
}

// Builds a message from its descriptor alone: the prototype stays with the factory, and the caller
// owns the new instance.
std::unique_ptr<Message> New(const Descriptor& d) {
  return std::unique_ptr<Message>(google::protobuf::MessageFactory::generated_factory()->GetPrototype(&d)->New());
}

// Encodes a field's key as on the wire: number 16 with wire type 2 is 16 * 8 + 2 = 130, written as
// the bytes 82 01. The number is widened first because a large one shifted by 3 would not fit an
// int.
std::string Tag(const FieldDescriptor& f, int wire_type) { return Varint((uint64_t(f.number()) << 3) | wire_type); }

// Sets a singular scalar or enum field to `value` (0 or 1 here).
void SetNumber(Message* m, const FieldDescriptor& f, int value) {
  const Reflection* r = m->GetReflection();
  // CPPTYPE_STRING covers string and bytes fields alike, which is why the value becomes text
  // there. Float, double and message fields have no case and fail the test.
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(m, &f, value); break;
    case FieldDescriptor::CPPTYPE_INT64: r->SetInt64(m, &f, value); break;
    case FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(m, &f, value); break;
    case FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(m, &f, value); break;
    case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(m, &f, value != 0); break;
    case FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(m, &f, value); break;
    case FieldDescriptor::CPPTYPE_STRING: r->SetString(m, &f, value == 0 ? "" : "x"); break;
    default: FAIL() << "not a scalar";
  }
}

// Appends one value to a repeated field. Strings have no case, as the caller leaves them out: they
// cannot be packed.
void AddNumber(Message* m, const FieldDescriptor& f, int value) {
  const Reflection* r = m->GetReflection();
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: r->AddInt32(m, &f, value); break;
    case FieldDescriptor::CPPTYPE_INT64: r->AddInt64(m, &f, value); break;
    case FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(m, &f, value); break;
    case FieldDescriptor::CPPTYPE_UINT64: r->AddUInt64(m, &f, value); break;
    case FieldDescriptor::CPPTYPE_BOOL: r->AddBool(m, &f, value != 0); break;
    case FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(m, &f, value); break;
    default: FAIL() << "not a number";
  }
}

TEST(NativeSchemaRules, FreshMessagesWriteNothingAndEmptyInputParses) {
  int messages = 0;
  ForEachNativeMessage([&](const Descriptor& d) {
    ++messages;
    auto m = New(d);
    EXPECT_EQ(m->SerializeAsString(), "") << d.full_name();
    EXPECT_TRUE(m->ParseFromString("")) << d.full_name();
  });
  // The sum, 218, is that of the messages per file, nested ones included, so a message that is not
  // visited shows up here.
  EXPECT_EQ(messages, 17 + 30 + 4 + 7 + 11 + 149);
}

TEST(NativeSchemaRules, ZeroScalarsAreNotWrittenButZeroOneofMembersAre) {
  ForEachNativeField([](const FieldDescriptor& f) {
    if (f.is_repeated() || f.message_type() != nullptr) return;
    auto m = New(*f.containing_type());
    // Sets the field explicitly to its default; outside a oneof that cannot be told from never
    // setting it, so nothing is written.
    SetNumber(m.get(), f, 0);
    const std::string bytes = m->SerializeAsString();
    if (f.containing_oneof() == nullptr) {
      EXPECT_EQ(ToHex(bytes), "");
      return;
    }
    // Text and bytes are written with a length (wire type 2), the numbers as a varint (0). The
    // zero byte that follows is then either the length or the value: field 3 gives 1A 00 or 18 00.
    const int wire_type = f.type() == FieldDescriptor::TYPE_BYTES || f.type() == FieldDescriptor::TYPE_STRING ? 2 : 0;
    EXPECT_EQ(ToHex(bytes), ToHex(Tag(f, wire_type) + '\0'));
    auto parsed = New(*f.containing_type());
    ASSERT_TRUE(parsed->ParseFromString(bytes));
    EXPECT_EQ(parsed->GetReflection()->GetOneofFieldDescriptor(*parsed, f.containing_oneof()), &f);
  });
}

TEST(NativeSchemaRules, SetMessageFieldsAreWrittenEvenWhenEmpty) {
  ForEachNativeField([](const FieldDescriptor& f) {
    if (f.is_repeated() || f.message_type() == nullptr) return;
    auto m = New(*f.containing_type());
    // Asking for the mutable message is enough to make the field present, though nothing is set in
    // it.
    m->GetReflection()->MutableMessage(m.get(), &f);
    const std::string bytes = m->SerializeAsString();
    EXPECT_EQ(ToHex(bytes), ToHex(Tag(f, 2) + '\0'));
    auto parsed = New(*f.containing_type());
    ASSERT_TRUE(parsed->ParseFromString(bytes));
    EXPECT_TRUE(parsed->GetReflection()->HasField(*parsed, &f));
    const auto unset = New(*f.containing_type());
    EXPECT_FALSE(unset->GetReflection()->HasField(*unset, &f));
    EXPECT_EQ(unset->SerializeAsString(), "");
  });
}

TEST(NativeSchemaRules, RepeatedNumbersArePackedAndUnpackedInputIsAccepted) {
  int packed_fields = 0;
  ForEachNativeField([&](const FieldDescriptor& f) {
    if (!f.is_repeated() || f.message_type() != nullptr || f.cpp_type() == FieldDescriptor::CPPTYPE_STRING) return;
    ++packed_fields;
    auto m = New(*f.containing_type());
    AddNumber(m.get(), f, 1);
    AddNumber(m.get(), f, 0);
    AddNumber(m.get(), f, 1);
    // A length of 3 and the values 1, 0, 1. The size is given because the zero byte would
    // otherwise end the literal.
    const std::string packed = Tag(f, 2) + std::string("\x03\x01\x00\x01", 4);
    EXPECT_EQ(ToHex(m->SerializeAsString()), ToHex(packed));
    // One record per value, then a packed run: appended in input order.
    const std::string unpacked = Tag(f, 0) + '\x01' + Tag(f, 0) + '\0' + Tag(f, 2) + "\x01\x01";
    auto parsed = New(*f.containing_type());
    ASSERT_TRUE(parsed->ParseFromString(unpacked));
    // The parsed values come to the same 1, 0, 1, so they are written back as a single packed run.
    EXPECT_EQ(ToHex(parsed->SerializeAsString()), ToHex(packed));
  });
  EXPECT_GT(packed_fields, 20);
}

TEST(NativeSchemaRules, EnumFieldsKeepUndeclaredNumbers) {
  ForEachNativeField([](const FieldDescriptor& f) {
    if (f.enum_type() == nullptr) return;
    auto m = New(*f.containing_type());
    if (f.is_repeated()) {
      m->GetReflection()->AddEnumValue(m.get(), &f, 99);
    } else {
      m->GetReflection()->SetEnumValue(m.get(), &f, 99);
    }
    auto parsed = New(*f.containing_type());
    ASSERT_TRUE(parsed->ParseFromString(m->SerializeAsString()));
    const Reflection* r = parsed->GetReflection();
    EXPECT_EQ(f.is_repeated() ? r->GetRepeatedEnumValue(*parsed, &f, 0) : r->GetEnumValue(*parsed, &f), 99);
    EXPECT_EQ(parsed->SerializeAsString(), m->SerializeAsString());
    // Keeps the test meaningful: should a schema ever declare 99, this fails instead of letting
    // the checks above run on a declared number.
    EXPECT_EQ(f.enum_type()->FindValueByNumber(99), nullptr);
  });
}

TEST(NativeSchemaRules, StringFieldsAreCheckedAsUtf8UnderTheirFullNames) {
  int string_fields = 0;
  ForEachNativeField([&](const FieldDescriptor& f) {
    if (f.type() != FieldDescriptor::TYPE_STRING) return;
    ++string_fields;
    // The byte FF occurs in no valid UTF-8 text.
    auto m = New(*f.containing_type());
    if (f.is_repeated()) {
      m->GetReflection()->AddString(m.get(), &f, "\xFF");
    } else {
      m->GetReflection()->SetString(m.get(), &f, "\xFF");
    }
    ProtobufLogCapture log;
    // Written all the same, with a report naming the field.
    const std::string bytes = m->SerializeAsString();
    EXPECT_EQ(ToHex(bytes), ToHex(Tag(f, 2) + "\x01\xFF"));
    EXPECT_TRUE(log.Logged("'" + f.full_name() + "'")) << (log.messages().empty() ? "" : log.messages()[0]);
    // Without this, the report from writing would satisfy the check after reading.
    log.Clear();
    // Refused when read.
    EXPECT_FALSE(New(*f.containing_type())->ParseFromString(bytes));
    EXPECT_TRUE(log.Logged("'" + f.full_name() + "'"));
  });
  // Two in tesk_kv/tesk_lock/indexserverrpc (Error.msg twice), 22 in
  // blk_meta, the rest in service_rpc and slotmasterrpc.
  EXPECT_GT(string_fields, 24);
}

TEST(NativeSchemaRules, BytesFieldsTakeAnyBytes) {
  ForEachNativeField([](const FieldDescriptor& f) {
    if (f.type() != FieldDescriptor::TYPE_BYTES) return;
    auto m = New(*f.containing_type());
    // FF is not valid UTF-8 and 00 would end a C string, yet both must survive; the explicit
    // length keeps the 00.
    if (f.is_repeated()) {
      m->GetReflection()->AddString(m.get(), &f, std::string("\xFF\x00", 2));
    } else {
      m->GetReflection()->SetString(m.get(), &f, std::string("\xFF\x00", 2));
    }
    ProtobufLogCapture log;
    auto parsed = New(*f.containing_type());
    ASSERT_TRUE(parsed->ParseFromString(m->SerializeAsString()));
    EXPECT_EQ(parsed->SerializeAsString(), m->SerializeAsString());
    EXPECT_TRUE(log.messages().empty());
  });
}

TEST(NativeSchemaRules, UnknownFieldsAreKeptAndWrittenAfterKnownOnes) {
  ForEachNativeMessage([](const Descriptor& d) {
    // Finds the lowest number the message does not use, for a varint field holding 5. With number
    // 1 taken and 2 free that is 10 05.
    int unused = 1;
    while (d.FindFieldByNumber(unused) != nullptr) ++unused;
    const std::string unknown = Varint(uint64_t(unused) << 3) + '\x05';
    std::string known;
    const FieldDescriptor* first = d.field_count() > 0 ? d.field(0) : nullptr;
    auto m = New(d);
    // A message with no fields, or whose first one is repeated or a message, leaves `known` empty
    // and is tested with the unknown field alone.
    if (first != nullptr && !first->is_repeated() && first->message_type() == nullptr) {
      SetNumber(m.get(), *first, 1);
      known = m->SerializeAsString();
    }
    auto parsed = New(d);
    // The unknown field goes in first, so the order written back shows that known fields come
    // before it: 10 05 08 01 comes back as 08 01 10 05.
    ASSERT_TRUE(parsed->ParseFromString(unknown + known)) << d.full_name();
    EXPECT_EQ(ToHex(parsed->SerializeAsString()), ToHex(known + unknown)) << d.full_name();
    auto copy = New(d);
    copy->CopyFrom(*parsed);
    EXPECT_EQ(ToHex(copy->SerializeAsString()), ToHex(known + unknown)) << d.full_name();
  });
}

}  // namespace
