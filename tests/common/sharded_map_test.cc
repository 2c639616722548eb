/*
 * Checks ShardedMap first on one thread, then with writers, readers and rival inserters running at
 * once. The single-threaded tests fix what operations return for present and missing keys, and
 * that whole-map walks reach entries wherever their key placed them. The two concurrent tests
 * gather results in atomics or per-thread slots, join their threads, and only then compare totals
 * and contents, so the final checks see a map that no longer changes.
 */
#include "common/sharded_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace plimb::tesk::common {
namespace {

TEST(ShardedMap, SingleThreadedOperations) {
  ShardedMap<int, std::string> map;
  EXPECT_FALSE(map.Find(1).has_value());
  EXPECT_TRUE(map.Insert(1, "one"));
  EXPECT_FALSE(map.Insert(1, "uno")) << "Insert keeps the present value";
  EXPECT_EQ(map.Find(1).value(), "one");

  map.InsertOrAssign(1, "uno");
  map.InsertOrAssign(2, "two");
  EXPECT_EQ(map.Find(1).value(), "uno");
  EXPECT_TRUE(map.Contains(2));
  EXPECT_EQ(map.Size(), 2u);

  std::string seen;
  EXPECT_TRUE(map.Visit(2, [&](const std::string& v) { seen = v; }));
  EXPECT_EQ(seen, "two");
  EXPECT_FALSE(map.Visit(3, [&](const std::string&) { ADD_FAILURE(); }));

  EXPECT_FALSE(map.TakeIf(2, [](const std::string& v) { return v == "deux"; }).has_value());
  EXPECT_TRUE(map.Contains(2)) << "TakeIf leaves a value its predicate refuses";
  map.InsertOrAssign(3, "three");
  EXPECT_EQ(map.Take(3).value(), "three");
  EXPECT_FALSE(map.Take(3).has_value());

  EXPECT_TRUE(map.Erase(1));
  EXPECT_FALSE(map.Erase(1));
  // Key 2 alone is left: 1 was erased, 3 was taken, and the refused TakeIf removed nothing.
  EXPECT_EQ(map.Size(), 1u);
  map.Clear();
  EXPECT_EQ(map.Size(), 0u);

  for (int i = 0; i < 40; ++i) map.Insert(i, std::to_string(i));
  std::map<int, std::string> taken;
  for (auto& [key, value] : map.TakeAll()) taken.emplace(key, std::move(value));
  EXPECT_EQ(taken.size(), 40u);
  EXPECT_EQ(taken[17], "17");
  EXPECT_EQ(map.Size(), 0u);
}

TEST(ShardedMap, EraseIfAndForEachCoverEverySubMap) {
  ShardedMap<int, int> map;
  // Multiples of 16 must not all land in one sub-map; either way every entry
  // is visited once.
  for (int i = 0; i < 1000; ++i) map.Insert(i * 16, i);
  std::map<int, int> seen;
  map.ForEach([&](int k, int v) { seen[k] = v; });
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i * 16], i);

  // Values run from 0 to 999, so the 500 odd ones go: key 0 holds 0 and stays, key 16 holds 1 and
  // goes.
  EXPECT_EQ(map.EraseIf([](int, int v) { return v % 2 == 1; }), 500u);
  EXPECT_EQ(map.Size(), 500u);
  EXPECT_TRUE(map.Contains(0));
  EXPECT_FALSE(map.Contains(16));
}

TEST(ShardedMap, ConcurrentInsertsAndFindsLoseNothing) {
  ShardedMap<int, int> map;
  constexpr int kWriters = 4, kReaders = 4, kPerWriter = 5000;
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // Writers get disjoint keys that together fill 0 to 19999 without gaps: writer 2 at i = 3
        // inserts key 14 with value 42.
        int key = i * kWriters + w;
        map.Insert(key, key * 3);
      }
      --writers_left;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      while (writers_left > 0) {
        for (int key = r; key < kWriters * kPerWriter; key += 97) {
          std::optional<int> v = map.Find(key);
          // A key not inserted yet is no error here, but a found one must already hold its full
          // value.
          if (v && *v != key * 3) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  ASSERT_EQ(map.Size(), size_t{kWriters} * kPerWriter);
  for (int key = 0; key < kWriters * kPerWriter; ++key) {
    ASSERT_EQ(map.Find(key).value_or(-1), key * 3) << key;
  }
}

TEST(ShardedMap, RacingInsertAndVisitAgreeOnTheFirstValue) {
  // The shape of the text caches: each thread offers its own heap value, and
  // everyone gets the pointer of the one that was stored first.
  ShardedMap<int, std::unique_ptr<std::string>> map;
  constexpr int kThreads = 8, kKeys = 500;
  std::vector<std::vector<const std::string*>> got(kThreads);
  std::vector<int> stored(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int key = 0; key < kKeys; ++key) {
        const std::string* text = nullptr;
        // True just for the thread whose string was stored, while the callback sees the stored
        // string either way. The pointer outlasts the call because the map owns the heap string
        // and nothing here replaces or erases it.
        if (map.InsertAndVisit(key, std::make_unique<std::string>(std::to_string(t)),
                               [&](const std::unique_ptr<std::string>& v) { text = v.get(); })) {
          ++stored[t];
        }
        got[t].push_back(text);
      }
    });
  }
  for (auto& t : threads) t.join();

  int total_stored = 0;
  for (int n : stored) total_stored += n;
  // One winner per key: of the 4000 attempts by 8 threads, 500 store.
  EXPECT_EQ(total_stored, kKeys);
  for (int key = 0; key < kKeys; ++key) {
    const std::string* first = nullptr;
    map.Visit(key, [&](const std::unique_ptr<std::string>& v) { first = v.get(); });
    // Indexing by key works because each thread pushed one pointer per key, in ascending order.
    for (int t = 0; t < kThreads; ++t) ASSERT_EQ(got[t][key], first) << key;
  }
}

}  // namespace
}  // namespace plimb::tesk::common
