// kx_log_flood: a process that floods its log file sink with long records
// while the sink cannot keep up, so that records are dropped, and says how
// many it wrote and how many the sink dropped.
//
//   kx_log_flood <log settings file> <mode>
//
// Sets logging up from the settings file, then 8 threads write 200 records
// of 100 KB each while the sink's thread is held, then:
//   full-drive   (the file size limit is 0 from the start, as on a full
//                drive) lets the sink go, flushes and exits.
//   folder-gone  (FileDir, the third argument, is replaced by a plain file
//                before the first record) lets the sink go, flushes and exits.
//   exit-stuck   keeps the sink's thread held for good (a write that never
//                ends) and returns from main with the records queued.
// Prints "written <records> dropped <records dropped so far>" on standard
// output before it exits or returns.
//
// Exit status 0; 2 when the set-up failed; 64 on wrong usage.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/log_sinks.h"
#include "tesk_log/tesk_log.h"

namespace {

using plimb::tesk::log_detail::FileSinks;

constexpr int kThreads = 8;
constexpr int kRecordsPerThread = 200;
constexpr size_t kRecordSize = 100 * 1000;

void Flood() {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string filler(kRecordSize, 'x');
      for (int i = 0; i < kRecordsPerThread; ++i) {
        TESK_LOG(kc_logger, info) << "flood " << t << " " << i << " " << filler;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

void PrintCounts() {
  uint64_t dropped = 0;
  for (const auto& sink : FileSinks()) dropped += sink->GetStats().dropped;
  std::printf("written %d dropped %llu\n", kThreads * kRecordsPerThread,
              static_cast<unsigned long long>(dropped));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 3 ? argv[2] : "";
  if (!(mode == "full-drive" && argc == 3) && !(mode == "folder-gone" && argc == 4) &&
      !(mode == "exit-stuck" && argc == 3)) {
    std::fprintf(stderr, "usage: %s <log settings file> full-drive|folder-gone <FileDir>|exit-stuck\n",
                 argv[0]);
    return 64;
  }
  try {
    plimb::tesk::Logger::Initialize(argv[1], plimb::tesk::LOG_SERVICE_KVCLIENT);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "set-up failed: %s\n", e.what());
    return 2;
  }
  if (FileSinks().size() != 1) return 2;
  const auto sink = FileSinks()[0];

  if (mode == "full-drive") {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    const struct rlimit no_bytes = {0, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &no_bytes) != 0) return 2;
  } else if (mode == "folder-gone") {
    std::filesystem::remove_all(argv[3]);
    std::ofstream(argv[3]) << "in the way";
  }

  if (mode == "exit-stuck") {
    // Holds the back end until the process is gone: the sink's thread waits
    // inside the write of its first record.
    std::promise<void> holding;
    std::thread([sink, &holding] {
      auto backend = sink->locked_backend();
      holding.set_value();
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
    holding.get_future().wait();
    Flood();
    PrintCounts();
    return 0;
  }
  {
    auto backend = sink->locked_backend();
    Flood();
  }
  plimb::tesk::Logger::Flush();
  PrintCounts();
  std::exit(0);
}
