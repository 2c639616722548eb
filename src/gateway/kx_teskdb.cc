#include "gateway/kx_teskdb.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>

#include "blk/proto/blk_meta.pb.h"
#include "common/config_check.h"
#include "common/configs.h"
#include "common/coordinator/builder.h"
#include "common/coordinator/client.h"
#include "common/coordinator/tesk_client/km_master_stub.h"
#include "common/coordinator/tesk_client/tesk_kv.h"
#include "gateway/kx_alloc.h"
#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

using plimb::tesk::kc_logger;
using plimb::tesk::common::coordinator::Builder;
using plimb::tesk::common::coordinator::Bytes;
using plimb::tesk::common::coordinator::Client;
using plimb::tesk::common::coordinator::DeleteRangeResult;
using plimb::tesk::common::coordinator::OpOption;
using plimb::tesk::common::coordinator::PutResult;
using plimb::tesk::common::coordinator::RangeResult;
using plimb::tesk::common::coordinator::teskclient::TeskKV;
using plimb::tesk::gateway::KxCalloc;
using plimb::tesk::logger::Outside;

std::shared_ptr<Client> kx_kv_client_;

namespace {

// The gateway always uses the native back end.
constexpr char kNativeBackEnd[] = "tesk";
// Key prefixes of the block-volume records; the doubled slash is part of them.
constexpr char kVolumeDirPrefix[] = "/tesk/index/block//block_dir/";
constexpr char kVolumeMetaPrefix[] = "/tesk/index/block//block_md/";
// An iops limit with every bit set marks a volume without limits.
constexpr uint64_t kNoQosLimit = std::numeric_limits<uint64_t>::max();
constexpr int64_t kIntMax = std::numeric_limits<int>::max();

// Set once Logger::Init has returned: from then on failures go to the log,
// before that to standard error.
std::atomic<bool> logging_ready{false};

// Reports the exception being handled and returns 1, the failure result.
// REQUIRES: called from a catch handler.
int ReportException(const char* function) {
  const char* what = "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  if (logging_ready.load(std::memory_order_acquire)) {
    TESK_LOG(kc_logger, error) << function << " failed: " << Outside(what);
  } else {
    std::cerr << function << " failed: " << Outside(what) << std::endl;
  }
  return 1;
}

// Sets logging up once per process. A failure of the log settings file names
// that file and where it was named (the settings' own messages do not); the
// main configuration's own errors name their file already and pass as they
// are.
void InitLogging() {
  try {
    plimb::tesk::Logger::Init(plimb::tesk::LOG_SERVICE_KVCLIENT);
  } catch (const ConfigValueError&) {
    throw;
  } catch (const boost::property_tree::ini_parser_error&) {
    throw;
  } catch (const std::exception& e) {
    Configs global("global");
    global.ReadConfFile(global.config_file);
    throw std::runtime_error("log settings file " + global.log_config_file +
                             " (log_config_file in [global] of " + global.config_file +
                             "): " + e.what());
  }
}

// Names every entry of the master list (km_addr_list of `kvmaster`, read
// from `path`) that can never be a master's address, in a warning with the
// option, its section and the file. Raises ConfigTextError when no entry
// can be one: Kx_Open then fails at once, not after the leader wait.
void CheckMasterAddressList(const Configs& kvmaster, const std::string& path) {
  namespace teskclient = plimb::tesk::common::coordinator::teskclient;
  const ConfigSource source = FindConfigSource(kvmaster, path, "km_addr_list");
  std::string where = "option km_addr_list";
  if (!source.section.empty()) where += " in section [" + source.section + "] of " + path;
  size_t usable = 0;
  for (const std::string& item : teskclient::ParseMasterAddressList(kvmaster.km_addr_list)) {
    if (teskclient::CanBeMasterAddress(item)) {
      ++usable;
    } else {
      TESK_LOG(kc_logger, warning) << where << ": entry \"" << item
                                   << "\" can never be a master's address, it is skipped";
    }
  }
  if (usable > 0) return;
  ConfigTextError error("km_addr_list", kvmaster.km_addr_list,
                        "master addresses host:port (a port from 1 to 65535) separated by ',' "
                        "or ';', at least one of them usable (the default is " +
                            Configs("").km_addr_list + ")");
  if (!source.section.empty()) {
    error.SetSection(source.section);
    error.SetFile(path);
  }
  throw error;
}

