/*
 * Keeps the current records in one ordered map and stamps each write with a store-wide revision.
 * Writes and deletes find their records, change them and advance the revision under a single lock,
 * so no reader sees half a batch. Reads and deletes of a range both take their limits from Bounds,
 * which leaves locking to its callers. Results are copies, so they stay valid after the lock is
 * released.
 */
#include "fakes/fake_kv_store.h"

namespace plimb::tesk::fakes {

int64_t FakeKvStore::Revision() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return revision_;
}

std::vector<FakeKvStore::PutOutcome> FakeKvStore::Put(
    const std::vector<std::pair<std::string, std::string>>& records) {
  std::vector<PutOutcome> outcomes;
  outcomes.reserve(records.size());
  std::lock_guard<std::mutex> lock(mutex_);
  if (records.empty()) return outcomes;
  const int64_t revision = ++revision_;
  // A key repeated in one batch is written twice at the same revision: a new key ends at version
  // 2, and its second outcome has the first write as its previous record.
  for (const auto& [key, value] : records) {
    PutOutcome outcome;
    auto [it, inserted] = records_.try_emplace(key);
    teskrpcpb::KeyValue& record = it->second;
    if (inserted) {
      record.set_key(key);
      record.set_create_revision(revision);
      outcome.previous.set_key(key);
    } else {
      // Must be copied before the setters below overwrite the record in place.
      outcome.previous = record;
    }
    record.set_value(value);
    record.set_mod_revision(revision);
    record.set_version(record.version() + 1);
    outcome.current = record;
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

teskrpcpb::KeyValue FakeKvStore::Put(const std::string& key, const std::string& value) {
  // A batch of one yields exactly one outcome, so front() is valid.
  return Put({{key, value}}).front().current;
}

std::optional<teskrpcpb::KeyValue> FakeKvStore::Find(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::vector<teskrpcpb::KeyValue> FakeKvStore::Range(const std::string& key,
                                                    const std::string& range_end) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [first, last] = Bounds(key, range_end);
  std::vector<teskrpcpb::KeyValue> found;
  for (auto it = first; it != last; ++it) found.push_back(it->second);
  return found;
}

std::vector<teskrpcpb::KeyValue> FakeKvStore::DeleteRange(const std::string& key,
                                                          const std::string& range_end) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [first, last] = Bounds(key, range_end);
  std::vector<teskrpcpb::KeyValue> deleted;
  // The records are copied out first because erasing them invalidates the iterators.
  for (auto it = first; it != last; ++it) deleted.push_back(it->second);
  if (!deleted.empty()) {
    records_.erase(first, last);
    ++revision_;
  }
  return deleted;
}

std::map<std::string, std::string> FakeKvStore::Content() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::string, std::string> content;
  for (const auto& [key, record] : records_) content.emplace(key, record.value());
  return content;
}

std::pair<FakeKvStore::Map::const_iterator, FakeKvStore::Map::const_iterator>
FakeKvStore::Bounds(const std::string& key, const std::string& range_end) const {
  // This is the first key not below `key`, which may be a different one: with "a" and "ab" stored,
  // "aa" lands on "ab", and the equality test then gives an empty range.
  const auto first = records_.lower_bound(key);
  if (range_end.empty()) {
    return {first, first != records_.end() && first->first == key ? std::next(first) : first};
  }
  // Must come before the next test, since a single zero byte sorts below ordinary keys and would
  // be taken for a reversed range.
  if (range_end == std::string(1, '\0')) return {first, records_.end()};
  // For "b" to "a", the second lookup could land before `first`, and a loop from first to last
  // would run off the end of the map.
  if (range_end <= key) return {first, first};
  return {first, records_.lower_bound(range_end)};
}

}  // namespace plimb::tesk::fakes
