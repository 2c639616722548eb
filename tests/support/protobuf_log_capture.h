// ProtobufLogCapture: collects the protobuf runtime's log records (its UTF-8
// reports, fatal logs) while it lives, instead of printing them, and restores
// the previous handler when destroyed.
//
// One at a time, created and destroyed on one thread; the runtime's handler is
// process-wide.
#pragma once

#include <string>
#include <vector>

namespace plimb::tesk::testing {

class ProtobufLogCapture {
 public:
  ProtobufLogCapture();
  ~ProtobufLogCapture();

  ProtobufLogCapture(const ProtobufLogCapture&) = delete;
  ProtobufLogCapture& operator=(const ProtobufLogCapture&) = delete;

  // The messages logged so far, oldest first.
  const std::vector<std::string>& messages() const;
  // Whether any message logged so far contains `text`.
  bool Logged(const std::string& text) const;
  void Clear();
};

}  // namespace plimb::tesk::testing
