/*
 * Drives a SharedSpinLock from several threads and compares its raw word with exact values, so a
 * change of the bit layout fails here as surely as broken exclusion. In those values each reader
 * inside counts 1, each writer counts 0x10000 from the time it queues until it unlocks, and
 * 0x80000000 is added while a writer holds the lock. Threads are steered through atomics and
 * polling, and the locking tests end by checking that the word is back to 0. The last two tests
 * cover the thread id that the lock reports for its owner.
 */
#include "common/shared_spin_lock.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/thread_id.h"

namespace plimb::tesk::common {
namespace {

// Waits until `done()` holds. The deadline only guards against a hang; no
// outcome depends on how long anything takes.
template <typename Pred>
bool Eventually(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(SharedSpinLock, WaitingWriterHoldsOffNewReadersUntilItIsThrough) {
  SharedSpinLock lock;
  for (int i = 0; i < 3; ++i) lock.lock_shared();
  EXPECT_EQ(lock.word(), 3u);

  std::atomic<bool> release_writer{false};
  std::atomic<uint32_t> writer_tid{0};
  std::thread writer([&] {
    lock.lock();
    // Stored only after lock() has returned, and a thread id is not 0, so a non-zero value tells
    // the main thread that the writer is inside.
    writer_tid = SharedSpinLock::GetTid();
    while (!release_writer) std::this_thread::yield();
    lock.unlock();
  });
  // 0x10003 is one queued writer (0x10000) over three readers. The fourth reader must start only
  // after this, or it could join the first three before there is a writer to wait for.
  ASSERT_TRUE(Eventually([&] { return lock.word() == 0x10003u; }));

  std::atomic<bool> reader_in{false};
  std::thread reader([&] {
    lock.lock_shared();
    reader_in = true;
  });

  lock.unlock_shared();
  lock.unlock_shared();
  EXPECT_EQ(lock.word(), 0x10001u);
  lock.unlock_shared();
  ASSERT_TRUE(Eventually([&] { return writer_tid != 0; }));
  EXPECT_EQ(lock.word(), 0x80010000u);
  EXPECT_EQ(lock.owner(), writer_tid.load());
  EXPECT_FALSE(reader_in) << "a reader entered while the writer held the lock";

  release_writer = true;
  writer.join();
  reader.join();
  EXPECT_TRUE(reader_in);
  // The reader thread ended without unlocking, so its share is still counted as 1; the main thread
  // gives it back.
  EXPECT_EQ(lock.word(), 1u);
  lock.unlock_shared();
  EXPECT_EQ(lock.word(), 0u);
}

TEST(SharedSpinLock, WritersQueuedBehindAReaderTakeTurns) {
  SharedSpinLock lock;
  lock.lock_shared();

  std::atomic<int> holders{0};
  std::atomic<int> done{0};
  std::atomic<bool> go_on{false};
  auto writer = [&] {
    lock.lock();
    ++holders;
    while (!go_on) std::this_thread::yield();
    // Cleared while the lock is still held, so one `true` lets exactly one writer out; cleared
    // after unlock(), it could let the next one through as well.
    go_on = false;
    --holders;
    lock.unlock();
    ++done;
  };
  std::thread w1(writer), w2(writer);
  ASSERT_TRUE(Eventually([&] { return lock.word() == 0x20001u; }));

  lock.unlock_shared();
  ASSERT_TRUE(Eventually([&] { return holders == 1; }));
  EXPECT_EQ(lock.word(), 0x80020000u);

  go_on = true;
  // `holders == 1` alone already holds for the first writer; `done == 1` adds that this one has
  // unlocked, so the holder is the second and the word has dropped from 0x80020000 to 0x80010000.
  ASSERT_TRUE(Eventually([&] { return done == 1 && holders == 1; }));
  EXPECT_EQ(lock.word(), 0x80010000u);

  go_on = true;
  w1.join();
  w2.join();
  EXPECT_EQ(holders, 0);
  EXPECT_EQ(lock.word(), 0u);
}

TEST(SharedSpinLock, ReadersShareTheLock) {
  SharedSpinLock lock;
  constexpr int kReaders = 4;
  std::atomic<int> inside{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      std::shared_lock<SharedSpinLock> guard(lock);
      ++inside;
      // Leaves only once every reader is inside at the same time.
      EXPECT_TRUE(Eventually([&] { return inside == kReaders; }));
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(lock.word(), 0u);
}

TEST(SharedSpinLock, NoLostUpdateAndNoTornReadUnderContention) {
  SharedSpinLock lock;
  // Guarded by `lock`: written together, so a reader must see them equal.
  int64_t a = 0, b = 0;
  constexpr int kWriters = 4, kReaders = 4, kRounds = 20000;
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock<SharedSpinLock> guard(lock);
        ++a;
        ++b;
      }
      --writers_left;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (writers_left > 0) {
        std::shared_lock<SharedSpinLock> guard(lock);
        if (a != b) ++torn;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(a, int64_t{kWriters} * kRounds);
  EXPECT_EQ(b, a);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(lock.word(), 0u);
}

TEST(SharedLock, ConditionVariableWaitsInSharedMode) {
  SharedSpinLock lock;
  std::condition_variable_any cv;
  bool ready = false;  // guarded by `lock`
  std::atomic<bool> waiter_done{false};

  std::thread waiter([&] {
    SharedLock<SharedSpinLock> shared(lock);
    cv.wait(shared, [&] { return ready; });
    EXPECT_TRUE(shared.owns_lock());
    waiter_done = true;
  });
  {
    std::unique_lock<SharedSpinLock> guard(lock);
    ready = true;
  }
  // A notification reaches only a thread that is already waiting, so it is repeated until the
  // waiter has finished; extra ones do no harm, as the predicate is checked again.
  while (!waiter_done) {
    cv.notify_all();
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(lock.word(), 0u);
}

TEST(SharedSpinLock, GetTidIsTheKernelThreadIdOfTheCaller) {
  uint32_t mine = SharedSpinLock::GetTid();
  EXPECT_EQ(mine, static_cast<uint32_t>(::syscall(SYS_gettid)));
  EXPECT_EQ(SharedSpinLock::GetTid(), mine);
  uint32_t other = 0;
  std::thread([&] { other = SharedSpinLock::GetTid(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

TEST(SharedSpinLock, GetTidInAForkedChildIsTheChildsOwn) {
  // The parent's thread has its id cached; the child's only thread must not
  // inherit it.
  const uint32_t parent = SharedSpinLock::GetTid();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child answers only through its exit status: a failed EXPECT in its copy of the process
  // would not reach the parent's results.
  if (pid == 0) {
    const uint32_t child = static_cast<uint32_t>(::syscall(SYS_gettid));
    ::_exit(child != parent && SharedSpinLock::GetTid() == child &&
                    static_cast<uint32_t>(sysutils::GetTid()) == child
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child reported its parent's thread id";
}

}  // namespace
}  // namespace plimb::tesk::common
