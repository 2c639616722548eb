// IdleRounds: callers that start together after an idle period, many times
// over. Each round the object under test sits idle for `idle`, then
// `callers` threads, released at once, each run one operation and report
// back. A round whose callers have not all returned within `bound` is slow;
// one still unfinished after a further `grace`, with nothing else going on
// in the object, is stalled: a caller waits for an event that has already
// come (a lost wake-up does not end by itself, a loaded machine's delays
// do). `unstick` (an unrelated operation of the object, say) then runs, so
// that such a caller can still end and the test does not hang (one still
// stuck a minute later aborts the test). Steady traffic hides lost
// wake-ups: idle, then together, is the shape that finds them.
//
// Run is called by one thread; the callers are threads of the runner's own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace plimb::tesk::testing {

class IdleRounds {
 public:
  // `op(caller, round)` runs on caller thread `caller` (0-based).
  using Op = std::function<void(int caller, int round)>;

  IdleRounds(int callers, std::chrono::milliseconds idle, std::chrono::milliseconds bound,
             std::chrono::milliseconds grace = std::chrono::seconds(20))
      : callers_(callers), idle_(idle), bound_(bound), grace_(grace) {}

  struct Outcome {
    int slow = 0;     // rounds that took longer than `bound`
    int stalled = 0;  // of those, rounds that had not ended after `grace` more
  };

  // Runs `rounds` rounds.
  Outcome Run(int rounds, const Op& op, const std::function<void()>& unstick) {
    std::vector<std::thread> threads;
    for (int c = 0; c < callers_; ++c) {
      threads.emplace_back([this, c, &op] {
        for (int seen = 0;; ++seen) {
          int round = 0;
          {
            std::unique_lock<std::mutex> lock(mu_);
            start_.wait(lock, [&] { return started_ > seen || stop_; });
            if (stop_) return;
            round = started_ - 1;
          }
          // Woken one by one: meet, then start within microseconds.
          arrived_.fetch_add(1);
          while (arrived_.load() < callers_ * (round + 1)) std::this_thread::yield();
          op(c, round);
          std::lock_guard<std::mutex> lock(mu_);
          if (++returned_ == callers_) finished_.notify_all();
        }
      });
    }
    Outcome outcome;
    for (int round = 0; round < rounds; ++round) {
      std::this_thread::sleep_for(idle_);
      std::unique_lock<std::mutex> lock(mu_);
      returned_ = 0;
      ++started_;
      start_.notify_all();
      auto all_returned = [&] { return returned_ == callers_; };
      if (finished_.wait_for(lock, bound_, all_returned)) continue;
      ++outcome.slow;
      if (finished_.wait_for(lock, grace_, all_returned)) continue;
      ++outcome.stalled;
      lock.unlock();
      unstick();
      lock.lock();
      if (!finished_.wait_for(lock, std::chrono::seconds(60),
                              [&] { return returned_ == callers_; })) {
        std::fprintf(stderr, "IdleRounds: round %d still stuck 60 s after unstick\n", round);
        std::abort();
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      start_.notify_all();
    }
    for (std::thread& thread : threads) thread.join();
    return outcome;
  }

 private:
  const int callers_;
  const std::chrono::milliseconds idle_;
  const std::chrono::milliseconds bound_;
  const std::chrono::milliseconds grace_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable start_;
  std::condition_variable finished_;
  int started_ = 0;   // rounds started
  int returned_ = 0;  // callers returned in the current round
  bool stop_ = false;
  std::atomic<int> arrived_{0};  // callers that reached their round's start
};

}  // namespace plimb::tesk::testing