// Empties the handle. The client dies here, outside the handle's lock, unless
// a running call still holds it.
void ReleaseClient() { std::atomic_exchange(&kx_kv_client_, std::shared_ptr<Client>()).reset(); }

// A client still open at exit is released while everything it uses is still
// there: handlers registered later run earlier, and this one is registered
// after the first successful Kx_Open, so after logging registered its close
// at exit and after the first client built what it builds on first use.
void ReleaseClientAtExit() {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(ReleaseClient); });
}

// The open client, as this call's own reference; empty, with a record, when
// the library is closed.
std::shared_ptr<Client> OpenClient() {
  std::shared_ptr<Client> client = std::atomic_load(&kx_kv_client_);
  if (!client || !client->kv) {
    TESK_LOG(kc_logger, error) << "kv client is not open, call Kx_Open first";
    return nullptr;
  }
  return client;
}

// Writes an operation's error as the failure records show it:
// "Error: code=<code>, msg=<text>".
struct ErrorText {
  const plimb::tesk::common::coordinator::Error& error;
};
std::ostream& operator<<(std::ostream& out, const ErrorText& text) {
  return out << "Error: code=" << text.error.Code() << ", msg=" << Outside(text.error.Message());
}

bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

// A key as a library prefix (empty for the caller's own keys) followed by
// the caller's text, so that neither is copied before the key is known to
// fit a request. Records show the two parts, each cut as outside text.
struct Key {
  std::string_view prefix;
  std::string_view text;

  size_t size() const { return prefix.size() + text.size(); }
  // The key's slice: its one copy. Throws std::length_error for 2^31 bytes
  // or more, as a slice of them would.
  Bytes ToBytes() const {
    if (size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      throw std::length_error("key of " + std::to_string(size()) + " bytes");
    }
    auto bytes = std::make_shared<Bytes::Vector>();
    bytes->reserve(size() + 1);
    bytes->insert(bytes->end(), prefix.begin(), prefix.end());
    bytes->insert(bytes->end(), text.begin(), text.end());
    bytes->push_back(0);
    return Bytes(std::move(bytes), 0, static_cast<int32_t>(size()));
  }
};
std::ostream& operator<<(std::ostream& out, const Key& key) {
  return out << key.prefix << Outside(key.text);
}

// What a call sends beside its key, for the size of its request.
struct Sends {
  size_t range_end = 0;  // bytes of the range end (a prefix call's)
  size_t value = 0;      // bytes of the value (a put's)
  bool put = false;
};

// Issues one operation and waits for its result, unless its request cannot
// fit one frame: the native back end tells that from the lengths of what
// the call sends, before any of it is copied, and the result is then the
// error the call would fail with (-13328), no operation started. `issue`
// starts the operation and returns its future.
template <typename Result, typename Issue>
Result IssueAndWait(const Client& client, const Key& key, const Sends& sends, Issue issue) {
  Result result;
  if (const auto* native = dynamic_cast<const TeskKV*>(client.kv.get())) {
    result.error = sends.put ? native->CheckPutSize(key.size(), sends.value)
                             : native->CheckKeySize(key.size(), sends.range_end);
  }
  if (result.error.Ok()) result = issue().Get();
  return result;
}

// What Get or Delete of every key that begins with `prefix` sends beside it.
Sends PrefixSends(const Key& prefix) {
  Sends sends;
  sends.range_end = plimb::tesk::common::coordinator::teskclient::PrefixEndLength(prefix.text);
  return sends;
}

// The bytes a slice stands for (a slice's view always lies inside its vector).
std::string_view SliceBytes(const Bytes& slice) {
  if (slice.data() == nullptr) return {};
  return {reinterpret_cast<const char*>(slice.data()), static_cast<size_t>(slice.length())};
}

// A new zeroed buffer of bytes.size() + 1 bytes holding `bytes` up to their
// first zero byte; null when the allocation failed.
char* NewString(std::string_view bytes) {
  char* buffer = static_cast<char*>(KxCalloc(bytes.size() + 1, 1));
  if (buffer != nullptr) {
    const size_t end = bytes.find('\0');
    bytes.copy(buffer, end == std::string_view::npos ? bytes.size() : end);
  }
  return buffer;
}

