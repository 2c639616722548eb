// The RPC framework's own error codes, numbered as brpc's `Errno` so that
// codes received from brpc peers keep their meaning, with brpc's enumerator
// names and its descriptive texts.
//
// Thread-safe: the tables are constant and built at compile time.
#pragma once

#include <cstdint>
#include <string>

namespace plimb::tesk::rpc {

enum Errno : int {
  ENOSERVICE = 1001,        // Service not found
  ENOMETHOD = 1002,         // Method not found
  EREQUEST = 1003,          // Bad Request
  ERPCAUTH = 1004,          // Unauthorized
  ETOOMANYFAILS = 1005,     // Too many sub calls failed
  EPCHANFINISH = 1006,      // [Internal] ParallelChannel finished
  EBACKUPREQUEST = 1007,    // Sending backup request
  ERPCTIMEDOUT = 1008,      // RPC call is timed out
  EFAILEDSOCKET = 1009,     // Broken socket
  EHTTP = 1010,             // Bad http call
  EOVERCROWDED = 1011,      // The server is overcrowded
  ERTMPPUBLISHABLE = 1012,  // RtmpRetryingClientStream is publishable
  ERTMPCREATESTREAM = 1013, // createStream was rejected by the RTMP server
  EEOF = 1014,              // Got EOF
  EUNUSED = 1015,           // The socket was not needed
  ESSL = 1016,              // SSL related error
  EH2RUNOUTSTREAMS = 1017,  // The H2 socket was run out of streams
  EREJECT = 1018,           // The Request is rejected
  EINTERNAL = 2001,         // Internal Server Error
  ERESPONSE = 2002,         // Bad Response
  ELOGOFF = 2003,           // Server is stopping
  ELIMIT = 2004,            // Reached server's limit on resources
  ECLOSE = 2005,            // Close socket initiatively
  EITP = 2006,              // Failed Itp response
  ESHUTDOWNWRITE = 2007,    // Shutdown write of socket
  ERDMA = 3001,             // RDMA verbs error
  ERDMAMEM = 3002,          // Memory not registered for RDMA
};

// The enumerator's name ("ERPCTIMEDOUT") when `code` is one of the codes
// above, else nullptr. Negative codes are not folded: callers fold signs.
const char* ErrnoName(int code);

// The framework's descriptive text for `code` ("RPC call is timed out") when
// it has one, else nullptr. EREJECT has no text of its own.
const char* ErrnoText(int code);

// The largest frame body (meta and data) a peer accepts. A call whose
// request or answer is larger fails with EMSGSIZE (the system's code, 90).
inline constexpr uint64_t kFrameLimitBytes = 64ull << 20;

// The text of a `what` ("request", "response") of `bytes` bytes that cannot
// fit one frame: "<what> of <bytes> bytes is larger than the frame limit of
// 67108864 bytes". A failed call's controller reads "[E90]" followed by it.
std::string FrameLimitText(const char* what, uint64_t bytes);

}  // namespace plimb::tesk::rpc
