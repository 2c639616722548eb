// The README's minimal program of the etcd back end, built against the
// installed library (install_test.sh builds it; it is not run there, as it
// needs an etcd and /etc/tesk; the demo's kx_etcd_demo makes the same calls
// against a real etcd).
// README begin
#include <cstdio>
#include <exception>
#include <memory>

#include "common/coordinator/builder.h"
#include "common/coordinator/client.h"
#include "common/coordinator/kv_results.h"
#include "tesk_log/tesk_log.h"

using plimb::tesk::common::coordinator::Builder;
using plimb::tesk::common::coordinator::Client;

int main(int argc, char** argv) try {
  // The library's records go to the log files that /etc/tesk/tesk.conf names.
  plimb::tesk::Logger::Init(plimb::tesk::LOG_SERVICE_KVCLIENT);
  const char* endpoints = argc > 1 ? argv[1] : "127.0.0.1:2379";
  std::shared_ptr<Client> client = Builder("etcd", endpoints).NewClient();
  if (client == nullptr) return 1;  // the log says why
  auto put = client->kv->Put("/gw/greeting", "hello", {}).Get();
  auto got = client->kv->Get("/gw/greeting", {}).Get();
  if (put.error || got.error || got.kvs.empty()) {
    std::fprintf(stderr, "%s\n", put.error ? put.error.Message() : got.error.Message());
    return 1;
  }
  std::printf("%s\n", got.kvs[0].value.string().c_str());
  return 0;
} catch (const std::exception& e) {  // tesk.conf or the log settings unreadable
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
}
// README end
