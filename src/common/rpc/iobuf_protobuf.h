// Protocol-buffer messages parsed from and serialised into the transport's
// byte buffer: the runtime's functions (common/iobuf_protobuf.h) under the
// transport's names.
#pragma once

#include "common/iobuf_protobuf.h"
#include "common/rpc/iobuf.h"

namespace plimb::tesk::rpc {

using common::IOBufAsZeroCopyInputStream;
using common::ParseFromIOBuf;
using common::SerializeToIOBuf;

}  // namespace plimb::tesk::rpc
