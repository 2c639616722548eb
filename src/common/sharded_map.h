// ShardedMap: a concurrent hash map made of 16 sub-maps, each a
// std::unordered_map guarded by its own SharedSpinLock. The key's hash picks
// the sub-map, so threads working on different keys rarely meet on one lock.
// Readers take a sub-map's lock in shared mode, writers in exclusive mode;
// no call ever holds two sub-map locks at once.
//
// Values are copied out (Find) or read in place under the shared lock (Visit);
// no reference into the map escapes a call. Hold a value by pointer (a
// unique_ptr or shared_ptr) to keep what it points to stable across growth.
//
// Thread-safe: any thread may call any member.
// REQUIRES: Hash is default-constructible and stateless; callbacks given to
// Visit, InsertAndVisit, TakeIf, EraseIf and ForEach are short, do not block
// and do not call back into the same map (the locks are spin locks and not
// recursive). Erase, Clear and EraseIf release values under the lock: take
// values whose release may run code (a promise, a callback) out with Take,
// TakeIf or TakeAll instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/shared_spin_lock.h"

namespace plimb::tesk::common {

template <typename Key, typename Value, typename Hash = std::hash<Key>,
          typename KeyEqual = std::equal_to<Key>>
class ShardedMap {
 public:
  static constexpr size_t kShardCount = 16;

  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // A copy of the value stored under `key`, or nothing.
  std::optional<Value> Find(const Key& key) const {
    const Shard& shard = ShardOf(key);
    std::shared_lock<SharedSpinLock> guard(shard.lock);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
  }

  // Calls `read(const Value&)` on the value stored under `key`, under the
  // shared lock. Returns whether the key was present.
  template <typename Read>
  bool Visit(const Key& key, Read&& read) const {
    const Shard& shard = ShardOf(key);
    std::shared_lock<SharedSpinLock> guard(shard.lock);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    read(it->second);
    return true;
  }

  bool Contains(const Key& key) const {
    return Visit(key, [](const Value&) {});
  }

  // Stores `value` under `key` unless the key is present. Returns whether it
  // was stored; a present value is left as it is.
  bool Insert(const Key& key, Value value) {
    Shard& shard = ShardOf(key);
    std::unique_lock<SharedSpinLock> guard(shard.lock);
    return shard.map.try_emplace(key, std::move(value)).second;
  }

  // Stores `value` under `key` unless the key is present, then calls
  // `read(const Value&)` on the value now stored (the new one, or the one
  // another thread stored first), under the exclusive lock. Returns whether
  // `value` was stored.
  template <typename Read>
  bool InsertAndVisit(const Key& key, Value value, Read&& read) {
    Shard& shard = ShardOf(key);
    std::unique_lock<SharedSpinLock> guard(shard.lock);
    auto [it, inserted] = shard.map.try_emplace(key, std::move(value));
    read(std::as_const(it->second));
    return inserted;
  }

  // Stores `value` under `key`, replacing any present value.
  void InsertOrAssign(const Key& key, Value value) {
    Shard& shard = ShardOf(key);
    std::unique_lock<SharedSpinLock> guard(shard.lock);
    shard.map.insert_or_assign(key, std::move(value));
  }

  // Removes `key`. Returns whether it was present.
  bool Erase(const Key& key) {
    Shard& shard = ShardOf(key);
    std::unique_lock<SharedSpinLock> guard(shard.lock);
    return shard.map.erase(key) > 0;
  }

  // Removes `key` and returns its value, or nothing when it is absent. The
  // value leaves the map under the lock and is released by the caller,
  // outside it.
  std::optional<Value> Take(const Key& key) {
    return TakeIf(key, [](const Value&) { return true; });
  }

  // Removes `key` and returns its value when `pred(const Value&)` holds on
  // it, under the exclusive lock; else returns nothing and leaves it.
  template <typename Pred>
  std::optional<Value> TakeIf(const Key& key, Pred&& pred) {
    Shard& shard = ShardOf(key);
    std::unique_lock<SharedSpinLock> guard(shard.lock);
    auto it = shard.map.find(key);
    if (it == shard.map.end() || !pred(std::as_const(it->second))) return std::nullopt;
    std::optional<Value> taken(std::move(it->second));
    shard.map.erase(it);
    return taken;
  }

  // Removes every entry and returns them, one sub-map at a time: entries
  // stored meanwhile in a sub-map already emptied stay. The values are
  // released by the caller, outside the locks.
  std::vector<std::pair<Key, Value>> TakeAll() {
    std::vector<std::pair<Key, Value>> taken;
    for (Shard& shard : shards_) {
      std::unique_lock<SharedSpinLock> guard(shard.lock);
      for (auto& entry : shard.map) taken.emplace_back(entry.first, std::move(entry.second));
      shard.map.clear();
    }
    return taken;
  }

  // Removes every entry for which `pred(const Key&, const Value&)` holds,
  // one sub-map at a time under its exclusive lock. Returns how many.
  template <typename Pred>
  size_t EraseIf(Pred&& pred) {
    size_t erased = 0;
    for (Shard& shard : shards_) {
      std::unique_lock<SharedSpinLock> guard(shard.lock);
      for (auto it = shard.map.begin(); it != shard.map.end();) {
        if (pred(std::as_const(it->first), std::as_const(it->second))) {
          it = shard.map.erase(it);
          ++erased;
        } else {
          ++it;
        }
      }
    }
    return erased;
  }

  // Calls `read(const Key&, const Value&)` on every entry, one sub-map at a
  // time under its shared lock. Not a snapshot: entries written meanwhile in
  // sub-maps not yet (or already) visited may be missed (or not seen).
  template <typename Read>
  void ForEach(Read&& read) const {
    for (const Shard& shard : shards_) {
      std::shared_lock<SharedSpinLock> guard(shard.lock);
      for (const auto& [key, value] : shard.map) read(key, value);
    }
  }

  // The number of entries, summed one sub-map at a time.
  size_t Size() const {
    size_t size = 0;
    for (const Shard& shard : shards_) {
      std::shared_lock<SharedSpinLock> guard(shard.lock);
      size += shard.map.size();
    }
    return size;
  }

  // Removes every entry, one sub-map at a time.
  void Clear() {
    for (Shard& shard : shards_) {
      std::unique_lock<SharedSpinLock> guard(shard.lock);
      shard.map.clear();
    }
  }

 private:
  struct alignas(64) Shard {
    mutable SharedSpinLock lock;  // guards `map`
    std::unordered_map<Key, Value, Hash, KeyEqual> map;
  };

  // Mixes the hash before picking a sub-map: std::hash of an integer is the
  // integer itself, and keys that share their low bits (multiples of 16,
  // say) would otherwise all crowd into one sub-map.
  static size_t ShardIndex(const Key& key) {
    uint64_t h = static_cast<uint64_t>(Hash{}(key));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<size_t>(h % kShardCount);
  }
  Shard& ShardOf(const Key& key) { return shards_[ShardIndex(key)]; }
  const Shard& ShardOf(const Key& key) const { return shards_[ShardIndex(key)]; }

  std::array<Shard, kShardCount> shards_;
};

}  // namespace plimb::tesk::common
