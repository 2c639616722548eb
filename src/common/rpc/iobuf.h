// The transport's name for the runtime's byte buffer (common/iobuf.h), the
// unit of its frames, message bodies and stream messages.
#pragma once

#include "common/iobuf.h"

namespace plimb::tesk::rpc {

using common::IOBuf;

}  // namespace plimb::tesk::rpc
