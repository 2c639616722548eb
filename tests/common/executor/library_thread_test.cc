#include "common/executor/library_thread.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "common/rpc/closure.h"
#include "common/rpc/runtime.h"
#include "common/rpc/timer.h"
#include "support/child_process.h"

namespace plimb::tesk::common {
namespace {

// Every thread of the transport marks itself, so that an object released
// from a native continuation or `done` closure finishes elsewhere.
TEST(LibraryThread, TheTransportsThreadsAreLibraryThreads) {
  std::promise<bool> on_worker;
  rpc::RunInWorker([&on_worker] { on_worker.set_value(OnLibraryThread()); });
  EXPECT_TRUE(on_worker.get_future().get()) << "rpc-worker";
  std::promise<bool> on_timer;
  rpc::Runtime::Get().timer().Schedule(rpc::Timer::Clock::now(),
                                       [&on_timer] { on_timer.set_value(OnLibraryThread()); });
  EXPECT_TRUE(on_timer.get_future().get()) << "rpc-timer";
  std::promise<bool> on_io;
  rpc::Runtime::Get().NextIoContext().post([&on_io] { on_io.set_value(OnLibraryThread()); });
  EXPECT_TRUE(on_io.get_future().get()) << "rpc-io";
  EXPECT_FALSE(OnLibraryThread()) << "the test's own thread";
}

// With no thread to be had, a hand-over keeps the object (leaked, never
// destroyed on the calling thread) and says so; the process goes on.
TEST(LibraryThread, AFinishWithNoThreadToRunOnIsKeptAndTheProcessGoesOn) {
  const ::plimb::tesk::testing::ProgramResult result =
      ::plimb::tesk::testing::RunProgram({::plimb::tesk::testing::TestProgramPath("kx_finish_without_threads")});
  ASSERT_NE(result.exit_code, 3) << "no thread limit could be set";
  EXPECT_EQ(result.exit_code, 0) << result.Status() << "\n" << result.err;
  EXPECT_EQ(result.out, "went on, destroyed: 0\nfinished elsewhere\n");
  EXPECT_NE(result.err.find("no thread to finish an object on ("), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("): it is left undestroyed"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace plimb::tesk::common
