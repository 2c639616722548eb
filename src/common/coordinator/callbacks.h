// Callback types of the coordinator interfaces. Every back end uses these
// names; each comment says what the callback receives. Which thread runs a
// callback is the back end's contract (the header of the interface that takes
// it says: watcher.h, lease.h, lock.h, election.h).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/coordinator/election_results.h"
#include "common/coordinator/lease_results.h"
#include "common/coordinator/watch_event.h"
#include "common/coordinator/watch_results.h"

namespace plimb::tesk::common::coordinator {

// Receives each answer of a watch started with Watcher::Watch.
using WatchCallback = std::function<void(WatchResult)>;

// Receives each change of a key registered with Watcher::WatchKey: the
// registration's context, a code (0 for a change), the key, the watcher's
// cookie, the event, and a pointer through which it writes its answer code.
using WatchKeyCallback = void (*)(void* arg, int code, std::string key,
                                  std::string cookie, const WatchEvent& event,
                                  int* result);

// Receives the outcome of Watcher::NotifyKeyWatcher: the context, a code, the
// watchers' answers and their count.
using NotifyCallback = void (*)(void* arg, int code,
                                std::vector<NotifyResult> results, int count);

// Receives each keep-alive outcome of a lease kept alive with Lease::KeepAlive.
using KeepAliveCallback = std::function<void(const LeaseKeepAliveResult&)>;

// Told (lock key, code) when a lock taken with Lock::AcquireLock is lost.
using AcquireLockErrorReport = std::function<void(const std::string& key, int code)>;

// Receives each new leader of an election observed with Election::Observe.
using ObserveCallback = std::function<void(LeaderResult)>;

}  // namespace plimb::tesk::common::coordinator
