// The six key functions of the gateway over the in-memory back end: what they
// store and hand out, their records, and their answers to bad arguments,
// failed operations and failed allocations.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/coordinator/error.h"
#include "gateway/kx_alloc.h"
#include "gateway/kx_teskdb.h"
#include "support/gateway_fixture.h"

namespace plimb::tesk::testing {
namespace {

using boost::log::trivial::debug;
using boost::log::trivial::error;
using common::coordinator::Error;

using KeyFunctionsTest = OpenGatewayFixture;

// The stored value is checked in the back end as well as through Kx_GetKV, so matching mistakes in
// put and get cannot hide each other. A successful round trip leaves no record.
TEST_F(KeyFunctionsTest, PutThenGetReturnsTheValue) {
  auto key = WritableText("app/config");
  auto value = WritableText("v=1");
  ASSERT_EQ(Kx_PutKV(key.data(), value.data()), 0);
  EXPECT_EQ(store->Value("app/config"), "v=1");

  char* read = nullptr;
  ASSERT_EQ(Kx_GetKV(key.data(), &read), 0);
  EXPECT_STREQ(read, "v=1");
  free_one(read);
  EXPECT_TRUE(GatewayMessages().empty());
}

// Unlike a null key, a null value is accepted. Reading it back gives an allocated buffer holding
// just the terminator, not a null pointer, and the caller still has to free it.
TEST_F(KeyFunctionsTest, ANullValueStoresTheEmptyValue) {
  auto key = WritableText("k");
  ASSERT_EQ(Kx_PutKV(key.data(), nullptr), 0);
  EXPECT_EQ(store->Value("k"), "");

  char* read = nullptr;
  ASSERT_EQ(Kx_GetKV(key.data(), &read), 0);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read[0], '\0');
  free_one(read);
}

TEST_F(KeyFunctionsTest, GetHandsOutTheBytesBeforeTheFirstZeroByte) {
  // The explicit length 5 is needed: built from the literal alone, the string would end at the
  // zero byte. The buffer handed out has 5 + 1 = 6 bytes, of which only "ab" is filled.
  store->Set("k", std::string("ab\0cd", 5));
  auto key = WritableText("k");
  char* read = nullptr;
  ASSERT_EQ(Kx_GetKV(key.data(), &read), 0);
  EXPECT_STREQ(read, "ab");
  EXPECT_EQ(std::memcmp(read, "ab\0\0\0\0", 6), 0);  // a zeroed buffer of length + 1 bytes
  free_one(read);
}

// An absent key gives 1 like a failure, but the record is at debug level and the output pointer is
// not written. A caller must therefore look at the result before using or freeing the pointer.
TEST_F(KeyFunctionsTest, GetOfAnAbsentKeyFailsAndLeavesTheOutputAlone) {
  auto key = WritableText("absent");
  char sentinel = 'x';
  char* read = &sentinel;
  EXPECT_EQ(Kx_GetKV(key.data(), &read), 1);
  EXPECT_EQ(read, &sentinel);
  EXPECT_TRUE(Logged(debug, "Get no key."));
}

// A key with an empty value still counts as present. The second call starts with exists already
// true, which proves that false is really written for the absent key.
TEST_F(KeyFunctionsTest, KeyExistTellsWhetherTheKeyHasAValue) {
  store->Set("present", "");
  auto present = WritableText("present");
  auto absent = WritableText("absent");
  bool exists = false;
  ASSERT_EQ(Kx_KeyExist(present.data(), &exists), 0);
  EXPECT_TRUE(exists);
  ASSERT_EQ(Kx_KeyExist(absent.data(), &exists), 0);
  EXPECT_FALSE(exists);
}

TEST_F(KeyFunctionsTest, DeleteRemovesOnlyTheKey) {
  store->Set("a", "1");
  // "ab" begins with "a", so it would vanish if the delete matched by prefix.
  store->Set("ab", "2");
  auto key = WritableText("a");
  ASSERT_EQ(Kx_DeleteKV(key.data()), 0);
  EXPECT_EQ(store->Content(), (std::map<std::string, std::string>{{"ab", "2"}}));
  ASSERT_EQ(Kx_DeleteKV(key.data()), 0);  // an absent key is no failure
}

// With "vol/", the keys "vol/1", "vol/2" and "vol/2/x" go. "vol0" differs in its fourth character
// and "vo" is shorter than the prefix, so both stay.
TEST_F(KeyFunctionsTest, DeleteWithPrefixRemovesEveryKeyThatBeginsWithIt) {
  for (const char* k : {"vol/1", "vol/2", "vol/2/x", "vol0", "vo", "other"}) store->Set(k, "v");
  auto prefix = WritableText("vol/");
  ASSERT_EQ(Kx_DeleteKVWithPrefix(prefix.data()), 0);
  EXPECT_EQ(store->Content(),
            (std::map<std::string, std::string>{{"other", "v"}, {"vo", "v"}, {"vol0", "v"}}));
}

TEST_F(KeyFunctionsTest, GetWithPrefixHandsOutKeysAndValuesInStoreOrder) {
  store->Set("p/a", "1");
  // The value is three bytes long, but the list entry is C text and reads as "2", the same cut at
  // the first zero byte as in Kx_GetKV.
  store->Set("p/b", std::string("2\0z", 3));
  store->Set("p/c", "");
  store->Set("q", "other");
  auto prefix = WritableText("p/");
  char** keys = nullptr;
  char** values = nullptr;
  unsigned long count = 0;
  ASSERT_EQ(Kx_GetKVWithPrefix(prefix.data(), &keys, &values, &count), 0);
  ASSERT_EQ(count, 3u);
  const char* expected_keys[] = {"p/a", "p/b", "p/c"};
  const char* expected_values[] = {"1", "2", ""};
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(keys[i], expected_keys[i]);
    EXPECT_STREQ(values[i], expected_values[i]);
  }
  // Each array has one more entry than the count, and that entry is null, so index 3 may be read
  // here.
  EXPECT_EQ(keys[3], nullptr);
  EXPECT_EQ(values[3], nullptr);
  // Both lists belong to the caller and are released separately, each with the count from the
  // call.
  free_list(keys, static_cast<int>(count));
  free_list(values, static_cast<int>(count));
}

