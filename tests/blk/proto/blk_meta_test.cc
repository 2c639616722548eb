// blk_meta.proto: the block-volume metadata records that the gateway reads.

#include <gtest/gtest.h>

#include "blk/proto/blk_meta.pb.h"
#include "support/schema_table.h"
#include "support/wire_case.h"

namespace plimb::tesk::testing {
namespace {

// Pins the block-volume records from several sides, so that a schema edit which would misread
// stored bytes fails here. The schema is compared with a table kept beside this test, and a table
// of text and hex pairs goes through one shared checker. Separate tests cover what an empty record
// reads as and where the enum ranges end.
TEST(BlkMetaSchema, RegistersTheVolumeRecords) {
  EXPECT_TRUE(SchemaMatchesTable("blk_meta.proto", KX_SOURCE_DIR "/tests/blk/proto/blk_meta.schema"));
}

// Varints carry seven bits per byte, low group first: 1048576 is 64 * 16384, hence 80 80 40. A
// negative int32 is sign-extended to 64 bits, so -1 takes ten bytes. Default scalars and enums
// write nothing, but a present empty submessage still writes its tag and a zero length (6A 00).
// Status 12 has no declared name, yet its number is kept. Unpacked snap_version input is accepted
// and written back packed; unknown fields are written back after the known ones.
const WireCase kBlkMetaCases[] = {
    {"blkmetapb.ImageMeta", "iops: 18446744073709551615", "40 FF FF FF FF FF FF FF FF FF 01"},
    {"blkmetapb.ImageMeta", "bandwidth: 1048576", "48 80 80 40"},
    {"blkmetapb.ImageMeta", "sector_size: 4096", "18 80 20"},
    // Fields 16 to 18 take two-byte tags.
    {"blkmetapb.ImageMeta", "notify_type: QOS", "80 01 01"},
    {"blkmetapb.ImageMeta", "read_priority: 3", "90 01 03"},
    {"blkmetapb.ImageMeta", "write_priority: -1", "88 01 FF FF FF FF FF FF FF FF FF 01"},
    {"blkmetapb.ImageMeta", "status_info {}", "6A 00"},
    {"blkmetapb.ImageMeta", "status: ACTIVE notify_type: DEFAULT_TYPE", ""},
    {"blkmetapb.ImageMeta", "status: SNAP_ROLLBACKING parent_info { size: 1 }", "60 07 72 02 28 01"},
    {"blkmetapb.ImageMeta", "snap_list { snap_version: [0, 5] } snap_list {}", "7A 04 0A 02 00 05 7A 00"},
    {"blkmetapb.ImageMeta", R"(name: "v" uuid: "u")", "0A 01 76 12 01 75"},
    {"blkmetapb.ImageMeta", "status: 12", "60 0C"},
    {"blkmetapb.SnapList", "snap_version: [0, 5]", "0A 02 00 05"},
    {"blkmetapb.SnapList", "snap_version: [0, 5]", "08 00 08 05", Wire::kParse, "0A 02 00 05"},
    {"blkmetapb.ImageUuid", R"(uuid: "abc")", "0A 03 61 62 63"},
    // Field 3 of StatusInfo is not declared: kept as an unknown field.
    {"blkmetapb.StatusInfo", "", "18 01", Wire::kParse},
    {"blkmetapb.StatusInfo", R"(image_size: 1 snap_name: "s")", "08 01 18 01 22 01 73", Wire::kParse,
     "08 01 22 01 73 18 01"},
    // Every string field must hold UTF-8, nested ones included.
    {"blkmetapb.ImageUuid", "", "0A 01 FF", Wire::kReject},
    {"blkmetapb.ImageMeta", "", "12 01 FF", Wire::kReject},
    {"blkmetapb.ImageMeta", "", "52 01 FF", Wire::kReject},
    {"blkmetapb.ImageMeta", "", "6A 03 22 01 FF", Wire::kReject},
    {"blkmetapb.ImageMeta", "", "72 03 12 01 FF", Wire::kReject},
    {"blkmetapb.SnapInfo", "", "12 01 FF", Wire::kReject},
    {"blkmetapb.ImageList", "", "0A 03 2A 01 FF", Wire::kReject},
};

TEST(BlkMetaWire, GoldenBytes) {
  for (const WireCase& c : kBlkMetaCases) ExpectWireCase(c);
}

TEST(BlkMetaWire, AnEmptyRecordReadsAsDefaults) {
  blkmetapb::ImageMeta meta;
  ASSERT_TRUE(meta.ParseFromString(""));
  EXPECT_EQ(meta.status(), blkmetapb::ACTIVE);
  EXPECT_EQ(meta.notify_type(), blkmetapb::DEFAULT_TYPE);
  // Reading an absent submessage yields its default instance, so the reads below need no presence
  // check.
  EXPECT_FALSE(meta.has_status_info());
  EXPECT_EQ(meta.status_info().image_size(), 0);
  EXPECT_EQ(meta.parent_info().uuid(), "");
  EXPECT_EQ(meta.iops(), 0u);
}

TEST(BlkMetaWire, EnumsAcceptExactlyTheirDeclaredNumbers) {
  // Both ranges are contiguous from 0, so a newly added enum value must move these bounds.
  for (int n = 0; n <= 7; ++n) EXPECT_TRUE(blkmetapb::ImageStatus_IsValid(n)) << n;
  EXPECT_FALSE(blkmetapb::ImageStatus_IsValid(8));
  for (int n = 0; n <= 4; ++n) EXPECT_TRUE(blkmetapb::NotifyTypes_IsValid(n)) << n;
  EXPECT_FALSE(blkmetapb::NotifyTypes_IsValid(5));
}

}  // namespace
}  // namespace plimb::tesk::testing
