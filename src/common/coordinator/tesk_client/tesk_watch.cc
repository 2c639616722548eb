#include "common/coordinator/tesk_client/tesk_watch.h"

#include <utility>

#include "common/error_code.h"

namespace plimb::tesk::common::coordinator::teskclient {
namespace {

Error NotSupported() { return Error(-error::COMMON_I_DONT_SUPPORT, "Not Support"); }

}  // namespace

TeskWatch::TeskWatch(std::shared_ptr<TeskServiceStub> stub) : stub_(std::move(stub)) {}

TeskWatch::~TeskWatch() = default;

int64_t TeskWatch::Watch(const Bytes&, WatchCallback, std::vector<OpOption>) { return -1; }

Error TeskWatch::Close(int64_t) { return NotSupported(); }

Error TeskWatch::Close() { return NotSupported(); }

Error TeskWatch::WatchKey(const std::string&, const std::string&, WatchKeyCallback, void*) {
  return NotSupported();
}

Error TeskWatch::CancelWatch(const std::string&, const std::string&) { return NotSupported(); }

Error TeskWatch::ListWatch(const std::string&, std::vector<std::string>*) {
  return NotSupported();
}

Error TeskWatch::NotifyKeyWatcher(const std::string&, const void*, int, WatchEvent::EventType,
                                  NotifyCallback, void*) {
  return NotSupported();
}

}  // namespace plimb::tesk::common::coordinator::teskclient
