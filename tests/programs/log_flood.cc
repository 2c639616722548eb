// kx_log_flood: a process that floods its log file sink while the sink cannot
// keep up or its file cannot take the records, and says how many records it
// wrote and how many the sink dropped.
//
//   kx_log_flood <log settings file> <mode> [<arguments>]
//
// Sets logging up from the settings file, then 8 threads write records:
//   full-drive   200 records of 100 KB each while the sink's thread is held,
//                with the file size limit 0 from the start (as on a full
//                drive); then lets the sink go, flushes and exits.
//   folder-gone <FileDir>
//                the same, FileDir replaced by a plain file before the first
//                record.
//   exit-stuck   the same, with the sink's thread held for good (a write that
//                never ends); returns from main with the records queued.
//   fails-while-writing <what> <record bytes> <FileDir>
//                records of the given size (100 a thread, or as many as make
//                1 MB a thread when more): the first half, a flush, all but
//                10 of the second half, during which <what> happens, a
//                flush, and the last 10, left to the close at exit. <what>:
//                "none" (nothing fails), "no-room" (the file size limit drops
//                to 0, as when the drive fills), "folder-replaced" (FileDir
//                is renamed to <FileDir>.moved and a plain file is put in its
//                place), "size-limit" (a file size limit of 1 MiB from the
//                start). SIGXFSZ is ignored, so that a write past the limit
//                fails with EFBIG.
// Prints "written <records> dropped <records the queue dropped> unwritten
// <records the file did not take>" (as counted so far) on standard output
// before it exits or returns.
//
// Exit status 0; 2 when the set-up failed; 64 on wrong usage.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/log_sinks.h"
#include "tesk_log/tesk_log.h"

namespace {

using plimb::tesk::log_detail::FileSinks;

constexpr int kThreads = 8;

// Each of kThreads threads writes records `first` to `last` - 1 of `size`
// bytes; thread 0 runs `midway` (when given) before its record `midway_at`.
void Flood(size_t size, int first, int last, const std::function<void()>& midway = nullptr,
           int midway_at = 0) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([=, &midway] {
      const std::string filler(size, 'x');
      for (int i = first; i < last; ++i) {
        if (t == 0 && midway && i == midway_at) midway();
        TESK_LOG(kc_logger, info) << "flood " << t << " " << i << " " << filler;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

void PrintCounts(int written) {
  uint64_t dropped = 0;
  uint64_t unwritten = 0;
  for (const auto& sink : FileSinks()) {
    dropped += sink->GetStats().dropped;
    unwritten += sink->GetStats().unwritten;
  }
  std::printf("written %d dropped %llu unwritten %llu\n", written,
              static_cast<unsigned long long>(dropped),
              static_cast<unsigned long long>(unwritten));
  std::fflush(stdout);
}

bool LimitFileSize(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
  const struct rlimit limit = {bytes, RLIM_INFINITY};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Puts a plain file in the place of the folder `dir`; exits with status 2
// when it cannot.
void ReplaceFolder(const std::string& dir, bool keep) {
  if (!keep) {
    std::filesystem::remove_all(dir);
    std::ofstream(dir) << "in the way";
  } else {
    // In one step: the sink would make the folder again in between.
    const std::string moved = dir + ".moved";
    std::ofstream(moved) << "in the way";
    if (::renameat2(AT_FDCWD, moved.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
      std::perror("renameat2");
    }
  }
  if (!std::filesystem::is_regular_file(dir)) {
    std::fprintf(stderr, "%s could not be replaced by a file\n", dir.c_str());
    std::exit(2);
  }
}

int FailsWhileWriting(const std::string& what, size_t size, const std::string& dir) {
  const int records = static_cast<int>(std::max<size_t>(100, 1000000 / std::max<size_t>(size, 1)));
  std::function<void()> midway;
  if (what == "no-room") {
    midway = [] {
      if (!LimitFileSize(0)) std::abort();
    };
  } else if (what == "folder-replaced") {
    midway = [dir] { ReplaceFolder(dir, /*keep=*/true); };
  } else if (what == "size-limit") {
    if (!LimitFileSize(1 << 20)) return 2;
  } else if (what != "none") {
    return 64;
  }
  Flood(size, 0, records / 2);
  plimb::tesk::Logger::Flush();
  Flood(size, records / 2, records - 10, midway, records / 2 + records / 8);
  plimb::tesk::Logger::Flush();
  // The close at exit writes what is queued and reports what is lost.
  Flood(size, records - 10, records);
  PrintCounts(kThreads * records);
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 3 ? argv[2] : "";
  if (!(mode == "full-drive" && argc == 3) && !(mode == "folder-gone" && argc == 4) &&
      !(mode == "exit-stuck" && argc == 3) && !(mode == "fails-while-writing" && argc == 6)) {
    std::fprintf(stderr,
                 "usage: %s <log settings file> full-drive|folder-gone <FileDir>|exit-stuck|"
                 "fails-while-writing none|no-room|folder-replaced|size-limit <record bytes> "
                 "<FileDir>\n",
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

  if (mode == "fails-while-writing") {
    return FailsWhileWriting(argv[3], std::strtoul(argv[4], nullptr, 10), argv[5]);
  }
  constexpr int kRecordsPerThread = 200;
  constexpr size_t kRecordSize = 100 * 1000;
  if (mode == "full-drive") {
    if (!LimitFileSize(0)) return 2;
  } else if (mode == "folder-gone") {
    ReplaceFolder(argv[3], /*keep=*/false);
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
    Flood(kRecordSize, 0, kRecordsPerThread);
    PrintCounts(kThreads * kRecordsPerThread);
    return 0;
  }
  {
    auto backend = sink->locked_backend();
    Flood(kRecordSize, 0, kRecordsPerThread);
  }
  plimb::tesk::Logger::Flush();
  PrintCounts(kThreads * kRecordsPerThread);
  std::exit(0);
}
