// kx_gateway_demo: a small storage gateway that uses the library as a
// gateway process does, through its exported functions: it opens the
// library, stores, reads, lists and deletes keys, reads a volume's metadata,
// QoS limits and sector size, and closes the library, printing each step.
//
//   kx_gateway_demo <configuration file> [volume]
//
// The configuration file takes the place of /etc/tesk/tesk.conf (through the
// library's internal configuration-path seam). Exits 0 when every step did
// what it should, else 1.
#include <cstdio>
#include <string>
#include <vector>

#include "blk/proto/blk_meta.pb.h"
#include "common/config_path.h"
#include "gateway/kx_teskdb.h"

namespace {

int failures = 0;

// Prints one step and counts it as failed unless `ok`.
void Report(bool ok, const std::string& what) {
  std::printf("  %s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

// A writable zero-terminated copy, for the char* parameters.
std::vector<char> Text(const std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  return buffer;
}

void Put(const std::string& key, const std::string& value) {
  auto k = Text(key);
  auto v = Text(value);
  Report(Kx_PutKV(k.data(), v.data()) == 0, "Kx_PutKV " + key + " = " + value);
}

void GetOne(const std::string& key, const std::string& expected) {
  auto k = Text(key);
  char* value = nullptr;
  const int rc = Kx_GetKV(k.data(), &value);
  Report(rc == 0 && value != nullptr && expected == value,
         "Kx_GetKV " + key + " -> " + (rc == 0 && value != nullptr ? value : "(none)"));
  free_one(value);
}

void Exists(const std::string& key, bool expected) {
  auto k = Text(key);
  bool exists = false;
  const int rc = Kx_KeyExist(k.data(), &exists);
  Report(rc == 0 && exists == expected,
         "Kx_KeyExist " + key + " -> " + (exists ? "exists" : "absent"));
}

void List(const std::string& prefix, unsigned long expected) {
  auto p = Text(prefix);
  char** keys = nullptr;
  char** values = nullptr;
  unsigned long count = 0;
  const int rc = Kx_GetKVWithPrefix(p.data(), &keys, &values, &count);
  Report(rc == 0 && count == expected,
         "Kx_GetKVWithPrefix " + prefix + " -> " + std::to_string(count) + " record(s)");
  for (unsigned long i = 0; rc == 0 && i < count; ++i) {
    std::printf("         %s = %s\n", keys[i], values[i]);
  }
  if (count > 0) {
    free_list(keys, static_cast<int>(count));
    free_list(values, static_cast<int>(count));
  }
}

void Volume(const std::string& volume) {
  auto v = Text(volume);
  char* meta_text = nullptr;
  const int rc = Kx_GetMetaByVolume(v.data(), &meta_text);
  blkmetapb::ImageMeta meta;
  const bool parsed = rc == 0 && meta_text != nullptr && meta.ParseFromString(meta_text);
  Report(parsed, "Kx_GetMetaByVolume " + volume + " -> name " + meta.name() + ", uuid " +
                     meta.uuid() + ", size " + std::to_string(meta.image_size() >> 30) + " GiB");
  free_one(meta_text);

  int iops = 0;
  int bandwidth = 0;
  const bool qos = Kx_GetQosByVolume(v.data(), &iops, &bandwidth) == 0;
  Report(qos, "Kx_GetQosByVolume " + volume + " -> iops " + std::to_string(iops) +
                  ", bandwidth " + std::to_string(bandwidth));
  int sector_size = 0;
  const bool sector = Kx_GetSectorSizeByVolume(v.data(), &sector_size) == 0;
  Report(sector,
         "Kx_GetSectorSizeByVolume " + volume + " -> " + std::to_string(sector_size) + " bytes");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <configuration file> [volume]\n", argv[0]);
    return 2;
  }
  plimb::tesk::common::SetDefaultConfigPath(argv[1]);
  const std::string volume = argc > 2 ? argv[2] : "vol-demo";

  std::printf("Opening the library (native back end: master leader, slot view, index server)\n");
  if (Kx_Open() != 0) {
    std::printf("  FAIL Kx_Open (see the log folder)\n");
    return 1;
  }
  std::printf("  ok   Kx_Open\n");

  std::printf("Storing and reading keys\n");
  Put("/demo/gateway/name", "gateway-1");
  Put("/demo/gateway/owner", "storage-team");
  Put("/demo/gateway/zone", "zone-a");
  GetOne("/demo/gateway/name", "gateway-1");
  Exists("/demo/gateway/zone", true);
  Exists("/demo/gateway/missing", false);

  std::printf("Listing and deleting keys\n");
  List("/demo/gateway/", 3);
  auto zone = Text("/demo/gateway/zone");
  Report(Kx_DeleteKV(zone.data()) == 0, "Kx_DeleteKV /demo/gateway/zone");
  List("/demo/gateway/", 2);
  auto prefix = Text("/demo/gateway/");
  Report(Kx_DeleteKVWithPrefix(prefix.data()) == 0, "Kx_DeleteKVWithPrefix /demo/gateway/");
  List("/demo/gateway/", 0);

  std::printf("Reading volume %s\n", volume.c_str());
  Volume(volume);

  Kx_Close();
  std::printf("  ok   Kx_Close\n");
  std::printf(failures == 0 ? "All steps succeeded.\n" : "%d step(s) failed.\n", failures);
  return failures == 0 ? 0 : 1;
}
