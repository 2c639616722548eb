// The library's logging facade and its log statements.
//
// Every record goes through one of the module loggers below, written with
//
//   TESK_LOG(kc_logger, error) << "put failed: " << code;
//   TESK_LOG_LIMIT(indexclient_logger, warning, 10, 1) << "watch lost";
//   TESK_CHECK(slot >= 0);
//
// The logger is named unqualified (it lives in plimb::tesk); the severity is one
// of trace, debug, info, warning, error, fatal. A statement is a single
// statement (safe under an unbraced if/else). Its tests run in this order,
// cheapest first, before anything of the record is built:
//   1. the severity against Logger::core_severity_level (one relaxed load),
//   2. logging not stopped (Logger::Deinitialize) nor closed at exit (below),
//   3. the logging core enabled (Logger::SetEnabled),
//   4. the site's rate limiter (only when interval_s > 0; see log_limit.h).
// Only then is a record opened on the module logger; when it opens, the text
// "[tid] [file:line] [function()] " (plus "[limit/interval:count] " at rate
// limited sites) and then the message values are written into it, so the
// message values are evaluated only for records that are written. A record
// text longer than 16384 bytes is cut there, on the writing thread, marked
// "...(record cut: <kept> of <size> bytes)", before any sink sees it.
//
// Where records go: to the file sink of the settings file (below) once
// Initialize succeeded; before that, to standard error, never to standard
// output (common/log_sinks.h). Text from outside the library enters a record
// through logger::Outside (tesk_log/outside_text.h), one line of bounded size.
//
// Thread-safe: statements may run on any thread. Logger's operations are
// static; Init may be called from any thread, the others are for the host
// program's start-up and shut-down.
//
// At exit: logging closes in a handler registered with std::atexit when the
// process first logs or sets logging up: statements after it are skipped, it
// waits for those under way (at most 2 s, so that a statement blocked in a
// sink cannot hold exit) and lets the file sinks write out their queued
// records for at most 2 s more; records still queued then are dropped and
// counted on standard error ("log sink fell behind: N records dropped ...").
// Handlers
// registered later (the gateway's release of an open client) run before it,
// and Boost.Log's parts are destroyed only after it, so that threads of the
// library that log while the process exits never meet them destroyed.
#ifndef TESK_LOG_TESK_LOG_H_
#define TESK_LOG_TESK_LOG_H_

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/log/core/record.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/trivial.hpp>

#include "tesk_log/assertion.h"
#include "tesk_log/log_limit.h"

namespace plimb::tesk {

// The type of every module logger: a severity and a channel attribute.
using ModuleLogger =
    boost::log::sources::severity_channel_logger_mt<boost::log::trivial::severity_level,
                                                    std::string>;

// Module loggers, created on first use with their channel. The library writes
// through common_logger, coordinator_logger, indexclient_logger and kc_logger;
// the others serve sibling services.
BOOST_LOG_GLOBAL_LOGGER(common_logger, ModuleLogger)             // "common"
BOOST_LOG_GLOBAL_LOGGER(coordinator_logger, ModuleLogger)        // "coordinator"
BOOST_LOG_GLOBAL_LOGGER(indexclient_logger, ModuleLogger)        // "indexclient"
BOOST_LOG_GLOBAL_LOGGER(index_logger, ModuleLogger)              // "indexserver"
BOOST_LOG_GLOBAL_LOGGER(chunkmaster_logger, ModuleLogger)        // "chunkmaster"
BOOST_LOG_GLOBAL_LOGGER(chunkclient_logger, ModuleLogger)        // "chunkclient"
BOOST_LOG_GLOBAL_LOGGER(chunkserver_logger, ModuleLogger)        // "chunkserver"
BOOST_LOG_GLOBAL_LOGGER(network_logger, ModuleLogger)            // "network"
BOOST_LOG_GLOBAL_LOGGER(kv_logger, ModuleLogger)                 // "kv"
BOOST_LOG_GLOBAL_LOGGER(kc_logger, ModuleLogger)                 // "kvclient"
BOOST_LOG_GLOBAL_LOGGER(km_logger, ModuleLogger)                 // "kvmaster"
BOOST_LOG_GLOBAL_LOGGER(gc_logger, ModuleLogger)                 // "gcserver"
BOOST_LOG_GLOBAL_LOGGER(fsmaster_logger, ModuleLogger)           // "fsmaster"
BOOST_LOG_GLOBAL_LOGGER(slot_logger, ModuleLogger)               // "slotserver"
BOOST_LOG_GLOBAL_LOGGER(store_logger, ModuleLogger)              // "store"
BOOST_LOG_GLOBAL_LOGGER(streamfsclient_logger, ModuleLogger)     // "streamfsclient"
BOOST_LOG_GLOBAL_LOGGER(chunkmaster_agent_logger, ModuleLogger)  // "chunkmasteragent"
BOOST_LOG_GLOBAL_LOGGER(blkclient_logger, ModuleLogger)          // "blkclient"
BOOST_LOG_GLOBAL_LOGGER(streamfsmds_logger, ModuleLogger)        // "mds"
BOOST_LOG_GLOBAL_LOGGER(db_logger, ModuleLogger)                 // "teskdb"

// The services that may host the logger; the value picks the service name in
// the log file name. The library itself passes only LOG_SERVICE_KVCLIENT.
enum log_service_type : int32_t {
  LOG_SERVICE_KVMASTER = 0,      // "kvmaster"
  LOG_SERVICE_KVSERVER = 1,      // "kvserver"
  LOG_SERVICE_INDEXSERVER = 2,   // "indexserver"
  LOG_SERVICE_GCSERVER = 3,      // "gcserver"
  LOG_SERVICE_CHUNKMASTER = 4,   // "chunkmaster"
  LOG_SERVICE_FSMASTER = 5,      // "fsmaster"
  LOG_SERVICE_CHUNKSERVER = 6,   // "chunkserver"
  LOG_SERVICE_KVCLIENT = 7,      // "kvclient"
  LOG_SERVICE_TESK_CC = 8,       // "tesk_cc"
  LOG_SERVICE_TESK_FC = 9,       // "tesk_fc"
  LOG_SERVICE_TESKDB_BENCH = 10, // "teskdb_bench"
  LOG_SERVICE_MDS = 11,          // "mds"
  LOG_SERVICE_DB_CLI = 12,       // "db_cli"
};

// The process-wide logging facade over the Boost.Log core.
class Logger {
 public:
  using Severity = boost::log::trivial::severity_level;

