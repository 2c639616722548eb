// Logger's process-wide state, the module loggers and the statement helpers.
// The set-up from a settings file is in log_settings.cc.
#include <time.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include <boost/log/core/core.hpp>
#include <boost/log/expressions/attr.hpp>
#include <boost/log/expressions/keyword.hpp>
#include <boost/log/expressions/predicates.hpp>
#include <boost/phoenix/operator/comparison.hpp>
#include <boost/log/keywords/channel.hpp>
#include <boost/log/keywords/severity.hpp>

#include "common/configs.h"
#include "common/log_exit.h"
#include "common/log_sinks.h"
#include "common/thread_id.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk {

namespace {

namespace blog = boost::log;
using blog::trivial::severity_level;

// Set by Deinitialize, never cleared.
std::atomic<bool> g_stopped{false};

// Init's once flag, set after the first successful set-up. Not a
// std::once_flag: a failed set-up must leave it unset for the next Init.
std::atomic<bool> g_init_done{false};
std::mutex g_init_mu;  // serialises Init's set-ups

// The core, held once: core::get() copies a shared pointer on every call, and
// Enabled runs on every admitted statement.
const blog::core_ptr& Core() {
  static const blog::core_ptr core = blog::core::get();
  return core;
}

ModuleLogger MakeLogger(const char* channel) {
  return ModuleLogger(blog::keywords::channel = std::string(channel));
}

}  // namespace

BOOST_LOG_GLOBAL_LOGGER_INIT(common_logger, ModuleLogger) { return MakeLogger("common"); }
BOOST_LOG_GLOBAL_LOGGER_INIT(coordinator_logger, ModuleLogger) {
  return MakeLogger("coordinator");
}
BOOST_LOG_GLOBAL_LOGGER_INIT(indexclient_logger, ModuleLogger) {
  return MakeLogger("indexclient");
}
BOOST_LOG_GLOBAL_LOGGER_INIT(index_logger, ModuleLogger) { return MakeLogger("indexserver"); }
BOOST_LOG_GLOBAL_LOGGER_INIT(chunkmaster_logger, ModuleLogger) {
  return MakeLogger("chunkmaster");
}
BOOST_LOG_GLOBAL_LOGGER_INIT(chunkclient_logger, ModuleLogger) {
  return MakeLogger("chunkclient");
}
BOOST_LOG_GLOBAL_LOGGER_INIT(chunkserver_logger, ModuleLogger) {
  return MakeLogger("chunkserver");
}
BOOST_LOG_GLOBAL_LOGGER_INIT(network_logger, ModuleLogger) { return MakeLogger("network"); }
BOOST_LOG_GLOBAL_LOGGER_INIT(kv_logger, ModuleLogger) { return MakeLogger("kv"); }
BOOST_LOG_GLOBAL_LOGGER_INIT(kc_logger, ModuleLogger) { return MakeLogger("kvclient"); }
BOOST_LOG_GLOBAL_LOGGER_INIT(km_logger, ModuleLogger) { return MakeLogger("kvmaster"); }
BOOST_LOG_GLOBAL_LOGGER_INIT(gc_logger, ModuleLogger) { return MakeLogger("gcserver"); }
BOOST_LOG_GLOBAL_LOGGER_INIT(fsmaster_logger, ModuleLogger) { return MakeLogger("fsmaster"); }
BOOST_LOG_GLOBAL_LOGGER_INIT(slot_logger, ModuleLogger) { return MakeLogger("slotserver"); }
BOOST_LOG_GLOBAL_LOGGER_INIT(store_logger, ModuleLogger) { return MakeLogger("store"); }
BOOST_LOG_GLOBAL_LOGGER_INIT(streamfsclient_logger, ModuleLogger) {
  return MakeLogger("streamfsclient");
}
BOOST_LOG_GLOBAL_LOGGER_INIT(chunkmaster_agent_logger, ModuleLogger) {
  return MakeLogger("chunkmasteragent");
}
BOOST_LOG_GLOBAL_LOGGER_INIT(blkclient_logger, ModuleLogger) { return MakeLogger("blkclient"); }
BOOST_LOG_GLOBAL_LOGGER_INIT(streamfsmds_logger, ModuleLogger) { return MakeLogger("mds"); }
BOOST_LOG_GLOBAL_LOGGER_INIT(db_logger, ModuleLogger) { return MakeLogger("teskdb"); }

