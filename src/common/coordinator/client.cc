/*
 * Routes each client call to the area object that serves it, testing that object's pointer on
 * every call. Calls that return an Error answer for an absent object directly, while the lease and
 * lock calls that return a future wrap the same Error with ReadyError. The key-value calls carry
 * no such error, so their callers must test what they get. The pointers are read without a lock,
 * which relies on them staying fixed after construction.
 */
#include "common/coordinator/client.h"

#include <utility>

#include "common/coordinator/ready_future.h"
#include "common/error_code.h"

namespace plimb::tesk::common::coordinator {
namespace {

// The answer of a forwarder whose area object this client does not have
// (-11003, the back ends' code for an operation they do not offer).
Error NotSupported() { return Error(-error::COMMON_I_DONT_SUPPORT, "Not Support"); }

}  // namespace

// The limit is ignored, so a caller that repeats this until it returns 0 stops after the first
// call.
int Client::Completion(int /*max*/) { return 0; }

std::unique_ptr<Txn> Client::BeginTxn() { return kv ? kv->BeginTxn() : nullptr; }

future::Future<OpResult> Client::Do(const Op& op) {
  return kv ? kv->Do(op) : future::Future<OpResult>();
}

Error Client::CloseWatch(int64_t watch_id) {
  return watcher ? watcher->Close(watch_id) : NotSupported();
}

Error Client::CloseWatch() { return watcher ? watcher->Close() : NotSupported(); }

// Without a watcher the callback is dropped uncalled and arg is not touched.
Error Client::WatchKey(const std::string& key, const std::string& cookie,
                       WatchKeyCallback callback, void* arg) {
  return watcher ? watcher->WatchKey(key, cookie, callback, arg) : NotSupported();
}

Error Client::CancelWatch(const std::string& key, const std::string& cookie) {
  return watcher ? watcher->CancelWatch(key, cookie) : NotSupported();
}

// Without a watcher the list is left as it was, so only the returned Error tells this apart from a
// key with no cookies.
Error Client::ListWatch(const std::string& key, std::vector<std::string>* cookies) {
  return watcher ? watcher->ListWatch(key, cookies) : NotSupported();
}

Error Client::NotifyKeyWatcher(const std::string& key, const void* value, int value_len,
                               WatchEvent::EventType type, NotifyCallback callback,
                               void* arg) {
  return watcher ? watcher->NotifyKeyWatcher(key, value, value_len, type, callback, arg)
                 : NotSupported();
}

// The result type is spelled out for ReadyError because an Error alone does not name it, and both
// arms must give the same future type.
future::Future<LeaseGrantResult> Client::Grant(int64_t ttl) {
  return lease ? lease->Grant(ttl) : ReadyError<LeaseGrantResult>(NotSupported());
}

future::Future<LeaseRevokeResult> Client::Revoke(int64_t lease_id) {
  return lease ? lease->Revoke(lease_id) : ReadyError<LeaseRevokeResult>(NotSupported());
}

future::Future<LeaseTimeToLiveResult> Client::TimeToLive(int64_t lease_id) {
  return lease ? lease->TimeToLive(lease_id)
               : ReadyError<LeaseTimeToLiveResult>(NotSupported());
}

future::Future<LeaseLeasesResult> Client::Leases() {
  return lease ? lease->Leases() : ReadyError<LeaseLeasesResult>(NotSupported());
}

// Moving the by-value callback on saves a copy of the std::function.
Error Client::KeepAlive(int64_t lease_id, KeepAliveCallback callback) {
  return lease ? lease->KeepAlive(lease_id, std::move(callback)) : NotSupported();
}

Error Client::CloseLease() { return lease ? lease->Close() : NotSupported(); }

future::Future<LockResult> Client::AcquireLock(const Bytes& key, int64_t ttl,
                                               const Lock::AcquireLockErrorReport& report) {
  return lock ? lock->AcquireLock(key, ttl, report) : ReadyError<LockResult>(NotSupported());
}

future::Future<UnlockResult> Client::Unlock(const Bytes& key) {
  return lock ? lock->Unlock(key) : ReadyError<UnlockResult>(NotSupported());
}

}  // namespace plimb::tesk::common::coordinator
