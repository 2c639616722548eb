/*
 * Builds the process-wide Runtime on the first Get and starts its I/O threads, each looping
 * forever over an io_context of its own. NextIoContext deals those contexts out in turn, so the
 * handlers of one context all run on one thread.
 */
#include "common/rpc/runtime.h"

#include <algorithm>
#include <chrono>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "common/executor/thread_name.h"
#include "common/spin_wait.h"

namespace plimb::tesk::rpc {
namespace {

int WorkerCount() { return std::max(8, static_cast<int>(std::thread::hardware_concurrency())); }

constexpr auto kIoSpinFor = std::chrono::microseconds(50);

int IoThreadCount() {
  // 6 hardware threads give 3 and 16 give 4; an unknown count (0) gives 2.
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 2, 4);
}

}  // namespace

struct Runtime::IoThread {
  boost::asio::io_context context{1};
  // Without this guard an idle context would stop, and run_one would return at once instead of
  // blocking.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
      context.get_executor()};
  // Declared last because the thread starts here and uses the members above.
  std::thread thread{[this] {
    common::SetCurrentThreadName("rpc-io");
    Run();
  }};

  // Runs handlers; after the last ready one, polls the sockets a short while
  // (see common/spin_wait.h) before blocking, so that a busy connection
  // costs no wake-ups.
  void Run() {
    common::SpinWait spin(kIoSpinFor);
    for (;;) {
      if (context.poll() > 0) continue;
      if (!spin.Spin([this] { return context.poll() > 0; })) {
        context.run_one();
        spin.Woke();
      }
    }
  }
};

Runtime& Runtime::Get() {
  static Runtime* runtime = new Runtime();  // never destroyed
  return *runtime;
}

Runtime::Runtime() : workers_(WorkerCount()) {
  for (int i = 0; i < IoThreadCount(); ++i) {
    io_threads_.push_back(new IoThread());
    io_threads_.back()->thread.detach();
  }
}

boost::asio::io_context& Runtime::NextIoContext() {
  return io_threads_[next_io_.fetch_add(1, std::memory_order_relaxed) % io_threads_.size()]
      ->context;
}

}  // namespace plimb::tesk::rpc
