// The decode of a volume metadata record that the README shows (between the
// README markers, line for line; install_test.sh checks that it does).
#pragma once

// README begin
#include <string>

#include "blk/proto/blk_meta.pb.h"

// Decodes what Kx_GetMetaByVolume handed out. True: the record came back
// whole. False: the record holds a zero byte and came back cut short there;
// *meta then holds the fields stored before the cut (the longest part that
// parses: fields are stored in the order of their numbers).
inline bool DecodeImageMeta(const char* bytes, blkmetapb::ImageMeta* meta) {
  const std::string record(bytes);
  if (meta->ParseFromString(record)) return true;
  for (size_t size = record.size(); size-- > 0;) {
    if (meta->ParseFromArray(record.data(), static_cast<int>(size))) break;
  }
  return false;
}
// README end
