// The demo's etcd half: a coordinator client of type "etcd" (built through
// Builder, as a program of the storage system would) against a running etcd,
// and the key-value calls and a transaction through it, each printed with
// what came back.
//
//   kx_etcd_demo <host:port of etcd> <main configuration file>
//   kx_etcd_demo --free-ports       prints two free loopback ports (for the
//                                   etcd that scripts/demo.sh starts)
//
// The configuration file is the library's main file (the demo passes a
// temporary one, whose log_config_file sends the library's records to files
// in the demo's folder; the library never reads /etc here). Exits 0 when
// every step did what it shows, 1 otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/config_path.h"
#include "common/coordinator/builder.h"
#include "common/coordinator/client.h"
#include "common/coordinator/kv_results.h"
#include "common/coordinator/op/cmp.h"
#include "common/coordinator/op/op.h"
#include "common/coordinator/op/op_option.h"
#include "tesk_log/tesk_log.h"

namespace {

using namespace plimb::tesk::common::coordinator;  // NOLINT: a demo's brevity

bool failed = false;

// Prints one step's outcome; a failed step marks the demo failed.
void Report(const std::string& step, const Error& error, const std::string& detail) {
  if (error) {
    std::printf("  %-34s FAILED: code %d, %s\n", step.c_str(), error.Code(), error.Message());
    failed = true;
    return;
  }
  std::printf("  %-34s %s\n", step.c_str(), detail.c_str());
}

std::string Quote(const Bytes& bytes) { return "\"" + bytes.string() + "\""; }

// Prints two distinct free loopback ports, both held until both are known.
int PrintFreePorts() {
  int fds[2];
  for (int& fd : fds) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("free port");
      return 1;
    }
    std::printf("%d ", ntohs(addr.sin_port));
  }
  std::printf("\n");
  for (int fd : fds) close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--free-ports") return PrintFreePorts();
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <etcd host:port> <configuration file>\n", argv[0]);
    return 2;
  }
  const std::string endpoint = argv[1];
  plimb::tesk::common::SetDefaultConfigPath(argv[2]);
  // The library's records go where the configuration's log settings say.
  plimb::tesk::Logger::Init(plimb::tesk::LOG_SERVICE_KVCLIENT);

  std::printf("etcd demo: Builder(\"etcd\", \"%s\").NewClient()\n", endpoint.c_str());
  std::shared_ptr<Client> client = Builder("etcd", endpoint).NewClient();
  if (client == nullptr) {
    std::printf("  no client: see the log records above\n");
    return 1;
  }
  KV& kv = *client->kv;

  std::printf("key-value calls:\n");
  PutResult put = kv.Put("/demo/greeting", "hello from etcd", {}).Get();
  Report("Put /demo/greeting", put.error, "revision " + std::to_string(put.revision));

  RangeResult got = kv.Get("/demo/greeting", {}).Get();
  Report("Get /demo/greeting", got.error,
         got.count == 1 ? Quote(got.kvs[0].value) + " (version " +
                              std::to_string(got.kvs[0].version) + ")"
                        : "not found");

  for (const char* name : {"alpha", "beta", "gamma"}) {
    const std::string key = std::string("/demo/volumes/") + name;
    Report("Put " + key, kv.Put(key, std::string("size of ") + name, {}).Get().error, "stored");
  }
  RangeResult listed = kv.Get("/demo/volumes/", {OpOption::WithPrefix()}).Get();
  std::string keys;
  for (const KeyValue& record : listed.kvs) keys += (keys.empty() ? "" : ", ") + record.key.string();
  Report("Get /demo/volumes/ (prefix)", listed.error,
         std::to_string(listed.count) + " keys: " + keys);

  PutResult replaced = kv.Put("/demo/greeting", "hello again", {OpOption::WithPrevKV()}).Get();
  Report("Put /demo/greeting (prev kv)", replaced.error,
         "replaced " + Quote(replaced.prev_kv.value));
  RangeResult history = kv.GetKeyRevisions("/demo/greeting", 5, {}).Get();
  std::string values;
  for (const KeyValue& record : history.kvs) {
    values += (values.empty() ? "" : ", ") + Quote(record.value);
  }
  Report("GetKeyRevisions /demo/greeting", history.error, "newest first: " + values);

  DeleteRangeResult deleted = kv.Delete("/demo/volumes/", {OpOption::WithPrefix()}).Get();
  Report("Delete /demo/volumes/ (prefix)", deleted.error,
         std::to_string(deleted.deleted) + " keys deleted");

  std::printf("a transaction: if /demo/greeting is \"hello again\" then put /demo/state=ready\n"
              "               else put /demo/state=stale\n");
  std::unique_ptr<Txn> txn = kv.BeginTxn();
  txn->FillCmps({Cmp::Compare(Cmp::Value("/demo/greeting"), "=", Bytes("hello again"))});
  txn->FillThenOps({Op::OpPut("/demo/state", "ready"), Op::OpGet("/demo/state")});
  txn->FillElseOps({Op::OpPut("/demo/state", "stale")});
  TxnResult committed = txn->Commit().Get();
  std::string outcome = committed.succeeded ? "then-branch ran" : "else-branch ran";
  if (committed.succeeded && committed.responses.size() == 2 &&
      committed.responses[1].HasRangeResult()) {
    outcome += ", /demo/state = " +
               Quote(committed.responses[1].GetRangeResult().kvs.at(0).value);
  }
  Report("Commit", committed.error, outcome);

  Report("Delete /demo/ (prefix)",
         kv.Delete("/demo/", {OpOption::WithPrefix()}).Get().error, "cleaned up");
  std::printf(failed ? "etcd demo: FAILED\n" : "etcd demo: done\n");
  return failed ? 1 : 0;
}
