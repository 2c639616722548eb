/*
 * Checks that an Op built by a factory ends up with the fields its options ask for. A factory sets
 * kind, key and value, then applies the options in list order, so a later option can overwrite
 * what an earlier one set. Gets and deletes first run a conflict check that applies the options on
 * trial, which shows both in the exceptions and in the number of debug records. Most comparisons
 * go through a one-line text of the whole Op, so that an unexpected change in a field the test did
 * not name is noticed too. Transactions, lease options and compact options are covered as well.
 */
#include "common/coordinator/op/op.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/coordinator/op/lease_option.h"
#include "common/coordinator/op/compact_option.h"
#include "support/log_capture.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator {
namespace {

// Writes two digits for each byte, high half first, so a zero byte shows as 00 and leading zeros
// are kept. Reading the bytes as unsigned char matters: a negative char would shift to a negative
// int and print as a long run of f digits.
std::string Hex(const Bytes& b) {
  std::ostringstream os;
  for (unsigned char c : b) os << std::hex << (c >> 4) << (c & 15);
  return os.str();
}

// Every field an accessor shows, as one line, to compare whole Ops.
std::string Describe(const Op& op) {
  std::ostringstream os;
  // The flags and the sort part are digits without separators, so their order here is part of the
  // expected texts below. In the sort part the first digit is validity, then target, then order:
  // 142 is a valid sort with target 4 (VALUE) and order 2 (DESCEND). A new field added here
  // changes each literal that spells out the whole line.
  os << "type=" << op.Type() << " key=" << Hex(op.Key()) << " range=" << Hex(op.Range())
     << " value=" << Hex(op.Value()) << " limit=" << op.Limit() << " rev=" << op.Rev()
     << " lease=" << op.Lease() << " mods=" << op.MinModRev() << "," << op.MaxModRev() << ","
     << op.MinCreateRev() << "," << op.MaxCreateRev() << " flags=" << op.IsSerializable()
     << op.IsKeysOnly() << op.IsCountOnly() << op.IsPrevKV() << op.IsCheckWatchKV()
     << op.IsIgnoreValue() << op.IsIgnoreLease() << op.IsWithProgressNotify()
     << op.IsWithFilterPut() << op.IsWithFilterDelete() << op.IsWithFragment()
     << " sort=" << op.IsSortOptionValid() << op.SortTarget() << op.SortOrder()
     << " txn=" << op.Cmps().size() << "," << op.ThenOps().size() << "," << op.ElseOps().size();
  return os.str();
}

TEST(Op, DefaultsAndFactoryKinds) {
  EXPECT_EQ(Describe(Op()),
            "type=0 key= range= value= limit=0 rev=0 lease=0 mods=0,0,0,0 "
            "flags=00000000000 sort=000 txn=0,0,0");
  // The overloads without options must give the same Op as an empty option list.
  EXPECT_EQ(Describe(Op::OpGet("k")), Describe(Op::OpGet("k", {})));
  EXPECT_EQ(Describe(Op::OpDelete("k")), Describe(Op::OpDelete("k", {})));
  EXPECT_EQ(Describe(Op::OpPut("k", "v")), Describe(Op::OpPut("k", "v", {})));

  struct Case {
    Op op;
    Op::OpType type;
  } cases[] = {{Op::OpGet("k"), Op::GET},       {Op::OpPut("k", "v"), Op::PUT},
               {Op::OpDelete("k"), Op::DELETE}, {Op::OpWatch("k", {}), Op::WATCH},
               {Op::OpTxn({}), Op::TXN}};
  // Each kind must answer true to its own predicate and false to the other four, hence the
  // comparison with c.type instead of a plain EXPECT_TRUE.
  for (const Case& c : cases) {
    EXPECT_EQ(c.op.Type(), c.type);
    EXPECT_EQ(c.op.IsGet(), c.type == Op::GET);
    EXPECT_EQ(c.op.IsPut(), c.type == Op::PUT);
    EXPECT_EQ(c.op.IsDelete(), c.type == Op::DELETE);
    EXPECT_EQ(c.op.IsWatch(), c.type == Op::WATCH);
    EXPECT_EQ(c.op.IsTxn(), c.type == Op::TXN);
  }
  EXPECT_EQ(Op::OpPut("k", "v").Value().string(), "v");
}

TEST(Op, OptionsSetTheirFields) {
  // The numbers differ from one another, so an option that writes into a neighbour's field, such
  // as a maximum into a minimum, changes the text. A put accepts options that mean nothing to it,
  // which lets one Op carry them all. WithCreatedNotify is applied too, but Describe has no column
  // for it.
  const Op op = Op::OpPut("k", "v",
                          {OpOption::WithLease(7), OpOption::WithLimit(5), OpOption::WithRev(9),
                           OpOption::WithMinModRev(1), OpOption::WithMaxModRev(2),
                           OpOption::WithMinCreateRev(3), OpOption::WithMaxCreateRev(4),
                           OpOption::WithSerializable(), OpOption::WithKeysOnly(),
                           OpOption::WithCountOnly(), OpOption::WithPrevKV(),
                           OpOption::WithCheckWatch(), OpOption::WithIgnoreValue(),
                           OpOption::WithIgnoreLease(), OpOption::WithProgressNotify(),
                           OpOption::WithFilterPut(), OpOption::WithFilterDelete(),
                           OpOption::WithFragment(), OpOption::WithCreatedNotify(),
                           OpOption::WithSort(SortOption::VALUE, SortOption::DESCEND)});
  EXPECT_EQ(Describe(op),
            "type=2 key=6b range= value=76 limit=5 rev=9 lease=7 mods=1,2,3,4 "
            "flags=11111111111 sort=142 txn=0,0,0");
}

TEST(Op, SortAndLimitRules) {
  // A sort that asks for nothing special is dropped whole: KEY with ASCEND, or an order of NONE,
  // leaves target and order at their defaults and the option invalid. That is why "version none"
  // expects KEY and not VERSION, and why the first key needs just a limit of 1 while the last key
  // needs a descending sort as well.
  struct Case {
    const char* name;
    std::vector<OpOption> opts;
    bool valid;
    SortOption::Target target;
    SortOption::Order order;
    int32_t limit;
  } cases[] = {
      {"no sort", {}, false, SortOption::KEY, SortOption::NONE, 0},
      {"key ascend is the natural order", {OpOption::WithSort(SortOption::KEY, SortOption::ASCEND)},
       false, SortOption::KEY, SortOption::NONE, 0},
      {"value descend", {OpOption::WithSort(SortOption::VALUE, SortOption::DESCEND)}, true,
       SortOption::VALUE, SortOption::DESCEND, 0},
      {"version none", {OpOption::WithSort(SortOption::VERSION, SortOption::NONE)}, false,
       SortOption::KEY, SortOption::NONE, 0},
      {"later limit wins", {OpOption::WithLimit(5), OpOption::WithLimit(7)}, false,
       SortOption::KEY, SortOption::NONE, 7},
      {"first key", OpOption::WithFirstKey(), false, SortOption::KEY, SortOption::NONE, 1},
      {"last key", OpOption::WithLastKey(), true, SortOption::KEY, SortOption::DESCEND, 1},
      {"first create", OpOption::WithFirstCreate(), true, SortOption::CREATE, SortOption::ASCEND, 1},
      {"last create", OpOption::WithLastCreate(), true, SortOption::CREATE, SortOption::DESCEND, 1},
      {"first rev", OpOption::WithFirstRev(), true, SortOption::MOD, SortOption::ASCEND, 1},
      {"last rev", OpOption::WithLastRev(), true, SortOption::MOD, SortOption::DESCEND, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Op op = Op::OpWatch("ab", c.opts);
    EXPECT_EQ(op.IsSortOptionValid(), c.valid);
    EXPECT_EQ(op.SortTarget(), c.target);
    EXPECT_EQ(op.SortOrder(), c.order);
    EXPECT_EQ(op.Limit(), c.limit);
    // The lists written out above hold at most two options, so a size of three picks out lists
    // made by the With* helpers. Those must also cover the prefix: key ab gives the end ac.
    if (c.opts.size() == 3) {
      EXPECT_EQ(op.Range().string(), "ac");  // the With* lists
    }
  }
}

TEST(Op, RangeOptions) {
  const std::string zero(1, '\0');
  // A prefix end drops trailing ff bytes and raises the last byte left: 6162ff becomes 6163. When
  // nothing is left, as for ffffff, the end is the single byte 00, the same end that WithFromKey
  // sets. Where two range options meet, the later one decides: prefix then range z gives 7a, the
  // other order gives 62.
  struct Case {
    const char* name;
    Op op;
    std::string key_hex;
    std::string range_hex;
  } cases[] = {
      {"prefix", Op::OpGet("a", {OpOption::WithPrefix()}), "61", "62"},
      {"prefix after 0xff", Op::OpGet("a\xff", {OpOption::WithPrefix()}), "61ff", "62"},
      {"prefix of 0xff run", Op::OpGet("\xff\xff\xff", {OpOption::WithPrefix()}), "ffffff", "00"},
      {"prefix of ab 0xff", Op::OpDelete("ab\xff", {OpOption::WithPrefix()}), "6162ff", "6163"},
      {"prefix of empty key", Op::OpGet("", {OpOption::WithPrefix()}), "01", "02"},
      {"from key", Op::OpGet("k", {OpOption::WithFromKey()}), "6b", "00"},
      {"from empty key", Op::OpDelete(Bytes(), {OpOption::WithFromKey()}), "01", "00"},
      {"prefix then range", Op::OpGet("a", {OpOption::WithPrefix(), OpOption::WithRange("z")}),
       "61", "7a"},
      {"range then prefix", Op::OpGet("a", {OpOption::WithRange("z"), OpOption::WithPrefix()}),
       "61", "62"},
      {"watch prefix then from key, no check",
       Op::OpWatch("k", {OpOption::WithPrefix(), OpOption::WithFromKey()}), "6b", "00"},
      {"put does not check", Op::OpPut("k", "v", {OpOption::WithFromKey(), OpOption::WithPrefix()}),
       "6b", "6c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.op.Key()), c.key_hex);
    EXPECT_EQ(Hex(c.op.Range()), c.range_hex);
  }
  // The answer depends on whether the option is present, not on the final range end: a WithRange
  // after WithPrefix overwrites the end and the answer is still true.
  EXPECT_TRUE(Op::IsOptsWithPrefix({OpOption::WithRange("z"), OpOption::WithPrefix()}));
  EXPECT_TRUE(Op::IsOptsWithPrefix({OpOption::WithPrefix(), OpOption::WithRange("z")}));
  EXPECT_FALSE(Op::IsOptsWithPrefix({OpOption::WithFromKey()}));
  EXPECT_TRUE(Op::IsOptsWithFromKey({OpOption::WithFromKey()}));
}

TEST(Op, PrefixAndFromKeyConflictInGetAndDelete) {
  const std::string text =
      "`WithPrefix` and `WithFromKey` cannot be set at the same time, choose one";
  // Either order must be refused, also with an unrelated option in between. Only get and delete
  // check this; RangeOptions shows watch and put accepting the same pair, with the later option
  // winning.
  struct Case {
    const char* name;
    std::function<Op()> build;
  } cases[] = {
      {"get prefix, from key",
       [] { return Op::OpGet("k", {OpOption::WithPrefix(), OpOption::WithFromKey()}); }},
      {"get from key, prefix",
       [] { return Op::OpGet("k", {OpOption::WithFromKey(), OpOption::WithPrefix()}); }},
      {"delete from key, prefix",
       [] { return Op::OpDelete("k", {OpOption::WithFromKey(), OpOption::WithPrefix()}); }},
      {"delete prefix, limit, from key",
       [] {
         return Op::OpDelete("k", {OpOption::WithPrefix(), OpOption::WithLimit(1),
                                   OpOption::WithFromKey()});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.build();
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

TEST(Op, EmptyOptionsChangeNothing) {
  Op op = Op::OpGet("k", {OpOption::WithLimit(3)});
  // Taken before the empty options run, so the comparison below covers the whole Op and not just
  // its limit.
  const std::string before = Describe(op);
  OpOption empty;
  empty(op);
  OpOption moved_from = OpOption::WithLimit(9);
  OpOption taker = std::move(moved_from);
  moved_from(op);  // NOLINT(bugprone-use-after-move): a moved-from option is empty
  op.ApplyOpts({OpOption()});
  EXPECT_EQ(Describe(op), before);
  // The moved option still works in its new owner: the limit goes from 3 to 9.
  taker(op);
  EXPECT_EQ(op.Limit(), 9);

  LeaseOp lease_op;
  LeaseOption()(lease_op);
  EXPECT_FALSE(lease_op.attached_keys);
  LeaseOption::WithAttachedKeys()(lease_op);
  EXPECT_TRUE(lease_op.attached_keys);

  CompactOp compact_op;
  CompactOption()(compact_op);
  EXPECT_FALSE(compact_op.physical);
  CompactOption::WithCompactPhysical()(compact_op);
  EXPECT_TRUE(compact_op.physical);
}

TEST(Op, CopiesAreIndependentAndOptionsReusable) {
  const OpOption range = OpOption::WithRange("z");
  Op original = Op::OpGet("key", {range, OpOption::WithSort(SortOption::MOD, SortOption::ASCEND)});
  Op copy = original;
  EXPECT_EQ(copy.Key().vector(), original.Key().vector());  // bytes shared, not copied
  // The copy shares its bytes with the original at this point, so the setters must give the copy
  // new bytes and not write into the shared ones.
  copy.WithKey("other");
  copy.WithRange("y");
  copy.ApplyOpts({OpOption::WithSort(SortOption::KEY, SortOption::DESCEND)});
  EXPECT_EQ(original.Key().string(), "key");
  EXPECT_EQ(original.Range().string(), "z");
  EXPECT_EQ(original.SortTarget(), SortOption::MOD);

  Op second = Op::OpDelete("k2", {range});  // an option applies again and again
  EXPECT_EQ(second.Range().string(), "z");
}

TEST(Op, Transactions) {
  const std::vector<Op> ops = {Op::OpPut("a", "1"), Op::OpDelete("b")};
  // A bare list of operations becomes the then branch, with no conditions and no else branch.
  const Op simple = Op::OpTxn(ops);
  EXPECT_TRUE(simple.Cmps().empty());
  EXPECT_TRUE(simple.ElseOps().empty());
  ASSERT_EQ(simple.ThenOps().size(), 2u);
  for (size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(Describe(simple.ThenOps()[i]), Describe(ops[i]));

  const Op full = Op::OpTxn({Cmp::Compare(Cmp::Version("a"), "=", 0)}, {Op::OpPut("a", "1")},
                            {Op::OpGet("a")});
  EXPECT_EQ(full.Txn().cmps.size(), 1u);
  EXPECT_EQ(full.Cmps()[0].get_result(), Cmp::EQUAL);
  EXPECT_TRUE(full.ThenOps()[0].IsPut());
  EXPECT_TRUE(full.ElseOps()[0].IsGet());
  // A transaction can itself be an operation. The path below goes through the outer then branch to
  // full, then to full's else branch, whose get has the key a.
  const Op nested = Op::OpTxn({full});
  EXPECT_EQ(nested.ThenOps()[0].ElseOps()[0].Key().string(), "a");
}

// Captures log records for tests that change the logger's severity level. The level is set through
// a static call and outlives the test, so the destructor puts it back to trace; otherwise later
// tests could miss records they expect.
class OpDebugRecords : public ::testing::Test {
 protected:
  ~OpDebugRecords() override { Logger::SetCoreSeverityLvl(boost::log::trivial::trace); }
  size_t Exactly(const std::string& message) const {
    size_t n = 0;
    for (const auto& r : capture_.Records()) {
      // The whole message must match: a substring search would count "WithPrefix1" as "WithPrefix"
      // too.
      if (r.channel == "coordinator" && r.message == message) ++n;
    }
    return n;
  }
  testing::LogCapture capture_;
};

TEST_F(OpDebugRecords, OptionsWriteTheirRecords) {
  Logger::SetCoreSeverityLvl(boost::log::trivial::debug);
  Op::OpGet("k", {OpOption::WithPrefix()});
  // Two trial applications by the conflict check, then the real one.
  EXPECT_EQ(Exactly("WithPrefix"), 3u);
  EXPECT_EQ(Exactly("WithPrefix1"), 2u);
  capture_.Clear();

  // A watch has no conflict check and so no trial runs: each option writes its records once, where
  // the get above wrote "WithPrefix" three times.
  Op::OpWatch("", {OpOption::WithFromKey(), OpOption::WithLease(42), OpOption::WithCheckWatch()});
  EXPECT_EQ(Exactly("WithFromKey"), 1u);
  EXPECT_EQ(Exactly("WithFromKey1"), 1u);
  EXPECT_EQ(Exactly("WithLease, lease id:42"), 1u);
  EXPECT_EQ(Exactly("WithCheckWatch"), 1u);
  for (const auto& r : capture_.Records()) {
    EXPECT_EQ(r.severity, boost::log::trivial::debug);
    // The function name in the formatted text is that of a call operator, so the record is written
    // when the option is applied, not when it is created.
    EXPECT_NE(r.text.find("[operator()()]"), std::string::npos) << r.text;
  }
  capture_.Clear();

  // At info level the debug records are filtered out, so the same call as at the start now leaves
  // none.
  Logger::SetCoreSeverityLvl(boost::log::trivial::info);
  Op::OpGet("k", {OpOption::WithPrefix()});
  EXPECT_EQ(Exactly("WithPrefix"), 0u);
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator
