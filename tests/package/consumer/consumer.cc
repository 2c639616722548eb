// A gateway-like program built against an installed libkx_kv, once through
// the CMake package and once through pkg-config. It uses the exported
// functions, a coordinator record, a log statement and the volume metadata
// schema, so that the installed headers, the library and what the package
// says to link all take part; it decodes a whole and a cut metadata record
// with the README's decode (meta_decode.h).
#include <cstdio>
#include <cstring>
#include <string>

#include "blk/proto/blk_meta.pb.h"
#include "common/coordinator/error.h"
#include "common/error_code.h"
#include "gateway/kx_teskdb.h"
#include "tesk_log/tesk_log.h"

#include "meta_decode.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  // No configuration and no cluster here: opening fails, and the calls after
  // it find the library closed.
  Check(Kx_Open() == 1, "Kx_Open without a cluster does not give 1");
  char key[] = "consumer-key";
  char* value = nullptr;
  Check(Kx_GetKV(key, &value) == 1 && value == nullptr, "Kx_GetKV on a closed library");
  Check(Kx_Close() == 0, "Kx_Close does not give 0");

  Check(IsTeskError(11001) && IsTeskError(-11001), "IsTeskError does not know 11001");
  Check(!IsTeskError(0) && !IsTeskError(2), "IsTeskError knows 0 or 2");
  Check(std::strcmp(ErrorMessage(0), "") == 0, "ErrorMessage(0) is not empty");
  Check(std::strcmp(ErrorMessage(2), "No such file or directory") == 0,
        "ErrorMessage(2) is not the C library's text");

  const plimb::tesk::common::coordinator::Error error(11001, "no memory available");
  const plimb::tesk::common::coordinator::Error copy = error;
  Check(copy.Code() == 11001 && std::strcmp(copy.Message(), "no memory available") == 0,
        "a copied coordinator Error lost its code or text");

  // A volume's metadata record as Kx_GetMetaByVolume hands it out, written
  // out by hand in the wire format: name "vol" (field 1), sector_size 4096
  // (field 3), iops 1000 (field 8), bandwidth 500 (field 9). It holds no zero
  // byte, so it comes back whole.
  const char meta_bytes[] = "\x0a\x03vol\x18\x80\x20\x40\xe8\x07\x48\xf4\x03";
  blkmetapb::ImageMeta meta;
  Check(DecodeImageMeta(meta_bytes, &meta), "a whole metadata record does not decode as whole");
  Check(meta.name() == "vol" && meta.sector_size() == 4096 && meta.iops() == 1000 &&
            meta.bandwidth() == 500,
        "the metadata record decodes to other values");

  // The same record with an empty status_info (field 13): stored as the two
  // bytes 0x6a 0x00, so the string handed out ends before its zero byte.
  // The decode says so and keeps the fields before it.
  blkmetapb::ImageMeta stored = meta;
  stored.mutable_status_info();
  const std::string stored_bytes = stored.SerializeAsString();
  Check(stored_bytes.size() == std::strlen(meta_bytes) + 2 && stored_bytes.back() == '\0',
        "an empty status_info is not stored as its tag and a zero byte");
  blkmetapb::ImageMeta cut;
  Check(!DecodeImageMeta(stored_bytes.c_str(), &cut), "a cut metadata record decodes as whole");
  Check(cut.name() == "vol" && cut.sector_size() == 4096 && cut.iops() == 1000 &&
            cut.bandwidth() == 500 && !cut.has_status_info(),
        "a cut metadata record loses the fields before the cut");

  TESK_LOG(kc_logger, trace) << "consumer statement";
  return failures == 0 ? 0 : 1;
}
