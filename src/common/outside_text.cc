#include "tesk_log/outside_text.h"

#include <sstream>

namespace plimb::tesk::logger {
namespace {

// Where a cut after `limit` bytes of `text` goes so that it does not split a
// UTF-8 sequence: back over the continuation bytes (10xxxxxx) that would
// follow it, at most the three of a four-byte sequence.
size_t CutPoint(std::string_view text, size_t limit) {
  size_t cut = limit;
  for (int back = 0; back < 3 && cut > 0 &&
                     (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  return cut;
}

void WriteEscaped(std::ostream& os, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // start of the run of bytes written as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f && c != '\\') continue;
    os.write(text.data() + plain, static_cast<std::streamsize>(i - plain));
    plain = i + 1;
    switch (c) {
      case '\\': os.write("\\\\", 2); break;
      case '\n': os.write("\\n", 2); break;
      case '\r': os.write("\\r", 2); break;
      case '\t': os.write("\\t", 2); break;
      default: {
        const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
        os.write(escaped, 4);
      }
    }
  }
  os.write(text.data() + plain, static_cast<std::streamsize>(text.size() - plain));
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const OutsideText& outside) {
  const std::string_view text = outside.text;
  if (text.size() <= outside.limit) {
    WriteEscaped(os, text);
    return os;
  }
  const size_t cut = CutPoint(text, outside.limit);
  WriteEscaped(os, text.substr(0, cut));
  return os << "...(" << cut << " of " << text.size() << " bytes)";
}

std::string OutsideString(std::string_view text, size_t limit) {
  std::ostringstream os;
  os << Outside(text, limit);
  return os.str();
}

}  // namespace plimb::tesk::logger
