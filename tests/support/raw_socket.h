// RawSocket: a blocking loopback client connection of the test's own, for
// bytes and frames the transport's client never sends.
//
// Not thread-safe: one thread uses it.
#pragma once

#include <string>

#include "common/rpc/frame_codec.h"

namespace kxtest {

class RawSocket {
 public:
  // Connects to 127.0.0.1:`port`.
  explicit RawSocket(int port);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  void Send(const std::string& bytes);
  // The next whole frame the peer sends (empty when the connection ended
  // or nothing came within a generous guard).
  plimb::tesk::rpc::Frame ReceiveFrame();
  // True when the peer closed the connection (within a generous guard).
  bool ClosedByPeer();
  // Waits until the peer's system acknowledged every byte sent, so that they
  // sit in its socket whether it reads them or not. False on the guard.
  bool WaitAcknowledged();

 private:
  int fd_;
  plimb::tesk::rpc::FrameReader reader_;  // bytes received, not yet cut
};

}  // namespace kxtest
