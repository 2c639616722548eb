// RetryRule: the one rule by which every etcd object paces the attempts of an
// operation it tries again (a unary call, a token step, a campaign, a
// re-opened watch or observe stream), and the rules the objects use.
//
// Attempts are numbered from 1, and "attempts" always counts them all, the
// first included: a rule of 4 attempts makes the first and at most three
// more. After attempt n failed, attempt n + 1 follows PauseAfter(n) later:
// at once for the first `immediate` failures, then `first_pause`, doubling
// with every further failure up to `max_pause`.
//
// Thread-safe: the rules are constants; the functions only compute.
#pragma once

#include <algorithm>
#include <chrono>

namespace plimb::tesk::common::coordinator::etcd {

struct RetryRule {
  // max_attempts for an operation tried again until it succeeds or its
  // object stops.
  static constexpr int kNoLimit = 0;

  int max_attempts;
  int immediate;  // failures answered at once, before the pauses begin
  std::chrono::milliseconds first_pause;
  std::chrono::milliseconds max_pause;

  // A rule that tries `attempts` times in all, without pauses.
  static constexpr RetryRule Immediate(int attempts) {
    return RetryRule{attempts, attempts, std::chrono::milliseconds(0),
                     std::chrono::milliseconds(0)};
  }

  // Whether attempt `failed` (from 1), which failed, may be followed by another.
  constexpr bool MayRetry(int failed) const {
    return max_attempts == kNoLimit || failed < max_attempts;
  }

  // The pause between attempt `failed` (from 1), which failed, and the next.
  constexpr std::chrono::milliseconds PauseAfter(int failed) const {
    if (failed <= immediate) return std::chrono::milliseconds(0);
    // Doubling 30 times passes every cap a rule sets; no overflow past it.
    const int doublings = std::min(failed - immediate - 1, 30);
    const auto pause = first_pause * (int64_t{1} << doublings);
    return std::min<std::chrono::milliseconds>(pause, max_pause);
  }
};

// A failed unary key-value, transaction, lease or election call that is worth
// a retry: 4 attempts, pauses of 100, 200 and 400 ms.
inline constexpr RetryRule kCallRetry{4, 0, std::chrono::milliseconds(100),
                                      std::chrono::milliseconds(400)};

// A campaign not (yet) won: tried again every 500 ms until it is won, its
// token step fails or its election is destroyed.
inline constexpr RetryRule kCampaignRetry{RetryRule::kNoLimit, 0, std::chrono::milliseconds(500),
                                          std::chrono::milliseconds(500)};

// An observe stream that failed: replaced at once the first time, then after
// 100 ms doubling up to 5 s while replacements keep failing.
inline constexpr RetryRule kObserveReopen{RetryRule::kNoLimit, 1, std::chrono::milliseconds(100),
                                          std::chrono::milliseconds(5000)};

// The watch stream that failed: opened again after 1 s, doubling up to 8 s
// while openings keep failing.
inline constexpr RetryRule kWatchReopen{RetryRule::kNoLimit, 0, std::chrono::milliseconds(1000),
                                        std::chrono::milliseconds(8000)};

// Switching the cluster's authentication on while a client is made: 3
// attempts, no pause.
inline constexpr RetryRule kEnableAuthRetry = RetryRule::Immediate(3);

}  // namespace plimb::tesk::common::coordinator::etcd
