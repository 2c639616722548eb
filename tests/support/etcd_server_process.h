// EtcdServerProcess: a real etcd server (Debian's `etcd`) of the test's own, a
// single member under a name no other server has (name()), listening on free
// loopback ports, with its data in a fresh temporary folder that the object
// removes when it is destroyed. A start counts only when the server that
// answers on the port is this one: tests that run in parallel each start their
// own, and never share one by accident.
//
// The server is a child process, known and signalled by its process id only
// (never by name). It dies with the thread that started it (PR_SET_PDEATHSIG),
// so a test killed by its time-out leaves no server behind: start and restart
// it from a thread that outlives it (the test's main thread).
//
// Faults: Kill (SIGKILL), Pause and Resume (SIGSTOP, SIGCONT) and Restart on the
// same data folder and the same ports. Ctl runs `etcdctl` against the server.
//
// Availability: when no `etcd` (or `etcdctl`) is on the PATH, tests skip with
// KX_REQUIRE_ETCD_OR_SKIP(), unless the environment variable KX_REQUIRE_ETCD
// is set to a non-empty value other than "0" (CI sets it): then they fail.
//
// Not thread-safe: one thread drives an object. Ctl may run from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace plimb::tesk::testing {

class EtcdServerProcess {
 public:
  struct Options {
    // Further etcd flags, for example "--auth-token-ttl=2".
    std::vector<std::string> flags;
    // Folder in which the temporary folder is made (empty: the system's
    // temporary folder). Benchmarks pass "/dev/shm".
    std::string parent_dir;
    // Ports the first start tries (0: a free one is picked). When the start
    // cannot have them, it picks free ones, as for any port that is lost.
    int client_port = 0;
    int peer_port = 0;
  };

  // Why etcd cannot run here (no binary), or empty when it can.
  static std::string Unavailable();
  // Whether the environment demands etcd (KX_REQUIRE_ETCD).
  static bool Required();

  // Makes the temporary folder and picks the ports; starts nothing.
  EtcdServerProcess();
  explicit EtcdServerProcess(Options options);
  // Stops the server (SIGTERM, then SIGKILL) and removes the folder.
  ~EtcdServerProcess();
  EtcdServerProcess(const EtcdServerProcess&) = delete;
  EtcdServerProcess& operator=(const EtcdServerProcess&) = delete;

  // Starts the server and waits until it is healthy (at most 60 s per try):
  // `GET /health` on the client port says so and the member list answered
  // there names this server (name()). A free port picked can be taken by
  // another program before etcd listens on it, also by another test's etcd,
  // which then answers for this one: a start has lost its port when etcd
  // exits with "address already in use" or another server answers on it.
  // Until a start succeeded, such a start picks new ports and tries again (at
  // most 5 tries); later starts keep the ports. Throws std::runtime_error with
  // the tail of the server's log when the server does not become healthy.
  // REQUIRES: not running.
  void Start();
  // Stops the server gracefully (SIGTERM; SIGKILL after 20 s) and reaps it.
  // Does nothing when it does not run.
  void Stop();
  // SIGKILL and reap. Does nothing when it does not run.
  void Kill();
  // Freezes and thaws the server (SIGSTOP, SIGCONT); each returns once the
  // whole process has stopped or runs again. Its sockets stay open.
  // REQUIRES: running.
  void Pause();
  void Resume();
  // Kill (when running) then Start on the same data folder and ports.
  void Restart();
  // Whether the server was started and has not been stopped or killed.
  bool running() const { return pid_ > 0; }
  // When the server that was started ended on its own (crashed, or exited),
  // reaps it and says how ("exited with status 2", "killed by signal 9"),
  // once; afterwards it is not running. Empty while it runs (or was never
  // started). Pause and Resume throw std::runtime_error when the server ends
  // while they wait for it.
  std::string Ended();
  // The last `bytes` of the server's log, which every start of the object
  // appends to (each after a line "=== etcd started (start <n>)").
  std::string LogTail(size_t bytes = 4000) const;
  bool paused() const { return paused_; }

