// kx_exit_in_flight: a gateway that returns from main while its client is
// open, calls are in flight and a watch is open, so that the library's
// threads finish their work (late completions, stream close handlers, watch
// events) while the process's static destructors run.
//
//   kx_exit_in_flight <back end> <configuration file> <watch key> <linger ms>
//
// The back end is "tesk" (the gateway's own: Kx_Open, the client in
// kx_kv_client_, released by the library at exit) or "etcd" (a client of
// the program's own, in a global that static destruction releases). The
// configuration file names the cluster and the log settings; logging is set
// up as Kx_Open does. The program starts 64 puts without waiting for them,
// opens a watch of <watch key> and returns; the last static destructor
// lingers <linger ms> so that the library's threads run while everything
// made after it is already destroyed.
//
// Exit status 0 unless the set-up failed (2) or the usage was wrong (64).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/config_path.h"
#include "common/configs.h"
#include "common/coordinator/builder.h"
#include "common/coordinator/client.h"
#include "gateway/kx_teskdb.h"
#include "tesk_log/tesk_log.h"

namespace {

using plimb::tesk::common::coordinator::Builder;
using plimb::tesk::common::coordinator::Bytes;
using plimb::tesk::common::coordinator::Client;
using plimb::tesk::common::coordinator::WatchEvent;
using plimb::tesk::common::coordinator::WatchResult;

constexpr int kCallsInFlight = 64;

// Built before anything of the library, so destroyed after everything the
// library made on first use: its destructor is the last stretch of the exit.
struct Linger {
  int ms = 0;
  ~Linger() { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
} linger;

// The etcd client, as a gateway that keeps its own client in a global does.
std::shared_ptr<Client> own_client;

void IgnoreChange(void*, int, std::string, std::string, const WatchEvent&, int* result) {
  *result = 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s tesk|etcd <configuration file> <watch key> <linger ms>\n",
                 argv[0]);
    return 64;
  }
  const std::string back_end = argv[1];
  const std::string watch_key = argv[3];
  linger.ms = std::atoi(argv[4]);
  plimb::tesk::common::SetDefaultConfigPath(argv[2]);

  std::shared_ptr<Client> client;
  if (back_end == "tesk") {
    if (Kx_Open() != 0) {
      std::fprintf(stderr, "Kx_Open failed\n");
      return 2;
    }
    client = kx_kv_client_;
  } else {
    plimb::tesk::Logger::Init(plimb::tesk::LOG_SERVICE_KVCLIENT);
    Configs kvmaster("kvmaster");
    kvmaster.ReadConfFile(kvmaster.config_file);
    own_client = Builder(back_end, kvmaster.km_addr_list).NewClient();
    if (!own_client) {
      std::fprintf(stderr, "no %s client\n", back_end.c_str());
      return 2;
    }
    client = own_client;
  }

  for (int i = 0; i < kCallsInFlight; ++i) {
    const std::string key = "/exit/" + std::to_string(i);
    client->kv->Put(Bytes(key), Bytes(std::string(100, 'v')), {});
  }
  // The native back end watches keys with WatchKey, etcd's with Watch.
  const bool watching =
      back_end == "tesk"
          ? client->watcher->WatchKey(watch_key, "exit", &IgnoreChange, nullptr).Ok()
          : client->watcher->Watch(Bytes(watch_key), [](WatchResult) {}, {}) >= 0;
  if (!watching) {
    std::fprintf(stderr, "the watch did not start\n");
    return 2;
  }
  return 0;
}
