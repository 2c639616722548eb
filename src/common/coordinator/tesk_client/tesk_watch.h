// TeskWatch: the native back end's watcher (Client::watcher of TeskClient).
//
// This is a shell: every operation answers at once as not supported (Watch
// -1; the others an Error with code -11003 and the text "Not Support"). It
// keeps the client's service stub, shared with the client and its TeskKV.
//
// Thread-safe: any thread may call any operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/coordinator/watcher.h"

namespace plimb::tesk::common::coordinator::teskclient {

class TeskServiceStub;

class TeskWatch : public Watcher {
 public:
  explicit TeskWatch(std::shared_ptr<TeskServiceStub> stub);
  ~TeskWatch() override;
  TeskWatch(const TeskWatch&) = delete;
  TeskWatch& operator=(const TeskWatch&) = delete;

  int64_t Watch(const Bytes& key, WatchCallback callback, std::vector<OpOption> options) override;
  Error Close(int64_t watch_id) override;
  Error Close() override;
  Error WatchKey(const std::string& key, const std::string& cookie, WatchKeyCallback callback,
                 void* arg) override;
  Error CancelWatch(const std::string& key, const std::string& cookie) override;
  Error ListWatch(const std::string& key, std::vector<std::string>* cookies) override;
  Error NotifyKeyWatcher(const std::string& key, const void* value, int value_len,
                         WatchEvent::EventType type, NotifyCallback callback,
                         void* arg) override;

 private:
  const std::shared_ptr<TeskServiceStub> stub_;
};

}  // namespace plimb::tesk::common::coordinator::teskclient
