/*
 * Checks how a Cmp, one condition of a transaction, is built up: a factory picks the target and
 * key, then Compare adds the operator and the operand. Compare throws when the operand's type does
 * not fit the target, so the tests also look at what a failed call leaves in the object. The last
 * test covers range ends, plain setters and copies.
 */
#include "common/coordinator/op/cmp.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace plimb::tesk::common::coordinator {
namespace {

TEST(Cmp, FactoriesSetTargetAndKeyOnly) {
  struct Case {
    Cmp cmp;
    Cmp::Target target;
  } cases[] = {
      {Cmp::Version("k"), Cmp::VERSION},   {Cmp::CreateRevision("k"), Cmp::CREATE},
      {Cmp::ModRevision("k"), Cmp::MOD},   {Cmp::Value("k"), Cmp::VALUE},
      {Cmp::Lease("k"), Cmp::LEASE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(c.cmp.get_target(), c.target);
    // The factories choose no operator: the result stays at -1 until Compare sets one, so a fresh
    // Cmp is not yet a complete clause.
    EXPECT_EQ(static_cast<int>(c.cmp.get_result()), -1);
    EXPECT_EQ(c.cmp.Key().string(), "k");
    EXPECT_EQ(c.cmp.Item(), 0);
    EXPECT_TRUE(c.cmp.Value().empty());
    EXPECT_TRUE(c.cmp.End().empty());
  }
}

TEST(Cmp, CompareCompletesTheClause) {
  const Cmp lease = Cmp::Compare(Cmp::Lease("k"), "!=", 0);
  EXPECT_EQ(lease.get_result(), Cmp::NOT_EQUAL);
  EXPECT_EQ(lease.get_target(), Cmp::LEASE);
  EXPECT_EQ(lease.Item(), 0);

  Cmp version = Cmp::Version("k");
  Cmp& same = Cmp::Compare(version, ">", 12);
  // Given a named Cmp, Compare changes it in place and returns a reference to that object, not to
  // a copy.
  EXPECT_EQ(&same, &version);
  EXPECT_EQ(version.get_result(), Cmp::GREATER);
  EXPECT_EQ(version.Item(), 12);

  const Cmp value = Cmp::Compare(Cmp::Value("k"), "=", Bytes("v"));
  EXPECT_EQ(value.get_result(), Cmp::EQUAL);
  EXPECT_EQ(value.Value().string(), "v");
  Cmp value2 = Cmp::Value("k");
  EXPECT_EQ(&Cmp::Compare(value2, "<", "w"), &value2);
  EXPECT_EQ(value2.Value().string(), "w");
}

TEST(Cmp, CompareRejectsMismatchedTargetsAndKeepsTheNewResult) {
  struct Case {
    const char* name;
    std::function<void(Cmp&)> compare;
    Cmp cmp;
    std::string text;
  } cases[] = {
      {"number on value", [](Cmp& c) { Cmp::Compare(c, "<", 5); }, Cmp::Value("k"),
       "Invalid compare type: 3"},
      {"value on version", [](Cmp& c) { Cmp::Compare(c, "<", Bytes("v")); }, Cmp::Version("k"),
       "Invalid compare type: 0"},
      {"value on lease", [](Cmp& c) { Cmp::Compare(c, "<", Bytes("v")); }, Cmp::Lease("k"),
       "Invalid compare type: 4"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.compare(c.cmp);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.text);
    }
    // The operator is stored before the target is checked, so LESS survives the exception, while
    // number and value keep their defaults.
    EXPECT_EQ(c.cmp.get_result(), Cmp::LESS);
    EXPECT_EQ(c.cmp.Item(), 0);
    EXPECT_TRUE(c.cmp.Value().empty());
  }
  Cmp bad_op = Cmp::Version("k");
  // An unknown or null operator is an invalid_argument, unlike the runtime_error for a mismatched
  // target.
  EXPECT_THROW(Cmp::Compare(bad_op, "==", 1), std::invalid_argument);
  EXPECT_THROW(Cmp::Compare(bad_op, nullptr, 1), std::invalid_argument);
}

TEST(Cmp, RangesAndSetters) {
  Cmp c = Cmp::ModRevision("ab");
  // The prefix end is the key with its last byte raised, ab to ac; a later WithRange replaces it.
  EXPECT_EQ(c.WithPrefix().End().string(), "ac");
  EXPECT_EQ(c.WithRange("z").End().string(), "z");
  Cmp empty = Cmp::Version(Bytes());
  EXPECT_EQ(empty.WithPrefix().End().string(), std::string(1, '\0'));  // every key
  EXPECT_TRUE(empty.Key().empty());

  c.WithKey("other");
  c.WithValue("unchecked");  // WithValue checks no target
  EXPECT_EQ(c.Key().string(), "other");
  EXPECT_EQ(c.Value().string(), "unchecked");

  const Cmp copy = c;
  c.WithKey("changed");
  EXPECT_EQ(copy.Key().string(), "other");
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator
