#include "tesk_log/assertion.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/stacktrace.hpp>

#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::assertion {

std::atomic<bool> g_raise_abort{true};

bool RaiseAbort() { return g_raise_abort.load(std::memory_order_relaxed); }

void SetRaiseAbort(bool raise_abort) {
  g_raise_abort.store(raise_abort, std::memory_order_relaxed);
}

void Fail(const char* condition, const char* file, int line, const char* function,
          const char* pretty_function) {
  const bool abort_mode = RaiseAbort();
  const char* slash = std::strrchr(file, '/');
  const char* base = slash != nullptr ? slash + 1 : file;

  std::printf(abort_mode ? "tesk abort `%s' failed at %s:%d: %s.\n"
                         : "tesk fatal `%s' failed at %s:%d: %s.\n",
              condition, base, line, pretty_function);
  // The signal ends the process without flushing stdio: a pipe or file would
  // lose the line.
  std::fflush(stdout);

  const std::string trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  std::fprintf(stderr, "%s\n", trace.c_str());
  std::fflush(stderr);

  {  // the statement ends before the signal, whose handler may exit
    log_detail::Statement statement(boost::log::trivial::fatal, 0, 0);
    if (statement.Admit()) {  // no rate limit: tests 1 to 3 decide
      for (boost::log::record record = log_detail::OpenRecord(common_logger::get(), statement);
           !!record;) {
        boost::log::aux::make_record_pump(common_logger::get(), record).stream()
            << log_detail::RecordPrefix(file, line, function, &statement)
            << (abort_mode ? "tesk abort `" : "tesk fatal `") << condition << "':\n"
            << trace;
      }
      Logger::Flush();
    }
  }

  std::raise(abort_mode ? SIGABRT : SIGKILL);
  // A SIGABRT handler returned: never run on past a failed invariant.
  std::abort();
}

}  // namespace plimb::tesk::common::assertion
