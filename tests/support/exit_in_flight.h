// Runs of kx_exit_in_flight (tests/programs/exit_in_flight.cc): a gateway that
// returns from main with 64 calls in flight and a watch open.
#pragma once

#include <string>

namespace plimb::tesk::testing {

// Runs the program `runs` times against a cluster (back end "tesk" or
// "etcd"; `cluster_config` holds the main configuration file's lines that
// reach it, for example "[kvmaster]\nkm_addr_list = ...\n") with logging set
// up at trace level into a temporary folder, each run lingering a little
// longer in its last static destructor (0 to 20 ms). Adds a test failure for
// each run that does not exit with status 0 or whose standard error holds a
// sanitizer report or an escaped exception.
void ExpectCleanExitsInFlight(const std::string& back_end, const std::string& cluster_config,
                              const std::string& watch_key, int runs);

}  // namespace plimb::tesk::testing
