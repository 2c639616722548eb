// Wire cases: golden byte sequences of generated messages, written as tables.
// A message is given by its full type name and its content in protobuf text
// format; bytes are given in hexadecimal ("0A 01 6B").
//
// Messages are built from the generated classes of libkx_kv (through the
// generated pool and factory), so the cases test the compiled schemas.
// Not thread-safe: call from the test's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

namespace plimb::tesk::testing {

enum class Wire {
  kBoth,    // text serialises to `hex`, and `hex` parses back to text
  kParse,   // `hex` parses to text (unknown fields aside) and re-serialises to `rewire`
  kReject,  // `hex` fails to parse
};

struct WireCase {
  const char* type;
  const char* text;
  const char* hex;
  Wire wire = Wire::kBoth;
  // kParse: the bytes the parsed message serialises to; null means `hex`.
  const char* rewire = nullptr;
  // Serialise deterministically (sorted map entries).
  bool deterministic = false;
};

// Runs one case with gtest expectations, traced by its type and text.
void ExpectWireCase(const WireCase& c);

// Merging `source` into `target` gives `merged` (all three in text format).
void ExpectMerge(const char* type, const char* target, const char* source, const char* merged);

// A new, empty message of the generated class named `type`. Fails the test
// (and returns null) for an unknown name.
std::unique_ptr<google::protobuf::Message> NewMessage(const std::string& type);

// A new message of `type` parsed from text format; null (with a test failure)
// when the text does not parse.
std::unique_ptr<google::protobuf::Message> MessageFromText(const std::string& type, const std::string& text);

// "0A 01 6B" <-> the bytes 0x0A 0x01 0x6B.
std::string FromHex(const std::string& hex);
std::string ToHex(const std::string& bytes);

// The protobuf base-128 varint of `v`.
std::string Varint(uint64_t v);

}  // namespace plimb::tesk::testing
