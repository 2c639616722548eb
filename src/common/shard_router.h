// The slot router of the native back end: the slot view as last applied
// (its version, the table from slot number to index-server address, the
// smallest slot any applied view announced) and a key partition.
//
// Every key-value and watch request is addressed to the router's first slot:
// GetSlotByKey answers it whatever the key. The partition (a HashPartition
// over the first view's slot count) serves only GetServerByKey.
//
// Threads: the slot view fetch, on the routing refresh's thread, is the only
// writer. GetSlotByKey may run on any thread at any time (the first slot is
// an atomic). Every other reader must not overlap a write: the slot table and
// the version are read on the refresh's thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>

// The key hash of the router's partition: CRC-16/XMODEM (polynomial 0x1021,
// initial value 0, no reflection) computed in a 32-bit accumulator that is
// never reduced, so the low 16 bits are the CRC and the high 16 bits keep
// the bytes shifted out of it. 0 for length 0, whatever `data` is.
// Thread-safe: no state.
extern "C" uint32_t hash_crc16(const char* data, size_t length);

namespace plimb::tesk::common::router {

// Maps a key to a slot number. Held through shared pointers.
class Partition {
 public:
  virtual ~Partition() = default;
  virtual int32_t GetSlotByKey(const std::string& key) const = 0;
};

// hash_crc16 of the key modulo the slot count (both unsigned 32-bit); 0 when
// the slot count is 0.
class HashPartition final : public Partition {
 public:
  explicit HashPartition(uint32_t slot_count) : slot_count_(slot_count) {}
  int32_t GetSlotByKey(const std::string& key) const override;

 private:
  const uint32_t slot_count_;
};

class ShardRouter {
 public:
  // No slot yet: the first slot before any view lowered it.
  static constexpr int32_t kNoSlot = std::numeric_limits<int32_t>::max();

  // A router at `view_version` with an empty slot table and a HashPartition
  // over `slot_count` slots (fixed for the router's life).
  ShardRouter(int32_t view_version, int32_t slot_count);
  ShardRouter(const ShardRouter&) = delete;
  ShardRouter& operator=(const ShardRouter&) = delete;

  // True for every slot.
  bool CheckRoute(int32_t slot) const { return true; }
  int32_t GetViewVersion() const { return view_version_; }
  int32_t slot_count() const { return slot_count_; }

  // The first slot: the smallest slot number of every view applied since
  // creation (kNoSlot before any). The key is not looked at. Any thread.
  int32_t GetSlotByKey(const std::string& key) const {
    return first_slot_.load(std::memory_order_relaxed);
  }

  // 0 with the slot's server address copied to `*server` when the slot is in
  // the table; -1 with `*server` untouched otherwise.
  int32_t GetServerBySlot(int32_t slot, std::string* server) const;
  // GetServerBySlot of the partition's slot for `key`.
  int32_t GetServerByKey(const std::string& key, std::string* server) const;

  const std::unordered_map<int32_t, std::string>& slot_table() const { return slot_table_; }

  // Writers: the slot view fetch applies a newer view with ClearSlots, one
  // SetSlot per (slot, server) and SetViewVersion.
  // Empties the slot table; the first slot stays.
  void ClearSlots() { slot_table_.clear(); }
  // Routes `slot` to `server` (a later call for the slot wins) and lowers the
  // first slot to `slot` when it is smaller.
  void SetSlot(int32_t slot, const std::string& server);
  void SetViewVersion(int32_t version) { view_version_ = version; }

 private:
  int32_t view_version_;
  const int32_t slot_count_;
  // Read by request threads while the refresh lowers it; only goes down.
  std::atomic<int32_t> first_slot_{kNoSlot};
  std::unordered_map<int32_t, std::string> slot_table_;
  const std::shared_ptr<Partition> partition_;
};

}  // namespace plimb::tesk::common::router
