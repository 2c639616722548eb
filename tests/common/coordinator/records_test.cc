// Default values of the plain records that back ends fill and callers read.
#include <gtest/gtest.h>

#include "common/coordinator/election_results.h"
#include "common/coordinator/kv_results.h"
#include "common/coordinator/lease_results.h"
#include "common/coordinator/lock_results.h"
#include "common/coordinator/watch_event.h"
#include "common/coordinator/watch_results.h"

namespace plimb::tesk::common::coordinator {
namespace {

TEST(CoordinatorRecords, NewRecordsAreClearAndEmpty) {
  const KeyValue kv;
  EXPECT_TRUE(kv.key.empty());
  EXPECT_TRUE(kv.value.empty());
  // One sum covers four fields: a single nonzero default among them makes it differ from 0.
  EXPECT_EQ(kv.create_revision + kv.mod_revision + kv.version + kv.lease, 0);
  EXPECT_EQ(kv.reserved, 0);

  const RangeResult range;
  EXPECT_TRUE(range.error.Ok());
  EXPECT_EQ(range.revision, 0);
  EXPECT_TRUE(range.kvs.empty());
  EXPECT_FALSE(range.more);
  EXPECT_EQ(range.count, 0);

  const WatchResult watch;
  EXPECT_TRUE(watch.error.Ok());
  EXPECT_TRUE(watch.reserved_error.Ok());
  EXPECT_FALSE(watch.canceled || watch.created);
  EXPECT_EQ(watch.compact_revision, 0);

  EXPECT_EQ(Event().type, 0);
  EXPECT_EQ(LeaseStatus().reserved, 0);
  EXPECT_TRUE(ResignResult().leader.name.empty());
  EXPECT_EQ(ResignResult().leader.rev, 0);
  EXPECT_TRUE(LockResult().key.empty());
  EXPECT_FALSE(BatchPutResult().reserved);
  EXPECT_EQ(BatchGetResult().reserved, 0);
  EXPECT_EQ(NotifyResult().result, 0);
}

TEST(CoordinatorRecords, WatchEventValueInitialisedAndCopied) {
  // Empty braces value-initialise the event, so type starts at 0, which is neither PUT (1) nor
  // DELETE (2).
  const WatchEvent zero{};
  EXPECT_EQ(zero.type, 0);
  EXPECT_TRUE(zero.key.empty());
  EXPECT_TRUE(zero.value.empty() && zero.prev_value.empty());

  // Declared without braces, so type is set before anything reads it.
  WatchEvent ev;
  ev.type = WatchEvent::PUT;
  ev.key = "k";
  ev.value.append("new");
  ev.prev_value.append("old");
  WatchEvent copy = ev;
  // Appending after the copy was taken tells the two apart: the original now holds "new-changed",
  // while the copy has to keep "new". Storage shared between them would let this change show
  // through.
  ev.value.append("-changed");
  EXPECT_EQ(copy.type, 1);
  EXPECT_EQ(copy.value.to_string(), "new");
  EXPECT_EQ(copy.prev_value.to_string(), "old");
  EXPECT_EQ(WatchEvent::DELETE, 2);
}

TEST(CoordinatorRecords, CopiesShareBytesAndErrorTexts) {
  PutResult put;
  put.error = Error(13602, "no channel");
  put.prev_kv.key = Bytes("key");
  const PutResult copy = put;
  // Message() yields a C string, so EXPECT_EQ compares pointers and not characters: equal text
  // held in two separate buffers would fail here.
  EXPECT_EQ(copy.error.Message(), put.error.Message());
  EXPECT_EQ(copy.prev_kv.key.vector(), put.prev_kv.key.vector());
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator
