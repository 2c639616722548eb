// The volume functions over stored block-volume records: the directory record
// (an ImageUuid) names the metadata record (an ImageMeta), from which the
// limits and the sector size are read.
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blk/proto/blk_meta.pb.h"
#include "gateway/kx_teskdb.h"
#include "support/gateway_fixture.h"

namespace plimb::tesk::testing {
namespace {

using boost::log::trivial::error;

// The double slash belongs to the key, and the store is asked for exactly these bytes. The last
// part is the volume identifier that callers pass in.
constexpr char kDirKey[] = "/tesk/index/block//block_dir/vol-1";
// The last part is the uuid held in the directory record, so this key can be formed only after
// that record has been read.
constexpr char kMetaKey[] = "/tesk/index/block//block_md/uuid-1";

// The tests here do not call Kx_Open themselves; they rely on the base fixture for an open
// library, and for the store and the log capture they inspect.
class VolumeFunctionsTest : public OpenGatewayFixture {
 protected:

  // Stores vol-1's directory record and `meta` as its metadata record.
  void StoreVolume(const blkmetapb::ImageMeta& meta) {
    // The uuid must match the end of kMetaKey, or the second lookup would find nothing. Storing
    // again replaces both records, which lets a test call this once for each case.
    blkmetapb::ImageUuid uuid;
    uuid.set_uuid("uuid-1");
    store->Set(kDirKey, uuid.SerializeAsString());
    store->Set(kMetaKey, meta.SerializeAsString());
  }

  // The limits are unsigned 64-bit numbers and the sector size a signed one, so cases can hold
  // values that do not fit the int results of the gateway.
  static blkmetapb::ImageMeta Meta(uint64_t iops, uint64_t bandwidth, int64_t sector_size) {
    blkmetapb::ImageMeta meta;
    meta.set_name("volume one");
    meta.set_uuid("uuid-1");
    meta.set_iops(iops);
    meta.set_bandwidth(bandwidth);
    meta.set_sector_size(sector_size);
    return meta;
  }

