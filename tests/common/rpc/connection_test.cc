// What a connection keeps once idle: of the storage its copied small frames
// took in a burst, at most what connection.h says.
#include "common/rpc/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/client_connection.h"
#include "common/rpc/rpc_errno.h"

namespace plimb::tesk::rpc {
namespace {

// A guard against hangs, never a condition for passing.
constexpr auto kPeerGuard = std::chrono::seconds(60);
// What an idle connection may keep of its copied frames' storage: a small
// buffer, whatever a burst grew it to (connection.h: two strings of 32 KiB).
constexpr size_t kIdleCopiedBytes = 64 * 1024;

// A listening socket of the test's own on 127.0.0.1, whose one accepted
// peer reads only when told: a peer that stops reading, then catches up.
class SlowPeer {
 public:
  SlowPeer() : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    address_.ip = addr.sin_addr;
    address_.port = ntohs(addr.sin_port);
  }
  ~SlowPeer() {
    if (peer_ >= 0) close(peer_);
    close(listener_);
  }

  EndPoint address() const { return address_; }

  // Accepts the connection; false on the guard.
  bool Accept() {
    pollfd ready{listener_, POLLIN, 0};
    if (poll(&ready, 1, Ms(kPeerGuard)) != 1) return false;
    peer_ = accept(listener_, nullptr, nullptr);
    return peer_ >= 0;
  }
  // Reads until `n` bytes came in all; false when the connection ended or
  // nothing came within the guard.
  bool Read(size_t n) {
    std::vector<char> buffer(1 << 16);
    for (size_t got = 0; got < n;) {
      pollfd ready{peer_, POLLIN, 0};
      if (poll(&ready, 1, Ms(kPeerGuard)) != 1) return false;
      const ssize_t r = recv(peer_, buffer.data(), buffer.size(), 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  static int Ms(std::chrono::seconds s) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(s).count());
  }

  const int listener_;
  int peer_ = -1;
  EndPoint address_;
};

// Bursts of 1 KiB frames pile up while the peer reads nothing, so the
// strings they are copied into grow (to megabytes, for the largest); once
// the peer caught up and the connection stayed idle, it keeps at most
// kIdleCopiedBytes of them, whatever the burst grew them to.
TEST(Connection, IdleConnectionKeepsLittleOfABurstsCopiedFrames) {
  SlowPeer peer;
  std::shared_ptr<ClientConnection> conn =
      ClientConnection::Create(peer.address(), /*connect_timeout_ms=*/60'000, nullptr);
  ASSERT_TRUE(peer.Accept());

  constexpr size_t kFrame = 1024;
  const std::string frame(kFrame, 'f');
  for (const size_t burst : {size_t{256} << 10, size_t{1} << 20, size_t{4} << 20,
                             size_t{16} << 20}) {
    SCOPED_TRACE(burst);
    for (size_t i = 0; i < burst / kFrame; ++i) {
      ASSERT_EQ(conn->Write(frame, Connection::Send::kSoon), 0) << i;
    }
    bool settled = true;
    const size_t busy = conn->CopiedFrameStorage(&settled);
    if (burst == size_t{16} << 20) {
      // More than the sockets hold: the rest waits in the queue.
      ASSERT_FALSE(settled);
      EXPECT_GT(busy, kIdleCopiedBytes) << "the burst did not pile up";
    }
    ASSERT_TRUE(peer.Read(burst));
    // Every byte arrived; the sender goes idle right after its last send,
    // and the storage settles once it stayed idle a while.
    size_t kept = conn->CopiedFrameStorage(&settled);
    for (const auto guard = std::chrono::steady_clock::now() + kPeerGuard;
         !settled && std::chrono::steady_clock::now() < guard;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      kept = conn->CopiedFrameStorage(&settled);
    }
    ASSERT_TRUE(settled);
    EXPECT_LE(kept, kIdleCopiedBytes);
    EXPECT_LE(kept, 2 * Connection::kRetainedCopyBytes);
  }
  conn->Fail(ECLOSE, "test over");
}

}  // namespace
}  // namespace plimb::tesk::rpc
