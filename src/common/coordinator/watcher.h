// Watcher: the watch area of a coordinator client (Client::watcher).
// Thread-safe: any thread may call any operation. Watch callbacks run on the
// back end's threads, or, for back ends that queue them, on the thread that
// calls Client::Completion. An operation a back end does not offer answers -1
// (Watch) or an Error with the text "Not Support".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/coordinator/callbacks.h"
#include "common/coordinator/error.h"
#include "common/coordinator/op/op_option.h"
#include "common/coordinator/slice.h"
#include "common/coordinator/watch_event.h"

namespace plimb::tesk::common::coordinator {

class Watcher {
 public:
  virtual ~Watcher() = default;

  // Starts a watch of `key` (with options, of a range) and returns its id;
  // `callback` receives each answer.
  virtual int64_t Watch(const Bytes& key, WatchCallback callback,
                        std::vector<OpOption> options) = 0;

  // Ends one watch.
  virtual Error Close(int64_t watch_id) = 0;

  // Ends every watch.
  virtual Error Close() = 0;

  // Registers the caller, named by `cookie`, as a watcher of `key`; `callback`
  // is called with `arg` for each change.
  virtual Error WatchKey(const std::string& key, const std::string& cookie,
                         WatchKeyCallback callback, void* arg) = 0;

  // Removes that registration.
  virtual Error CancelWatch(const std::string& key, const std::string& cookie) = 0;

  // Fills `*cookies` with the registrations of `key`.
  virtual Error ListWatch(const std::string& key, std::vector<std::string>* cookies) = 0;

  // Tells the watchers of `key` about a change (`value_len` bytes at `value`
  // and the event type) and reports their answers to `callback` with `arg`.
  virtual Error NotifyKeyWatcher(const std::string& key, const void* value, int value_len,
                                 WatchEvent::EventType type, NotifyCallback callback,
                                 void* arg) = 0;
};

}  // namespace plimb::tesk::common::coordinator
