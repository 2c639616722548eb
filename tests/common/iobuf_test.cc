/*
 * Tests a byte buffer made of blocks that copies share, together with its protobuf serializer,
 * parser and input stream. Pattern supplies recognizable bytes and Fragmented spreads them over
 * blocks of a chosen size; the tests then compare the buffer's flattened content with the same
 * operation done on a std::string. Two rules run through the cases: the block layout must not
 * affect a result, and a change to one buffer must not show in another that shares its blocks.
 */
#include "common/iobuf.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/iobuf_protobuf.h"

namespace plimb::tesk::common {
namespace {

// Since 251 is prime and no divisor of 131, the sequence repeats only after 251 bytes, so a piece
// that is lost, doubled or shifted by less than that shows up. It starts 0, 131, 11 (262 - 251);
// seed 1 gives 1, 132, 12.
std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

// A buffer holding `s` spread over many blocks: every piece is its own
// buffer, appended by sharing.
IOBuf Fragmented(const std::string& s, size_t piece) {
  // The piece size must not be 0, or the loop would never advance. The last piece may be shorter:
  // 777 bytes in pieces of 50 end with one of 27.
  IOBuf buf;
  for (size_t i = 0; i < s.size(); i += piece) buf.append(IOBuf(s.substr(i, piece)));
  return buf;
}

TEST(IOBuf, AppendFormsKeepEveryByte) {
  // The length is given because construction from the bare literal would stop at its first zero
  // byte.
  const std::string zeros("a\0b\0", 4);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"nothing", {}},
      {"empty pieces", {"", "", ""}},
      {"one byte", {"x"}},
      {"embedded zero bytes", {zeros, zeros}},
      {"small pieces", {"ab", "cd", "ef"}},
      {"crossing block sizes", {Pattern(63), Pattern(65, 1), Pattern(8191, 2), Pattern(20000, 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    IOBuf by_bytes, by_view, by_buf;
    for (const std::string& p : c.pieces) {
      want += p;
      by_bytes.append(p.data(), p.size());
      by_view.append(p);
      by_buf.append(IOBuf(p));
    }
    // Whichever way the bytes went in, each accessor must agree with the plain string built
    // alongside.
    for (const IOBuf* b : {&by_bytes, &by_view, &by_buf}) {
      EXPECT_EQ(b->size(), want.size());
      EXPECT_EQ(b->empty(), want.empty());
      EXPECT_EQ(b->to_string(), want);
      EXPECT_TRUE(b->equals(want));
    }
    EXPECT_EQ(by_bytes, by_buf);
  }
}

TEST(IOBuf, CopiesShareBytesAndStayIndependent) {
  IOBuf a("hello");
  IOBuf b = a;
  ASSERT_EQ(a.backing_block_num(), 1u);
  EXPECT_EQ(a.backing_block(0).data(), b.backing_block(0).data());  // no byte copied

  // Both buffers now extend the same shared "hello". If each wrote directly behind it in the
  // block, the second append would overwrite the first one's bytes.
  b.append(" world");
  a.append("!");
  EXPECT_EQ(a.to_string(), "hello!");
  EXPECT_EQ(b.to_string(), "hello world");

  IOBuf c;
  c = a;
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(c.to_string(), "hello!");

  IOBuf d = std::move(c);
  EXPECT_TRUE(c.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(d.to_string(), "hello!");
  d = d;  // self-assignment keeps the bytes
  EXPECT_EQ(d.to_string(), "hello!");
}

TEST(IOBuf, AppendingItselfDoublesTheBytes) {
  IOBuf buf = Fragmented(Pattern(300), 100);
  // Source and destination are one object, so the append must take only the 300 bytes present at
  // the start and not follow its own growth.
  buf.append(buf);
  EXPECT_EQ(buf.to_string(), Pattern(300) + Pattern(300));
  // Moving a buffer into itself must double it as well, 600 to 1200 bytes, and not empty it as a
  // moved-from source.
  buf.append(std::move(buf));
  EXPECT_EQ(buf.size(), 1200u);

  // Two ranges of one block, the first beginning where the last ends: the
  // appended first range merges into the last one, and the last one must
  // still be appended as it was.
  const IOBuf whole("0123456789abcdefghij");
  IOBuf back = whole;
  back.pop_front(10);  // "abcdefghij"
  IOBuf source = whole;
  IOBuf front;
  source.cutn(&front, 10);  // "0123456789"
  // The buffer now holds bytes 10-19 and then 0-9 of one block. Appending it to itself first adds
  // 10-19, which extends the last range to 0-19. Reading that last range only afterwards would
  // append 20 bytes instead of 10 and give 50 in total instead of 40.
  back.append(front);
  ASSERT_EQ(back.to_string(), "abcdefghij0123456789");
  back.append(back);
  EXPECT_EQ(back.to_string(), "abcdefghij0123456789abcdefghij0123456789");
}

TEST(IOBuf, MovingAppendEmptiesTheSource) {
  IOBuf dst("ab");
  IOBuf src("cd");
  dst.append(std::move(src));
  EXPECT_TRUE(src.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(dst.to_string(), "abcd");
}

// An adopted string's bytes are the buffer's own, not a copy; cutting and
// sharing them works as for any block, and nothing is written behind them.
TEST(IOBuf, AdoptsAStringWithoutCopyingIt) {
  const std::string text(100000, 'a');
  for (const std::string& bytes : {std::string("short"), text, std::string()}) {
    std::string moved = bytes;
    // Noted before the move, so that the block's address can be compared with the string's
    // original storage.
    const char* storage = moved.data();
    IOBuf buf("head:");
    buf.adopt(std::move(moved));
    EXPECT_TRUE(moved.empty());
    EXPECT_TRUE(buf.equals("head:" + bytes));
    if (bytes.size() > 15) {  // not kept inside the string object itself
      ASSERT_EQ(buf.backing_block_num(), 2u);
      EXPECT_EQ(buf.backing_block(1).data(), storage);
    }
    // The copy is taken before "tail" is appended and must not see it, even though both share the
    // adopted bytes.
    IOBuf copy = buf;
    buf.append("tail");
    EXPECT_TRUE(copy.equals("head:" + bytes));
    EXPECT_TRUE(buf.equals("head:" + bytes + "tail"));
    // Seven bytes are the five of "head:" and two more, so the removal crosses into the next
    // block.
    EXPECT_EQ(buf.pop_front(7), 7u);
    EXPECT_EQ(buf.to_string(), ("head:" + bytes + "tail").substr(7));
  }
}

TEST(IOBuf, CutsAndCopiesAcrossBlocks) {
  const std::string all = Pattern(1000);
  for (size_t piece : {1u, 7u, 100u, 1000u}) {
    // The counts cover nothing, both sides of a 100-byte block boundary, one less than everything,
    // everything, and more than there is, where the result is limited to 1000.
    for (size_t n : {0u, 1u, 99u, 100u, 101u, 999u, 1000u, 5000u}) {
      SCOPED_TRACE(::testing::Message() << "piece " << piece << " n " << n);
      const size_t cut = std::min<size_t>(n, all.size());
      IOBuf src = Fragmented(all, piece);

      std::string copied(all.size(), '\0');
      EXPECT_EQ(src.copy_to(copied.data(), n, 0), cut);
      EXPECT_EQ(copied.substr(0, cut), all.substr(0, cut));
      if (n < all.size()) {
        char one = 0;
        EXPECT_EQ(src.copy_to(&one, 1, n), 1u);
        EXPECT_EQ(one, all[n]);
      }

      IOBuf front;
      EXPECT_EQ(src.cutn(&front, n), cut);
      EXPECT_EQ(front.to_string(), all.substr(0, cut));
      EXPECT_EQ(src.to_string(), all.substr(cut));

      std::string s = "prefix";
      IOBuf src2 = Fragmented(all, piece);
      EXPECT_EQ(src2.cutn(&s, n), cut);
      EXPECT_EQ(s, "prefix" + all.substr(0, cut));
      // The cut has already taken its share, so at most the rest can be popped. For n = 999 the
      // cut leaves 1 byte and pop_front returns 1; for n = 100 it returns 100 and 800 bytes
      // remain.
      EXPECT_EQ(src2.pop_front(n), 0u + std::min(n, all.size() - cut));
      EXPECT_EQ(src2.size(), all.size() - std::min(all.size(), 2 * cut));
    }
  }
  IOBuf empty;
  char c;
  EXPECT_EQ(empty.copy_to(&c, 1, 0), 0u);
  // An offset equal to the size is allowed and copies nothing.
  EXPECT_EQ(IOBuf("ab").copy_to(&c, 1, 2), 0u);
}

TEST(IOBuf, CuttingSharedBlocksLeavesOtherHoldersIntact) {
  IOBuf a(Pattern(500));
  IOBuf b = a;
  IOBuf front;
  a.cutn(&front, 200);
  a.append("tail");  // must not write into the block that b and front share
  EXPECT_EQ(b.to_string(), Pattern(500));
  EXPECT_EQ(front.to_string(), Pattern(200));
  EXPECT_EQ(a.to_string(), Pattern(500).substr(200) + "tail");
}

TEST(IOBuf, EqualityIgnoresBlockLayout) {
  const std::string s = Pattern(777);
  // The block boundaries of the two sides rarely coincide here, so the comparison has to advance
  // through each side separately.
  EXPECT_EQ(Fragmented(s, 1), Fragmented(s, 50));
  EXPECT_EQ(Fragmented(s, 50), IOBuf(s));
  EXPECT_NE(IOBuf(s), IOBuf(Pattern(777, 1)));
  EXPECT_NE(IOBuf("ab"), IOBuf("abc"));
  EXPECT_EQ(IOBuf(), IOBuf(""));
  EXPECT_FALSE(IOBuf("ab").equals("ac"));
}

TEST(IOBuf, PrintsRawBytes) {
  std::ostringstream os;
  os << Fragmented(std::string("a\0bc", 4), 1);
  EXPECT_EQ(os.str(), std::string("a\0bc", 4));
}

TEST(IOBuf, UninitializedAppendIsContiguousAndInOrder) {
  IOBuf buf("head");
  // The caller must fill all 10000 bytes before the content is read. They count as part of the
  // buffer at once, and "end" goes behind them.
  char* p = buf.append_uninitialized(10000);
  for (int i = 0; i < 10000; ++i) p[i] = 'x';
  buf.append("end");
  EXPECT_EQ(buf.to_string(), "head" + std::string(10000, 'x') + "end");
  EXPECT_EQ(buf.append_uninitialized(0), nullptr);
}

// A message type that comes with protobuf itself, so no schema is needed for the test. The
// 3000-byte package makes one field span many blocks, and the 50 dependencies add many short ones.
google::protobuf::FileDescriptorProto SampleMessage() {
  google::protobuf::FileDescriptorProto msg;
  msg.set_name("sample.proto");
  msg.set_package(Pattern(3000));
  for (int i = 0; i < 50; ++i) msg.add_dependency("dep" + std::to_string(i));
  return msg;
}

TEST(IOBufProtobuf, RoundTripsThroughFragmentedBuffers) {
  const auto msg = SampleMessage();
  IOBuf contiguous;
  ASSERT_TRUE(SerializeToIOBuf(msg, &contiguous));
  EXPECT_EQ(contiguous.to_string(), msg.SerializeAsString());

  // With one-byte blocks even the package's length prefix, which takes two bytes for 3000, is
  // split. The largest size exceeds the whole message and leaves a single block.
  for (size_t piece : {1u, 3u, 64u, 1000u, 100000u}) {
    SCOPED_TRACE(piece);
    google::protobuf::FileDescriptorProto parsed;
    ASSERT_TRUE(ParseFromIOBuf(&parsed, Fragmented(contiguous.to_string(), piece)));
    EXPECT_EQ(parsed.SerializeAsString(), msg.SerializeAsString());
  }
}

TEST(IOBufProtobuf, SerializeAppendsAndParseRejectsGarbage) {
  IOBuf buf("frame-header");
  ASSERT_TRUE(SerializeToIOBuf(SampleMessage(), &buf));
  IOBuf header;
  // Twelve is the length of "frame-header"; what remains must be exactly the message, since
  // serializing appends and does not replace.
  buf.cutn(&header, 12);
  EXPECT_EQ(header.to_string(), "frame-header");
  google::protobuf::FileDescriptorProto parsed;
  EXPECT_TRUE(ParseFromIOBuf(&parsed, buf));
  EXPECT_EQ(parsed.name(), "sample.proto");

  // Every byte has its continuation bit set, so the first field tag never ends.
  EXPECT_FALSE(ParseFromIOBuf(&parsed, Fragmented("\xff\xff\xff\xff", 1)));
  IOBuf truncated = buf;
  IOBuf half;
  // The middle falls inside the 3000-byte package, whose length prefix then promises more bytes
  // than follow.
  truncated.cutn(&half, buf.size() / 2);
  EXPECT_FALSE(ParseFromIOBuf(&parsed, half));

  google::protobuf::FileDescriptorProto empty_msg;
  IOBuf none;
  EXPECT_TRUE(SerializeToIOBuf(empty_msg, &none));
  EXPECT_TRUE(none.empty());
  // A message without set fields serializes to no bytes, so an empty buffer is valid input.
  // Parsing it must also drop the name left over from the earlier parse.
  EXPECT_TRUE(ParseFromIOBuf(&parsed, none));
  EXPECT_FALSE(parsed.has_name());
}

TEST(IOBufProtobuf, InputStreamSkipsAndBacksUpAcrossBlocks) {
  IOBuf buf = Fragmented(Pattern(100), 10);
  IOBufAsZeroCopyInputStream in(buf);
  const void* data;
  int size;
  ASSERT_TRUE(in.Next(&data, &size));
  EXPECT_EQ(size, 10);
  // Four of the ten bytes are handed back, leaving the position at 6. Skipping 25 leads to 31,
  // inside the fourth block, so the next call returns only that block's remaining 9 bytes.
  in.BackUp(4);
  EXPECT_EQ(in.ByteCount(), 6);
  ASSERT_TRUE(in.Skip(25));  // to byte 31
  ASSERT_TRUE(in.Next(&data, &size));
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), Pattern(100).substr(31, 9));
  // Only 60 bytes are left, so the skip fails, but it still moves to the end: the count becomes
  // 100 and nothing more can be read.
  EXPECT_FALSE(in.Skip(100));
  EXPECT_EQ(in.ByteCount(), 100);
  EXPECT_FALSE(in.Next(&data, &size));
}

// Many threads copy one shared buffer, read it and extend their copies; the
// shared bytes must never change under them (run under --tsan too).
TEST(IOBuf, ConcurrentReadersAndCopies) {
  const std::string base = Pattern(20000);
  const IOBuf shared = Fragmented(base, 3000);
  std::vector<std::thread> threads;
  // One slot per thread, so counting needs no lock; the slots are read after the threads have been
  // joined.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        IOBuf mine = shared;
        mine.append("tail");
        IOBuf front;
        mine.cutn(&front, 100 + t);
        if (!shared.equals(base) || front.to_string() != base.substr(0, 100 + t)) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace plimb::tesk::common
