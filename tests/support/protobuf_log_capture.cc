#include "support/protobuf_log_capture.h"

#include <google/protobuf/stubs/logging.h>

namespace plimb::tesk::testing {
namespace {

// The runtime's handler is a plain function, so the records go to one
// process-wide list, owned by the live capture.
std::vector<std::string>& Records() {
  static std::vector<std::string> records;
  return records;
}

void Collect(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  Records().push_back(message);
}

google::protobuf::LogHandler* previous_handler = nullptr;

}  // namespace

ProtobufLogCapture::ProtobufLogCapture() {
  Records().clear();
  previous_handler = google::protobuf::SetLogHandler(&Collect);
}

ProtobufLogCapture::~ProtobufLogCapture() {
  google::protobuf::SetLogHandler(previous_handler);
  Records().clear();
}

const std::vector<std::string>& ProtobufLogCapture::messages() const { return Records(); }

bool ProtobufLogCapture::Logged(const std::string& text) const {
  for (const std::string& m : Records()) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

void ProtobufLogCapture::Clear() { Records().clear(); }

}  // namespace plimb::tesk::testing
