// Golden byte vectors of the baidu_std and streaming frames: what our encoder
// writes must equal what a brpc peer writes, and what a brpc peer writes must
// parse, so that a client and a server sharing one bug cannot pass each other.
#include "common/rpc/frame_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/wire_case.h"

namespace plimb::tesk::rpc {
namespace {

using plimb::tesk::testing::ToHex;

// Turns spaced hex text into raw bytes. The vectors are held in std::string because they contain
// zero bytes, which a C string would end at.
std::string Hex(const std::string& hex) { return plimb::tesk::testing::FromHex(hex); }

// Gives the readable parts of a vector the same type as Hex's result, so that the two join with +
// in wire order.
std::string Ascii(std::string_view s) { return std::string(s); }

// Cuts exactly one frame from `bytes`, fed one byte at a time.
Frame CutOne(const std::string& bytes) {
  // One reader lives through the whole cut, so it has to keep a partial header, meta and body
  // across calls to Next.
  FrameReader reader;
  Frame frame;
  std::string error;
  // Stops one byte short: any proper prefix of a frame must ask for more, never yield a frame or
  // an error. For the 47 bytes of kPutRequest that is 46 checks. The last byte is taken at size()
  // - 1 below, so `bytes` must not be empty.
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    reader.Append(bytes.substr(i, 1));
    EXPECT_EQ(reader.Next(&frame, &error), FrameReader::Status::kNeedMore) << "at byte " << i;
  }
  reader.Append(bytes.substr(bytes.size() - 1));
  EXPECT_EQ(reader.Next(&frame, &error), FrameReader::Status::kFrame) << error;
  // Nothing may stay behind: the frame ends exactly where its header says.
  EXPECT_EQ(reader.buffered(), 0u);
  return frame;
}

// The header is the magic PRPC, then two big-endian sizes: 0x23 = 35 bytes after the header, of
// which the first 0x20 = 32 are the meta. The meta is 2 + 26 bytes of request (19 for the service
// name, 3 for the method, 4 of tags and lengths) and 4 for 18 00 20 01. The remaining 3 bytes, 0a
// 01 6b, are the body. A change to a name has to be carried into these lengths.
const std::string kPutRequest =
    Hex("50 52 50 43 00 00 00 23 00 00 00 20 0a 1a 0a 13") + Ascii("teskrpcpb.KvService") +
    Hex("12 03") + Ascii("Put") + Hex("18 00 20 01 0a 01 6b");

TEST(FrameCodecGolden, MinimalRequestMatchesByteForByte) {
  wire::RpcMeta meta;
  meta.mutable_request()->set_service_name("teskrpcpb.KvService");
  meta.mutable_request()->set_method_name("Put");
  // Set although it is zero: a field with presence is written once set, which gives the bytes 18
  // 00. Left unset, the meta would be two bytes short of the vector.
  meta.set_compress_type(0);
  meta.set_correlation_id(1);
  std::string out;
  AppendRpcFrame(meta, Hex("0a 01 6b"), {}, &out);
  EXPECT_EQ(ToHex(out), ToHex(kPutRequest));

  // Parses the fixed vector and not `out`, so the reader is checked independently of the writer.
  Frame frame = CutOne(kPutRequest);
  EXPECT_EQ(frame.kind, FrameKind::kRpc);
  wire::RpcMeta parsed;
  ASSERT_TRUE(ParseRpcMeta(frame.meta, &parsed));
  EXPECT_EQ(parsed.request().service_name(), "teskrpcpb.KvService");
  EXPECT_EQ(parsed.request().method_name(), "Put");
  EXPECT_EQ(parsed.correlation_id(), 1);
  EXPECT_EQ(frame.body, Hex("0a 01 6b"));
}

TEST(FrameCodecGolden, NewerAndAttachmentFormsOfTheRequestParse) {
  // The 32 meta bytes of kPutRequest. The cases append further meta fields to it before the body,
  // so both sizes in the header grow: with the two bytes 50 00 the meta is 34 (0x22) and the total
  // 37 (0x25).
  const std::string prefix = Hex("0a 1a 0a 13") + Ascii("teskrpcpb.KvService") + Hex("12 03") +
                             Ascii("Put") + Hex("18 00 20 01");
  struct Case {
    const char* name;
    std::string frame;
    int attachment_size;
  };
  const std::vector<Case> cases = {
      {"1.13 content_type",
       Hex("50 52 50 43 00 00 00 25 00 00 00 22") + prefix + Hex("50 00 0a 01 6b"), 0},
      {"1.14 checksum",
       Hex("50 52 50 43 00 00 00 29 00 00 00 26") + prefix + Hex("50 00 58 00 62 00 0a 01 6b"),
       0},
      {"attachment",
       Hex("50 52 50 43 00 00 00 27 00 00 00 22") + prefix + Hex("28 02 0a 01 6b 7a 7a"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame = CutOne(c.frame);
    wire::RpcMeta meta;
    ASSERT_TRUE(ParseRpcMeta(frame.meta, &meta));
    EXPECT_EQ(meta.request().method_name(), "Put");
    EXPECT_EQ(meta.attachment_size(), c.attachment_size);
    // In the attachment case the message is followed by the attachment's two bytes, 7a 7a, so the
    // comparison stops after the three bytes of the message.
    EXPECT_EQ(frame.body.substr(0, 3), Hex("0a 01 6b"));
  }
  // Our own writer puts the attachment's size and bytes as brpc does.
  wire::RpcMeta meta;
  meta.mutable_request()->set_service_name("teskrpcpb.KvService");
  meta.mutable_request()->set_method_name("Put");
  meta.set_compress_type(0);
  meta.set_correlation_id(1);
  // The length of "zz" passed below; it becomes 28 02 in the meta. The attachment counts in the
  // header's first size but not in its second: 34 + 3 + 2 = 39 (0x27), with the meta at 34 (0x22).
  meta.set_attachment_size(2);
  std::string out;
  AppendRpcFrame(meta, Hex("0a 01 6b"), "zz", &out);
  EXPECT_EQ(ToHex(out), ToHex(cases[2].frame));
}

TEST(FrameCodecGolden, Responses) {
  wire::RpcMeta ok;
  // An explicit zero again: it puts 12 02 08 00 on the wire, a response that states its success.
  ok.mutable_response()->set_error_code(0);
  ok.set_compress_type(0);
  ok.set_correlation_id(1);
  std::string out;
  AppendRpcFrame(ok, Hex("0a 00"), {}, &out);
  EXPECT_EQ(ToHex(out), ToHex(Hex("50 52 50 43 00 00 00 0a 00 00 00 08 12 02 08 00 18 00 20 01 0a 00")));

  wire::RpcMeta failed;
  // Needs a two-byte varint: 1002 is 7 * 128 + 106, so the low group goes first as 0x6a with the
  // continuation bit, ea, and then 07.
  failed.mutable_response()->set_error_code(1002);
  failed.mutable_response()->set_error_text("x");
  failed.set_compress_type(0);
  failed.set_correlation_id(1);
  // The Append functions add to the string they are given; without this the first response would
  // still stand before the second.
  out.clear();
  AppendRpcFrame(failed, {}, {}, &out);
  // With no body the two sizes in the header are equal, 12 (0x0c) each.
  EXPECT_EQ(ToHex(out), ToHex(Hex("50 52 50 43 00 00 00 0c 00 00 00 0c 12 06 08 ea 07 12 01 78 18 00 20 01")));

  // A newer server's success and a negative code parse.
  Frame frame = CutOne(
      Hex("50 52 50 43 00 00 00 10 00 00 00 0e 12 02 08 00 18 00 20 01 50 00 58 00 62 00 0a 00"));
  wire::RpcMeta meta;
  ASSERT_TRUE(ParseRpcMeta(frame.meta, &meta));
  EXPECT_EQ(meta.response().error_code(), 0);
  EXPECT_EQ(frame.body, Hex("0a 00"));

  wire::RpcMeta negative;
  // Protobuf writes a negative integer sign-extended to 64 bits, so -1 takes ten bytes, nine ff
  // and 01. With the tag 08 that makes the response 11 (0x0b) bytes long.
  ASSERT_TRUE(ParseRpcMeta(Hex("12 0b 08 ff ff ff ff ff ff ff ff ff 01 20 01"), &negative));
  EXPECT_EQ(negative.response().error_code(), -1);
}

// Follows one stream's opening on the wire: the request offers the client's stream 5, the answer
// names the server's stream 9, and a refusal carries an invalid source id.
TEST(FrameCodecGolden, StreamHandshake) {
  wire::RpcMeta request;
  request.mutable_request()->set_service_name("teskrpcpb.WatchService");
  request.mutable_request()->set_method_name("WatchKey");
  request.set_compress_type(0);
  request.set_correlation_id(1);
  // The settings travel inside the meta of an ordinary request, as the eight bytes 42 06 08 05 10
  // 01 18 01. The body is empty, so both header sizes are 0x30.
  auto* settings = request.mutable_stream_settings();
  settings->set_stream_id(5);
  settings->set_need_feedback(true);
  settings->set_writable(true);
  std::string out;
  AppendRpcFrame(request, {}, {}, &out);
  EXPECT_EQ(ToHex(out), ToHex(Hex("50 52 50 43 00 00 00 30 00 00 00 30 0a 22 0a 16") +
                              Ascii("teskrpcpb.WatchService") + Hex("12 08") +
                              Ascii("WatchKey") + Hex("18 00 20 01 42 06 08 05 10 01 18 01")));

  // The answer: a PRPC response wrapped in a DATA frame of the client's stream.
  const std::string inner = Hex(
      "50 52 50 43 00 00 00 10 00 00 00 10 12 02 08 00 18 00 20 01 42 06 08 09 10 01 18 01");
  // Built and compared on its own first, so that a mismatch in the wrapped bytes below points to
  // the stream frame around it.
  wire::RpcMeta response;
  response.mutable_response()->set_error_code(0);
  response.set_compress_type(0);
  response.set_correlation_id(1);
  response.mutable_stream_settings()->set_stream_id(9);
  response.mutable_stream_settings()->set_need_feedback(true);
  response.mutable_stream_settings()->set_writable(true);
  std::string inner_out;
  AppendRpcFrame(response, {}, {}, &inner_out);
  EXPECT_EQ(ToHex(inner_out), ToHex(inner));

  wire::StreamFrameMeta data;
  // The stream id is the receiver's and the source id the sender's, so the server's answer goes to
  // 5 and comes from 9.
  data.set_stream_id(5);
  data.set_source_stream_id(9);
  data.set_frame_type(wire::FRAME_TYPE_DATA);
  data.set_has_continuation(false);
  out.clear();
  AppendStreamFrame(data, inner, &out);
  const std::string wrapped =
      Hex("53 54 52 4d 00 00 00 24 00 00 00 08 08 05 10 09 18 03 20 00") + inner;
  // The wrapper's first size covers its own 8 meta bytes and the complete inner frame, header
  // included: 8 + 28 = 36 (0x24).
  EXPECT_EQ(ToHex(out), ToHex(wrapped));

  // The reader must cut the outer frame only. The PRPC magic inside it is payload, which comes
  // back untouched as the body.
  Frame frame = CutOne(wrapped);
  EXPECT_EQ(frame.kind, FrameKind::kStream);
  wire::StreamFrameMeta parsed;
  ASSERT_TRUE(ParseStreamMeta(frame.meta, &parsed));
  EXPECT_EQ(parsed.stream_id(), 5);
  EXPECT_EQ(parsed.source_stream_id(), 9);
  EXPECT_EQ(parsed.frame_type(), wire::FRAME_TYPE_DATA);
  EXPECT_EQ(frame.body, inner);

  // Not accepted: the source id is -1, a ten-byte varint.
  wire::StreamFrameMeta refused;
  refused.set_stream_id(5);
  refused.set_source_stream_id(kInvalidWireStreamId);
  refused.set_frame_type(wire::FRAME_TYPE_DATA);
  refused.set_has_continuation(false);
  out.clear();
  AppendStreamFrame(refused, {}, &out);
  // Skips the header and compares the rest, which is the meta alone because the data is empty.
  EXPECT_EQ(ToHex(out.substr(kFrameHeaderSize)), ToHex(Hex("08 05 10 ff ff ff ff ff ff ff ff ff 01 18 03 20 00")));
}

TEST(FrameCodecGolden, StreamFrames) {
  struct Case {
    const char* name;
    wire::StreamFrameMeta meta;
    std::string data;
    std::string expected;
  };
  // Each entry serves both directions below: its meta and data must encode to `expected`, and
  // `expected` must parse back to them. `expected` holds hex text, decoded in the loop.
  std::vector<Case> cases(4);
  cases[0].name = "DATA abc";
  cases[0].meta.set_stream_id(5);
  cases[0].meta.set_source_stream_id(9);
  cases[0].meta.set_frame_type(wire::FRAME_TYPE_DATA);
  cases[0].meta.set_has_continuation(false);
  cases[0].data = "abc";
  cases[0].expected = "53 54 52 4d 00 00 00 0b 00 00 00 08 08 05 10 09 18 03 20 00 61 62 63";
  // From here on has_continuation stays unset, so the bytes 20 00 of the DATA case must not
  // appear.
  cases[1].name = "FEEDBACK 3";
  cases[1].meta.set_stream_id(9);
  cases[1].meta.set_source_stream_id(5);
  cases[1].meta.set_frame_type(wire::FRAME_TYPE_FEEDBACK);
  cases[1].meta.mutable_feedback()->set_consumed_size(3);
  cases[1].expected = "53 54 52 4d 00 00 00 0a 00 00 00 0a 08 09 10 05 18 04 2a 02 08 03";
  cases[2].name = "CLOSE";
  cases[2].meta.set_stream_id(9);
  cases[2].meta.set_source_stream_id(5);
  cases[2].meta.set_frame_type(wire::FRAME_TYPE_CLOSE);
  cases[2].expected = "53 54 52 4d 00 00 00 06 00 00 00 06 08 09 10 05 18 02";
  // Has no source id either, which leaves a meta of four bytes.
  cases[3].name = "RST";
  cases[3].meta.set_stream_id(9);
  cases[3].meta.set_frame_type(wire::FRAME_TYPE_RST);
  cases[3].expected = "53 54 52 4d 00 00 00 04 00 00 00 04 08 09 18 01";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendStreamFrame(c.meta, c.data, &out);
    EXPECT_EQ(ToHex(out), ToHex(Hex(c.expected)));
    Frame frame = CutOne(Hex(c.expected));
    wire::StreamFrameMeta parsed;
    ASSERT_TRUE(ParseStreamMeta(frame.meta, &parsed));
    // Comparing the serialized forms also catches a difference in which fields are set, for
    // example a source id of 0 where RST has none.
    EXPECT_EQ(parsed.SerializeAsString(), c.meta.SerializeAsString());
    EXPECT_EQ(frame.body, c.data);
  }
  wire::StreamFrameMeta versioned;
  // A stream id wider than 32 bits: the first group gives 5, three empty groups follow, and the
  // fifth adds 16 << 28, which is 1 << 32.
  ASSERT_TRUE(ParseStreamMeta(Hex("08 85 80 80 80 10 18 01"), &versioned));
  EXPECT_EQ(versioned.stream_id(), (int64_t{1} << 32) | 5);
}

TEST(FrameReader, RejectsWhatMustCloseTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Bad input has to fail as early as it can be told: four wrong bytes suffice without a full
  // header, and a size is refused before any body arrives. 04 00 00 01 is 64 MiB plus one byte,
  // and the last case declares 3 bytes of meta in a body of 2.
  const std::vector<Case> cases = {
      {"wrong magic", Hex("50 52 50 44 00 00 00 00 00 00 00 00")},
      {"garbage after 4 bytes", "GET "},
      {"oversized body", Hex("50 52 50 43 04 00 00 01 00 00 00 00")},
      {"oversized stream body", Hex("53 54 52 4d ff ff ff ff 00 00 00 00")},
      {"meta larger than body", Hex("50 52 50 43 00 00 00 02 00 00 00 03")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    reader.Append(c.bytes);
    Frame frame;
    std::string error;
    EXPECT_EQ(reader.Next(&frame, &error), FrameReader::Status::kError);
    EXPECT_FALSE(error.empty());
  }
  // Exactly the limit is accepted (the header is not counted): the reader
  // waits for the body.
  FrameReader reader;
  // 04 00 00 00 is 64 MiB, one less than the oversized case above, so the two together pin the
  // limit from both sides.
  reader.Append(Hex("50 52 50 43 04 00 00 00 00 00 00 00"));
  Frame frame;
  std::string error;
  EXPECT_EQ(reader.Next(&frame, &error), FrameReader::Status::kNeedMore);
}

TEST(FrameReader, CutsBackToBackFramesOfBothKinds) {
  FrameReader reader;
  // One append of 47 + 23 + 5 bytes: two whole frames and the start of a third.
  reader.Append(kPutRequest +
                Hex("53 54 52 4d 00 00 00 0b 00 00 00 08 08 05 10 09 18 03 20 00 61 62 63") +
                kPutRequest.substr(0, 5));
  Frame frame;
  std::string error;
  ASSERT_EQ(reader.Next(&frame, &error), FrameReader::Status::kFrame);
  EXPECT_EQ(frame.kind, FrameKind::kRpc);
  ASSERT_EQ(reader.Next(&frame, &error), FrameReader::Status::kFrame);
  EXPECT_EQ(frame.kind, FrameKind::kStream);
  EXPECT_EQ(frame.body, "abc");
  EXPECT_EQ(reader.Next(&frame, &error), FrameReader::Status::kNeedMore);
  // The five bytes of the third frame, its magic and one more, must survive the cutting of the two
  // before it.
  EXPECT_EQ(reader.buffered(), 5u);
}

// The reader holds room for the bytes that came, not for the size a header
// declares, and gives a large frame's buffer back once it is cut.
TEST(FrameReader, MemoryFollowsTheBytesThatArrive) {
  constexpr size_t kRead = 64 * 1024;  // as a connection reads
  // Stands in for one socket read: Prepare gives the place to write to, and Commit says how many
  // bytes were really written there.
  auto feed = [](FrameReader* reader, std::string_view bytes) {
    std::memcpy(reader->Prepare(kRead), bytes.data(), bytes.size());
    reader->Commit(bytes.size());
  };
  Frame frame;
  std::string error;

  FrameReader declared;
  feed(&declared, Hex("50 52 50 43 04 00 00 00 00 00 00 00") + std::string(100, 'x'));
  EXPECT_EQ(declared.Next(&frame, &error), FrameReader::Status::kNeedMore);
  // Next has seen the declared size by now, so this is the call in which a reader that trusted it
  // would grow to 64 MiB.
  declared.Prepare(kRead);
  EXPECT_LE(declared.capacity(), 4 * kRead) << "a 64 MiB header made the reader allocate";

  wire::RpcMeta meta;
  meta.set_correlation_id(7);
  std::string large;
  AppendRpcFrame(meta, std::string(8 << 20, 'p'), {}, &large);
  // The large frame takes 12 + 2 + 8388608 bytes, 14 more than 128 reads of 64 KiB. The last feed
  // therefore holds its final 14 bytes and all 47 of the small frame, and the inner loop must cut
  // both.
  large += kPutRequest;  // the next frame follows in the same reads
  FrameReader reader;
  size_t peak = 0, frames = 0;
  for (size_t at = 0; at < large.size(); at += kRead) {
    feed(&reader, std::string_view(large).substr(at, kRead));
    // Taken before Next runs, since cutting the large frame may give its buffer back and hide the
    // peak.
    peak = std::max(peak, reader.capacity());
    while (reader.Next(&frame, &error) == FrameReader::Status::kFrame) ++frames;
  }
  EXPECT_EQ(frames, 2u);
  EXPECT_LE(peak, large.size() + 2 * kRead) << "no more than the frame and one read";
  // Asks for room as the next read would, so that the capacity checked is the one the reader goes
  // on with.
  reader.Prepare(kRead);
  EXPECT_LE(reader.capacity(), FrameReader::kRetainedCapacity) << "the large buffer is kept";
}

// A large frame's data is received into the body it becomes, however the
// bytes are cut into reads: the frames before and after it, and its own
// meta and data, come out whole and in order.
TEST(FrameReader, CutsALargeFrameBetweenSmallOnesInAnyReads) {
  wire::RpcMeta meta;
  meta.set_correlation_id(9);
  std::string data(3 << 20, 'd');
  // Puts a changing letter at every 1000th byte (a, m, y, k and so on), so that a block lost,
  // repeated or moved shows in the comparison; a run of equal bytes would hide it.
  for (size_t i = 0; i < data.size(); i += 1000) data[i] = static_cast<char>('a' + i % 26);
  std::string stream = kPutRequest;
  AppendRpcFrame(meta, data, {}, &stream);
  stream += kPutRequest;
  // From reads far smaller than the large frame to a single one that holds all three frames.
  for (const size_t read : {size_t{1000}, size_t{64 * 1024}, size_t{1} << 20, stream.size()}) {
    SCOPED_TRACE(read);
    FrameReader reader;
    Frame frame;
    std::string error;
    std::vector<std::string> bodies;
    for (size_t at = 0; at < stream.size();) {
      char* room = reader.Prepare(std::min(read, stream.size() - at));
      // Prepare may offer less than was asked for, so the copy is also bounded by room(), which
      // has to be read after Prepare. What does not fit goes into the next round, as `at` advances
      // by n only.
      const size_t n = std::min({read, stream.size() - at, reader.room()});
      std::memcpy(room, stream.data() + at, n);
      reader.Commit(n);
      at += n;
      FrameReader::Status status;
      while ((status = reader.Next(&frame, &error)) == FrameReader::Status::kFrame) {
        bodies.push_back(frame.body);
        // Picks out the large frame by its size; the small ones have 3-byte bodies and a different
        // correlation id.
        if (frame.body.size() == data.size()) {
          wire::RpcMeta parsed;
          ASSERT_TRUE(ParseRpcMeta(frame.meta, &parsed));
          EXPECT_EQ(parsed.correlation_id(), 9);
        }
      }
      // The loop ends on an error as well as on missing bytes; only the latter is right here, also
      // after the last frame.
      ASSERT_EQ(status, FrameReader::Status::kNeedMore) << error;
    }
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0], bodies[2]);
    // A plain boolean check, because EXPECT_EQ would print both 3 MiB strings on a failure.
    EXPECT_TRUE(bodies[1] == data);
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// The IOBuf form of a frame shares the payload's bytes and writes what the
// string form writes.
TEST(FrameCodec, FramesOfSharedPayloadsMatchTheirStringForm) {
  wire::RpcMeta meta;
  meta.set_correlation_id(3);
  IOBuf payload(std::string(70000, 'p'));
  IOBuf frame;
  AppendRpcFrame(meta, payload, &frame);
  std::string expected;
  AppendRpcFrame(meta, payload.to_string(), {}, &expected);
  EXPECT_TRUE(frame.equals(expected));
  // Equal addresses show that the payload was shared and not copied. The frame's last block is
  // compared with the payload's first, which relies on the payload lying in one block.
  EXPECT_EQ(frame.backing_block(frame.backing_block_num() - 1).data(),
            payload.backing_block(0).data());
}

// The inputs are bare metas without a frame header. The first is a request holding just the
// service name "a", the second has need_feedback alone, and 20 ff promises another varint byte
// that never comes. In the last one a0 06 is the tag of field 100, which is skipped with its
// value.
TEST(FrameCodec, MetasMissingRequiredFieldsDoNotParse) {
  wire::RpcMeta meta;
  // request without method_name
  EXPECT_FALSE(ParseRpcMeta(Hex("0a 03 0a 01 61"), &meta));
  // stream_settings without stream_id
  EXPECT_FALSE(ParseRpcMeta(Hex("42 02 10 01"), &meta));
  // truncated varint
  EXPECT_FALSE(ParseRpcMeta(Hex("20 ff"), &meta));
  wire::StreamFrameMeta stream_meta;
  // A frame type (DATA) without the stream it belongs to.
  EXPECT_FALSE(ParseStreamMeta(Hex("18 03"), &stream_meta));
  // Unknown fields are tolerated.
  EXPECT_TRUE(ParseRpcMeta(Hex("20 01 a0 06 01"), &meta));
}

}  // namespace
}  // namespace plimb::tesk::rpc
