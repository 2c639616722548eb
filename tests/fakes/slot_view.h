// SlotView: the fake cluster's slot routing view, as the key-value master
// hands it out in GetIndexServerSlotsView: a version, the slot count and,
// per index server, its address and slots. Plain value; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plimb::tesk::fakes {

struct SlotView {
  struct Server {
    std::string ip = "127.0.0.1";  // dotted IPv4 text
    int32_t port = 0;              // sent as is (tests may send bad ports)
    std::vector<int32_t> slots;
    bool has_host = true;          // false: the entry carries no host at all
  };
  int64_t version = 0;
  int32_t all_slots_num = 16384;
  std::vector<Server> servers;
};

}  // namespace plimb::tesk::fakes
