#include "common/error_code.h"

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "common/sharded_map.h"

namespace plimb::tesk::error {
namespace {

// The table spans these codes; anything outside is rejected without a probe.
constexpr int kFirstCode = 11000;
constexpr int kLastCode = 13999;

struct Row {
  int code;
  const char* text;
};

constexpr Row kRows[] = {
#define TESK_ERROR_CODE(name, code, text) {code, text},
#include "common/error_codes.def"
#undef TESK_ERROR_CODE
};
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 444, "the numbering has 444 codes");

// The table, indexed by code - kFirstCode; nullptr where there is no code.
// Built at compile time, so it exists before any static initialiser runs.
using Index = std::array<const char*, kLastCode - kFirstCode + 1>;
constexpr Index BuildIndex() {
  Index index{};
  for (const Row& row : kRows) {
    if (row.code < kFirstCode || row.code > kLastCode) throw "code outside the table's span";
    if (index[row.code - kFirstCode] != nullptr) throw "code listed twice";
    index[row.code - kFirstCode] = row.text;
  }
  return index;
}
constexpr Index kIndex = BuildIndex();

// The table's text for `magnitude`, or nullptr.
const char* FindText(int64_t magnitude) {
  if (magnitude < kFirstCode || magnitude > kLastCode) return nullptr;
  return kIndex[magnitude - kFirstCode];
}

// The C library's error texts, cached per error number for the life of the
// process. Texts are held through owning pointers, so a pointer handed out
// stays valid as the map grows. Entries are never removed.
class LibcTextCache {
 public:
  const char* Get(int number) {
    const char* cached = nullptr;
    if (map_.Visit(number, [&](const Text& text) { cached = text->c_str(); })) {
      return cached;
    }
    // A system error number always gets a place; other numbers (which peers
    // can send at will) only while the cache is below its bound.
    bool system_number = ::strerrordesc_np(number) != nullptr;
    if (!system_number && size_.load(std::memory_order_relaxed) >= kMaxEntries) {
      return "Unknown error";
    }
    auto text = std::make_unique<const std::string>(std::generic_category().message(number));
    if (map_.InsertAndVisit(number, std::move(text),
                            [&](const Text& stored) { cached = stored->c_str(); })) {
      size_.fetch_add(1, std::memory_order_relaxed);
    }
    return cached;
  }

 private:
  static constexpr size_t kMaxEntries = 4096;
  using Text = std::unique_ptr<const std::string>;

  common::ShardedMap<int, Text> map_;
  std::atomic<size_t> size_{0};  // entries in map_; may pass the bound by a few racing inserts
};

LibcTextCache& TheLibcTextCache() {
  static LibcTextCache* cache = new LibcTextCache;  // never destroyed: texts outlive exit-time callers
  return *cache;
}

// Constant-initialised, so registration from any static initialiser finds
// it ready.
std::atomic<ErrorNameLookup> g_name_lookup{nullptr};

}  // namespace

void RegisterErrorNames(ErrorNameLookup lookup) { g_name_lookup.store(lookup); }

const char* GetErrorMessage(ErrorCode code) {
  const char* text = FindText(code);
  return text ? text : "";
}

bool IsTeskError(int code) { return FindText(Magnitude(code)) != nullptr; }

const char* GetErrorMessage(int code) {
  if (code == 0) return "";
  int64_t magnitude = Magnitude(code);
  if (const char* text = FindText(magnitude)) return text;
  if (magnitude <= INT_MAX) {
    const ErrorNameLookup names = g_name_lookup.load();
    if (names != nullptr) {
      if (const char* name = names(static_cast<int>(magnitude))) return name;
    }
    return TheLibcTextCache().Get(static_cast<int>(magnitude));
  }
  return TheLibcTextCache().Get(INT_MIN);
}

}  // namespace plimb::tesk::error

bool IsTeskError(int code) { return plimb::tesk::error::IsTeskError(code); }

const char* ErrorMessage(int code) { return plimb::tesk::error::GetErrorMessage(code); }
