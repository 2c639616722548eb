// Forward declarations of the etcd objects' call machinery (async_call.h,
// async_stream.h), for headers that only name its types: the objects'
// headers then need neither gRPC's completion queue nor the logging that the
// machinery's templates bring.
#pragma once

namespace plimb::tesk::common::coordinator::etcd {

struct AsyncCall;
template <typename Resp, typename Result>
struct AsyncResponse;
struct CompletionLoop;
template <typename Stub>
class AsyncCallWindow;
template <typename Stub, typename Request, typename Response>
class AsyncStream;

}  // namespace plimb::tesk::common::coordinator::etcd
