// FakeKvStore: the key-value content of a fake index server: an ordered map
// from byte keys to records, with a store revision as etcd keeps one.
//
// The revision starts at 1 and grows by one with every call that changes the
// content (a batch of puts is one change; a delete that matched nothing is
// none). A record carries its key, value, create and modification revisions
// and version (1 at creation, +1 per later put); a deleted key that is put
// again starts afresh. Only the current content is kept: there is no history
// to read at an older revision.
//
// Ranges follow the etcd convention: an empty range end names the key alone;
// the one byte 0x00 names every key from the key on; anything else names
// the keys from the key up to, not including, the range end.
//
// Thread-safe: one mutex guards the content; every call is atomic.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/tesk_proto/tesk_kv.pb.h"

namespace plimb::tesk::fakes {

class FakeKvStore {
 public:
  // What one put did to its key.
  struct PutOutcome {
    teskrpcpb::KeyValue previous;  // the record before (only the key when it was new)
    teskrpcpb::KeyValue current;   // the record after
  };

  // The revision of the last change (1 before any).
  int64_t Revision() const;

  // Writes every (key, value) pair, in order, as one change. Returns one
  // outcome per pair. An empty batch changes nothing.
  std::vector<PutOutcome> Put(const std::vector<std::pair<std::string, std::string>>& records);
  // Writes one key; returns its record after the write.
  teskrpcpb::KeyValue Put(const std::string& key, const std::string& value);

  // The record of `key`, if it is stored.
  std::optional<teskrpcpb::KeyValue> Find(const std::string& key) const;

  // The records of the range, in key order.
  std::vector<teskrpcpb::KeyValue> Range(const std::string& key,
                                         const std::string& range_end) const;

  // Removes the records of the range and returns them, in key order.
  std::vector<teskrpcpb::KeyValue> DeleteRange(const std::string& key,
                                               const std::string& range_end);

  // Every stored key with its value, in key order.
  std::map<std::string, std::string> Content() const;

 private:
  using Map = std::map<std::string, teskrpcpb::KeyValue>;
  // The iterators bounding the range. REQUIRES: mutex_ held.
  std::pair<Map::const_iterator, Map::const_iterator> Bounds(const std::string& key,
                                                             const std::string& range_end) const;

  mutable std::mutex mutex_;  // guards records_ and revision_
  Map records_;
  int64_t revision_ = 1;
};

}  // namespace plimb::tesk::fakes
