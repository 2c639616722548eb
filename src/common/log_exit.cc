#include "common/log_exit.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include <boost/log/core/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sources/record_ostream.hpp>

#include "common/log_sinks.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::log_detail {
namespace {

namespace blog = boost::log;

// Set by the close at exit, never cleared.
std::atomic<bool> g_closed{false};
// Statements under way on every thread, and on this thread (a message value
// may itself log). Counted before g_closed is read, so that the close, which
// sets g_closed before it reads the count, sees every statement that missed it.
std::atomic<int64_t> g_under_way{0};
thread_local int64_t t_under_way = 0;

// How long the close at exit waits for the statements of other threads, and
// then for the file sinks to write out their queues.
constexpr std::chrono::seconds kExitWait{2};

// The handler registered with std::atexit (twice; the second run finds it
// done). Waits for the statements of the other threads: those of the exiting
// thread (an exit from inside a statement) cannot finish before it returns.
// The wait is bounded: a statement may be blocked for good in a sink (a
// console whose reader is gone), and exit must end all the same. Then the
// file sinks write out their queues, for at most kExitWait more (a slow or
// stuck drive must not hold exit either): what is left is dropped, and the
// counts no report carried go to standard error. The other sinks are
// flushed only when every statement ended and every file sink is done: a
// blocked sink's flush would block too, and a core flush waits for every
// file sink's thread. What the file sinks' flush finds lost goes to
// standard error as well.
void CloseAtExit() {
  if (g_closed.exchange(true, std::memory_order_seq_cst)) return;
  const auto give_up = std::chrono::steady_clock::now() + kExitWait;
  bool settled = true;
  while (g_under_way.load(std::memory_order_seq_cst) > t_under_way) {
    if (std::chrono::steady_clock::now() >= give_up) {
      settled = false;
      break;
    }
    struct timespec rest = {0, 100000};
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
  }
  const bool written = CloseFileSinks(std::chrono::steady_clock::now() + kExitWait);
  if (settled && written) {
    blog::core::get()->flush();
    ReportUnreportedOnStandardError();
  }
}

// What a statement touches that Boost.Log or the facade builds on first use,
// except the pool of record streams (RegisterCloseAfterRecordStream): the
// module loggers (and the logger repository and attribute names behind
// them), the facade's hold on the core and the slot of a record's severity
// (set when a record is opened; a record that opens is dropped unwritten).
void BuildStatementParts() {
  ModuleLogger* const loggers[] = {
      &common_logger::get(),      &coordinator_logger::get(),
      &indexclient_logger::get(), &index_logger::get(),
      &chunkmaster_logger::get(), &chunkclient_logger::get(),
      &chunkserver_logger::get(), &network_logger::get(),
      &kv_logger::get(),          &kc_logger::get(),
      &km_logger::get(),          &gc_logger::get(),
      &fsmaster_logger::get(),    &slot_logger::get(),
      &store_logger::get(),       &streamfsclient_logger::get(),
      &chunkmaster_agent_logger::get(), &blkclient_logger::get(),
      &streamfsmds_logger::get(), &db_logger::get()};
  (void)Logger::Enabled();
  InstallConsoleSink();
  loggers[0]->open_record(blog::keywords::severity = blog::trivial::trace);
}

// In the child of a fork only the forking thread runs on: the statements the
// other threads had under way will never end there.
void CountOnlyThisThreadAfterFork() {
  g_under_way.store(t_under_way, std::memory_order_relaxed);
}

}  // namespace

void RegisterCloseAtExit() {
  static const bool registered = [] {
    BuildStatementParts();
    ::pthread_atfork(nullptr, nullptr, &CountOnlyThisThreadAfterFork);
    return std::atexit(&CloseAtExit) == 0;
  }();
  (void)registered;
}

void RegisterCloseAfterRecordStream() {
  static const bool registered = std::atexit(&CloseAtExit) == 0;
  (void)registered;
}

void MakeRecordStreamAndRegisterClose() {
  RegisterCloseAtExit();
  blog::record record =
      common_logger::get().open_record(blog::keywords::severity = blog::trivial::fatal);
  if (!record) return;
  blog::aux::stream_provider<char>::release_compound(
      blog::aux::stream_provider<char>::allocate_compound(record));
  RegisterCloseAfterRecordStream();
}

bool EnterStatement() {
  RegisterCloseAtExit();
  g_under_way.fetch_add(1, std::memory_order_seq_cst);
  if (g_closed.load(std::memory_order_seq_cst)) {
    g_under_way.fetch_sub(1, std::memory_order_release);
    return false;
  }
  ++t_under_way;
  return true;
}

void LeaveStatement() {
  --t_under_way;
  g_under_way.fetch_sub(1, std::memory_order_release);
}

}  // namespace plimb::tesk::log_detail
