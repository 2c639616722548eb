// kx_console_records: a gateway whose logging is not set up, so that its
// records go to the console.
//
//   kx_console_records not-open <configuration file>
//     Kx_Open with the given file (one that fails it), then a Kx_PutKV, which
//     finds no client and logs so. Exit status 0 when both failed as expected.
//   kx_console_records blocked-exit
//     A thread writes records without end; when standard error is a pipe that
//     nobody reads, its statement blocks there. The main thread exits after
//     500 ms. Exit status 0.
//
// Exit status 64 on wrong usage, else 2 when a step did not fail as expected.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/config_path.h"
#include "gateway/kx_teskdb.h"
#include "tesk_log/tesk_log.h"

int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "not-open" && argc == 3) {
    plimb::tesk::common::SetDefaultConfigPath(argv[2]);
    if (Kx_Open() != 1) return 2;
    char key[] = "key";
    char value[] = "value";
    return Kx_PutKV(key, value) == 1 ? 0 : 2;
  }
  if (mode == "blocked-exit" && argc == 2) {
    std::thread([] {
      const std::string filler(4096, 'x');
      for (;;) TESK_LOG(kc_logger, error) << "flood " << filler;
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::exit(0);
  }
  return 64;
}