  // Sets logging up once per process: reads the main configuration file's
  // "global" section for log_config_file and calls Initialize(path, type).
  // Concurrent callers wait for the first. An exception from the set-up
  // passes to the caller and the next Init tries again; after a success every
  // later call returns at once, whatever type it passes.
  static void Init(log_service_type type);

  // Init's body without the once guard: reads log_config_file and sets up.
  static void Initialize(log_service_type type);

  // Sets logging up from the settings file at `path` (section "Core"; Filter,
  // FileDir and Target required) and adds one asynchronous file sink writing
  // FileDir/<service>_<pid>_%Y%m%d_%H%M%S_%N.log. Each call adds one more sink.
  // Bounds (common/log_sinks.h, common/log_queue.h): a RotationSize below
  // 17408 bytes, the least that holds the longest line, is raised to it with
  // a warning record on common_logger that names the value and this file; a
  // line longer than 17407 bytes is cut, marked "...(record cut: <kept> of
  // <size> bytes)"; the sink's queue holds 16384 records and 24 MiB, and a
  // record that does not fit is dropped and counted. An error record on
  // common_logger, "log sink fell behind: N records dropped since the last
  // report ...", which needs no room in the queue, reports the count at most
  // once a second while drops go on and on every Flush; it goes to standard
  // error when it does not reach the file (a full drive, a folder that cannot
  // be written), as do the records dropped at exit.
  // Throws std::runtime_error for a missing section or key or a bad value, or
  // for a FileDir or Target folder that this thread cannot make or write
  // into ("Log folder <dir> (<key>) cannot be written: <system's reason>"),
  // and passes Boost.Log's exceptions for unreadable files and bad formats.
  // Every setting, both folders and the service type are checked before
  // anything changes: a failed call leaves logging as it was. Later, on the
  // sink's thread, a file that cannot be opened or moved (a folder removed)
  // costs its records and is reported on standard error at most once a
  // minute, and a full disk costs records; neither ends the process.
  // Not thread-safe against itself; callers serialise (Init does).
  static void Initialize(const std::string& path, log_service_type type);

  // Stops logging for good: every later statement is skipped. Sleeps 1 ms so
  // statements under way finish. Neither flushes nor removes sinks.
  static void Deinitialize();

  // The logging core's enabled switch.
  static void SetEnabled(bool enabled);
  static bool Enabled();

  // Sets core_severity_level and installs the core filter
  // "Severity >= level", replacing any core filter.
  static void SetCoreSeverityLvl(Severity level);
  static Severity GetCoreSeverityLvl();

  // Reports the records the file sinks dropped and no report carries yet,
  // then writes out every queued record and flushes every sink. Blocks until
  // done.
  static void Flush();

