// An in-memory coordination store and a coordinator Client over it, for tests
// of code that uses a Client (the gateway functions, the builder).
//
// The client's kv answers Put, Get and Delete (with the prefix and range
// options) from the store; its watcher answers "Not Support"; it has no lease
// and no lock. Operations are fulfilled on the calling thread, or, while the
// store holds operations, on the thread that releases them.
//
// Thread-safe: any thread may use the store and the clients.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/coordinator/client.h"
#include "common/coordinator/error.h"
#include "common/coordinator/kv_results.h"

namespace plimb::tesk::testing {

class InMemoryStore {
 public:
  // The store's content, by key (bytes, zero bytes included).
  void Set(const std::string& key, const std::string& value);
  std::optional<std::string> Value(const std::string& key) const;
  std::map<std::string, std::string> Content() const;
  void Clear();

  // The next key-value operation answers `error` and changes nothing.
  void FailNext(plimb::tesk::common::coordinator::Error error);

  // While held, operations wait (their futures pending) until released.
  void HoldOperations();
  // Runs the held operations on this thread and stops holding.
  void ReleaseOperations();
  // Drops the held operations unanswered (their promises break) and stops
  // holding.
  void DropHeldOperations();
  // Blocks until `count` operations are held; false if that took over a
  // minute (a hang guard). REQUIRES: HoldOperations().
  bool WaitForHeld(size_t count);

  // Keys of every operation started, in order ("get:", "put:", "delete:"
  // followed by the key).
  std::vector<std::string> Calls() const;

  // Clients built over this store that are still alive, and ever destroyed.
  int LiveClients() const;
  int DestroyedClients() const;
  // Runs `hook` (on the destroying thread) whenever a client is destroyed.
  void OnClientDestroyed(std::function<void()> hook);

  // Used by the client. Submit runs `operation` now, or later while held;
  // the others apply one operation to the content. A range end follows the
  // coordinator's convention: empty is the key alone, one zero byte is every
  // key from the key on.
  void Submit(std::string call, std::function<void()> operation);
  plimb::tesk::common::coordinator::RangeResult Range(const std::string& key,
                                                      const std::string& range_end);
  plimb::tesk::common::coordinator::PutResult Put(const std::string& key,
                                                  const std::string& value);
  plimb::tesk::common::coordinator::DeleteRangeResult DeleteRange(const std::string& key,
                                                                  const std::string& range_end);
  void ClientBuilt();
  void ClientDestroyed();

 private:
  mutable std::mutex mutex_;  // guards every field below
  std::condition_variable held_changed_;
  std::map<std::string, std::string> data_;
  // Takes the failure set by FailNext, if any. REQUIRES: mutex_ held.
  std::optional<plimb::tesk::common::coordinator::Error> TakeFailureLocked();
  // Whether `key` lies in the range that `begin` and `range_end` name.
  static bool InRange(const std::string& key, const std::string& begin,
                      const std::string& range_end);

  std::optional<plimb::tesk::common::coordinator::Error> failure_;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
  std::vector<std::string> calls_;
  int live_clients_ = 0;
  int destroyed_clients_ = 0;
  std::function<void()> destroyed_hook_;
};

// A new client over `store`.
std::shared_ptr<plimb::tesk::common::coordinator::Client> NewInMemoryClient(
    std::shared_ptr<InMemoryStore> store);

}  // namespace plimb::tesk::testing
