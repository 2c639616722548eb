// ElectionObserve: the observe stream of one election name inside an
// EtcdElection, with the receivers it delivers leader events to.
//
// One object stands for one stream: a replacement is a new object that takes
// over the receivers of the failed one. The election's table holds the current
// object of each name; the handlers of the stream's outstanding operation hold
// it too, so it lives until its last operation has completed.
//
// Threads: the stream's handlers run on the election's completion thread and
// its deliveries on the election's pool, one operation outstanding at a time
// (the next read is posted once the receivers have run), so `reader` and
// `response` are touched by one thread at a time. The receiver lists are
// guarded by `mutex_`, never held while a receiver runs or is released: they
// hold each receiver through a shared pointer, so that what is copied or
// dropped under the lock is never the last hold on the user's callback. A
// receiver may call Observe, its own name included; receivers added during a
// delivery hear the next event.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/support/async_stream.h>

#include "common/coordinator/callbacks.h"
#include "common/coordinator/etcd/async_call.h"
#include "kx_etcd/etcdserver/api/v3election/v3electionpb/v3election.pb.h"

namespace plimb::tesk::common::coordinator::etcd {

class ElectionObserve {
 public:
  // One receiver, shared by the lists of the stream and its replacements.
  using Receiver = std::shared_ptr<const ObserveCallback>;
  // Wraps each callback of `callbacks` (copies, made by the calling thread).
  static std::vector<Receiver> Wrap(const std::vector<ObserveCallback>& callbacks);

  // `failures`: how many streams of this name failed in a row before this one
  // (0 for the first); sets the back-off of the next replacement.
  ElectionObserve(std::string name, int failures) : name(std::move(name)), failures(failures) {}
  ElectionObserve(const ElectionObserve&) = delete;
  ElectionObserve& operator=(const ElectionObserve&) = delete;

  // Appends `receivers`; they hear the next event.
  void AddReceiver(const std::vector<Receiver>& receivers);
  // Appends every receiver of the stream to `*receivers`.
  // REQUIRES: receivers != nullptr.
  void GetReceivers(std::vector<Receiver>* receivers);
  // Calls every receiver, in the order they were added, with `result`.
  void CallReceiver(const LeaderResult& result);

  const std::string name;
  // The record that started the stream: it holds the stream's context (with
  // the token, no deadline). Set before the start.
  std::shared_ptr<AsyncCall> call;
  uint64_t call_id = 0;  // the start's call id
  std::unique_ptr<grpc::ClientAsyncReader<v3electionpb::LeaderResponse>> reader;
  v3electionpb::LeaderResponse response;  // filled by each read
  // Streams of this name that failed in a row; reset by a leader event.
  std::atomic<int> failures;

 private:
  std::mutex mutex_;  // guards the two lists below
  std::vector<Receiver> receivers_read_;   // delivered to
  std::vector<Receiver> receivers_added_;  // added since the last delivery
};

}  // namespace plimb::tesk::common::coordinator::etcd
