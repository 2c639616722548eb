// service_rpc.proto: the native services, the key-watch and notification
// messages, and the watch-stream and lease messages.

#include <gtest/gtest.h>

#include "common/tesk_proto/service_rpc.pb.h"
#include "support/schema_table.h"
#include "support/wire_case.h"

namespace plimb::tesk::testing {
namespace {

// Checks the declarations apart from the wire bytes, by comparing what is registered under the
// proto's file name with a table on disk. The path is joined to KX_SOURCE_DIR as adjacent
// literals, so that macro must expand to a string literal.
TEST(ServiceRpcSchema, RegistersTheDeclaredMessagesAndServices) {
  EXPECT_TRUE(
      SchemaMatchesTable("service_rpc.proto", KX_SOURCE_DIR "/tests/common/tesk_proto/service_rpc.schema"));
}

// Rows give a message type, its text form and its bytes; a rejected row leaves the text empty. A
// tag byte is the field number times 8 plus the wire type: in the delete event, 10 is field 2 as a
// varint and 2A is field 5 with a length. Varints hold seven bits a byte, low group first, so 300
// is AC 02 (44 + 2 * 128), while -1 is sign-extended to 64 bits and takes ten bytes. The error
// code is zig-zag instead, so -3 is 05. Field numbers differ between messages: shard_sn is field 3
// in WatchKeyRequest but field 2 in ListWatchRequest.
const WireCase kKeyWatchCases[] = {
    // The heartbeat the back end writes on a watch stream.
    {"teskrpcpb.WatchKeyMessage", "type: MESSAGE_HEARTBEAT", "08 01"},
    {"teskrpcpb.WatchKeyMessage", "", ""},
    {"teskrpcpb.WatchKeyMessage",
     R"(event_type: EVENT_DELETE seq: 3 key: "k" value: "\377" pre_value: "\000")",
     "10 01 18 03 22 01 6B 2A 01 FF 32 01 00"},
    // The acknowledgement of a data message: type 0 and result 0 left out.
    {"teskrpcpb.WatchKeyMessageAck", R"(type: MESSAGE_DATA seq: 7 key: "k" ack { client_cookie: "c" result: 0 })",
     "10 07 1A 01 6B 22 03 0A 01 63"},
    {"teskrpcpb.WatchKeyMessageAck", "ack {}", "22 00"},
    {"teskrpcpb.WatchKeyMessageAck", "seq: 1", "10 01"},
    {"teskrpcpb.WatchKeyRequest", R"(key: "k" client_cookie: "c" shard_sn: 3 view_version: 5 retry_flag: true)",
     "0A 01 6B 12 01 63 18 03 20 05 28 01"},
    {"teskrpcpb.WatchKeyRequest", R"(key: "k" client_cookie: "c" shard_sn: 3 view_version: 5)",
     "0A 01 6B 12 01 63 18 03 20 05"},
    {"teskrpcpb.WatchKeyRequest", "shard_sn: -1", "18 FF FF FF FF FF FF FF FF FF 01"},
    {"teskrpcpb.NotifyKeyRequest", R"(key: "k" value: "\377" shard_sn: 3 type: EVENT_DELETE view_version: 5)",
     "0A 01 6B 12 01 FF 18 03 20 01 28 05"},
    {"teskrpcpb.NotifyKeyRequest", R"(key: "k" value: "\377" shard_sn: 3 type: EVENT_PUT view_version: 5)",
     "0A 01 6B 12 01 FF 18 03 28 05"},
    {"teskrpcpb.GetNotifyResultRequest", R"(key: "k" seq: 300 shard_sn: 3 view_version: 5)",
     "0A 01 6B 10 AC 02 18 03 20 05"},
    {"teskrpcpb.ListWatchRequest", R"(key: "k" shard_sn: 3 view_version: 5)", "0A 01 6B 10 03 18 05"},
    {"teskrpcpb.ListWatchResponse", R"(clients: "a" clients: "")", "1A 01 61 1A 00"},
    {"teskrpcpb.GetNotifyResultResponse", "status: PROCESSING", "18 01"},
    {"teskrpcpb.GetNotifyResultResponse", "status: FINISH", ""},
    {"teskrpcpb.GetNotifyResultResponse", R"(client_acks { client_cookie: "c" result: -1 } client_acks {})",
     "22 0E 0A 01 63 10 FF FF FF FF FF FF FF FF FF 01 22 00"},
    {"teskrpcpb.NotifyKeyResponse", "watcher_num: -1", "20 FF FF FF FF FF FF FF FF FF 01"},
    {"teskrpcpb.NotifyKeyResponse", R"(header { err { code: -3 msg: "no" } } seq: 9)",
     "0A 08 22 06 08 05 12 02 6E 6F 18 09"},
    // Open enums: numbers beyond the declared ones are kept.
    {"teskrpcpb.WatchKeyMessage", "type: 2 event_type: 9", "08 02 10 09"},
    {"teskrpcpb.GetNotifyResultResponse", "status: -1", "18 FF FF FF FF FF FF FF FF FF 01"},
    // Text fields hold UTF-8; the watch values are bytes.
    {"teskrpcpb.WatchKeyResponse", "", "1A 01 FF", Wire::kReject},
    {"teskrpcpb.WatchKeyResponse", "", "12 01 FF", Wire::kReject},
    {"teskrpcpb.WatchKeyRequest", "", "12 01 FF", Wire::kReject},
    {"teskrpcpb.WatchKeyAck", "", "0A 01 FF", Wire::kReject},
    {"teskrpcpb.WatchKeyMessage", "", "22 01 FF", Wire::kReject},
    {"teskrpcpb.WatchKeyMessageAck", "", "22 03 0A 01 FF", Wire::kReject},
    {"teskrpcpb.ListWatchResponse", "", "1A 01 61 1A 01 FF", Wire::kReject},
    {"teskrpcpb.NotifyKeyResponse", "", "2A 03 0A 01 FF", Wire::kReject},
    {"teskrpcpb.WatchKeyMessage", R"(value: "\377")", "2A 01 FF"},
    // Unknown fields survive a round trip.
    {"teskrpcpb.WatchKeyMessage", "type: MESSAGE_HEARTBEAT", "08 01 38 01", Wire::kParse},
};

// A fifth string gives the bytes expected back when they differ from the input. In the merged
// create_request, a body of 3 bytes and one of 2 become a single body of 5. For filters, 28 is
// field 5 as a lone varint and 2A is the same field packed, so 28 01 2A 01 00 28 01 collects 1, 0,
// 1 in reading order. A zero inside a repeated field is written, unlike a plain zero scalar. The
// rejected 5A 04 12 02 0A 05 promises a five-byte key with nothing left to read. The last row
// parses although it holds FF, because an unknown field gets no UTF-8 check.
const WireCase kWatchStreamAndLeaseCases[] = {
    {"teskrpcpb.WatchRequest", "progress_request {}", "1A 00"},
    {"teskrpcpb.WatchRequest", "cancel_request { watch_id: 5 }", "12 02 08 05"},
    {"teskrpcpb.WatchRequest", "cancel_request {}", "12 00"},
    {"teskrpcpb.WatchRequest", R"(create_request { key: "k" })", "0A 03 0A 01 6B"},
    {"teskrpcpb.WatchRequest", "", ""},
    // The member read last wins; the same member twice is merged.
    {"teskrpcpb.WatchRequest", "cancel_request { watch_id: 5 }", "0A 03 0A 01 6B 12 02 08 05", Wire::kParse,
     "12 02 08 05"},
    {"teskrpcpb.WatchRequest", R"(create_request { key: "k" start_revision: 7 })", "0A 03 0A 01 6B 0A 02 18 07",
     Wire::kParse, "0A 05 0A 01 6B 18 07"},
    {"teskrpcpb.WatchCreateRequest",
     R"(key: "k" range_end: "l" start_revision: 300 progress_notify: true filters: NODELETE prev_kv: true
        watch_id: 7 fragment: true)",
     "0A 01 6B 12 01 6C 18 AC 02 20 01 2A 01 01 30 01 38 07 40 01"},
    // filters is packed; unpacked input is accepted and written back packed.
    {"teskrpcpb.WatchCreateRequest", "filters: [NOPUT, NODELETE]", "2A 02 00 01"},
    {"teskrpcpb.WatchCreateRequest", "filters: [NOPUT, NODELETE]", "28 00 28 01", Wire::kParse, "2A 02 00 01"},
    {"teskrpcpb.WatchCreateRequest", "filters: [NODELETE, NOPUT, NODELETE]", "28 01 2A 01 00 28 01", Wire::kParse,
     "2A 03 01 00 01"},
    {"teskrpcpb.WatchCreateRequest", "filters: -1", "2A 0A FF FF FF FF FF FF FF FF FF 01"},
    {"teskrpcpb.WatchCreateRequest", "filters: 2", "2A 01 02"},
    {"teskrpcpb.WatchCreateRequest", R"(key: "\377")", "0A 01 FF"},
    {"teskrpcpb.WatchResponse", "watch_id: 1 created: true events {}", "10 01 18 01 5A 00"},
    {"teskrpcpb.WatchResponse", R"(canceled: true compact_revision: 9 cancel_reason: "x")", "20 01 28 09 32 01 78"},
    {"teskrpcpb.WatchResponse", "events { type: DELETE_ kv { key: \"k\" } }", "5A 07 08 01 12 03 0A 01 6B"},
    {"teskrpcpb.WatchResponse", "", "32 01 FF", Wire::kReject},
    {"teskrpcpb.WatchResponse", "", "5A 04 12 02 0A 05", Wire::kReject},
    // Fields 8 to 10 are not declared: kept as unknown fields.
    {"teskrpcpb.WatchResponse", "watch_id: 1", "10 01 40 01 4A 00 50 02", Wire::kParse},
    {"teskrpcpb.LeaseGrantRequest", "TTL: 10", "08 0A"},
    {"teskrpcpb.LeaseGrantRequest", "TTL: 10 ID: 5", "08 0A 10 05"},
    {"teskrpcpb.LeaseGrantResponse", R"(ID: 5 TTL: 10 error: "e")", "10 05 18 0A 22 01 65"},
    {"teskrpcpb.LeaseGrantResponse", "", "22 01 FF", Wire::kReject},
    {"teskrpcpb.LeaseRevokeRequest", "ID: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
    {"teskrpcpb.LeaseKeepAliveResponse", "header {} ID: 5 TTL: 10", "0A 00 10 05 18 0A"},
    {"teskrpcpb.LeaseKeepAliveResponse", "ID: 5 TTL: 10", "10 05 18 0A"},
    {"teskrpcpb.LeaseTimeToLiveRequest", "ID: 5 keys: true", "08 05 10 01"},
    {"teskrpcpb.LeaseTimeToLiveResponse", R"(ID: 5 TTL: 10 grantedTTL: 60 keys: "a" keys: "")",
     "10 05 18 0A 20 3C 2A 01 61 2A 00"},
    {"teskrpcpb.LeaseTimeToLiveResponse", R"(keys: "\377")", "2A 01 FF"},
    {"teskrpcpb.LeaseCheckpointRequest", "checkpoints { ID: 1 remaining_TTL: 2 } checkpoints {}",
     "0A 04 08 01 10 02 0A 00"},
    {"teskrpcpb.LeaseLeasesResponse", "leases { ID: 5 } leases {}", "12 02 08 05 12 00"},
    {"teskrpcpb.LeaseLeasesRequest", "", "08 01", Wire::kParse},
    {"teskrpcpb.WatchProgressRequest", "", "12 01 FF", Wire::kParse},
};

// Text fields and bytes fields sit side by side in these messages, so the table pairs rejected and
// accepted uses of FF, a byte that never occurs in valid UTF-8.
TEST(ServiceRpcWire, KeyWatchAndNotificationGoldenBytes) {
  // The loop covers the whole array, so a new row runs without being registered elsewhere.
  for (const WireCase& c : kKeyWatchCases) ExpectWireCase(c);
}

// Covers the oneof and packed-field rules, where the bytes written back may differ from the bytes
// read.
TEST(ServiceRpcWire, WatchStreamAndLeaseGoldenBytes) {
  for (const WireCase& c : kWatchStreamAndLeaseCases) ExpectWireCase(c);
}

// The arguments are the message type, the target, the source merged into it and the expected
// result. In the first case the source's seq: 0 cannot be told from an unset field, so the target
// keeps 4, while watcher_num: 2 is copied over. The acks keep their order, target first.
TEST(ServiceRpcWire, MergeFollowsProto3) {
  // Nonzero scalars replace, repeated fields append, set messages merge.
  ExpectMerge("teskrpcpb.NotifyKeyResponse", R"(seq: 4 client_acks { client_cookie: "a" })",
              R"(header { revision: 2 } seq: 0 watcher_num: 2 client_acks { client_cookie: "b" })",
              R"(header { revision: 2 } seq: 4 watcher_num: 2 client_acks { client_cookie: "a" }
                 client_acks { client_cookie: "b" })");
  // Both sides hold the same oneof member, so the submessages merge field by field and key
  // survives beside watch_id.
  ExpectMerge("teskrpcpb.WatchRequest", "create_request { key: \"k\" }", "create_request { watch_id: 3 }",
              "create_request { key: \"k\" watch_id: 3 }");
  // A different member replaces the old one whole. An empty progress_request is enough, since
  // presence counts and not content.
  ExpectMerge("teskrpcpb.WatchRequest", "create_request { key: \"k\" }", "progress_request {}",
              "progress_request {}");
  // A source with no member set leaves the target's choice alone.
  ExpectMerge("teskrpcpb.WatchRequest", "cancel_request { watch_id: 1 }", "", "cancel_request { watch_id: 1 }");
}

// IsValid only tells whether a number is declared. It does not decide what the parser accepts: the
// tables above keep type 2, status -1 and filters -1 and 2.
TEST(ServiceRpcWire, EnumsAcceptExactlyTheirDeclaredNumbers) {
  // Both numbers are declared in all four enums, and zero is what an unset singular field reads
  // as.
  for (int n : {0, 1}) {
    // 0 is EVENT_PUT and 1 is EVENT_DELETE, so a put leaves the field off the wire.
    EXPECT_TRUE(teskrpcpb::WatchEventType_IsValid(n));
    // 0 is MESSAGE_DATA and 1 is MESSAGE_HEARTBEAT.
    EXPECT_TRUE(teskrpcpb::WatchMessageType_IsValid(n));
    // 0 is FINISH and 1 is PROCESSING, so a response without a status reads as finished.
    EXPECT_TRUE(teskrpcpb::NotifyStatus_IsValid(n));
    // FilterType is nested in WatchCreateRequest, hence the prefix on the generated name; 0 is
    // NOPUT and 1 is NODELETE.
    EXPECT_TRUE(teskrpcpb::WatchCreateRequest_FilterType_IsValid(n));
  }
  // These are the nearest numbers on either side of the declared range, so declaring a new value 2
  // in one of the enums makes its check here fail.
  for (int n : {-1, 2}) {
    EXPECT_FALSE(teskrpcpb::WatchEventType_IsValid(n));
    EXPECT_FALSE(teskrpcpb::WatchMessageType_IsValid(n));
    EXPECT_FALSE(teskrpcpb::NotifyStatus_IsValid(n));
    EXPECT_FALSE(teskrpcpb::WatchCreateRequest_FilterType_IsValid(n));
  }
}

}  // namespace
}  // namespace plimb::tesk::testing
