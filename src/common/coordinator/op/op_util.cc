/*
 * Works out the end of a key's prefix range and turns operator text into a compare result. The
 * text form of CmpResult passes single characters to the char form, so one switch holds the
 * operator table.
 */
#include "common/coordinator/op/op_util.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace plimb::tesk::common::coordinator::op_util {
namespace {

const Bytes& ZeroByte() {
  static const Bytes* const zero = new Bytes(
      std::make_shared<const Bytes::Vector>(1, static_cast<unsigned char>(0)), 0, 1);
  return *zero;  // lives until the process exits
}

}  // namespace

Bytes GetPrefix(const Bytes& key) {
  const unsigned char* bytes = key.data();
  // 61 62 FF stops at i = 1 and yields 61 63; FF FF leaves the loop for the zero byte, as does an
  // empty key, of which no byte is read. Only a byte below 0xFF is raised, so it cannot wrap.
  for (int32_t i = key.length() - 1; i >= 0; --i) {
    if (bytes[i] == 0xFF) continue;
    auto end = std::make_shared<Bytes::Vector>(bytes, bytes + i + 1);
    ++(*end)[static_cast<size_t>(i)];
    return Bytes(std::move(end), 0, i + 1);
  }
  return ZeroByte();
}

Cmp::Result CmpResult(char op) {
  switch (op) {
    case '=': return Cmp::EQUAL;
    case '>': return Cmp::GREATER;
    case '<': return Cmp::LESS;
    case '!': return Cmp::NOT_EQUAL;
    default: throw std::invalid_argument(std::string("Unknown compare result_: ") + op);
  }
}

Cmp::Result CmpResult(const char* op) {
  if (op == nullptr) throw std::invalid_argument("compare result_ is null.");
  if (op[0] != '\0' && op[1] == '\0') return CmpResult(op[0]);
  if (std::strcmp(op, "!=") == 0) return Cmp::NOT_EQUAL;
  throw std::invalid_argument(std::string("Unknown compare result_: ") + op);
}

}  // namespace plimb::tesk::common::coordinator::op_util
