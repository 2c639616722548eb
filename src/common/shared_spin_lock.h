// SharedSpinLock: a reader-writer lock for very short critical sections (a
// hash-map probe, an insertion, a counter check). It never blocks in the
// kernel: a thread that cannot take it spins on one 32-bit word, with the
// processor's pause hint between attempts.
//
// Writers take precedence over new readers: once a writer has announced
// itself, no new reader enters until every waiting writer has taken and
// released the lock; readers already inside finish normally. Writers among
// themselves are unordered. There is no recursion: asking again for a lock the
// thread already holds spins for ever, in shared mode too once a writer waits
// (the writer waits for this thread's first hold, the second hold for it).
//
// Thread-safe: any thread may call any member. The operations follow the
// standard shared-mutex vocabulary (lock/unlock, lock_shared/unlock_shared),
// so std::unique_lock, std::shared_lock and SharedLock below work with it.
// REQUIRES: every acquisition is paired with the release of the same mode by
// the same holder; fewer than 65,536 threads hold it in shared mode at once.
// A holder must not block or do lengthy work: waiters burn processor time.
#pragma once

#include <atomic>
#include <cstdint>

namespace plimb::tesk::common {

class SharedSpinLock {
 public:
  // Layout of the lock word.
  static constexpr uint32_t kReaderMask = 0x0000FFFFu;  // readers inside
  static constexpr uint32_t kWriterOne = 0x00010000u;   // one writer waiting or holding
  static constexpr uint32_t kWriterHeld = 0x80000000u;  // a writer holds the lock

  SharedSpinLock() = default;
  SharedSpinLock(const SharedSpinLock&) = delete;
  SharedSpinLock& operator=(const SharedSpinLock&) = delete;

  // Takes the lock in exclusive mode; returns when held.
  void lock() {
    // Announce the writer: from here on no new reader gets in.
    uint32_t word = word_.fetch_add(kWriterOne, std::memory_order_relaxed) + kWriterOne;
    for (;;) {
      // Succeeds once the readers have left and no other writer holds.
      uint32_t expected = word & ~(kReaderMask | kWriterHeld);
      if (word_.compare_exchange_weak(expected, expected | kWriterHeld,
                                      std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        break;
      }
      word = expected;
      Pause();
    }
    owner_.store(GetTid(), std::memory_order_relaxed);
  }

  // Releases exclusive mode: clears bit 31 and drops one writer in a single
  // addition (0x80000000 + 0x7FFF0000 + 0x10000 wraps to 0).
  void unlock() { word_.fetch_add(0x7FFF0000u, std::memory_order_release); }

  // Takes the lock in shared mode; returns when held.
  void lock_shared() {
    uint32_t word = word_.load(std::memory_order_relaxed);
    for (;;) {
      // Only enters while no writer waits or holds (upper bits clear).
      uint32_t expected = word & kReaderMask;
      if (word_.compare_exchange_weak(expected, expected + 1,
                                      std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return;
      }
      word = expected;
      Pause();
    }
  }

  // Releases shared mode.
  void unlock_shared() { word_.fetch_sub(1, std::memory_order_release); }

  // The calling thread's kernel thread id, asked of the kernel once per
  // thread and cached (sysutils::GetTid, so a forked child sees its own).
  static uint32_t GetTid();

  // For diagnosis and tests only; nothing may decide on these.
  // The lock word: readers in bits 0-15, writers in 16-30, bit 31 held.
  uint32_t word() const { return word_.load(std::memory_order_relaxed); }
  // The kernel thread id of the last exclusive holder (0 if none yet).
  uint32_t owner() const { return owner_.load(std::memory_order_relaxed); }

 private:
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();  // _mm_pause() without <immintrin.h>
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
  }

  std::atomic<uint32_t> word_{0};
  // Written by each exclusive holder while it holds the lock; never cleared.
  std::atomic<uint32_t> owner_{0};
};

// SharedLock holds one lock in shared mode, in the shape a condition variable
// that accepts any lockable (boost::condition_variable_any) needs to release
// and retake it around a wait. Takes the lock at construction and releases it,
// if still held, at destruction.
// Not thread-safe: one thread owns a SharedLock object.
template <typename Lock>
class SharedLock {
 public:
  explicit SharedLock(Lock& lock) : lock_(&lock) { this->lock(); }
  ~SharedLock() {
    if (owns_) lock_->unlock_shared();
  }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  // REQUIRES: not held by this object.
  void lock() {
    lock_->lock_shared();
    owns_ = true;
  }
  // REQUIRES: held by this object.
  void unlock() {
    lock_->unlock_shared();
    owns_ = false;
  }
  bool owns_lock() const { return owns_; }

 private:
  Lock* lock_;
  bool owns_ = false;
};

}  // namespace plimb::tesk::common
