// slotmasterrpc.proto: the key-value master's services and messages.

#include <gtest/gtest.h>

#include "kv/kvmaster/proto/slotmasterrpc.pb.h"
#include "support/schema_table.h"
#include "support/wire_case.h"

namespace plimb::tesk::testing {
namespace {

// The registered definitions are compared with a table kept beside this test, so a changed field
// number or type shows up even where no golden row covers it.
TEST(SlotMasterRpcSchema, RegistersEveryServiceAndMessage) {
  // The first argument is the name under which the generated code registers the file, not a path.
  // The second is the expected table; an intended change of the schema has to be made there too.
  EXPECT_TRUE(
      SchemaMatchesTable("slotmasterrpc.proto", KX_SOURCE_DIR "/tests/kv/kvmaster/proto/slotmasterrpc.schema"));
}

// Leader discovery, shared records and the slot views.
const WireCase kClusterAndDiscoveryCases[] = {
    {"slotmasterpb.QueryLeaderRequest", "role: legacy_client", ""},
    {"slotmasterpb.QueryLeaderRequest", "role: slot_server", "08 04"},
    {"slotmasterpb.QueryLeaderRequest", "role: 9", "08 09"},
    {"slotmasterpb.Error", "code: -1", "08 01"},
    {"slotmasterpb.Error", "code: 13212", "08 B8 CE 01"},
    {"slotmasterpb.Error", R"(code: 0 msg: "")", ""},
    // Host: the port as a plain number, the IPv4 address 10.1.2.3 with its
    // first octet in the least significant byte.
    {"slotmasterpb.Host", "port: 8080 addr: 0x0302010A", "08 90 3F 15 0A 01 02 03"},
    {"slotmasterpb.Host", "port: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
    {"slotmasterpb.Host", R"(addr_6: "\377\000")", "1A 02 FF 00"},
    {"slotmasterpb.Host", "", "22 01 FF", Wire::kReject},
    {"slotmasterpb.Host", "", "2A 01 FF", Wire::kReject},
    {"slotmasterpb.QueryLeaderResponse", "", "12 03 22 01 FF", Wire::kReject},
    {"slotmasterpb.QueryLeaderResponse",
     "header { err { code: 13212 } new_leader { port: 1 } } km_leader { port: 8080 addr: 0x0302010A }",
     "0A 0A 0A 04 08 B8 CE 01 12 02 08 01 12 08 08 90 3F 15 0A 01 02 03"},
    {"slotmasterpb.SpaceConfig", "data_pools: [1, 2]", "6A 02 01 02"},
    {"slotmasterpb.SpaceConfig", "data_pools: [1, 2]", "68 01 68 02", Wire::kParse, "6A 02 01 02"},
    {"slotmasterpb.SpaceConfig", "space_id: 4294967295", "08 FF FF FF FF 0F"},
    {"slotmasterpb.QueryPoolInfoResponse", "data_pool_id: [1, 2]", "1A 02 01 02"},
    {"slotmasterpb.QueryPoolInfoResponse", "data_pool_id: [1, 2]", "18 01 18 02", Wire::kParse, "1A 02 01 02"},
    {"slotmasterpb.GetIndexServerSlotsViewRequest", "", ""},
    {"slotmasterpb.GetIndexServerSlotsViewRequest", "indexclient {}", "0A 00"},
    {"slotmasterpb.GetIndexServerSlotsViewResponse",
     "view_version: 3 all_slots_num: 2 indexservers_slots { host { port: 1 } slot_sn: [0, 1] } indexservers_slots {}",
     "10 03 18 02 22 08 0A 02 08 01 12 02 00 01 22 00"},
    {"slotmasterpb.SlotServerSlotsPb", "slot_sn: [0, 1, 2]", "12 03 00 01 02"},
    {"slotmasterpb.SlotServerSlotsPb", "slot_sn: [0, 1, 2]", "10 00 10 01 10 02", Wire::kParse, "12 03 00 01 02"},
    {"slotmasterpb.SlotServerSlotsPb", "slot_sn: [-1, 1]", "12 0B FF FF FF FF FF FF FF FF FF 01 01"},
    {"slotmasterpb.QueryFlagResponse", "stop_io: false direct_read_chunk: false", ""},
    {"slotmasterpb.QueryFlagResponse", "stop_io: true", "10 01"},
    {"slotmasterpb.ReportClientStatDataRequest", "role: KVCLIENT", "20 01"},
    {"slotmasterpb.ReportClientStatDataRequest", "role: 5", "20 05"},
    {"slotmasterpb.ReportClientStatDataRequest", "", "0A 01 FF", Wire::kReject},
    {"slotmasterpb.ReportClientStatDataRequest", "", "1A 01 FF", Wire::kReject},
};

// Slot-server registration, the slot exchange and the server reports.
const WireCase kRegistrationAndReportCases[] = {
    {"slotmasterpb.SlotStatus", "slot_sn: 7 state: UP code: -1 retry_ms: 100", "08 07 10 02 20 01 28 64"},
    {"slotmasterpb.SlotStatus", "code: 13212", "20 B8 CE 01"},
    {"slotmasterpb.SlotStatus", "retry_ms: -1", "28 FF FF FF FF FF FF FF FF FF 01"},
    {"slotmasterpb.SlotStatus", "state: 10", "10 0A"},
    {"slotmasterpb.SlotServerStatus", "state: SHRINK", "10 05"},
    {"slotmasterpb.ExchangeSlotsResponse", "call_id: 1 get_slot_status { slot_sn: [1, 2] }",
     "10 01 42 04 0A 02 01 02"},
    {"slotmasterpb.ExchangeSlotsResponse", "close_all_slots {}", "52 00"},
    {"slotmasterpb.ExchangeSlotsResponse", "", ""},
    {"slotmasterpb.ExchangeSlotsResponse", "call_id: 9 query_balanced_slot_out { out_slot_num: 2 }",
     "10 09 62 02 10 02"},
    {"slotmasterpb.ExchangeSlotsResponse", "keepalive { registered: true }", "5A 02 20 01"},
    {"slotmasterpb.ExchangeSlotsRequest", "call_id: 5 keepalive {}", "08 05 2A 00"},
    {"slotmasterpb.ExchangeSlotsRequest", "call_id: 9 balanced_slot_out { out_slot_sn: [4, 5] }",
     "08 09 32 04 0A 02 04 05"},
    // Two members of payload: the last one stays; the same one twice merges.
    {"slotmasterpb.ExchangeSlotsResponse", "get_slot_status { slot_sn: 1 }", "52 00 42 03 0A 01 01", Wire::kParse,
     "42 03 0A 01 01"},
    {"slotmasterpb.ExchangeSlotsResponse", "get_slot_status { slot_sn: [1, 2] }", "42 03 0A 01 01 42 03 0A 01 02",
     Wire::kParse, "42 04 0A 02 01 02"},
    {"slotmasterpb.ExchangeSlotsRequest", "balanced_slot_out {}", "2A 00 32 00", Wire::kParse, "32 00"},
    {"slotmasterpb.ScaleMigrateOut", "slot_sn: 3", "20 03"},
    {"slotmasterpb.ScaleMigrateInFinal", "from { port: 1 } to {} pool_id: 2 slot_sn: 3",
     "0A 02 08 01 12 00 18 02 20 03"},
    {"slotmasterpb.MigrateSlot", "slot_sn: [1, 2]", "1A 02 01 02"},
    {"slotmasterpb.UpdateSlotView", "slot_sn: [1, 2]", "22 02 01 02"},
    {"slotmasterpb.UpdateSlotView", "slot_sn: [1, 2]", "20 01 20 02", Wire::kParse, "22 02 01 02"},
    {"slotmasterpb.MigrateRegion", "region_sn: [1, 300]", "1A 03 01 AC 02"},
    {"slotmasterpb.MigrateRegion", "region_sn: [1, 300]", "18 01 18 AC 02", Wire::kParse, "1A 03 01 AC 02"},
    {"slotmasterpb.MigrateRegion", "from_slot: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
    {"slotmasterpb.UpdateSlotView", "", "1A 01 FF", Wire::kReject},
    {"slotmasterpb.ExchangeSlotsResponse", "", "4A 03 1A 01 FF", Wire::kReject},
    // Fields are written in number order, whatever the declaration order.
    {"slotmasterpb.ServerThreadStat", "worker_index: 1 small_read_lat {} write_iops: 5", "08 01 40 05 5A 00"},
    {"slotmasterpb.ServerThreadStat", "worker_index: 1 small_read_lat {} write_iops: 5", "5A 00 40 05 08 01",
     Wire::kParse, "08 01 40 05 5A 00"},
    {"slotmasterpb.SlotStat", "small_io_size: 1 small_write_chunk_lat { p50: 2 } slot_sn: 3",
     "08 03 5A 02 38 02 68 01"},
    {"slotmasterpb.Latency", "", ""},
    {"slotmasterpb.Latency", "count: 1", "08 01"},
    {"slotmasterpb.Latency", "p9999: 1", "48 01"},
    {"slotmasterpb.ReportPerformanceRequest", "", ""},
    {"slotmasterpb.ReportPerformanceRequest",
     "thread_stat { worker_index: 2 } thread_stat { worker_index: 1 } net_stat { worker_index: 3 }",
     "12 02 08 02 12 02 08 01 22 02 08 03"},
    {"slotmasterpb.ReportPerformanceRequest", "", "22 03 12 01 FF", Wire::kReject},
    {"slotmasterpb.ReportConnectionsRequest", "connections { conn_id: 7 local {} peer {} }",
     "0A 06 08 07 12 00 1A 00"},
    {"slotmasterpb.ReportConnectionsRequest", "", "12 01 FF", Wire::kReject},
    {"slotmasterpb.ReportWaringRequest", "", "12 01 FF", Wire::kReject},
};

// Regions, entity versions, the master's key watch and key store, spaces.
const WireCase kRegionCases[] = {
    {"slotmasterpb.UpdateEntityVersionRequest", R"(pool_id: 1 entity_id: "" region_indexs: [0, 1, 300])",
     "08 01 1A 04 00 01 AC 02"},
    {"slotmasterpb.UpdateEntityVersionRequest", "region_indexs: 300", "18 AC 02", Wire::kParse, "1A 02 AC 02"},
    {"slotmasterpb.UpdateEntityVersionRequest", "region_indexs: -1", "1A 0A FF FF FF FF FF FF FF FF FF 01"},
    {"slotmasterpb.UpdateEntityVersionRequest", "", "12 01 FF", Wire::kReject},
    {"slotmasterpb.UpdateRegionVersionForGcRequest", "pool_id: 1 region_sn: 42 version_inc: -1",
     "08 01 10 2A 18 FF FF FF FF FF FF FF FF FF 01"},
    {"slotmasterpb.ComputerEntityVersionsCapacityRequest",
     "versions: [1, 2] region_indexs_info { region_index: 2 clone: true clone_version: 5 clone_region_index: 7 }",
     "22 02 01 02 2A 08 08 02 10 01 18 05 20 07"},
    {"slotmasterpb.ComputerEntityVersionsCapacityRequest", "region_indexs_info { clone: false }", "2A 00"},
    {"slotmasterpb.ComputerEntityVersionsCapacityRequest", "", "3A 01 FF", Wire::kReject},
    {"slotmasterpb.GetEntityVersionLockStatusResponse", "lock: true lock_type: kGc", "10 01 18 02"},
    {"slotmasterpb.GetEntityRollbackStatusResponse", "status: ROLLBACK_FINISH", "10 04"},
    {"slotmasterpb.GetEntityRollbackStatusResponse", "status: 7", "10 07"},
    {"slotmasterpb.ComputerEntityVersionsCapacityResponse", "capacity: 0 status: kError", "18 03"},
    {"slotmasterpb.CopyEntityVersionResponse", "success_region_indexs_num: 3 region_indexs_num: 4", "10 03 18 04"},
    // Field 1 is a string here: a varint field 1 is an unknown field.
    {"slotmasterpb.GetEntityVersionLockStatusRequest", "", "08 01", Wire::kParse},
    {"slotmasterpb.NotifyKeyRequest", R"(key: "k" value: "\377" type: EVENT_DELETE)", "0A 01 6B 12 01 FF 20 01"},
    // A shard_sn as the index-server message carries it is unknown here.
    {"slotmasterpb.NotifyKeyRequest", R"(key: "k")", "0A 01 6B 18 07", Wire::kParse},
    {"slotmasterpb.PutKeyRequest", "", "12 01 FF", Wire::kReject},
    {"slotmasterpb.GetKeyResponse", "", "12 01 FF", Wire::kReject},
    {"slotmasterpb.WatchKeyMessage", R"(value: "\377" pre_value: "\376")", "2A 01 FF 32 01 FE"},
    {"slotmasterpb.WatchKeyResponse", "", "1A 01 FF", Wire::kReject},
    {"slotmasterpb.WatchKeyAck", "result: -1", "10 FF FF FF FF FF FF FF FF FF 01"},
    {"slotmasterpb.ListWatchResponse", R"(clients: "x" clients: "y")", "1A 01 78 1A 01 79"},
    {"slotmasterpb.ListWatchResponse", "", "1A 01 FF", Wire::kReject},
    {"slotmasterpb.GetNotifyResultRequest", R"(key: "k" seq: 300)", "0A 01 6B 10 AC 02"},
    {"slotmasterpb.GetNotifyResultResponse", "status: PROCESSING", "18 01"},
    {"slotmasterpb.GetNotifyResultResponse", "status: FINISH", ""},
    {"slotmasterpb.WatchKeyMessage", "type: MESSAGE_HEARTBEAT seq: 5", "08 01 18 05"},
    {"slotmasterpb.CreateRegionCommitRequest", R"(pool_id: 1 region_id: "r1" region_sn: 7 is_ok: true)",
     "08 01 12 02 72 31 18 07 20 01"},
    {"slotmasterpb.CreateRegionCommitRequest", R"(pool_id: 1 region_id: "r1" region_sn: 7 is_ok: false)",
     "08 01 12 02 72 31 18 07"},
    {"slotmasterpb.CreateRegionCommitRequest", "is_ok: true", "20 01"},
    {"slotmasterpb.DeleteRegionCommitRequest", R"(pool_id: 1 region_id: "r1" region_sn: 7 is_ok: true)",
     "08 01 12 02 72 31 18 07 20 01"},
    {"slotmasterpb.CreateRegionPrepareRequest", R"(pool_id: 1 region_id: "r1" region_size: 4096 object_size: 1024)",
     "08 01 12 02 72 31 18 80 20 20 80 08"},
    {"slotmasterpb.CreateRegionRequest", "pool_id: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
    {"slotmasterpb.CreateRegionBatchRequest",
     R"(pool_id: 1 entity_id: "e" type: 2 region_size: 4096 region_index: [0, 1, 2] initial_version: 5)",
     "08 01 12 01 65 18 02 20 80 20 2A 03 00 01 02 30 05"},
    {"slotmasterpb.CreateRegionBatchRequest", "region_index: 0", "2A 01 00"},
    {"slotmasterpb.CreateRegionBatchRequest", "region_index: [0, 1]", "28 00 28 01", Wire::kParse, "2A 02 00 01"},
    {"slotmasterpb.CreateRegionBatchRequest", "type: -1", "18 FF FF FF FF FF FF FF FF FF 01"},
    {"slotmasterpb.GetSpacesCapacityInfoRequest", "space_ids: [1, 2]", "0A 02 01 02"},
    {"slotmasterpb.GetSpacesCapacityInfoRequest", "space_ids: -1", "0A 0A FF FF FF FF FF FF FF FF FF 01"},
    {"slotmasterpb.GetSpacesCapacityInfoRequest", "space_ids: [1, 2, 300]", "0A 04 01 02 AC 02"},
    {"slotmasterpb.GetSpacesCapacityInfoRequest", "space_ids: [1, 2, 300]", "08 01 08 02 08 AC 02", Wire::kParse,
     "0A 04 01 02 AC 02"},
    {"slotmasterpb.GetSpacesCapacityInfoResponse",
     "infos { space_id: 1 available_capacity: 100 total_capacity: 200 } cluster_available_capacity: 100 "
     "cluster_total_capacity: 200",
     "12 07 08 01 10 64 18 C8 01 18 64 20 C8 01"},
    {"slotmasterpb.ListSpacesInfoResponse", R"(infos { space_id: 1 space_name: "a" })", "12 05 08 01 12 01 61"},
    {"slotmasterpb.SpaceInfo", R"(space_id: 3 space_name: "abc")", "08 03 12 03 61 62 63"},
    {"slotmasterpb.SpaceInfo", "", "12 01 FF", Wire::kReject},
    {"slotmasterpb.ListSpacesInfoRequest", "", "08 05", Wire::kParse},
    {"slotmasterpb.ListRegionResponse", R"(region_status { region_id: "r1" region_sn: 7 state: UP })",
     "12 08 0A 02 72 31 10 07 30 02"},
    {"slotmasterpb.GetImageResponse", R"(regions_status { region_id: "r1" region_sn: 7 state: UP })",
     "12 08 0A 02 72 31 10 07 30 02"},
    {"slotmasterpb.GetRegionResponse", R"(region_status { region_id: "r1" region_sn: 7 state: UP })",
     "12 08 0A 02 72 31 10 07 30 02"},
    // A singular message field given twice: the second merges into the first.
    {"slotmasterpb.GetRegionResponse", R"(region_status { region_id: "r1" region_sn: 8 state: UP })",
     "12 08 0A 02 72 31 10 07 30 02 12 02 10 08", Wire::kParse, "12 08 0A 02 72 31 10 08 30 02"},
    {"slotmasterpb.GetRegionRequest", "", "08 01 12 01 FF", Wire::kReject},
    {"slotmasterpb.ListRegionResponse", "", "12 03 0A 01 FF", Wire::kReject},
    {"slotmasterpb.RegionStatus", "state: 7", "30 07"},
    {"slotmasterpb.GetManagedRegionsResponse", "regions_sn: [7, 8] region_view_version: 9", "12 02 07 08 18 09"},
    {"slotmasterpb.ListRegionResponse", "", ""},
};

// The garbage-collection services.
const WireCase kGarbageCollectionCases[] = {
    {"slotmasterpb.ReportGcTaskStatusRequest", "status: kStatusQueueing gc_level: kJobLevelNormal", ""},
    {"slotmasterpb.ReportGcTaskStatusRequest",
     "task_id: 1 region_sn: 2 status: kStatusDone gc_level: kJobLevelDeep version: 9",
     "10 01 18 02 20 02 28 02 30 09"},
    {"slotmasterpb.ReportGcTaskStatusRequest", "status: 4 gc_level: 6", "20 04 28 06"},
    {"slotmasterpb.GCServersRegionsPb", "region_sn: [1, 300]", "12 03 01 AC 02"},
    {"slotmasterpb.GCServersRegionsPb", "region_sn: [1, 300]", "10 01 10 AC 02", Wire::kParse, "12 03 01 AC 02"},
    {"slotmasterpb.GCServersRegionsViewPb", "region_view_version: 5 slotservers_slots { region_sn: 7 }",
     "08 05 12 03 12 01 07"},
    {"slotmasterpb.SnapshotVersionsListPb", "snapshot_versions: [3, 4]", "0A 02 03 04"},
    {"slotmasterpb.SnapshotVersionsListPb", "snapshot_versions: [3, 4]", "08 03 08 04", Wire::kParse,
     "0A 02 03 04"},
    {"slotmasterpb.GCServerKeepAliveResponse", "ttl_ms: 3000 region_view_version: 2", "10 B8 17 20 02"},
    {"slotmasterpb.GetRegionStatusResponse", "region_status: GCSTOPPED", "10 02"},
    {"slotmasterpb.GetRegionStatusResponse", "region_status: 9", "10 09"},
    {"slotmasterpb.StartSpaceGCRequest", "space_id: 3 gc_level: 1", "08 03 10 01"},
    {"slotmasterpb.StartSpaceGCRequest", "gc_level: -1", "10 FF FF FF FF FF FF FF FF FF 01"},
    {"slotmasterpb.SnapShotVersionListRequest", "pool: 1 region_sn: 2", "10 01 18 02"},
    {"slotmasterpb.SnapShotVersionListResponse", "version: [5, 6]", "12 02 05 06"},
    {"slotmasterpb.GetManagedRegionsResponse", "regions_sn: [1, 2] region_view_version: 3", "12 02 01 02 18 03"},
    {"slotmasterpb.GetGCServerInfoResponse", "gc_server { port: 8080 addr: 0x0302010A } task_id: 5",
     "12 08 08 90 3F 15 0A 01 02 03 18 05"},
    {"slotmasterpb.GCServerRegisterRequest", "", "0A 03 22 01 FF", Wire::kReject},
    {"slotmasterpb.UnRegisterRequest", "host { hostname: \"h\" }", "0A 03 22 01 68"},
};

// The code of Error is zigzag coded: 13212 becomes 26424, written B8 CE 01, and -1 becomes 01.
// Host's port is a plain varint: 8080 is 63 * 128 + 16, so 90 3F, and -1 takes ten bytes. The
// address is a fixed 32-bit field, tag 15, with its low byte first, so 0x0302010A is written 0A 01
// 02 03. Swapping one of these codings for another would keep the field numbers and still break
// every peer.
TEST(SlotMasterRpcWire, ClusterAndDiscoveryGoldenBytes) {
  // Repeated numbers are written packed but read in both forms: data_pools [1, 2] goes out as 6A
  // 02 01 02, and 68 01 68 02 is accepted and written back packed. An empty message that is set
  // still takes two bytes, as indexclient {} gives 0A 00, whereas an unset one takes none.
  for (const WireCase& c : kClusterAndDiscoveryCases) ExpectWireCase(c);
}

// The payload of the slot exchange is a oneof. In 52 00 42 03 0A 01 01 close_all_slots comes first
// and get_slot_status second, so only the second is kept. The same member twice is merged instead:
// lists 1 and 2 become [1, 2]. A member that is set but empty is still written, as 52 00, so a
// peer can tell a bare command from no command.
TEST(SlotMasterRpcWire, RegistrationAndReportGoldenBytes) {
  // Input may hold fields in any order, but output follows their numbers: 5A 00 40 05 08 01 is
  // read as fields 11, 8 and 1 and written back as 08 01 40 05 5A 00. In SlotStatus, code -1 takes
  // one byte because it is zigzag coded, while retry_ms -1 takes ten.
  for (const WireCase& c : kRegistrationAndReportCases) ExpectWireCase(c);
}

// Zero is dropped as a single field but kept inside a list: with an empty entity_id, region_indexs
// [0, 1, 300] gives 1A 04 00 01 AC 02, four bytes of content since 300 needs two. The value of
// NotifyKeyRequest is bytes and may hold FF; field 2 of PutKeyRequest is a string, so the same
// three bytes 12 01 FF are rejected there.
TEST(SlotMasterRpcWire, RegionGoldenBytes) {
  // A message field given twice is merged field by field. The second region_status, 12 02 10 08,
  // replaces only region_sn, so 7 becomes 8 while region_id "r1" and the state UP stay. Rows with
  // bytes but an empty text form check that fields unknown to the message do not fail the parse.
  for (const WireCase& c : kRegionCases) ExpectWireCase(c);
}

// The first status and the first job level are both zero, so a report carrying only those is empty
// on the wire. Numbers beyond the declared ones survive a round trip: status 4 and gc_level 6 are
// one past the last of their enums and still give 20 04 28 06. A ttl_ms of 3000 is 23 * 128 + 56,
// hence B8 17.
TEST(SlotMasterRpcWire, GarbageCollectionGoldenBytes) {
  // The last two rows differ by one byte inside a nested Host: 22 01 FF is a hostname that is not
  // valid UTF-8 and makes the whole outer message fail, while 22 01 68 is "h" and passes. A bad
  // string at any depth rejects everything around it.
  for (const WireCase& c : kGarbageCollectionCases) ExpectWireCase(c);
}

// The arguments are the type, the target, what is merged into it, and the expected result.
// Together the four cases cover a zero number, a repeated field, a oneof and a nested message,
// each of which merges by a different rule.
TEST(SlotMasterRpcWire, MergeFollowsProto3) {
  // A zero in the source counts as not set, so seq stays 4. Repeated fields are appended, target
  // first: "a", then "b". Entries are not matched by client_cookie, so merging the same
  // acknowledgement twice would list it twice.
  ExpectMerge("slotmasterpb.NotifyKeyResponse", R"(seq: 4 client_acks { client_cookie: "a" })",
              R"(seq: 0 client_acks { client_cookie: "b" result: 1 })",
              R"(seq: 4 client_acks { client_cookie: "a" } client_acks { client_cookie: "b" result: 1 })");
  // Both sides hold the same oneof member, so its fields are combined and ttl_ms 5 survives beside
  // registered. The call_id lies outside the oneof and is untouched.
  ExpectMerge("slotmasterpb.ExchangeSlotsResponse", "call_id: 1 keepalive { ttl_ms: 5 }",
              "keepalive { registered: true }", "call_id: 1 keepalive { ttl_ms: 5 registered: true }");
  // A different member replaces the old one completely, even though the new one is empty. The
  // ttl_ms of 5 is lost along with keepalive.
  ExpectMerge("slotmasterpb.ExchangeSlotsResponse", "keepalive { ttl_ms: 5 }", "close_all_slots {}",
              "close_all_slots {}");
  // Neither false nor kUknown, the zero of its enum, can reset what the target holds, so a lock
  // cannot be released by merging in an answer that says it is free. The header, absent from the
  // target, is created from the source.
  ExpectMerge("slotmasterpb.GetEntityVersionLockStatusResponse", "lock: true lock_type: kSnapshot",
              "header { err { code: 1 } } lock: false lock_type: kUknown",
              "header { err { code: 1 } } lock: true lock_type: kSnapshot");
}

TEST(SlotMasterRpcWire, AHostReadsAsDottedAddressAndLowPortBits) {
  slotmasterpb::Host host;
  // 08 90 3F is the port, 8080. 15 announces four raw bytes, 0A 01 02 03, which are read low byte
  // first and give 0x0302010A.
  ASSERT_TRUE(host.ParseFromString(std::string("\x08\x90\x3F\x15\x0A\x01\x02\x03", 8)));
  const uint32_t addr = host.addr();
  EXPECT_EQ(addr & 0xFF, 10u);
  EXPECT_EQ((addr >> 8) & 0xFF, 1u);
  EXPECT_EQ((addr >> 16) & 0xFF, 2u);
  // No mask is needed: the value is unsigned and 32 bits wide, so only the top octet is left after
  // the shift.
  EXPECT_EQ(addr >> 24, 3u);
  // The port field is wider than a port and signed, so only the low 16 bits are taken. 8080 is
  // unchanged by that, while a stored -1 would read as 65535.
  EXPECT_EQ(host.port() & 0xFFFF, 8080);
}

// Empty input is a valid message with nothing set. The accessors then return default messages,
// never null, so the chained calls work at any depth. An error code of 0 or a leader at address 0
// therefore does not show that the peer sent one; a caller who needs to know must ask whether the
// field is present.
TEST(SlotMasterRpcWire, AnAbsentHeaderOrLeaderReadsAsZero) {
  slotmasterpb::QueryLeaderResponse response;
  ASSERT_TRUE(response.ParseFromString(""));
  EXPECT_EQ(response.header().err().code(), 0);
  EXPECT_EQ(response.km_leader().addr(), 0u);
  EXPECT_EQ(response.km_leader().port(), 0);
}

// The declared numbers of every enum listed run from 0 without gaps, so one last number describes
// each. Adding a value to the .proto means raising its last number here, or the check just past
// the end fails.
TEST(SlotMasterRpcWire, EnumsAcceptExactlyTheirDeclaredNumbers) {
  struct Range {
    // The generated checks are plain functions taking an int, which lets enums of different types
    // share one table.
    bool (*is_valid)(int);
    int last;
  };
  const Range ranges[] = {
      {slotmasterpb::RequestRole_IsValid, 6},
      {slotmasterpb::ComputerEntityVersionsStatusType_IsValid, 3},
      {slotmasterpb::WatchEventType_IsValid, 1},
      {slotmasterpb::WatchMessageType_IsValid, 1},
      {slotmasterpb::NotifyStatus_IsValid, 1},
      {slotmasterpb::EntityStatus_IsValid, 4},
      {slotmasterpb::RegionStatus_State_IsValid, 3},
      {slotmasterpb::SlotStatus_State_IsValid, 9},
      {slotmasterpb::SlotServerStatus_State_IsValid, 5},
      {slotmasterpb::ReportClientStatDataRequest_ClientRole_IsValid, 1},
      {slotmasterpb::GetEntityVersionLockStatusResponse_LockType_IsValid, 2},
      {slotmasterpb::ReportGcTaskStatusRequest_Status_IsValid, 3},
      {slotmasterpb::ReportGcTaskStatusRequest_JobLevel_IsValid, 5},
  };
  // For the states of a slot this accepts 0 to 9 and refuses -1 and 10. The wire rows above still
  // carry a state of 10 as 10 0A: an undeclared number is refused by this check, not by the
  // parser, so received values must be checked before they are used as an index or in a switch.
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.last);
    // Every number up to the last is tried, so a value removed from the middle of an enum is
    // noticed as well as one cut from its end.
    for (int n = 0; n <= r.last; ++n) EXPECT_TRUE(r.is_valid(n)) << n;
    EXPECT_FALSE(r.is_valid(-1));
    // One past the end must be refused, otherwise a newly declared value would go unnoticed.
    EXPECT_FALSE(r.is_valid(r.last + 1));
  }
}

}  // namespace
}  // namespace plimb::tesk::testing
