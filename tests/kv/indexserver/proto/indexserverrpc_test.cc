// indexserverrpc.proto: the index server's shard-discovery service.

#include <gtest/gtest.h>

#include "kv/indexserver/proto/indexserverrpc.pb.h"
#include "support/schema_table.h"
#include "support/wire_case.h"

namespace plimb::tesk::testing {
namespace {

TEST(IndexServerRpcSchema, RegistersTheShardDiscoveryService) {
  // KX_SOURCE_DIR is joined to the path as adjacent string literals, so the build must define it
  // as a quoted string.
  EXPECT_TRUE(
      SchemaMatchesTable("indexserverrpc.proto", KX_SOURCE_DIR "/tests/kv/indexserver/proto/indexserverrpc.schema"));
}

// A row gives the message type, its text form and its bytes in hex. Error's code is zigzag coded,
// so -1 is the single byte 01 and 1 is 02, while view_version -1 is a plain varint of ten bytes.
// The entry for key -1 thus has 1 + 10 + 2 = 13 bytes, the 0D after the tag. FF alone is not valid
// UTF-8, so string fields holding it are rejected.
const WireCase kIndexServerCases[] = {
    {"indexserverpb.ShardSubQueueRequest", "view_version: 0", ""},
    {"indexserverpb.ShardSubQueueRequest", "view_version: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
    {"indexserverpb.Error", "code: -1", "08 01"},
    {"indexserverpb.Error", "code: 1", "08 02"},
    {"indexserverpb.Error", "", "12 01 FF", Wire::kReject},
    {"indexserverpb.ShardSubQueueResponse", "", "0A 05 0A 03 12 01 FF", Wire::kReject},
    // Map entries: key field 1 (int32), value field 2 (uint32).
    {"indexserverpb.ShardSubQueueResponse", "shard_subqueue { key: -1 value: 3 }",
     "12 0D 08 FF FF FF FF FF FF FF FF FF 01 10 03"},
    {"indexserverpb.ShardSubQueueResponse", "shard_subqueue { key: 1 value: 4294967295 }",
     "12 08 08 01 10 FF FF FF FF 0F"},
    {"indexserverpb.ShardSubQueueResponse", "header { view_version: 4 } shard_subqueue { key: 0 value: 0 }",
     "0A 02 10 04 12 04 08 00 10 00"},
    // The same key twice: the later entry wins.
    {"indexserverpb.ShardSubQueueResponse", "shard_subqueue { key: 1 value: 3 }",
     "12 04 08 01 10 02 12 04 08 01 10 03", Wire::kParse, "12 04 08 01 10 03"},
    // An entry missing its key or value reads them as zero.
    {"indexserverpb.ShardSubQueueResponse", "shard_subqueue { key: 0 value: 7 }", "12 02 10 07", Wire::kParse,
     "12 04 08 00 10 07"},
    // Deterministic serialisation sorts the entries by key.
    {"indexserverpb.ShardSubQueueResponse",
     "shard_subqueue { key: 2 value: 1 } shard_subqueue { key: -5 value: 9 } shard_subqueue { key: 1 value: 5 }",
     "12 0D 08 FB FF FF FF FF FF FF FF FF 01 10 09 12 04 08 01 10 05 12 04 08 02 10 01", Wire::kBoth, nullptr,
     true},
    {"indexserverpb.ShardStatusRequest", "shard_id: [1, 2, 3]", "0A 03 01 02 03"},
    {"indexserverpb.ShardStatusRequest", "shard_id: [1, 2, 3]", "08 01 08 02 0A 01 03", Wire::kParse,
     "0A 03 01 02 03"},
    {"indexserverpb.ShardStatus", "status: 9", "10 09"},
    {"indexserverpb.ShardStatus", "shard_id: 4 status: STOPPED", "08 04 10 08"},
    {"indexserverpb.ShardStatusResponse", "shard_status { shard_id: 1 } shard_status { status: UP }",
     "12 02 08 01 12 02 10 02"},
    {"indexserverpb.ShardStatusResponse", "", "1A 00", Wire::kParse},
};

TEST(IndexServerRpcWire, GoldenBytes) {
  for (const WireCase& c : kIndexServerCases) ExpectWireCase(c);
}

// The six bytes are one map entry and no header: field 2, length 4, key 1, value 2. Reading the
// missing header gives a default message, not a null one, so its zeros look the same as a real
// success at version 0.
TEST(IndexServerRpcWire, AnAbsentHeaderReadsAsSuccessAtVersionZero) {
  indexserverpb::ShardSubQueueResponse response;
  ASSERT_TRUE(response.ParseFromString(std::string("\x12\x04\x08\x01\x10\x02", 6)));
  EXPECT_EQ(response.header().err().code(), 0);
  EXPECT_EQ(response.header().view_version(), 0);
  // Fatal on failure, because at() aborts the program when the key is missing.
  ASSERT_EQ(response.shard_subqueue().size(), 1u);
  EXPECT_EQ(response.shard_subqueue().at(1), 2u);
}

// The check knows the declared numbers 0 to 8 only. Parsing is wider: the table above keeps status
// 9 as 10 09, so code that switches on a received status must expect undeclared values.
TEST(IndexServerRpcWire, ShardStatusAcceptsExactlyItsDeclaredNumbers) {
  for (int n = 0; n <= 8; ++n) EXPECT_TRUE(indexserverpb::ShardStatus_Status_IsValid(n)) << n;
  EXPECT_FALSE(indexserverpb::ShardStatus_Status_IsValid(9));
  EXPECT_FALSE(indexserverpb::ShardStatus_Status_IsValid(-1));
}

}  // namespace
}  // namespace plimb::tesk::testing