// The bodies of Kx_GetKV and Kx_GetMetaByVolume, which the volume functions
// share. They are overloads of the exported names so that their records name
// those functions in their prefix, as the Kx_GetKV records of a volume call
// name Kx_GetKV.

// Reads the value of `key`: into *bytes, whole (zero bytes included), when
// `bytes` is not null, and, when `copy` is not null, hands it to the caller
// as a new string in *copy (null when the allocation failed). 0 on success;
// both null is an invalid argument.
int Kx_GetKV(const Key& key, std::string* bytes, char** copy) {
  if (key.size() == 0 || (bytes == nullptr && copy == nullptr)) {
    TESK_LOG(kc_logger, error) << "invalid get key, please check";
    return 1;
  }
  std::shared_ptr<Client> client = OpenClient();
  if (!client) return 1;
  RangeResult result = IssueAndWait<RangeResult>(
      *client, key, Sends(), [&] { return client->kv->Get(key.ToBytes(), {}); });
  if (!result.error.Ok()) {
    TESK_LOG(kc_logger, error) << "Get kv failed, key: " << key << ". "
                               << ErrorText{result.error};
    return 1;
  }
  if (result.kvs.empty()) {
    TESK_LOG(kc_logger, debug) << "Get no key.";
    return 1;
  }
  const std::string_view value = SliceBytes(result.kvs.front().value);
  if (bytes != nullptr) bytes->assign(value);
  if (copy != nullptr) {
    *copy = NewString(value);
    if (*copy == nullptr) {
      TESK_LOG(kc_logger, error) << "alloc value for key: " << key << "failed";
      return 1;
    }
  }
  return 0;
}

// Reads the metadata record of `volume`: into *meta, whole, when `meta` is
// not null, and, when `copy` is not null, hands it to the caller as a new
// string in *copy. 0 on success; both null is an invalid argument.
int Kx_GetMetaByVolume(const char* volume, std::string* meta, char** copy) {
  if (IsEmpty(volume) || (meta == nullptr && copy == nullptr)) {
    TESK_LOG(kc_logger, error) << "invalid volume_id, please check";
    return 1;
  }
  const Key dir_key{kVolumeDirPrefix, volume};
  std::string dir_bytes;
  blkmetapb::ImageUuid uuid;
  if (Kx_GetKV(dir_key, &dir_bytes, nullptr) != 0 || dir_bytes.empty() ||
      !uuid.ParseFromString(dir_bytes) || uuid.uuid().empty()) {
    TESK_LOG(kc_logger, error) << "Get uuid failed, key " << dir_key;
    return 1;
  }
  // The uuid up to a zero byte, as a key of text.
  const Key meta_key{kVolumeMetaPrefix, uuid.uuid().c_str()};
  if (Kx_GetKV(meta_key, meta, copy) != 0) {
    TESK_LOG(kc_logger, error) << "Get meta failed, key " << meta_key;
    return 1;
  }
  return 0;
}

// Reads and parses the metadata record of `volume`; false when it cannot be
// read or does not parse. A null `meta` is an invalid argument.
bool ReadImageMeta(const char* volume, blkmetapb::ImageMeta* meta) {
  std::string bytes;
  return Kx_GetMetaByVolume(volume, meta != nullptr ? &bytes : nullptr, nullptr) == 0 &&
         meta->ParseFromString(bytes);
}

// A stored limit as the caller's int: at most 2147483647.
int SaturatedLimit(uint64_t limit) {
  return static_cast<int>(std::min<uint64_t>(limit, static_cast<uint64_t>(kIntMax)));
}

// Releases what Kx_GetKVWithPrefix allocated and hands the caller nothing.
void DropPrefixResult(char*** keys, char*** values, unsigned long* count) {
  const int entries = static_cast<int>(*count);
  free_list(*keys, entries);
  free_list(*values, entries);
  *keys = nullptr;
  *values = nullptr;
  *count = 0;
}

}  // namespace

