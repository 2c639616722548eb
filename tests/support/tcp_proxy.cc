/*
 * Relays TCP bytes between accepted loopback clients and a target port, with faults a test can
 * switch on. An acceptor thread pairs a client socket with a new server socket and starts two pump
 * threads, one per direction. Pumps check the stall and cut flags, shared under mutex_, before
 * reading and again before writing. Teardown marks the pairs cut, shuts their sockets down, wakes
 * the waiting pumps, joins them and closes the descriptors last.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace plimb::tesk::testing {

struct TcpProxy::Connection {
  int client_fd = -1;
  int server_fd = -1;
  bool cut = false;  // guarded by TcpProxy::mutex_
  std::thread up;    // client -> server
  std::thread down;  // server -> client
};

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool WriteAll(int fd, const char* data, size_t size) {
  // send() may take part of the data: if 40000 of 65536 bytes go out, the loop retries with the
  // remaining 25536. MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE
  // that would end the test process.
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Makes close() send a reset instead of an orderly end.
void ResetOnClose(int fd) {
  linger option{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
}

}  // namespace

TcpProxy::TcpProxy(int target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port; getsockname() then reads the choice back into
  // address.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof(address);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("TcpProxy: cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpProxy::~TcpProxy() {
  stopping_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  // Joined before the listening descriptor is closed, so accept4() cannot run on a reused number,
  // and before the final cut, so no pair is added after it.
  acceptor_.join();
  ::close(listen_fd_);
  CutConnections();
}

std::string TcpProxy::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

void TcpProxy::AcceptLoop() {
  for (;;) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // ECONNABORTED concerns one client that left before being accepted; the listener still
      // works.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    if (stopping_.load()) {
      ::close(client);
      return;
    }
    accepted_.fetch_add(1);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = Loopback(target_port_);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
      if (server >= 0) ::close(server);
      // With the target unreachable the client gets a reset, though accepted_ has already counted
      // it.
      ResetOnClose(client);
      ::close(client);
      continue;
    }
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Held until the pair is listed with both threads started, so CutConnections() finds a
    // complete pair or none. The new pumps block on this mutex in their first wait until it is
    // released.
    std::lock_guard<std::mutex> lock(mutex_);
    auto connection = std::make_unique<Connection>();
    connection->client_fd = client;
    connection->server_fd = server;
    Connection* raw = connection.get();
    raw->up = std::thread([this, raw] { Pump(raw, raw->client_fd, raw->server_fd); });
    raw->down = std::thread([this, raw] { Pump(raw, raw->server_fd, raw->client_fd); });
    connections_.push_back(std::move(connection));
  }
}

bool TcpProxy::WaitUntilFlowing(const Connection& connection) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A cut ends the wait even during a stall, otherwise joining a stalled pump would hang.
  flow_.wait(lock, [&] { return !stalled_ || connection.cut; });
  return !connection.cut;
}

void TcpProxy::Pump(Connection* connection, int from, int to) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    if (!WaitUntilFlowing(*connection)) return;
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A stall can begin while recv() is blocked. Bytes read by then are held here and sent when
    // the stall ends, or dropped if the connection is cut.
    if (!WaitUntilFlowing(*connection)) return;
    if (!WriteAll(to, buffer.data(), static_cast<size_t>(n))) break;
  }
  // One side ended: end the other side too; the fds stay open until the
  // connection is cut and both threads are joined.
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

void TcpProxy::CutConnections() {
  std::list<std::unique_ptr<Connection>> cut;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the list out lets the joins below run without mutex_, which the pumps need to see the
    // cut; joining under the lock would deadlock.
    cut.swap(connections_);
    for (auto& connection : cut) {
      connection->cut = true;
      ResetOnClose(connection->client_fd);
      ResetOnClose(connection->server_fd);
      ::shutdown(connection->client_fd, SHUT_RDWR);
      ::shutdown(connection->server_fd, SHUT_RDWR);
    }
  }
  flow_.notify_all();
  for (auto& connection : cut) {
    connection->up.join();
    connection->down.join();
    ::close(connection->client_fd);
    ::close(connection->server_fd);
  }
}

void TcpProxy::SetStalled(bool stalled) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stalled_ = stalled;
  }
  flow_.notify_all();
}

}  // namespace plimb::tesk::testing
