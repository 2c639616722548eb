// The demo's etcd half: a coordinator client of type "etcd" (built through
// Builder, as a program of the storage system would) against a running etcd:
// key-value calls, a transaction, a lease kept alive, a lock, a watch of a
// prefix and an election of two candidates, each printed with what came back.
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

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
using namespace std::chrono_literals;

// Report sets this and nothing clears it, so one failed step decides the exit status while the
// later steps still run. It needs no lock because Report is called from the main thread only; the
// library's callbacks post to a Mailbox or print directly.
bool failed = false;

// Prints one step's outcome; a failed step marks the demo failed.
void Report(const std::string& step, const Error& error, const std::string& detail) {
  // The detail is dropped when the step failed, but the caller has already built it by then. Each
  // detail expression therefore has to be computable from the result of a failed call too.
  if (error) {
    std::printf("  %-34s FAILED: code %d, %s\n", step.c_str(), error.Code(), error.Message());
    failed = true;
    return;
  }
  std::printf("  %-34s %s\n", step.c_str(), detail.c_str());
}

// For steps whose call may succeed and still bring back the wrong thing: a false condition becomes
// an error with code -1, so it takes the same failure path as a library error.
void Check(const std::string& step, bool ok, const std::string& detail) {
  Report(step, ok ? Error() : Error(-1, "not as expected"), detail);
}

std::string Quote(const Bytes& bytes) { return "\"" + bytes.string() + "\""; }

// Prints two distinct free loopback ports, both held until both are known.
int PrintFreePorts() {
  int fds[2];
  for (int& fd : fds) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes bind pick a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The order matters: getsockname overwrites addr with the port that bind chose, and the short
    // circuit keeps a failed socket or bind from reaching it.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("free port");
      return 1;
    }
    std::printf("%d ", ntohs(addr.sin_port));
  }
  std::printf("\n");
  // Closing only after the loop is what makes the ports distinct: while the first socket is still
  // bound, the second bind cannot be given the same port.
  for (int fd : fds) close(fd);
  return 0;
}