// No match is a success here, while Kx_GetKV answers 1 for an absent key. The outputs start with
// non-null values and a count of 7 to prove that the call overwrites all three.
TEST_F(KeyFunctionsTest, GetWithPrefixWithoutAMatchHandsOutNothing) {
  store->Set("q", "other");
  auto prefix = WritableText("p/");
  char* garbage = reinterpret_cast<char*>(0x1);
  char** keys = &garbage;
  char** values = &garbage;
  unsigned long count = 7;
  ASSERT_EQ(Kx_GetKVWithPrefix(prefix.data(), &keys, &values, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(keys, nullptr);
  EXPECT_EQ(values, nullptr);
  EXPECT_TRUE(Logged(debug, "Get no key."));
  // A caller may release the empty result without a special case, since free_list accepts a null
  // list.
  free_list(keys, static_cast<int>(count));
}

// Runs the six functions with a null and an empty key, then five calls with one null out-pointer.
// Each must return 1 and leave exactly one error record. A null value for Kx_PutKV is missing from
// the tables because it is valid.
TEST_F(KeyFunctionsTest, BadArgumentsFailWithoutAnOperation) {
  char* value = nullptr;
  bool exists = false;
  char** keys = nullptr;
  char** values = nullptr;
  unsigned long count = 0;
  auto good = WritableText("k");
  auto empty = WritableText("");
  struct Case {
    const char* name;
    std::function<int(char*)> call;  // given the key, null or empty
    const char* message;
  };
  const std::vector<Case> cases = {
      {"Kx_PutKV", [&](char* k) { return Kx_PutKV(k, good.data()); },
       "invalid put key, please check"},
      {"Kx_GetKV", [&](char* k) { return Kx_GetKV(k, &value); }, "invalid get key, please check"},
      {"Kx_DeleteKV", [&](char* k) { return Kx_DeleteKV(k); }, "invalid delete key, please check"},
      {"Kx_KeyExist", [&](char* k) { return Kx_KeyExist(k, &exists); },
       "invalid check exist key, please check"},
      {"Kx_DeleteKVWithPrefix", [&](char* k) { return Kx_DeleteKVWithPrefix(k); },
       "invalid delete prefix, please check"},
      {"Kx_GetKVWithPrefix", [&](char* k) { return Kx_GetKVWithPrefix(k, &keys, &values, &count); },
       "invalid get prefix, please check"},
  };
  for (const Case& c : cases) {
    // The cast gives both list elements the type char*, which the braced list needs to deduce its
    // type.
    for (char* key : {static_cast<char*>(nullptr), empty.data()}) {
      // The messages are compared as a whole list, so records of the previous call have to go
      // first.
      capture->Clear();
      EXPECT_EQ(c.call(key), 1) << c.name;
      EXPECT_EQ(GatewayMessages(), std::vector<std::string>{c.message}) << c.name;
      EXPECT_TRUE(Logged(error, c.message)) << c.name;
    }
  }
  // A null out-pointer is a bad argument too.
  struct OutCase {
    std::function<int()> call;
    const char* message;
  };
  const std::vector<OutCase> out_cases = {
      {[&] { return Kx_GetKV(good.data(), nullptr); }, "invalid get key, please check"},
      {[&] { return Kx_KeyExist(good.data(), nullptr); }, "invalid check exist key, please check"},
      {[&] { return Kx_GetKVWithPrefix(good.data(), nullptr, &values, &count); },
       "invalid get prefix, please check"},
      {[&] { return Kx_GetKVWithPrefix(good.data(), &keys, nullptr, &count); },
       "invalid get prefix, please check"},
      {[&] { return Kx_GetKVWithPrefix(good.data(), &keys, &values, nullptr); },
       "invalid get prefix, please check"},
  };
  for (const OutCase& c : out_cases) {
    capture->Clear();
    EXPECT_EQ(c.call(), 1) << c.message;
    EXPECT_EQ(GatewayMessages(), std::vector<std::string>{c.message});
  }
  // Covers all 12 + 5 = 17 calls above: the arguments are checked before the back end is asked for
  // anything.
  EXPECT_TRUE(store->Calls().empty());
}

// Each function must turn a back-end error into result 1 and a single record with the key or
// prefix, the code and the text. Kx_KeyExist and Kx_GetKVWithPrefix use the same wording as
// Kx_GetKV, so the record alone does not tell which of them failed.
TEST_F(KeyFunctionsTest, FailedOperationsReportTheCodeAndText) {
  auto key = WritableText("k");
  char* value = nullptr;
  bool exists = false;
  char** keys = nullptr;
  char** values = nullptr;
  unsigned long count = 5;
  struct Case {
    std::function<int()> call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[&] { return Kx_PutKV(key.data(), key.data()); },
       "Put kv failed, key k Error: code=-12308, msg=connect fail"},
      {[&] { return Kx_GetKV(key.data(), &value); },
       "Get kv failed, key: k. Error: code=-12308, msg=connect fail"},
      {[&] { return Kx_DeleteKV(key.data()); },
       "Delete kv failed, key k Error: code=-12308, msg=connect fail"},
      {[&] { return Kx_KeyExist(key.data(), &exists); },
       "Get kv failed, key: k. Error: code=-12308, msg=connect fail"},
      {[&] { return Kx_DeleteKVWithPrefix(key.data()); },
       "Delete kv failed, prefix k Error: code=-12308, msg=connect fail"},
      {[&] { return Kx_GetKVWithPrefix(key.data(), &keys, &values, &count); },
       "Get kv failed, key: k. Error: code=-12308, msg=connect fail"},
  };
  // The key exists beforehand so that a put or delete that took effect despite the error would
  // show in the last check.
  store->Set("k", "v");
  for (const Case& c : cases) {
    capture->Clear();
    // Set again for each case, as it applies to the next operation only.
    store->FailNext(Error(-12308, "connect fail"));
    EXPECT_EQ(c.call(), 1) << c.message;
    EXPECT_EQ(GatewayMessages(), std::vector<std::string>{c.message});
    EXPECT_TRUE(Logged(error, c.message));
  }
  // After a failed operation the outputs keep what the caller put there: value is still null and
  // count still 5.
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(store->Value("k"), "v");
}

// A key and a peer's error text reach the failure record escaped and cut:
// a newline in either cannot forge a record, and a huge text costs a bounded
// line; the caller's own copy of the error is not touched.
TEST_F(KeyFunctionsTest, OutsideTextInFailureRecordsIsOneBoundedLine) {
  // The newline followed by a record-like header would look like a second record if it were
  // written out raw.
  const std::string forged = "\n[1] [kx_teskdb.cc:1] [Kx_PutKV()] forged";
  const std::string key_text = "k" + forged + std::string(100000, 'k');
  std::vector<char> key = WritableText(key_text);
  const std::string peer_text = "refused" + forged + std::string(1 << 20, 'e');
  store->FailNext(Error(-12308, peer_text.c_str()));
  EXPECT_EQ(Kx_PutKV(key.data(), key.data()), 1);
  const std::vector<std::string> messages = GatewayMessages();
  ASSERT_EQ(messages.size(), 1u);
  const std::string& message = messages[0];
  EXPECT_EQ(message.find('\n'), std::string::npos);
  // Both texts are cut to 512 bytes, so the line comes to little more than 1,024 bytes plus the
  // fixed wording.
  EXPECT_LT(message.size(), 4096u);
  const std::string escaped = "\\n[1] [kx_teskdb.cc:1] [Kx_PutKV()] forged";
  // Searching backwards from position 0 can match only at the start, so this is a begins-with
  // test.
  EXPECT_EQ(message.rfind("Put kv failed, key k" + escaped + "kkk", 0), 0u) << message;
  // The size named in the cut mark is that of the whole unescaped text: 1 + 41 + 100000 = 100042
  // bytes for the key.
  EXPECT_NE(message.find("...(512 of " + std::to_string(key_text.size()) +
                         " bytes) Error: code=-12308, msg=refused" + escaped),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("...(512 of " + std::to_string(peer_text.size()) + " bytes)"),
            std::string::npos)
      << message;
}

// Makes the n-th allocation from now on fail (n from 1).
std::atomic<int> allocations_until_failure{0};
// fetch_sub returns the count before the decrement. Starting from 3, the calls see 3, 2 and 1, so
// the third returns null. Later calls see 0 and below and succeed again, which means one failure
// per setting.
void* FailingCalloc(size_t count, size_t size) {
  if (allocations_until_failure.fetch_sub(1) == 1) return nullptr;
  return std::calloc(count, size);
}

// Swaps the gateway's allocation function for FailingCalloc and puts the former one back after the
// test, so that the failure cannot leak into other tests.
class AllocationFailureTest : public KeyFunctionsTest {
 protected:
  // The counter is set before the hook goes in, so no allocation is counted against an old value.
  // Take the hook out before a second call; otherwise previous_ would hold FailingCalloc itself
  // and TearDown would leave it installed.
  void FailAllocation(int n) {
    allocations_until_failure = n;
    previous_ = gateway::SetCallocForTesting(&FailingCalloc);
  }
  void TearDown() override {
    // Restored before the base TearDown, which then runs without the failing hook.
    gateway::SetCallocForTesting(previous_);
    KeyFunctionsTest::TearDown();
  }

 private:
  gateway::CallocFunction previous_ = nullptr;
};

TEST_F(AllocationFailureTest, GetReportsAFailedAllocationWithANullValue) {
  store->Set("k", "v");
  auto key = WritableText("k");
  char sentinel = 'x';
  char* read = &sentinel;
  FailAllocation(1);
  EXPECT_EQ(Kx_GetKV(key.data(), &read), 1);
  // The sentinel is replaced by null, unlike for an absent key, where the pointer is left as it
  // was.
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(GatewayMessages(), std::vector<std::string>{"alloc value for key: kfailed"});
}

// Two keys need 2 arrays plus 2 × 2 texts, six allocations, and the loop fails each in turn. With
// n = 5, both arrays, key 0 and value 0 already exist when key 1 fails; the caller gets none of
// them and has nothing to free.
TEST_F(AllocationFailureTest, GetWithPrefixReleasesEverythingAfterAFailedAllocation) {
  store->Set("p/a", "1");
  store->Set("p/b", "2");
  auto prefix = WritableText("p/");
  // Allocation order: key array, value array, then key 0, value 0, key 1, value 1.
  const char* messages[] = {
      "alloc key for prefix: p/ failed",     "alloc value for prefix: p/ failed",
      "alloc key for prefix: p/ i:0 failed", "alloc value for prefix: p/ i:0 failed",
      "alloc key for prefix: p/ i:1 failed", "alloc value for prefix: p/ i:1 failed",
  };
  for (int n = 1; n <= 6; ++n) {
    capture->Clear();
    char** keys = nullptr;
    char** values = nullptr;
    unsigned long count = 0;
    FailAllocation(n);
    EXPECT_EQ(Kx_GetKVWithPrefix(prefix.data(), &keys, &values, &count), 1) << n;
    // Taken out in every round, so the next FailAllocation does not save the failing hook as the
    // previous one.
    gateway::SetCallocForTesting(nullptr);
    EXPECT_EQ(keys, nullptr) << n;
    EXPECT_EQ(values, nullptr) << n;
    EXPECT_EQ(count, 0u) << n;
    // The messages stand in allocation order, so the n-th failure must produce entry n - 1 and no
    // further record.
    EXPECT_EQ(GatewayMessages(), std::vector<std::string>{messages[n - 1]});
  }
}

// Needs no open gateway, hence no fixture. A null list is ignored whatever the count, even a
// negative one.
TEST(FreeFunctionsTest, ReleaseWhatTheyAreGivenAndIgnoreNull) {
  free_one(nullptr);
  free_list(nullptr, 5);
  free_list(nullptr, -1);

  // With count 0 there are no entries to release, but the array itself is still an allocation that
  // free_list has to free.
  char** empty_list = static_cast<char**>(std::calloc(1, sizeof(char*)));
  free_list(empty_list, 0);

  // calloc zeroes the array, so entry 1 is null without being set. free_list must step over it and
  // still release entry 2.
  char** list = static_cast<char**>(std::calloc(3, sizeof(char*)));
  list[0] = static_cast<char*>(std::calloc(4, 1));
  list[2] = static_cast<char*>(std::calloc(4, 1));  // entry 1 stays null
  free_list(list, 3);  // the sanitizer builds catch a leak or a double free
}

}  // namespace
}  // namespace plimb::tesk::testing
