// Helpers of the operation model: prefix range ends and compare operators.
// Stateless apart from one shared, immutable zero-byte slice; safe to call
// from any number of threads.
#pragma once

#include "common/coordinator/op/cmp.h"
#include "common/coordinator/slice.h"

namespace plimb::tesk::common::coordinator::op_util {

// The range end that covers every key beginning with `key`: `key` with its
// last byte that is not 0xFF raised by one and the bytes after it dropped,
// in a new vector (offset 0, no spare zero byte). When `key` is empty or all
// 0xFF, the single byte 0x00 ("every key from here on"): one process-wide
// slice, shared by every such answer.
Bytes GetPrefix(const Bytes& key);

// '=' EQUAL, '>' GREATER, '<' LESS, '!' NOT_EQUAL. Throws
// std::invalid_argument "Unknown compare result_: " + op for anything else.
Cmp::Result CmpResult(char op);

// A one-character text as above, or "!=" for NOT_EQUAL. Throws
// std::invalid_argument "compare result_ is null." for null, and
// "Unknown compare result_: " + op for anything else ("==", ">=", "").
Cmp::Result CmpResult(const char* op);

}  // namespace plimb::tesk::common::coordinator::op_util
