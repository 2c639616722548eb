/*
 * Drives one blocking TCP connection over loopback with plain socket calls. ReceiveFrame gathers
 * the received bytes in reader_, which cuts them into frames; its waits are bounded by a poll
 * before each recv. ClosedByPeer discards what it reads without passing it to reader_, so frames
 * still wanted have to be received first.
 */
#include "support/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kxtest {

using plimb::tesk::rpc::Frame;
using plimb::tesk::rpc::FrameReader;

namespace {
// How long a wait for the peer may take: a guard against hangs only (a peer
// under a sanitizer on a loaded machine may take many seconds).
constexpr int kGuardMs = 60'000;
}  // namespace

RawSocket::RawSocket(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
}

RawSocket::~RawSocket() { close(fd_); }

void RawSocket::Send(const std::string& bytes) {
  // MSG_NOSIGNAL makes a send on a broken connection return an error, which fails the expectation,
  // where SIGPIPE would by default end the test process.
  EXPECT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

Frame RawSocket::ReceiveFrame() {
  Frame frame;
  std::string error;
  // The reader is asked before the socket, since one recv may have brought several frames.
  while (reader_.Next(&frame, &error) == FrameReader::Status::kNeedMore) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, kGuardMs) <= 0) break;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) break;
    reader_.Append(std::string_view(buf, static_cast<size_t>(n)));
  }
  return frame;
}

bool RawSocket::ClosedByPeer() {
  char buf[256];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // The guard bounds each wait, so it starts again whenever the peer sends more.
    if (poll(&p, 1, kGuardMs) <= 0) return false;
    const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return true;  // EOF or reset
  }
}

bool RawSocket::WaitAcknowledged() {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
  for (;;) {
    int unacknowledged = 0;
    if (ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) return false;
    if (unacknowledged == 0) return true;
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kxtest