// Lines that callbacks on the library's threads hand to the main thread.
class Mailbox {
 public:
  void Post(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  // Waits until `n` lines have come (at most `timeout`) and returns them all.
  std::vector<std::string> Wait(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before sleeping, so lines posted before this call count as well. On
    // a timeout the wait simply ends, and the caller gets fewer than n lines, perhaps none.
    changed_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
    // This is a copy, made under the lock. Nothing is removed from the mailbox, so a second Wait
    // counts from the first line again.
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

void LeaseAndLock(Client& client) {
  std::printf("a lease of 3 s kept alive for 5 s:\n");
  LeaseGrantResult granted = client.Grant(3).Get();
  Report("Grant (ttl 3 s)", granted.error, "lease " + std::to_string(granted.id));
  // Everything below that uses the lease needs its id. Returning here also skips the lock steps.
  if (granted.error) return;
  Mailbox renewals;
  Report("KeepAlive", client.KeepAlive(granted.id, [&renewals](const LeaseKeepAliveResult& r) {
    renewals.Post(r.error ? "ended: " + std::to_string(r.error.Code()) : "renewed");
  }), "receiver attached");
  Report("Put /demo/leased (on the lease)",
         client.kv->Put("/demo/leased", "lives with the lease", {OpOption::WithLease(granted.id)})
             .Get()
             .error,
         "stored");
  // Sleeping longer than the 3 s ttl is the proof: without renewals the lease would have run out
  // before TimeToLive asks about it.
  std::this_thread::sleep_for(5s);
  LeaseTimeToLiveResult alive = client.TimeToLive(granted.id).Get();
  // Wait(1) returns every line heard so far, not just one, and blocks only if none has come yet.
  Report("TimeToLive after 5 s", alive.error,
         std::to_string(alive.ttl) + " s left (" + std::to_string(renewals.Wait(1).size()) +
             " renewals heard)");
  // etcd deletes the keys attached to a lease when it is revoked, so the Get that follows must
  // come after this answer.
  Report("Revoke", client.Revoke(granted.id).Get().error, "lease revoked");
  RangeResult gone = client.kv->Get("/demo/leased", {}).Get();
  // A missing key is not an error: the call succeeds with a count of 0, so both are tested.
  Check("Get /demo/leased", !gone.error && gone.count == 0, "gone with its lease");

  std::printf("a lock:\n");
  LockResult locked = client
                          .AcquireLock("/demo/lock", 10,
                                       [](const std::string& key, int code) {
                                         std::printf("  lock %s lost: code %d\n", key.c_str(),
                                                     code);
                                       })
                          .Get();
  Report("AcquireLock /demo/lock (ttl 10 s)", locked.error, "held as " + locked.key.string());
  if (!locked.error) {
    // Unlock takes the key that AcquireLock returned, not the lock's name.
    Report("Unlock", client.Unlock(locked.key).Get().error, "released");
  }
}

void WatchAPrefix(Client& client) {
  std::printf("a watch on /demo/watched/ while keys are written:\n");
  // From the next revision on, so that no write escapes the watch even when
  // etcd creates it after the first put.
  const int64_t from = client.kv->Get("/demo/watched/", {OpOption::WithPrefix()}).Get().revision + 1;
  Mailbox events;
  const int64_t id = client.watcher->Watch(
      "/demo/watched/",
      [&events](WatchResult result) {
        // One result can carry several events. Posting each one separately lets the main thread
        // count events rather than results.
        for (const Event& event : result.events) {
          events.Post(std::string(event.type == 1 ? "put    " : "delete ") +
                      event.kv.key.string() +
                      (event.type == 1 ? " = " + Quote(event.kv.value) : "") + " (revision " +
                      std::to_string(event.kv.mod_revision) + ")");
        }
      },
      {OpOption::WithPrefix(), OpOption::WithRev(from)});
  Check("Watch /demo/watched/ (prefix)", id > 0, "watch " + std::to_string(id));
  // Without a watch no event would come, and Wait below would sit out its full timeout.
  if (id <= 0) return;
  for (const char* name : {"one", "two", "three"}) {
    // Waiting for each answer before the next write fixes the order of the revisions.
    client.kv->Put(std::string("/demo/watched/") + name, name, {}).Get();
  }
  client.kv->Delete("/demo/watched/two", {}).Get();
  // Three puts and one delete make four events.
  const std::vector<std::string> seen = events.Wait(4);
  for (const std::string& line : seen) std::printf("    event: %s\n", line.c_str());
  Check("events received", seen.size() == 4, std::to_string(seen.size()) + " of 4");
  Report("CloseWatch", client.CloseWatch(id), "closed");
}

void TwoCandidates(Client& client) {
  std::printf("an election of two candidates on /demo/election:\n");
  // Each candidate needs its own lease, since etcd tells candidates of one election apart by
  // lease. Nothing renews these two, so the election has to finish within their 30 s.
  LeaseGrantResult lease_a = client.Grant(30).Get();
  LeaseGrantResult lease_b = client.Grant(30).Get();
  if (lease_a.error || lease_b.error) {
    Report("Grant", lease_a.error ? lease_a.error : lease_b.error, "");
    return;
  }
  auto a = client.NewElection("/demo/election", lease_a.id);
  auto b = client.NewElection("/demo/election", lease_b.id);
  Mailbox leaders;
  // Attached before the first campaign, so that the observer is already listening when candidate-a
  // wins.
  Report("Observe /demo/election",
         a->Observe("/demo/election",
                    [&leaders](LeaderResult r) { leaders.Post(r.kv.value.string()); }),
         "observer attached");

  CampaignResult won_a = a->Campaign("candidate-a").Get();
  Report("Campaign candidate-a", won_a.error, "elected");
  // The result is kept and not waited for: candidate-a still leads, so a Get here would block
  // before the Resign below could be reached.
  auto waiting_b = b->Campaign("candidate-b");
  LeaderResult leader = b->Leader("/demo/election").Get();
  Report("Leader", leader.error, Quote(leader.kv.value) + " leads; candidate-b waits");
  Report("Resign candidate-a", a->Resign(won_a.leader).Get().error, "resigned");
  // Only now can this wait end, because candidate-a's resignation has freed the leadership.
  CampaignResult won_b = waiting_b.Get();
  Report("Campaign candidate-b", won_b.error, "elected after candidate-a resigned");
  std::string observed;
  // Waits for both leaders, but after the timeout goes on with what came; the check below accepts
  // a single observed leader.
  for (const std::string& value : leaders.Wait(2)) observed += (observed.empty() ? "" : ", ") + value;
  Check("observer saw", !observed.empty(), "leaders " + observed);
  Report("Resign candidate-b", b->Resign(won_b.leader).Get().error, "resigned");
  client.Revoke(lease_a.id).Get();
  client.Revoke(lease_b.id).Get();
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the argument count check, since this mode needs neither a configuration nor a
  // client.
  if (argc == 2 && std::string(argv[1]) == "--free-ports") return PrintFreePorts();
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <etcd host:port> <configuration file>\n", argv[0]);
    return 2;
  }
  const std::string endpoint = argv[1];
  // The path has to be set before Logger::Init, which takes its log settings from that
  // configuration.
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
  // The comparison holds because the earlier Put replaced the greeting with "hello again", so the
  // then-branch is the expected one.
  txn->FillCmps({Cmp::Compare(Cmp::Value("/demo/greeting"), "=", Bytes("hello again"))});
  txn->FillThenOps({Op::OpPut("/demo/state", "ready"), Op::OpGet("/demo/state")});
  txn->FillElseOps({Op::OpPut("/demo/state", "stale")});
  TxnResult committed = txn->Commit().Get();
  std::string outcome = committed.succeeded ? "then-branch ran" : "else-branch ran";
  // Responses come in the order of the operations: index 0 answers the put and index 1 the get.
  // The else-branch has a single operation, hence the size test before indexing.
  if (committed.succeeded && committed.responses.size() == 2 &&
      committed.responses[1].HasRangeResult()) {
    outcome += ", /demo/state = " +
               Quote(committed.responses[1].GetRangeResult().kvs.at(0).value);
  }
  // Only an error fails this step; which branch ran is shown in the text but not checked.
  Report("Commit", committed.error, outcome);

  LeaseAndLock(*client);
  WatchAPrefix(*client);
  TwoCandidates(*client);

  // Removes what the steps left behind, such as the greeting, the state and the watched keys "one"
  // and "three".
  Report("Delete /demo/ (prefix)",
         kv.Delete("/demo/", {OpOption::WithPrefix()}).Get().error, "cleaned up");
  std::printf(failed ? "etcd demo: FAILED\n" : "etcd demo: done\n");
  return failed ? 1 : 0;
}
