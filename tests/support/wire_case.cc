/*
 * Checks generated protobuf messages against expected bytes written in hexadecimal. Messages are
 * created by type name from the generated pool and filled from text format; the expected bytes are
 * decoded, parsed and serialised again, and both forms are compared. Helpers report bad test data
 * as a test failure and return null or partial bytes, so callers stop early on null.
 */
#include "support/wire_case.h"

#include <cstdio>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "support/kx_library.h"
#include "support/protobuf_log_capture.h"

namespace plimb::tesk::testing {
namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

std::string Serialise(const Message& m, bool deterministic) {
  m.ByteSizeLong();  // caches the sizes that SerializeWithCachedSizes uses
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(deterministic);
  m.SerializeWithCachedSizes(&coded);
  EXPECT_FALSE(coded.HadError());
  return out;
}

}  // namespace

// Spaces are skipped wherever they stand, even inside a pair. A bad character fails the test and
// returns the bytes decoded so far.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  unsigned value = 0;
  int digits = 0;
  for (char c : hex) {
    if (c == ' ') continue;
    unsigned v = 0;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      ADD_FAILURE() << "not a hex digit in \"" << hex << "\"";
      return bytes;
    }
    // For "6B" value goes from 6 to 6 * 16 + 11 = 107, the byte 0x6B.
    value = value * 16 + v;
    if (++digits == 2) {
      bytes.push_back(static_cast<char>(value));
      value = 0;
      digits = 0;
    }
  }
  EXPECT_EQ(digits, 0) << "odd number of hex digits in \"" << hex << "\"";
  return bytes;
}

std::string Varint(uint64_t v) {
  std::string out;
  // Emits seven bits at a time, lowest first, with the top bit set while more follow. 300 (0x12C)
  // gives AC, then 300 >> 7 = 2 gives 02; zero skips the loop and gives a single 00.
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

std::string ToHex(const std::string& bytes) {
  std::string hex;
  char buf[4];
  // Unsigned, so 0xFF prints as FF rather than being sign-extended to more digits than buf holds.
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, hex.empty() ? "%02X" : " %02X", b);
    hex += buf;
  }
  return hex;
}

std::unique_ptr<Message> NewMessage(const std::string& type) {
  // Loading comes first because the generated types register themselves in the pool when their
  // library is loaded.
  if (!LoadKxLibrary()) {
    ADD_FAILURE() << "cannot load " << KX_LIBRARY_PATH;
    return nullptr;
  }
  const auto* descriptor = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (descriptor == nullptr) {
    ADD_FAILURE() << "no registered message " << type;
    return nullptr;
  }
  // The prototype belongs to the factory; New() makes a separate message that the caller owns.
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

std::unique_ptr<Message> MessageFromText(const std::string& type, const std::string& text) {
  auto m = NewMessage(type);
  if (m != nullptr && !google::protobuf::TextFormat::ParseFromString(text, m.get())) {
    ADD_FAILURE() << "text does not parse as " << type << ": " << text;
    return nullptr;
  }
  return m;
}

void ExpectWireCase(const WireCase& c) {
  SCOPED_TRACE(std::string(c.type) + " {" + c.text + "} <-> " + c.hex);
  const std::unique_ptr<Message> want = MessageFromText(c.type, c.text);
  if (want == nullptr) return;
  const std::string bytes = FromHex(c.hex);
  std::unique_ptr<Message> parsed(want->New());
  bool ok = false;
  {
    ProtobufLogCapture quiet;  // rejected input is reported by the runtime
    ok = parsed->ParseFromString(bytes);
  }
  if (c.wire == Wire::kReject) {
    EXPECT_FALSE(ok) << "parsed to {" << parsed->ShortDebugString() << "}";
    return;
  }
  // Returns from this function on failure, so the checks below never run on a half-parsed message.
  ASSERT_TRUE(ok);
  // Parse-only cases skip this check, since their input bytes may differ from what the text
  // serialises to.
  if (c.wire == Wire::kBoth) {
    EXPECT_EQ(ToHex(Serialise(*want, c.deterministic)), ToHex(bytes));
  }
  const std::string rewire = c.rewire != nullptr ? FromHex(c.rewire) : bytes;
  EXPECT_EQ(ToHex(Serialise(*parsed, c.deterministic)), ToHex(rewire));
  // Done after re-serialising, because unknown fields belong in those bytes but would make the
  // comparison with the text's message fail.
  parsed->DiscardUnknownFields();
  EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *want))
      << "parsed {" << parsed->ShortDebugString() << "}, want {" << want->ShortDebugString() << "}";
}

void ExpectMerge(const char* type, const char* target, const char* source, const char* merged) {
  SCOPED_TRACE(std::string(type) + ": {" + target + "} <- {" + source + "}");
  auto into = MessageFromText(type, target);
  auto from = MessageFromText(type, source);
  auto want = MessageFromText(type, merged);
  // Tested after all three parses, so one run reports every bad text.
  if (into == nullptr || from == nullptr || want == nullptr) return;
  into->MergeFrom(*from);
  EXPECT_TRUE(MessageDifferencer::Equals(*into, *want))
      << "merged {" << into->ShortDebugString() << "}, want {" << want->ShortDebugString() << "}";
}

}  // namespace plimb::tesk::testing