  // Five characters and the terminating zero.
  char volume[6] = "vol-1";
};

TEST_F(VolumeFunctionsTest, MetaIsTheStoredRecordReadThroughTheDirectoryKey) {
  StoreVolume(Meta(100, 200, 512));
  char* meta = nullptr;
  ASSERT_EQ(Kx_GetMetaByVolume(volume, &meta), 0);
  blkmetapb::ImageMeta parsed;
  // The argument is a char pointer, so the string made from it ends at the first zero byte. This
  // record holds none: its numbers are non-zero varints and unset fields are not written.
  ASSERT_TRUE(parsed.ParseFromString(meta));
  EXPECT_EQ(parsed.name(), "volume one");
  EXPECT_EQ(parsed.iops(), 100u);
  free_one(meta);
  // The full list is compared, so an extra read fails the test as well as a wrong order.
  EXPECT_EQ(store->Calls(), (std::vector<std::string>{std::string("get:") + kDirKey,
                                                      std::string("get:") + kMetaKey}));
}

// Limits too large for an int are lowered to 2147483647 instead of failing the call, unlike the
// sector size below.
TEST_F(VolumeFunctionsTest, QosLimitsAreReportedAsInts) {
  struct Case {
    uint64_t iops, bandwidth;
    int want_iops, want_bandwidth;
  };
  // An iops of UINT64_MAX means no limits at all: both results are 0 and the stored bandwidth of
  // 500 is dropped. A bandwidth of UINT64_MAX beside an iops of 7 has no such meaning and only
  // saturates. For 2^32 + 5, plain truncation would give 5.
  const Case cases[] = {
      {1000, 2000, 1000, 2000},
      {0, 0, 0, 0},
      {UINT64_MAX, 500, 0, 0},                             // no limits
      {(uint64_t{1} << 32) + 5, 1000, 2147483647, 1000},  // saturates, not the low 32 bits
      {2147483647, 2147483648u, 2147483647, 2147483647},
      {7, UINT64_MAX, 7, 2147483647},
  };
  for (const Case& c : cases) {
    StoreVolume(Meta(c.iops, c.bandwidth, 512));
    // Starting from -1 shows that a result of 0 was really written.
    int iops = -1, bandwidth = -1;
    ASSERT_EQ(Kx_GetQosByVolume(volume, &iops, &bandwidth), 0) << c.iops;
    EXPECT_EQ(iops, c.want_iops) << c.iops;
    EXPECT_EQ(bandwidth, c.want_bandwidth) << c.iops;
  }
}

TEST_F(VolumeFunctionsTest, SectorSizeIsReportedWhenItFitsAnInt) {
  struct Case {
    int64_t stored;
    int result;
  };
  // Both sides of each limit: 0 and 2147483647 are accepted, -1 and 2147483648 are refused. A size
  // that does not fit is an error, since a lowered one would be a wrong size.
  const Case cases[] = {{4096, 0}, {0, 0}, {2147483647, 0}, {-1, 1}, {2147483648, 1}};
  for (const Case& c : cases) {
    // Messages pile up in the capture, and the comparison below expects just this case's record.
    capture->Clear();
    StoreVolume(Meta(1, 1, c.stored));
    // -7 is none of the stored values. With -1 as the start, a wrongly written -1 could not be
    // told from an untouched output.
    int sector_size = -7;
    EXPECT_EQ(Kx_GetSectorSizeByVolume(volume, &sector_size), c.result) << c.stored;
    if (c.result == 0) {
      EXPECT_EQ(sector_size, c.stored);
    } else {
      EXPECT_EQ(sector_size, -7);
      EXPECT_EQ(GatewayMessages(), std::vector<std::string>{"invalid sector_size " +
                                                            std::to_string(c.stored) +
                                                            " of volume vol-1"});
    }
  }
}

TEST_F(VolumeFunctionsTest, RecordsWithZeroBytesAreParsedWhole) {
  // A zero-valued byte early in the record (an empty status_info is not
  // written, so use a string that holds one) must not cut the record short.
  blkmetapb::ImageMeta meta = Meta(300, 400, 4096);
  // The length is given because a string built from the literal alone would end after "a".
  meta.set_name(std::string("a\0b", 3));
  StoreVolume(meta);
  int iops = 0, bandwidth = 0, sector_size = 0;
  // The limits and the sector size come out right only if the record's stored length is used, not
  // a length found by searching for a zero.
  ASSERT_EQ(Kx_GetQosByVolume(volume, &iops, &bandwidth), 0);
  EXPECT_EQ(iops, 300);
  EXPECT_EQ(bandwidth, 400);
  ASSERT_EQ(Kx_GetSectorSizeByVolume(volume, &sector_size), 0);
  EXPECT_EQ(sector_size, 4096);

  char* exported = nullptr;  // the exported copy stays a zero-terminated string
  ASSERT_EQ(Kx_GetMetaByVolume(volume, &exported), 0);
  // Read as a C string, the copy ends after the "a" of the name, at the record's only zero byte.
  // Just that part is compared with the same number of serialised bytes.
  EXPECT_EQ(std::string(exported), meta.SerializeAsString().substr(0, std::strlen(exported)));
  free_one(exported);
}

// Records are written from the innermost level outwards: the read, then the lookup with its key,
// then the function that was given the volume. "Get no key." stands only where a record is absent;
// an empty one is found, and fails a level later.
TEST_F(VolumeFunctionsTest, FailuresWriteTheRecordsOfEveryLevel) {
  const std::string uuid_failed = std::string("Get uuid failed, key ") + kDirKey;
  const std::string meta_failed = std::string("Get meta failed, key ") + kMetaKey;
  const std::string volume_failed = "Get meta failed, key vol-1";
  blkmetapb::ImageUuid uuid;
  uuid.set_uuid("uuid-1");
  struct Case {
    const char* name;
    std::map<std::string, std::string> records;
    std::vector<std::string> meta_records;  // those of Kx_GetMetaByVolume
  };
  // FF FF FF is a varint that never ends, so parsing fails. 10 01 is well formed, field 2 holding
  // the varint 1, but it sets no uuid, and an empty uuid counts as a failed lookup.
  const std::vector<Case> cases = {
      {"no directory record", {}, {"Get no key.", uuid_failed}},
      {"empty directory record", {{kDirKey, ""}}, {uuid_failed}},
      {"directory record that does not parse", {{kDirKey, "\xff\xff\xff"}}, {uuid_failed}},
      {"directory record without a uuid", {{kDirKey, std::string("\x10\x01", 2)}}, {uuid_failed}},
      {"no metadata record", {{kDirKey, uuid.SerializeAsString()}}, {"Get no key.", meta_failed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers of the previous case would supply the very record this one needs to be missing.
    store->Clear();
    for (const auto& record : c.records) store->Set(record.first, record.second);

    capture->Clear();
    char* meta = nullptr;
    EXPECT_EQ(Kx_GetMetaByVolume(volume, &meta), 1);
    EXPECT_EQ(meta, nullptr);
    EXPECT_EQ(GatewayMessages(), c.meta_records);
    EXPECT_TRUE(Logged(error, c.meta_records.back()));

    // The limits and the sector size add their own record, naming the volume.
    std::vector<std::string> volume_records = c.meta_records;
    volume_records.push_back(volume_failed);
    capture->Clear();
    int iops = -1, bandwidth = -1;
    EXPECT_EQ(Kx_GetQosByVolume(volume, &iops, &bandwidth), 1);
    EXPECT_EQ(iops, -1);
    EXPECT_EQ(bandwidth, -1);
    EXPECT_EQ(GatewayMessages(), volume_records);

    capture->Clear();
    int sector_size = -1;
    EXPECT_EQ(Kx_GetSectorSizeByVolume(volume, &sector_size), 1);
    EXPECT_EQ(sector_size, -1);
    EXPECT_EQ(GatewayMessages(), volume_records);
  }
}

// Here both lookups succeed and only the parse in the two functions fails, so the record naming
// the metadata key is absent. The capture is not cleared between the calls, hence one message from
// each.
TEST_F(VolumeFunctionsTest, AMetadataRecordThatDoesNotParseFailsTheLimits) {
  blkmetapb::ImageUuid uuid;
  uuid.set_uuid("uuid-1");
  store->Set(kDirKey, uuid.SerializeAsString());
  store->Set(kMetaKey, "\xff\xff\xff");
  int iops = -1, bandwidth = -1, sector_size = -1;
  EXPECT_EQ(Kx_GetQosByVolume(volume, &iops, &bandwidth), 1);
  EXPECT_EQ(Kx_GetSectorSizeByVolume(volume, &sector_size), 1);
  EXPECT_EQ(GatewayMessages(),
            (std::vector<std::string>{"Get meta failed, key vol-1", "Get meta failed, key vol-1"}));
  EXPECT_EQ(iops, -1);
  EXPECT_EQ(sector_size, -1);
}

TEST_F(VolumeFunctionsTest, BadArgumentsFailWithoutAnOperation) {
  // Valid records are in place, so a failure can come only from the arguments.
  StoreVolume(Meta(1, 1, 1));
  char empty[] = "";
  char* meta = nullptr;
  int a = 0, b = 0;
  struct Case {
    std::function<int()> call;
    std::vector<std::string> records;
  };
  const std::string invalid = "invalid volume_id, please check";
  // Kx_GetMetaByVolume writes one record, while the other two add their own behind it. For a null
  // or empty identifier that second record ends after "key ", and for a null output it still names
  // vol-1.
  const std::vector<Case> cases = {
      {[&] { return Kx_GetMetaByVolume(nullptr, &meta); }, {invalid}},
      {[&] { return Kx_GetMetaByVolume(empty, &meta); }, {invalid}},
      {[&] { return Kx_GetMetaByVolume(volume, nullptr); }, {invalid}},
      {[&] { return Kx_GetQosByVolume(nullptr, &a, &b); }, {invalid, "Get meta failed, key "}},
      {[&] { return Kx_GetQosByVolume(volume, nullptr, &b); },
       {invalid, "Get meta failed, key vol-1"}},
      {[&] { return Kx_GetQosByVolume(volume, &a, nullptr); },
       {invalid, "Get meta failed, key vol-1"}},
      {[&] { return Kx_GetSectorSizeByVolume(empty, &a); }, {invalid, "Get meta failed, key "}},
      {[&] { return Kx_GetSectorSizeByVolume(volume, nullptr); },
       {invalid, "Get meta failed, key vol-1"}},
  };
  for (const Case& c : cases) {
    capture->Clear();
    EXPECT_EQ(c.call(), 1);
    EXPECT_EQ(GatewayMessages(), c.records);
  }
  // Holds for all the cases together: arguments are checked before anything is read. Storing the
  // records above does not count as a call.
  EXPECT_TRUE(store->Calls().empty());
}

}  // namespace
}  // namespace plimb::tesk::testing
