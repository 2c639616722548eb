// Client: the coordinator client, one object per connection to a coordination
// store, built by Builder and held through a std::shared_ptr.
//
// A client owns one object per area of service: `kv` (every back end), and
// `watcher`, `lease` and `lock` (each may be empty: the native back end has no
// lease and no lock). Back-end constructors fill them; they never change
// afterwards, and are destroyed with the client in the order lock, lease,
// watcher, kv.
//
// Threads: any thread may call any operation; the client itself holds no lock
// and the area objects synchronise themselves. Destroying the client must not
// overlap calls on it (callers keep a shared_ptr while they call). The last
// reference may be dropped inside a continuation or callback of the client
// itself: the etcd client then finishes its destruction on another thread.
//
// Forwarders pass their arguments on to the area object. On a client whose
// area object is empty they answer "not supported" without reaching through
// it: an Error, or a ready future of a result, with code -11003 and the text
// "Not Support"; BeginTxn gives an empty pointer and Do a future without a
// state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/coordinator/callbacks.h"
#include "common/coordinator/election.h"
#include "common/coordinator/error.h"
#include "common/coordinator/future/future.h"
#include "common/coordinator/kv.h"
#include "common/coordinator/lease.h"
#include "common/coordinator/lease_results.h"
#include "common/coordinator/lock.h"
#include "common/coordinator/lock_results.h"
#include "common/coordinator/op/op.h"
#include "common/coordinator/op_result.h"
#include "common/coordinator/slice.h"
#include "common/coordinator/txn.h"
#include "common/coordinator/watch_event.h"
#include "common/coordinator/watcher.h"

namespace plimb::tesk::common::coordinator {

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Destroys lock, lease, watcher and kv, in that order (the reverse of their
  // declaration).
  virtual ~Client() = default;

  // A new election object for the election `name`, campaigning under the
  // lease `lease_id`; empty when the back end has no elections.
  virtual std::shared_ptr<Election> NewElection(const std::string& name, int64_t lease_id) = 0;

  // Runs up to `max` of the back end's queued callbacks on the calling thread
  // and returns how many ran. The base body runs none and returns 0.
  virtual int Completion(int max);

  // Key-value forwarders (kv).
  std::unique_ptr<Txn> BeginTxn();
  future::Future<OpResult> Do(const Op& op);

  // Watch forwarders (watcher).
  Error CloseWatch(int64_t watch_id);
  Error CloseWatch();
  Error WatchKey(const std::string& key, const std::string& cookie,
                 WatchKeyCallback callback, void* arg);
  Error CancelWatch(const std::string& key, const std::string& cookie);
  Error ListWatch(const std::string& key, std::vector<std::string>* cookies);
  Error NotifyKeyWatcher(const std::string& key, const void* value, int value_len,
                         WatchEvent::EventType type, NotifyCallback callback, void* arg);

  // Lease forwarders (lease).
  future::Future<LeaseGrantResult> Grant(int64_t ttl);
  future::Future<LeaseRevokeResult> Revoke(int64_t lease_id);
  future::Future<LeaseTimeToLiveResult> TimeToLive(int64_t lease_id);
  future::Future<LeaseLeasesResult> Leases();
  Error KeepAlive(int64_t lease_id, KeepAliveCallback callback);
  Error CloseLease();

  // Lock forwarders (lock).
  future::Future<LockResult> AcquireLock(const Bytes& key, int64_t ttl,
                                         const Lock::AcquireLockErrorReport& report);
  future::Future<UnlockResult> Unlock(const Bytes& key);

  std::unique_ptr<KV> kv;
  std::unique_ptr<Watcher> watcher;
  std::unique_ptr<Lease> lease;
  std::unique_ptr<Lock> lock;

 protected:
  Client() = default;
};

}  // namespace plimb::tesk::common::coordinator
