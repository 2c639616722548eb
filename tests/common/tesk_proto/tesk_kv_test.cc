// tesk_kv.proto: the records of the native key-value protocol.

#include <gtest/gtest.h>

#include "common/tesk_proto/tesk_kv.pb.h"
#include "support/schema_table.h"
#include "support/wire_case.h"

namespace plimb::tesk::testing {
namespace {

TEST(TeskKvSchema, RegistersTheDeclaredRecords) {
  EXPECT_TRUE(SchemaMatchesTable("tesk_kv.proto", KX_SOURCE_DIR "/tests/common/tesk_proto/tesk_kv.schema"));
}

const WireCase kTeskKvCases[] = {
    // A single put: the one record alone, key as field 1 and value as field 5.
    {"teskrpcpb.KvBatchPutRequest", R"(records { key: "k" value: "v" })", "0A 06 0A 01 6B 2A 01 76"},
    // The zero enums NONE and KEY are not written; shard_sn is field 15.
    {"teskrpcpb.KvRangeGetRequest", R"(key: "k" sort_order: NONE sort_target: KEY shard_sn: 5)", "0A 01 6B 78 05"},
    {"teskrpcpb.KvRangeGetRequest", "view_version: 1 shard_sn: -1",
     "70 01 78 FF FF FF FF FF FF FF FF FF 01"},
    // A oneof member is written even when it holds zero or nothing.
    {"teskrpcpb.Compare", R"(target: VALUE value: "")", "10 03 3A 00"},
    {"teskrpcpb.Compare", "version: 0", "20 00"},
    {"teskrpcpb.Compare", "lease: 0", "40 00"},
    // Field 64 takes a two-byte tag.
    {"teskrpcpb.Compare", R"(range_end: "x")", "82 04 01 78"},
    // The header is field 1 of the range responses, field 2 of the batch ones.
    {"teskrpcpb.KvRangeGetResponse", "header {}", "0A 00"},
    {"teskrpcpb.KvBatchGetResponse", "header {}", "12 00"},
    {"teskrpcpb.KvBatchGetResponse", "records {}", "0A 00"},
    {"teskrpcpb.KvBatchGetResponse", "", ""},
    {"teskrpcpb.KvBatchDeleteResponse", "results { key: \"a\" } header {}", "0A 03 0A 01 61 12 00"},
    {"teskrpcpb.KvRangeDeleteResponse", "header {} deleted: 2 prev_kvs {}", "0A 00 10 02 1A 00"},
    {"teskrpcpb.Event", "type: DELETE_", "08 01"},
    {"teskrpcpb.Event", "type: PUT kv {}", "12 00"},
    // Open enum: an undeclared number is kept and written back.
    {"teskrpcpb.Event", "type: 5", "08 05"},
    {"teskrpcpb.Event", "type: 7", "08 07"},
    // code is sint32: zig-zag.
    {"teskrpcpb.Error", "", ""},
    {"teskrpcpb.Error", "code: -1", "08 01"},
    {"teskrpcpb.Error", "code: -2", "08 03"},
    {"teskrpcpb.Error", "code: 13212", "08 B8 CE 01"},
    // result is int32: a negative value takes a ten-byte varint.
    {"teskrpcpb.KeyValue", "result: -1", "38 FF FF FF FF FF FF FF FF FF 01"},
    // Keys and values are bytes: any byte goes.
    {"teskrpcpb.KeyValue", R"(key: "\377" value: "\000")", "0A 01 FF 2A 01 00"},
    {"teskrpcpb.KvBatchGetRequest", R"(keys: "" keys: "\377")", "0A 00 0A 01 FF"},
    // Oneof: the member read last wins; the same member twice merges.
    {"teskrpcpb.KvRequestOp", "request_get { shard_sn: 7 }", "12 02 20 05 22 02 18 07", Wire::kParse, "22 02 18 07"},
    {"teskrpcpb.KvRequestOp", "request_put { shard_sn: 4 prev_value: true }", "12 02 20 04 12 02 10 01",
     Wire::kParse, "12 04 10 01 20 04"},
    {"teskrpcpb.KvResponseOp", "response_range { more: true }", "22 00 0A 02 18 01", Wire::kParse, "0A 02 18 01"},
    // Unknown fields are kept and written after the known ones.
    {"teskrpcpb.Error", R"(code: 1 msg: "a")", "08 02 12 01 61 48 07", Wire::kParse},
    {"teskrpcpb.Error", "code: 1", "4A 02 FF 00 08 02", Wire::kParse, "08 02 4A 02 FF 00"},
    // A declared number with another wire type is an unknown field too.
    {"teskrpcpb.KeyValue", "", "15 01 02 03 04", Wire::kParse},
    // string fields must hold UTF-8, however deep the Error sits.
    {"teskrpcpb.Error", "", "12 01 FF", Wire::kReject},
    {"teskrpcpb.ResponseHeader", "", "22 03 12 01 FF", Wire::kReject},
    {"teskrpcpb.KvBatchPutResponse", "", "12 05 22 03 12 01 FF", Wire::kReject},
    {"teskrpcpb.KvRangeGetResponse", "", "0A 05 22 03 12 01 FF", Wire::kReject},
    // Malformed input.
    {"teskrpcpb.KeyValue", "", "0A 05 6B", Wire::kReject},
    {"teskrpcpb.KeyValue", "", "08", Wire::kReject},
};

TEST(TeskKvWire, GoldenBytes) {
  for (const WireCase& c : kTeskKvCases) ExpectWireCase(c);
}

TEST(TeskKvWire, OpenEnumsKeepUndeclaredNumbersButAreNotValid) {
  teskrpcpb::Event event;
  ASSERT_TRUE(event.ParseFromString(std::string("\x08\x07", 2)));
  EXPECT_EQ(event.type(), 7);
  EXPECT_FALSE(teskrpcpb::Event_EventType_IsValid(7));
  EXPECT_TRUE(teskrpcpb::Event_EventType_IsValid(teskrpcpb::Event_EventType_DELETE_));
  EXPECT_FALSE(teskrpcpb::KvRangeGetRequest_SortOrder_IsValid(3));
  EXPECT_TRUE(teskrpcpb::Compare_CompareTarget_IsValid(4));
  EXPECT_FALSE(teskrpcpb::Compare_CompareTarget_IsValid(5));
}

TEST(TeskKvWire, SettingAOneofMemberClearsTheOtherOne) {
  teskrpcpb::Compare compare;
  compare.set_version(3);
  compare.set_value("v");
  EXPECT_EQ(compare.target_union_case(), teskrpcpb::Compare::kValue);
  EXPECT_EQ(compare.version(), 0);
  compare.clear_target_union();
  EXPECT_EQ(compare.target_union_case(), teskrpcpb::Compare::TARGET_UNION_NOT_SET);
  EXPECT_EQ(compare.ByteSizeLong(), 0u);
}

TEST(TeskKvWire, AnAbsentHeaderReadsAsSuccess) {
  teskrpcpb::KvBatchPutResponse response;
  ASSERT_TRUE(response.ParseFromString(""));
  EXPECT_FALSE(response.has_header());
  EXPECT_EQ(response.header().err().code(), 0);
  EXPECT_EQ(response.header().err().msg(), "");
}

TEST(TeskKvWire, UnknownFieldsTravelThroughCopyMergeAndSwap) {
  teskrpcpb::Error with_unknown;
  ASSERT_TRUE(with_unknown.ParseFromString(std::string("\x48\x07", 2)));
  teskrpcpb::Error copy(with_unknown);
  EXPECT_EQ(copy.SerializeAsString(), std::string("\x48\x07", 2));
  teskrpcpb::Error merged;
  merged.set_code(1);
  merged.MergeFrom(with_unknown);
  EXPECT_EQ(merged.SerializeAsString(), std::string("\x08\x02\x48\x07", 4));
  teskrpcpb::Error swapped;
  swapped.Swap(&copy);
  EXPECT_EQ(swapped.SerializeAsString(), std::string("\x48\x07", 2));
  EXPECT_EQ(copy.SerializeAsString(), "");
}

}  // namespace
}  // namespace plimb::tesk::testing
