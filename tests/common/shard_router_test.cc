// The slot router and its key hash.
#include "common/shard_router.h"

#include <string>

#include <gtest/gtest.h>

namespace plimb::tesk::common::router {
namespace {

TEST(HashCrc16Test, MatchesTheCheckValues) {
  struct Case {
    std::string data;
    uint32_t hash;
  };
  const Case cases[] = {
      {"123456789", 0x869031C3u},  // low half: the published XMODEM check 0x31C3
      {"a", 0x00007C87u},
      {"abc", 0x7C749DD6u},
      {"", 0u},
      {std::string(1, '\xFF'), 0x1EF0u},  // bytes above 0x7F enter unsigned
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hash_crc16(c.data.data(), c.data.size()), c.hash) << c.data;
  }
  // The length alone decides how much is read, so a null pointer with length 0 gives the same 0 as
  // the empty string.
  EXPECT_EQ(hash_crc16(nullptr, 0), 0u);
  EXPECT_EQ(hash_crc16("ignored", 0), 0u);
}

TEST(HashPartitionTest, ReducesTheHashModuloTheSlotCount) {
  // As an unsigned number 0x869031C3 is 2257596867, which leaves 12739 modulo 16384 and 867 modulo
  // 1000. The hash must stay unsigned: a signed remainder modulo 1000 would be negative.
  EXPECT_EQ(HashPartition(16384).GetSlotByKey("123456789"), 12739);
  EXPECT_EQ(HashPartition(1000).GetSlotByKey("123456789"), 867);
  EXPECT_EQ(HashPartition(0).GetSlotByKey("123456789"), 0);  // no division by zero
}

TEST(ShardRouterTest, AnswersTheSmallestSlotEverAppliedForEveryKey) {
  ShardRouter router(0, 16384);
  EXPECT_EQ(router.GetSlotByKey("a"), ShardRouter::kNoSlot);
  EXPECT_EQ(ShardRouter::kNoSlot, 2147483647);

  router.SetSlot(4, "10.0.0.1:1");
  router.SetSlot(3, "10.0.0.1:1");
  router.SetViewVersion(1);
  router.ClearSlots();
  router.SetSlot(5, "10.0.0.2:2");
  router.SetSlot(6, "10.0.0.2:2");
  router.SetViewVersion(2);

  // The minimum, 3, outlives ClearSlots although the table now holds just 5 and 6, and both keys
  // get the same answer.
  EXPECT_EQ(router.GetSlotByKey("a"), 3);
  EXPECT_EQ(router.GetSlotByKey("another key"), 3);
  EXPECT_EQ(router.slot_table().size(), 2u);
  EXPECT_EQ(router.GetViewVersion(), 2);
}

TEST(ShardRouterTest, FindsServersBySlotAndByKey) {
  ShardRouter router(0, 1000);
  router.SetSlot(867, "10.0.0.9:9");
  router.SetSlot(7, "10.0.0.1:1");
  router.SetSlot(7, "10.0.0.2:2");  // a later entry for a slot wins

  std::string server = "untouched";
  EXPECT_EQ(router.GetServerBySlot(8, &server), -1);
  EXPECT_EQ(server, "untouched");
  EXPECT_EQ(router.GetServerBySlot(7, &server), 0);
  EXPECT_EQ(server, "10.0.0.2:2");
  // The server is found by the key's hash, 2257596867 % 1000 = 867, not through the router's
  // GetSlotByKey, which answers the smallest slot, here 7.
  EXPECT_EQ(router.GetServerByKey("123456789", &server), 0);  // slot 867
  EXPECT_EQ(server, "10.0.0.9:9");

  // CheckRoute accepts slots that were never set, the negative one included.
  for (int32_t slot : {-1, 0, 2147483647}) EXPECT_TRUE(router.CheckRoute(slot));
}

}  // namespace
}  // namespace plimb::tesk::common::router
