/*
 * Checks the lookups from an RPC error code to its name and its text: known codes against a table,
 * other codes for null from both.
 */
#include "common/rpc/rpc_errno.h"

#include <gtest/gtest.h>

#include <string>

namespace plimb::tesk::rpc {
namespace {

TEST(RpcErrno, NamesAndTextsOfKnownCodes) {
  struct Case {
    int code;
    const char* name;
    // Null when the code has a name but no text, as for 1018.
    const char* text;
  } cases[] = {
      {1001, "ENOSERVICE", "No such service"},
      {1003, "EREQUEST", "Bad request"},
      {1008, "ERPCTIMEDOUT", "RPC call is timed out"},
      {1018, "EREJECT", nullptr},
      {2001, "EINTERNAL", "General internal error"},
      {2007, "ESHUTDOWNWRITE", "Shutdown write of socket"},
      {3002, "ERDMAMEM", "Memory not registered for RDMA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Must be fatal: the next line builds a std::string, which a null pointer would make
    // undefined.
    ASSERT_NE(ErrnoName(c.code), nullptr);
    EXPECT_EQ(std::string(ErrnoName(c.code)), c.name);
    if (c.text == nullptr) {
      EXPECT_EQ(ErrnoText(c.code), nullptr);
    } else {
      EXPECT_EQ(std::string(ErrnoText(c.code)), c.text);
    }
  }
}

TEST(RpcErrno, UnknownAndNegativeCodesHaveNoName) {
  // 1000, 1019, 2008 and 3003 each lie one outside a known code; -1008 negates one, so a lookup
  // ignoring the sign fails.
  for (int code : {0, -1, 1000, 1019, 2008, 3003, -1008, 110}) {
    EXPECT_EQ(ErrnoName(code), nullptr) << code;
    EXPECT_EQ(ErrnoText(code), nullptr) << code;
  }
}

}  // namespace
}  // namespace plimb::tesk::rpc
