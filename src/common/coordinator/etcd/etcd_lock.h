// EtcdLock: the Lock of an EtcdClient, over etcd's Lock service. Each lock is
// bound to a lease of its own: AcquireLock grants a lease of the lock's TTL
// through the client, keeps it alive (the lease manager counts its first
// deadline from the grant), and asks etcd to lock the name under it; the
// result carries the lock key that etcd made. A held lock whose lease is lost
// is forgotten and reported to the acquire's callback with the lock key and
// the code (11904, say); nothing is revoked then. Unlock revokes the lock's
// lease, then unlocks the key.
//
// Threads: callers' threads run AcquireLock and Unlock; neither waits for
// etcd. The lock's completion thread runs the lock and unlock answers. The
// lease manager's completion thread runs the steps that follow a grant or a
// revoke; its delivery thread runs the keep-alive receivers, hence the
// reports, with no lock of the library held: a report may call the client
// (AcquireLock, Unlock, Revoke) and wait for the result. While it runs, the
// client's other keep-alive receivers wait. The continuations of
// AcquireLock's and Unlock's futures run on the lock's own delivery thread
// ("etcd-lock-cb", delivery_thread.h, started with the first of them), one
// at a time and in the order they were completed, never on a completion
// thread: they may wait for any result too (common/executor/wait_rule.h).
// One completed after the lock object is gone runs on a thread of its own
// ("kx-finish"), or on the caller's that completes it.
//
// Ownership: the client owns the lock object and outlives it; the client's
// lease object outlives it too (the client destroys the lock first). What the
// lease manager's threads may still run after the lock object is gone reaches
// its state only through a weak reference and a gate that the destructor
// closes, so it never runs into a destroyed lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/future/future.h"
#include "common/coordinator/lock.h"
#include "common/coordinator/lock_results.h"
#include "common/coordinator/slice.h"
// The constructor takes the service's generated stub: a class nested in the
// service's class, which only the generated header declares.
#include "kx_etcd/etcdserver/api/v3lock/v3lockpb/v3lock.grpc.pb.h"

namespace plimb::tesk::common::coordinator {
class Client;
}  // namespace plimb::tesk::common::coordinator

namespace plimb::tesk::common::coordinator::etcd {

class EtcdLock final : public Lock {
 public:
  // Starts the completion thread. `client` grants, keeps alive and revokes
  // the locks' leases.
  // REQUIRES: `client` outlives this object; its lease object, when there is
  // one, is in place already.
  EtcdLock(std::unique_ptr<v3lockpb::Lock::Stub> stub, std::shared_ptr<AuthToken> token,
           Client* client);
  // Closes the gate (waiting for callbacks under way on other threads), shuts
  // the window down and drains it, joins the completion thread. Leases are
  // neither revoked nor released from their keep-alive. A report may release
  // the last reference to the client: the report then goes on, and the lock
  // object is gone when it returns.
  // REQUIRES: not called on the lock's own completion thread.
  ~EtcdLock() override;
  EtcdLock(const EtcdLock&) = delete;
  EtcdLock& operator=(const EtcdLock&) = delete;

  // Locks the name `key` (its bytes up to the first zero byte) under a new
  // lease of `ttl` seconds. The future carries the lock key; or the grant's,
  // keep-alive's or token's error with an empty key; or 11906 "The lock was
  // not obtained within the ttl time, please try again." when another holder
  // kept it for `ttl` seconds (the lease is then revoked); {-1, "lock ttl
  // must be positive"} for a `ttl` of 0 or less; -1 "Lock answer names a
  // lock key already held." or "Lock answer names a lease already holding a
  // lock." when etcd's answer does (the locks held stay as they are).
  // `report` (may be empty) hears of the held lock's loss once.
  future::Future<LockResult> AcquireLock(const Bytes& key, int64_t ttl,
                                         AcquireLockErrorReport report) override;

  // Releases the lock whose key AcquireLock returned: revokes its lease (when
  // it is held here), then sends the unlock; the future carries etcd's
  // answer. A key not held here is logged and unlocked all the same.
  future::Future<UnlockResult> Unlock(const Bytes& key) override;

 private:
  class State;  // etcd_lock.cc; shared with the callbacks

  void AsyncCompletionRPC();

  const std::shared_ptr<State> state_;
  std::thread cq_thread;
};

}  // namespace plimb::tesk::common::coordinator::etcd
