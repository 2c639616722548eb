// tesk_lock.proto: the native lock service and its messages.

#include <gtest/gtest.h>

#include "support/schema_table.h"
#include "support/wire_case.h"

namespace plimb::tesk::testing {
namespace {

// Compares the registered lock service and messages with the table in tesk_lock.schema.
TEST(TeskLockSchema, RegistersTheLockServiceAndItsMessages) {
  EXPECT_TRUE(
      SchemaMatchesTable("tesk_lock.proto", KX_SOURCE_DIR "/tests/common/tesk_proto/tesk_lock.schema"));
}

// Output follows field numbers, not text order: the header comes before the key even where the
// text names it last. Its error code 1 is zig-zag, hence 08 02. The rejected row declares a
// five-byte header but only four bytes follow.
const WireCase kTeskLockCases[] = {
    {"teskrpcpb.LockRequest", R"(name: "n" lease: 7)", "0A 01 6E 10 07"},
    {"teskrpcpb.LockRequest", R"(name: "n" lease: 0)", "0A 01 6E"},
    {"teskrpcpb.LockRequest", "lease: -1", "10 FF FF FF FF FF FF FF FF FF 01"},
    // name and key are bytes: no UTF-8 check.
    {"teskrpcpb.LockRequest", R"(name: "\377")", "0A 01 FF"},
    {"teskrpcpb.UnlockRequest", R"(key: "")", ""},
    {"teskrpcpb.LockResponse", R"(key: "k")", "12 01 6B"},
    {"teskrpcpb.LockResponse", R"(key: "\377" header { err { code: 1 } })", "0A 04 22 02 08 02 12 01 FF"},
    {"teskrpcpb.UnlockResponse", "header {}", "0A 00"},
    {"teskrpcpb.UnlockResponse", "", ""},
    {"teskrpcpb.UnlockResponse", "", "0A 05 22 02 12 00", Wire::kReject},
    {"teskrpcpb.UnlockRequest", R"(key: "k")", "0A 01 6B 10 01", Wire::kParse},
};

// Runs each row, including the one whose undeclared field 2 must survive parsing.
TEST(TeskLockWire, GoldenBytes) {
  for (const WireCase& c : kTeskLockCases) ExpectWireCase(c);
}

}  // namespace
}  // namespace plimb::tesk::testing
