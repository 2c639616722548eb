/*
 * Looks up the name and text of a framework error code in one constant table. Both public lookups
 * go through the same linear search and return pointers to string literals, so callers must not
 * free them, and an unknown code gives nullptr. While this unit's statics are initialized, the
 * name lookup is also registered with the runtime's error module.
 */
#include "common/rpc/rpc_errno.h"

#include <string>

#include "common/error_code.h"

namespace plimb::tesk::rpc {
namespace {

struct ErrnoRow {
  int code;
  const char* name;
  const char* text;  // nullptr: the framework registers no text
};

// Rows are matched by code, not by position, so their order is free. A code added to Errno needs a
// row here too, or both lookups return nullptr for it.
constexpr ErrnoRow kRows[] = {
    {ENOSERVICE, "ENOSERVICE", "No such service"},
    {ENOMETHOD, "ENOMETHOD", "No such method"},
    {EREQUEST, "EREQUEST", "Bad request"},
    {ERPCAUTH, "ERPCAUTH", "Authentication failed"},
    {ETOOMANYFAILS, "ETOOMANYFAILS", "Too many sub channels failed"},
    {EPCHANFINISH, "EPCHANFINISH", "ParallelChannel finished"},
    {EBACKUPREQUEST, "EBACKUPREQUEST", "Sending backup request"},
    {ERPCTIMEDOUT, "ERPCTIMEDOUT", "RPC call is timed out"},
    {EFAILEDSOCKET, "EFAILEDSOCKET", "Broken socket"},
    {EHTTP, "EHTTP", "Bad http call"},
    {EOVERCROWDED, "EOVERCROWDED", "The server is overcrowded"},
    {ERTMPPUBLISHABLE, "ERTMPPUBLISHABLE", "RtmpRetryingClientStream is publishable"},
    {ERTMPCREATESTREAM, "ERTMPCREATESTREAM", "createStream was rejected by the RTMP server"},
    {EEOF, "EEOF", "Got EOF"},
    {EUNUSED, "EUNUSED", "The socket was not needed"},
    {ESSL, "ESSL", "SSL related operation failed"},
    {EH2RUNOUTSTREAMS, "EH2RUNOUTSTREAMS", "The H2 socket was run out of streams"},
    {EREJECT, "EREJECT", nullptr},
    {EINTERNAL, "EINTERNAL", "General internal error"},
    {ERESPONSE, "ERESPONSE", "Bad response"},
    {ELOGOFF, "ELOGOFF", "Server is stopping"},
    {ELIMIT, "ELIMIT", "Reached server's max_concurrency"},
    {ECLOSE, "ECLOSE", "Close socket initiatively"},
    {EITP, "EITP", "Bad Itp response"},
    {ESHUTDOWNWRITE, "ESHUTDOWNWRITE", "Shutdown write of socket"},
    {ERDMA, "ERDMA", "RDMA verbs error"},
    {ERDMAMEM, "ERDMAMEM", "Memory not registered for RDMA"},
};

const ErrnoRow* Find(int code) {
  for (const ErrnoRow& row : kRows) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace

const char* ErrnoName(int code) {
  const ErrnoRow* row = Find(code);
  return row ? row->name : nullptr;
}

// A nullptr here can mean an unknown code or a row without text, as for EREJECT; ErrnoName tells
// the two apart.
const char* ErrnoText(int code) {
  const ErrnoRow* row = Find(code);
  return row ? row->text : nullptr;
}

namespace {
// The runtime's error texts (error::GetErrorMessage) name these codes too.
const bool g_names_registered = (error::RegisterErrorNames(&ErrnoName), true);
}  // namespace

// Only formats: the limit is printed, not compared with `bytes`, so the caller decides beforehand
// that the size is too large. `what` must not be null.
std::string FrameLimitText(const char* what, uint64_t bytes) {
  return std::string(what) + " of " + std::to_string(bytes) +
         " bytes is larger than the frame limit of " + std::to_string(kFrameLimitBytes) +
         " bytes";
}

}  // namespace plimb::tesk::rpc
