// kx_finish_without_threads: hands the destruction of an object to
// FinishElsewhere while the process may start no thread (its thread limit,
// RLIMIT_NPROC, reached), then with threads again.
//
//   kx_finish_without_threads
//     Prints "went on, destroyed: <0|1>" once FinishElsewhere returned
//     without a thread, then "finished elsewhere" once a later hand-over ran
//     on a thread of its own. Its records go to standard error (logging is
//     not set up). Exit status 0, 3 when no limit could be set.
//
// The superuser is not held to RLIMIT_NPROC: run as root, it becomes user
// nobody first.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>

#include "common/executor/library_thread.h"

namespace {
std::atomic<bool> destroyed{false};
struct Object {
  ~Object() { destroyed.store(true); }
};
}  // namespace

int main() {
  if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
    return 3;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NPROC, &limit) != 0) return 3;
  const rlimit none{0, limit.rlim_max};
  if (setrlimit(RLIMIT_NPROC, &none) != 0) return 3;
  auto* object = new Object();
  plimb::tesk::common::FinishElsewhere([object] { delete object; });
  std::printf("went on, destroyed: %d\n", destroyed.load() ? 1 : 0);
  std::fflush(stdout);
  // The soft limit back up to the hard one needs no privilege.
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 3;
  std::promise<void> ran;
  plimb::tesk::common::FinishElsewhere([&ran] { ran.set_value(); });
  ran.get_future().wait();
  std::printf("finished elsewhere\n");
  return 0;
}