  // "127.0.0.1:<client port>", the form the library's endpoint lists take.
  std::string endpoint() const;
  int client_port() const { return client_port_; }
  int peer_port() const { return peer_port_; }
  // The member's name (--name), unique to this object on the machine.
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }

  // exit_code, signal, out and err of etcdctl.
  using CtlResult = ProgramResult;
  // Runs `etcdctl --endpoints=<endpoint> --dial-timeout=20s <args...>` (API
  // v3) and waits for it.
  // `input` is written to its standard input (keep it below 64 KiB).
  CtlResult Ctl(const std::vector<std::string>& args, const std::string& input = "") const;
  // Ctl("get", key, "--print-value-only") without the trailing newline; empty
  // when the key is missing. Adds a test failure when etcdctl fails.
  std::string CtlGet(const std::string& key) const;
  // Ctl("put", key) with the value on standard input. Adds a test failure
  // when etcdctl fails.
  void CtlPut(const std::string& key, const std::string& value) const;

 private:
  // What one try of Start came to.
  enum class Outcome {
    kServing,   // healthy, and the server that answers is this one
    kPortLost,  // etcd could not listen, or another server answers on the port
    kFailed,    // any other end, or not healthy within 60 s
  };
  // Who answers on the client port.
  enum class Answer {
    kNone,   // nobody, or not healthy (yet)
    kOurs,   // this object's server, healthy
    kOther,  // a healthy etcd that is another one
  };

  void PickPorts();
  Outcome StartOnce(std::string* why);  // the server does not run unless kServing
  Answer WhoAnswers() const;
  // One request to the client port over HTTP/1.0, with short socket
  // time-outs; the whole reply, or what arrived of it (empty: no answer).
  std::string Exchange(const std::string& request) const;
  void SignalAndReap(int signal, int grace_ms);
  // Waits until waitpid(`option`) reports the server stopped (WUNTRACED) or
  // continued (WCONTINUED); throws when it reports the server's end instead.
  void WaitForState(int option, const char* what);
  // Records the end of a server that waitpid reaped with `status`.
  void NoteEnd(int status);

  Options options_;
  std::string dir_;       // temporary folder: data/, etcd.log, ctl files
  std::string name_;      // the member's name
  int client_port_ = 0;
  int peer_port_ = 0;
  bool ports_fixed_ = false;  // set by the first successful start
  int starts_ = 0;            // servers spawned so far
  pid_t pid_ = -1;
  bool paused_ = false;
  std::string ended_;  // how the server ended on its own, until Ended() tells
};

// EtcdServerSuite: a gtest fixture base for tests against the test binary's
// one shared etcd server. The server starts with the first test that needs it
// (from the test's main thread) and stops when the process exits. ctest runs
// each test suite of an etcd test binary in a process of its own (the suites
// in parallel), so a suite starts one server, not one per test.
//
//   class EtcdLeaseTest : public plimb::tesk::testing::EtcdServerSuite {};
//   TEST_F(EtcdLeaseTest, ...) { ... etcd().endpoint() ... etcd().CtlGet(k) ... }
//
// Tests run one after another in the binary: a test may pause, kill or
// restart the server, and SetUp brings it back for the next one (also a
// server that ended on its own, which it reports with its log). Data stays
// between tests, so each test uses keys (and names) of its own. A test that
// needs other etcd flags (authentication, a token TTL) makes its own
// EtcdServerProcess.
//
// A failed test prints the tail of the server's log (TearDown), which would
// otherwise go with the server's temporary folder.
class EtcdServerSuite : public ::testing::Test {
 protected:
  // Skips (or, under KX_REQUIRE_ETCD, fails) when etcd is not installed;
  // resumes or starts the shared server. A derived SetUp calls it first and
  // returns when IsSkipped() or HasFatalFailure().
  void SetUp() override;
  // Prints the tail of the server's log when the test failed.
  void TearDown() override;

  // REQUIRES: etcd is installed (after SetUp).
  static EtcdServerProcess& etcd();
};

}  // namespace plimb::tesk::testing

// At the top of a test (or SetUp / SetUpTestSuite): skips when etcd is not
// installed, fails instead when KX_REQUIRE_ETCD demands it.
#define KX_REQUIRE_ETCD_OR_SKIP()                                                      \
  do {                                                                                 \
    const std::string kx_etcd_why = ::plimb::tesk::testing::EtcdServerProcess::Unavailable(); \
    if (!kx_etcd_why.empty()) {                                                        \
      if (::plimb::tesk::testing::EtcdServerProcess::Required()) {                     \
        FAIL() << kx_etcd_why << " (KX_REQUIRE_ETCD is set)";                          \
      }                                                                                \
      GTEST_SKIP() << kx_etcd_why << "; set KX_REQUIRE_ETCD=1 to fail instead";        \
    }                                                                                  \
  } while (0)