int Kx_Open() try {
  InitLogging();
  logging_ready.store(true, std::memory_order_release);
  Configs kvmaster("kvmaster");
  const std::string kvmaster_path = kvmaster.config_file;  // the file may name another
  kvmaster.ReadConfFile(kvmaster_path);
  CheckMasterAddressList(kvmaster, kvmaster_path);
  Configs kvclient("kvclient");
  kvclient.ReadConfFile(kvclient.config_file);
  // kvclient.kc_kv_client_type is read but not followed: the gateway always
  // builds the native back end.
  std::shared_ptr<Client> client = Builder(kNativeBackEnd, kvmaster.km_addr_list).NewClient();
  const bool built = client != nullptr;
  // The client open before is released only once the new one is in place.
  std::atomic_exchange(&kx_kv_client_, std::move(client)).reset();
  if (!built) {
    TESK_LOG(kc_logger, error) << "build new client failed";
    return 1;
  }
  ReleaseClientAtExit();
  return 0;
} catch (...) {
  return ReportException("Kx_Open");
}

int Kx_Close() try {
  ReleaseClient();
  return 0;
} catch (...) {
  ReportException("Kx_Close");
  return 0;
}

int Kx_PutKV(char* key, char* value) try {
  if (IsEmpty(key)) {
    TESK_LOG(kc_logger, error) << "invalid put key, please check";
    return 1;
  }
  std::shared_ptr<Client> client = OpenClient();
  if (!client) return 1;
  const Key put_key{{}, key};
  Sends sends;
  sends.put = true;
  sends.value = value == nullptr ? 0 : std::strlen(value);
  PutResult result = IssueAndWait<PutResult>(*client, put_key, sends, [&] {
    return client->kv->Put(put_key.ToBytes(), Bytes(value, static_cast<int64_t>(sends.value)),
                           {});
  });
  if (!result.error.Ok()) {
    TESK_LOG(kc_logger, error) << "Put kv failed, key " << put_key << " "
                               << ErrorText{result.error};
    return 1;
  }
  return 0;
} catch (...) {
  return ReportException("Kx_PutKV");
}

int Kx_GetKV(char* key, char** value) try {
  return Kx_GetKV(Key{{}, key != nullptr ? key : ""}, nullptr, value);
} catch (...) {
  return ReportException("Kx_GetKV");
}

int Kx_DeleteKV(char* key) try {
  if (IsEmpty(key)) {
    TESK_LOG(kc_logger, error) << "invalid delete key, please check";
    return 1;
  }
  std::shared_ptr<Client> client = OpenClient();
  if (!client) return 1;
  const Key delete_key{{}, key};
  DeleteRangeResult result = IssueAndWait<DeleteRangeResult>(
      *client, delete_key, Sends(), [&] { return client->kv->Delete(delete_key.ToBytes(), {}); });
  if (!result.error.Ok()) {
    TESK_LOG(kc_logger, error) << "Delete kv failed, key " << delete_key << " "
                               << ErrorText{result.error};
    return 1;
  }
  return 0;
} catch (...) {
  return ReportException("Kx_DeleteKV");
}

int Kx_KeyExist(char* key, bool* exists) try {
  if (IsEmpty(key) || exists == nullptr) {
    TESK_LOG(kc_logger, error) << "invalid check exist key, please check";
    return 1;
  }
  std::shared_ptr<Client> client = OpenClient();
  if (!client) return 1;
  const Key read_key{{}, key};
  RangeResult result = IssueAndWait<RangeResult>(
      *client, read_key, Sends(), [&] { return client->kv->Get(read_key.ToBytes(), {}); });
  if (!result.error.Ok()) {
    TESK_LOG(kc_logger, error) << "Get kv failed, key: " << read_key << ". "
                               << ErrorText{result.error};
    return 1;
  }
  *exists = !result.kvs.empty();
  return 0;
} catch (...) {
  return ReportException("Kx_KeyExist");
}

int Kx_DeleteKVWithPrefix(char* prefix) try {
  if (IsEmpty(prefix)) {
    TESK_LOG(kc_logger, error) << "invalid delete prefix, please check";
    return 1;
  }
  std::shared_ptr<Client> client = OpenClient();
  if (!client) return 1;
  const Key prefix_key{{}, prefix};
  DeleteRangeResult result =
      IssueAndWait<DeleteRangeResult>(*client, prefix_key, PrefixSends(prefix_key), [&] {
        return client->kv->Delete(prefix_key.ToBytes(), {OpOption::WithPrefix()});
      });
  if (!result.error.Ok()) {
    TESK_LOG(kc_logger, error) << "Delete kv failed, prefix " << prefix_key << " "
                               << ErrorText{result.error};
    return 1;
  }
  return 0;
} catch (...) {
  return ReportException("Kx_DeleteKVWithPrefix");
}

