#include "support/exit_in_flight.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::testing {

void ExpectCleanExitsInFlight(const std::string& back_end, const std::string& cluster_config,
                              const std::string& watch_key, int runs) {
  // Only used for its folder: the program reads the file it is given.
  ScopedConfigFile folder("");
  const std::string settings = folder.dir() + "/tesk_log.conf";
  std::ofstream(settings) << "[Core]\nFilter=\"%Severity% >= trace\"\nFileDir=\"" << folder.dir()
                          << "/logs\"\nTarget=\"" << folder.dir()
                          << "/archive\"\nMaxSize=10000000\n";
  folder.Rewrite("[global]\nlog_config_file = " + settings + "\n" + cluster_config);

  // A few runs at a time (each spends a third of a second calibrating its
  // clock); the first failure ends the runs.
  const std::string program = TestProgramPath("kx_exit_in_flight");
  constexpr int kAtOnce = 4;
  // A run that takes longer has hung. Under TSan on a loaded machine a run's
  // thread starts each wait for a turn: about 25 s a run at load 43.
  constexpr std::chrono::seconds kRunGuard{120};
  std::atomic<int> next_run{0};
  std::atomic<bool> failed{false};
  std::mutex mu;  // guards failures
  std::vector<std::string> failures;
  std::vector<std::thread> runners;
  for (int i = 0; i < kAtOnce; ++i) {
    runners.emplace_back([&] {
      for (int run = next_run++; run < runs && !failed; run = next_run++) {
        const ProgramResult result =
            RunProgram({program, back_end, folder.path(), watch_key, std::to_string(run % 21)},
                       {}, "", kRunGuard);
        const bool report = result.err.find("Sanitizer") != std::string::npos ||
                            result.err.find("runtime error") != std::string::npos ||
                            result.err.find("terminate called") != std::string::npos;
        if (result.exit_code != 0 || report) {
          failed = true;
          std::lock_guard<std::mutex> lock(mu);
          failures.push_back("run " + std::to_string(run) + ": " + result.Status() + "\n" +
                             result.err);
        }
      }
    });
  }
  for (std::thread& runner : runners) runner.join();
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
}

}  // namespace plimb::tesk::testing