  // The least severity a statement must have (trace 0 .. fatal 5); read by
  // every statement without a lock. Starts at 0 (trace).
  static std::atomic<int32_t> core_severity_level;
};

namespace logger {

// True once Logger::Deinitialize has run.
bool IsStopped();

// The calling thread's kernel thread id.
int64_t GetSysTid();

// The next higher severity; fatal stays fatal.
boost::log::trivial::severity_level AdvanceLogLevel(boost::log::trivial::severity_level level);

}  // namespace logger

namespace log_detail {

// The parameters of one statement and what its tests found; lives for the
// statement only, and the record is written within its life.
struct Statement {
  Statement(boost::log::trivial::severity_level sev, int64_t interval, uint64_t limit)
      : severity(sev), interval_s(interval), count_limit(limit) {}
  ~Statement() {
    if (under_way) Leave();
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  boost::log::trivial::severity_level severity;
  int64_t interval_s;
  uint64_t count_limit;
  uint64_t count = 0;      // the limiter's count, written when it admits
  bool done = false;       // ends the statement's one-pass loop
  bool under_way = false;  // counted as under way by AdmitPastLevel

  // Tests 1 to 3 above. The level test is inline; the others are not.
  bool Admit() {
    if (Logger::core_severity_level.load(std::memory_order_relaxed) >
        static_cast<int32_t>(severity)) {
      return false;
    }
    return AdmitPastLevel();
  }

  // Tests 2 and 3, and logging not closed at exit (see Logger): the
  // statement then counts as under way until it ends.
  bool AdmitPastLevel();
  // Ends the count of AdmitPastLevel.
  void Leave();

  // Test 4: true when the site's rate limiter suppresses the statement.
  // `file` is the __FILE__ literal; `site` returns the site's per-thread
  // LogLimitSite and is called only at rate-limited sites.
  template <typename SiteOfThread>
  bool Limited(std::string_view file, int line, SiteOfThread site) {
    return interval_s > 0 &&
           common::LogShouldLimit(site(), file, line, interval_s, count_limit, &count);
  }
};

// Opens a record on `lg` with the statement's severity; empty when the core
// rejects it (its filter or enabled switch).
boost::log::record OpenRecord(ModuleLogger& lg, const Statement& statement);

// The stream of an opened record, for the statement's one expression. When
// the expression ends (without an exception), the record text is cut to
// 16384 bytes, marked "...(record cut: <kept> of <size> bytes)", on this
// thread, and then the record is pushed to the core, so that no sink queues
// more than that of it.
class RecordPump {
 public:
  RecordPump(ModuleLogger& lg, boost::log::record& record);
  ~RecordPump() noexcept(false);
  RecordPump(const RecordPump&) = delete;
  RecordPump& operator=(const RecordPump&) = delete;

  boost::log::record_ostream& stream() { return compound_->stream; }

 private:
  ModuleLogger& logger_;
  boost::log::aux::stream_provider<char>::stream_compound* compound_;
  int exceptions_;  // uncaught when the statement began
};

// Writes the record prefix "[tid] [base:line] [function()] " and, at rate
// limited sites, the limit prefix and a blank.
struct RecordPrefix {
  RecordPrefix(const char* f, int l, const char* func, const Statement* st)
      : file(f), line(l), function(func), statement(st) {}

  const char* file;
  int line;
  const char* function;
  const Statement* statement;
};
std::ostream& operator<<(std::ostream& os, const RecordPrefix& prefix);

}  // namespace log_detail
}  // namespace plimb::tesk

// A log statement at a rate-limited site: at most `count_limit` records (at
// least one) per `interval_s` seconds, per site and per thread; interval 0 or
// less means no limit.
#define TESK_LOG_LIMIT(module_logger, sev, interval_s, count_limit)                          \
  for (::plimb::tesk::log_detail::Statement tesk_log_statement_(                              \
           ::boost::log::trivial::sev, static_cast<int64_t>(interval_s),                      \
           static_cast<uint64_t>(count_limit));                                               \
       !tesk_log_statement_.done && tesk_log_statement_.Admit() &&                            \
       !tesk_log_statement_.Limited(                                                          \
           ::std::string_view(__FILE__), __LINE__,                                            \
           []() -> ::plimb::tesk::common::LogLimitSite& {                                     \
             static thread_local ::plimb::tesk::common::LogLimitSite tesk_log_site_;          \
             return tesk_log_site_;                                                           \
           });                                                                                \
       tesk_log_statement_.done = true)                                                       \
    for (::boost::log::record tesk_log_record_ = ::plimb::tesk::log_detail::OpenRecord(       \
             ::plimb::tesk::module_logger::get(), tesk_log_statement_);                       \
         !!tesk_log_record_;)                                                                 \
      ::plimb::tesk::log_detail::RecordPump(::plimb::tesk::module_logger::get(),              \
                                            tesk_log_record_)                                 \
              .stream()                                                                       \
          << ::plimb::tesk::log_detail::RecordPrefix(__FILE__, __LINE__, __FUNCTION__,        \
                                                     &tesk_log_statement_)

// A log statement without rate limit.
#define TESK_LOG(module_logger, sev) TESK_LOG_LIMIT(module_logger, sev, 0, 0)

// A failed-check site: when `cond` is false, prints the failure, writes the
// stack trace and a fatal record, flushes and ends the process (see
// assertion.h). Never returns when the condition fails.
#define TESK_CHECK(cond)                                                                      \
  do {                                                                                        \
    if (__builtin_expect(!(cond), 0)) {                                                       \
      ::plimb::tesk::common::assertion::Fail(#cond, __FILE__, __LINE__, __FUNCTION__,         \
                                             __PRETTY_FUNCTION__);                            \
    }                                                                                         \
  } while (0)

#endif  // TESK_LOG_TESK_LOG_H_