int Kx_GetKVWithPrefix(char* prefix, char*** keys, char*** values, unsigned long* count) try {
  if (IsEmpty(prefix) || keys == nullptr || values == nullptr || count == nullptr) {
    TESK_LOG(kc_logger, error) << "invalid get prefix, please check";
    return 1;
  }
  std::shared_ptr<Client> client = OpenClient();
  if (!client) return 1;
  const Key prefix_key{{}, prefix};
  RangeResult result = IssueAndWait<RangeResult>(*client, prefix_key, PrefixSends(prefix_key), [&] {
    return client->kv->Get(prefix_key.ToBytes(), {OpOption::WithPrefix()});
  });
  if (!result.error.Ok()) {
    TESK_LOG(kc_logger, error) << "Get kv failed, key: " << prefix_key << ". "
                               << ErrorText{result.error};
    return 1;
  }
  *keys = nullptr;
  *values = nullptr;
  *count = result.kvs.size();
  if (result.kvs.empty()) {
    TESK_LOG(kc_logger, debug) << "Get no key.";
    return 0;
  }
  *keys = static_cast<char**>(KxCalloc(*count + 1, sizeof(char*)));
  if (*keys == nullptr) {
    TESK_LOG(kc_logger, error) << "alloc key for prefix: " << prefix_key << " failed";
    DropPrefixResult(keys, values, count);
    return 1;
  }
  *values = static_cast<char**>(KxCalloc(*count + 1, sizeof(char*)));
  if (*values == nullptr) {
    TESK_LOG(kc_logger, error) << "alloc value for prefix: " << prefix_key << " failed";
    DropPrefixResult(keys, values, count);
    return 1;
  }
  int32_t i = 0;
  for (const auto& kv : result.kvs) {
    (*keys)[i] = NewString(SliceBytes(kv.key));
    if ((*keys)[i] == nullptr) {
      TESK_LOG(kc_logger, error) << "alloc key for prefix: " << prefix_key << " i:" << i
                                 << " failed";
      DropPrefixResult(keys, values, count);
      return 1;
    }
    (*values)[i] = NewString(SliceBytes(kv.value));
    if ((*values)[i] == nullptr) {
      TESK_LOG(kc_logger, error) << "alloc value for prefix: " << prefix_key << " i:" << i
                                 << " failed";
      DropPrefixResult(keys, values, count);
      return 1;
    }
    ++i;
  }
  return 0;
} catch (...) {
  return ReportException("Kx_GetKVWithPrefix");
}

int Kx_GetMetaByVolume(char* volume, char** meta) try {
  return Kx_GetMetaByVolume(volume, nullptr, meta);
} catch (...) {
  return ReportException("Kx_GetMetaByVolume");
}

int Kx_GetQosByVolume(char* volume, int* iops, int* bandwidth) try {
  blkmetapb::ImageMeta meta;
  if (!ReadImageMeta(volume, iops != nullptr && bandwidth != nullptr ? &meta : nullptr)) {
    TESK_LOG(kc_logger, error) << "Get meta failed, key " << Outside(volume);
    return 1;
  }
  if (meta.iops() == kNoQosLimit) {
    *iops = 0;
    *bandwidth = 0;
  } else {
    *iops = SaturatedLimit(meta.iops());
    *bandwidth = SaturatedLimit(meta.bandwidth());
  }
  return 0;
} catch (...) {
  return ReportException("Kx_GetQosByVolume");
}

int Kx_GetSectorSizeByVolume(char* volume, int* sector_size) try {
  blkmetapb::ImageMeta meta;
  if (!ReadImageMeta(volume, sector_size != nullptr ? &meta : nullptr)) {
    TESK_LOG(kc_logger, error) << "Get meta failed, key " << Outside(volume);
    return 1;
  }
  if (meta.sector_size() < 0 || meta.sector_size() > kIntMax) {
    TESK_LOG(kc_logger, error) << "invalid sector_size " << meta.sector_size()
                               << " of volume " << Outside(volume);
    return 1;
  }
  *sector_size = static_cast<int>(meta.sector_size());
  return 0;
} catch (...) {
  return ReportException("Kx_GetSectorSizeByVolume");
}

void free_one(char* p) { std::free(p); }

void free_list(char** list, int count) {
  if (list == nullptr) return;
  for (int i = 0; i < count; ++i) std::free(list[i]);
  std::free(list);
}
