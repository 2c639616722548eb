#include "common/rpc/stream_internal.h"

#include "common/rpc/rpc_errno.h"
#include "common/rpc/stream_impl.h"

namespace plimb::tesk::rpc {
namespace {

// The response of a stream-creating call, carried in the stream's first
// DATA frame: connects the stream when the server accepted it, then hands
// the response to the call. False: the frame is not one parsable response.
bool HandleWrappedResponse(const std::shared_ptr<Connection>& conn,
                           const std::shared_ptr<Stream>& stream, std::string&& data,
                           ResponseReceiver* responses) {
  if (responses == nullptr) return false;  // servers never get responses
  FrameReader reader;
  reader.Append(data);
  Frame inner;
  std::string error;
  if (reader.Next(&inner, &error) != FrameReader::Status::kFrame ||
      inner.kind != FrameKind::kRpc || reader.buffered() != 0) {
    return false;
  }
  wire::RpcMeta meta;
  if (!ParseRpcMeta(inner.meta, &meta)) return false;
  if (stream != nullptr && meta.response().error_code() == 0 && meta.has_stream_settings() &&
      stream->SetPeer(conn, meta.stream_settings())) {
    stream->SetConnected();
  }
  return responses->HandleResponse(std::move(inner), /*wrapped=*/true);
}

}  // namespace

bool HandleStreamFrame(const std::shared_ptr<Connection>& conn, Frame&& frame,
                       ResponseReceiver* responses) {
  wire::StreamFrameMeta meta;
  if (!ParseStreamMeta(frame.meta, &meta)) return false;
  std::shared_ptr<Stream> stream = Stream::Find(static_cast<StreamId>(meta.stream_id()));
  // Ids are easy to guess: a peer reaches only the streams of its own
  // connection, never another client's.
  if (stream != nullptr && !stream->HostedBy(conn.get())) stream = nullptr;
  switch (meta.frame_type()) {
    case wire::FRAME_TYPE_DATA:
      if (stream == nullptr) {
        // A closed stream's response still ends its call at once.
        if (frame.body.compare(0, 4, "PRPC") == 0 && responses != nullptr) {
          if (!HandleWrappedResponse(conn, nullptr, std::move(frame.body), responses)) {
            return false;
          }
        }
        if (meta.has_source_stream_id()) SendStreamRst(conn, meta.source_stream_id());
        return true;
      }
      if (stream->TakeResponse()) {
        return HandleWrappedResponse(conn, stream, std::move(frame.body), responses);
      }
      return stream->OnData(conn, meta, std::move(frame.body));
    case wire::FRAME_TYPE_FEEDBACK:
      if (stream != nullptr) stream->OnFeedback(meta.feedback().consumed_size());
      return true;
    case wire::FRAME_TYPE_CLOSE:
      if (stream != nullptr) stream->Close(0, false);
      return true;
    case wire::FRAME_TYPE_RST:
      if (stream != nullptr) stream->Close(ECONNRESET, false);
      return true;
    default:
      return true;  // unknown frame types are ignored
  }
}

void SetStreamCallConnection(StreamId id, std::shared_ptr<Connection> conn) {
  if (auto stream = Stream::Find(id)) stream->SetCallConnection(std::move(conn));
}

bool FillRequestStreamSettings(StreamId id, wire::StreamSettings* settings) {
  std::shared_ptr<Stream> stream = Stream::Find(id);
  if (stream == nullptr) return false;
  stream->FillSettings(settings);
  return true;
}

void OnStreamCallEnded(StreamId id, int error, const std::string& text) {
  if (error == 0) return;
  if (auto stream = Stream::Find(id)) stream->Close(error, true);
}

void SendStreamRst(const std::shared_ptr<Connection>& conn, int64_t remote_id) {
  wire::StreamFrameMeta meta;
  meta.set_stream_id(remote_id);
  meta.set_frame_type(wire::FRAME_TYPE_RST);
  std::string frame;
  AppendStreamFrame(meta, {}, &frame);
  conn->Write(std::move(frame));
}

}  // namespace plimb::tesk::rpc
