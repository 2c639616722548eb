// The process's table of back-end factories, by back-end name.
// Internal to the library: Builder reads it, and tests put a fake back end
// into it. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/coordinator/client.h"
#include "common/coordinator/client_conf.h"

namespace plimb::tesk::common::coordinator {

// Builds a client from a configuration; empty when it cannot.
using ClientFactory = std::function<std::shared_ptr<Client>(const ClientConf&)>;

// The factory registered under `type` (exact, case-sensitive), or an empty
// function. The table is built on the first call of the process.
ClientFactory FindClientFactory(const std::string& type);

// Test seam: puts `factory` into the table under `type`, or, when `factory` is
// empty, removes the row. Returns the factory the row held before (empty when
// there was none), so a test can put it back.
ClientFactory SetClientFactoryForTesting(const std::string& type, ClientFactory factory);

}  // namespace plimb::tesk::common::coordinator