std::atomic<int32_t> Logger::core_severity_level{0};

void Logger::Init(log_service_type type) {
  if (g_init_done.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_init_mu);
  if (g_init_done.load(std::memory_order_relaxed)) return;
  Initialize(type);
  g_init_done.store(true, std::memory_order_release);
}

void Logger::Initialize(log_service_type type) {
  Configs conf("global");
  conf.ReadConfFile(conf.config_file);
  Initialize(conf.log_config_file, type);
}

void Logger::Deinitialize() {
  g_stopped.store(true, std::memory_order_relaxed);
  struct timespec rest = {0, 1000000};
  while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

void Logger::SetEnabled(bool enabled) { Core()->set_logging_enabled(enabled); }

bool Logger::Enabled() { return Core()->get_logging_enabled(); }

void Logger::SetCoreSeverityLvl(Severity level) {
  core_severity_level.store(static_cast<int32_t>(level), std::memory_order_relaxed);
  Core()->set_filter(blog::expressions::attr<severity_level>("Severity") >= level);
}

Logger::Severity Logger::GetCoreSeverityLvl() {
  return static_cast<Severity>(core_severity_level.load(std::memory_order_relaxed));
}

void Logger::Flush() {
  // Drops not yet reported are reported first, so that the flush writes them.
  if (log_detail::EnterStatement()) {
    log_detail::ReportDroppedRecords(/*force=*/true);
    log_detail::LeaveStatement();
  }
  Core()->flush();
}

namespace logger {

bool IsStopped() { return g_stopped.load(std::memory_order_relaxed); }

int64_t GetSysTid() { return common::sysutils::GetTid(); }

severity_level AdvanceLogLevel(severity_level level) {
  return level < blog::trivial::fatal ? static_cast<severity_level>(level + 1) : level;
}

}  // namespace logger

namespace log_detail {

// IsStopped and Enabled, read here directly: every admitted statement runs this.
// The core is read only while the statement counts as under way.
bool Statement::AdmitPastLevel() {
  if (g_stopped.load(std::memory_order_relaxed)) return false;
  if (!EnterStatement()) return false;
  under_way = true;
  return Core()->get_logging_enabled();
}

void Statement::Leave() {
  // Still under way: the report is a record of its own.
  ReportDroppedRecords(/*force=*/false);
  under_way = false;
  LeaveStatement();
}

blog::record OpenRecord(ModuleLogger& lg, const Statement& statement) {
  return lg.open_record(blog::keywords::severity = statement.severity);
}

RecordPump::RecordPump(ModuleLogger& lg, blog::record& record)
    : logger_(lg),
      compound_(blog::aux::stream_provider<char>::allocate_compound(record)),
      exceptions_(std::uncaught_exceptions()) {}

RecordPump::~RecordPump() noexcept(false) {
  struct Release {
    blog::aux::stream_provider<char>::stream_compound* compound;
    ~Release() { blog::aux::stream_provider<char>::release_compound(compound); }
  } release{compound_};
  if (std::uncaught_exceptions() > exceptions_) return;  // a message value threw
  blog::record_ostream& stream = compound_->stream;
  stream.flush();
  CutRecordText(stream.rdbuf()->storage(), kMaxRecordSize);
  logger_.push_record(std::move(stream.get_record()));
}

// Written first into every record, once the record's stream exists.
std::ostream& operator<<(std::ostream& os, const RecordPrefix& prefix) {
  RegisterCloseAfterRecordStream();
  const char* slash = std::strrchr(prefix.file, '/');
  const char* base = slash != nullptr ? slash + 1 : prefix.file;
  os << '[' << logger::GetSysTid() << "] [" << base << ':' << prefix.line << "] ["
     << prefix.function << "()] ";
  if (prefix.statement->interval_s > 0) {
    os << common::MakeLimitStr(prefix.statement->interval_s, prefix.statement->count_limit,
                               prefix.statement->count)
       << ' ';
  }
  return os;
}

}  // namespace log_detail
}  // namespace plimb::tesk
