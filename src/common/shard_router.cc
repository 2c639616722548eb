/*
 * Hashes keys to slots and looks up the server address stored for a slot. A lookup by key chains
 * the two: the partition turns the key into a slot number, which is then searched in the table
 * that SetSlot fills. The hash takes one byte per step through a table built at compile time.
 */
#include "common/shard_router.h"

#include <array>

namespace {

// T[i]: a 16-bit register holding i in its high byte after eight steps of
// CRC-16 with polynomial 0x1021, most significant bit first.
constexpr std::array<uint32_t, 256> MakeCrc16Table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t reg = i << 8;
    for (int bit = 0; bit < 8; ++bit) {
      // For i = 1 the register starts at 0x0100; seven shifts make it 0x8000, and the eighth
      // pushes that bit out and leaves 0x1021.
      reg = (reg & 0x8000u) != 0 ? ((reg << 1) ^ 0x1021u) : (reg << 1);
      reg &= 0xFFFFu;
    }
    table[i] = reg;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrc16Table = MakeCrc16Table();
static_assert(kCrc16Table[1] == 0x1021u && kCrc16Table[255] == 0x1EF0u);

}  // namespace

extern "C" uint32_t hash_crc16(const char* data, size_t length) {
  uint32_t acc = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint32_t byte = static_cast<unsigned char>(data[i]);
    // The index uses only bits 8 to 15 of acc, so the unreduced high bits never disturb the low
    // 16.
    acc = (acc << 8) ^ kCrc16Table[((acc >> 8) ^ byte) & 0xFFu];
  }
  return acc;
}

namespace plimb::tesk::common::router {

int32_t HashPartition::GetSlotByKey(const std::string& key) const {
  if (slot_count_ == 0) return 0;
  // The modulo sees all 32 bits: cutting the hash to 16 could change a key's slot.
  return static_cast<int32_t>(hash_crc16(key.data(), key.size()) % slot_count_);
}

ShardRouter::ShardRouter(int32_t view_version, int32_t slot_count)
    : view_version_(view_version),
      slot_count_(slot_count),
      partition_(std::make_shared<HashPartition>(static_cast<uint32_t>(slot_count))) {}

int32_t ShardRouter::GetServerBySlot(int32_t slot, std::string* server) const {
  auto it = slot_table_.find(slot);
  if (it == slot_table_.end()) return -1;
  *server = it->second;
  return 0;
}

int32_t ShardRouter::GetServerByKey(const std::string& key, std::string* server) const {
  return GetServerBySlot(partition_->GetSlotByKey(key), server);
}

void ShardRouter::SetSlot(int32_t slot, const std::string& server) {
  slot_table_[slot] = server;
  // Only this thread writes, so a plain load and store suffice.
  if (slot < first_slot_.load(std::memory_order_relaxed)) {
    first_slot_.store(slot, std::memory_order_relaxed);
  }
}

}  // namespace plimb::tesk::common::router
