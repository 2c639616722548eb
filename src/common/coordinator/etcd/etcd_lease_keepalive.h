// EtcdLease::LeaseKeepAlive: the record of one lease that the keep-alive
// engine keeps alive (etcd_lease.h), held through std::shared_ptr by the
// manager's maps and by the callbacks that name it.
//
// A record lives from the lease's first KeepAlive until the lease ends: lost
// (its deadline passed without an answer), revoked here, or the manager
// closed. Meanwhile it owns one keep-alive stream at a time; a broken stream
// is given up and the schedule opens a new one, while the record, its
// receivers and its deadline stay. Close ends the record once: the receivers
// get the final result, and nothing after it.
//
// Receivers are never called here: each delivery is posted, with the
// receivers it goes to, to the manager's delivery thread
// (delivery_thread.h), in the order the record takes results in, so the
// final result is always the last one a receiver gets. Close hands the
// receivers themselves over with the final delivery: a closed record holds
// no user object, and the receivers are released on the delivery thread.
//
// Thread-safety: every member may be called from any thread; the comment of
// each field says which mutex guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/coordinator/callbacks.h"
#include "common/coordinator/etcd/etcd_lease.h"
#include "common/coordinator/etcd/delivery_thread.h"
#include "common/coordinator/lease_results.h"

namespace plimb::tesk::common::coordinator::etcd {

class EtcdLease::LeaseKeepAlive {
 public:
  using Clock = std::chrono::steady_clock;
  using Receiver = std::shared_ptr<const KeepAliveCallback>;

  // A record whose lease counts as lost after `deadline`, with its first
  // receiver; its deliveries go to `deliveries`.
  LeaseKeepAlive(int64_t lease_id, TimePoint deadline, Receiver receiver,
                 std::shared_ptr<DeliveryThread> deliveries);
  LeaseKeepAlive(const LeaseKeepAlive&) = delete;
  LeaseKeepAlive& operator=(const LeaseKeepAlive&) = delete;

  const int64_t lease_id;

  // Appends `receiver`; false when the record is closed (nothing is added).
  bool AddReceiver(Receiver receiver);

  // Takes one good answer in: moves the deadline (EtcdLease::DeadlineAfter,
  // and never past the request's send time + ttl), posts its delivery unless
  // the record is closed, and returns when the next keep-alive is due (1 s
  // later; at once for a ttl of 1).
  TimePoint SetResult(const LeaseKeepAliveResult& result);

  // Ends the record once: gives its stream up and posts the delivery of
  // `result` to every receiver but the first `skip`, handing the receivers
  // over with it. False, and nothing delivered, when it was closed already
  // ("repeat close").
  bool Close(const LeaseKeepAliveResult& result, size_t skip = 0);
  bool closed() const;

  // The stream: Install sets it when the record has none and is open; Drop
  // gives `stream` up (Close on it) when it is still the record's stream.
  std::shared_ptr<KeepAliveStream> stream() const;
  bool InstallStream(const std::shared_ptr<KeepAliveStream>& stream);
  bool DropStream(const std::shared_ptr<KeepAliveStream>& stream);

  // Time fields.
  TimePoint deadline() const;
  bool Expired(TimePoint now) const;  // the deadline lies before `now`
  bool InflightExpired(TimePoint now) const;  // the request's 2 s have passed
  // Marks a request written now: inflight_deadline = now + 2 s, request_timepoint = now.
  void MarkRequest(TimePoint now);
  void MarkEnqueued(TimePoint now);
  // A copy of the time fields, for log records.
  struct Times {
    TimePoint last_response, next, enqueue, request, deadline;
    int64_t last_response_ttl = 0;
  };
  Times times() const;

 private:
  // Posts the delivery of `result` to `receivers` but the first `skip`; the
  // task holds `receivers` until it has run.
  // REQUIRES: mutex_ held (deliveries keep the order of the record's results).
  void PostDelivery(const LeaseKeepAliveResult& result, std::vector<Receiver> receivers,
                    size_t skip);

  const std::shared_ptr<DeliveryThread> deliveries_;

  mutable std::mutex stream_mutex;  // guards stream_
  std::shared_ptr<KeepAliveStream> stream_;  // null between streams and once closed

  mutable std::mutex timepoint_mutex;  // guards the time fields below
  TimePoint deadline_;
  TimePoint last_response_timepoint_{};
  TimePoint next_timepoint_{};
  int64_t last_response_ttl_ = 0;
  TimePoint enqueue_timepoint_{};
  TimePoint request_timepoint_{};

  mutable std::mutex inflight_mutex;  // guards inflight_deadline_
  TimePoint inflight_deadline_;

  // Guards closed_ and receivers_, and orders the deliveries' posts. Taken
  // before stream_mutex and the delivery thread's own lock; never held while
  // user code runs or a receiver is released.
  mutable std::mutex mutex_;
  bool closed_ = false;  // set once by Close
  // Every receiver, in order of registration; appended to until Close moves
  // them all into the final delivery.
  std::vector<Receiver> receivers_;
};

}  // namespace plimb::tesk::common::coordinator::etcd
