// The storage system's shared numbering of error codes and the lookups that
// turn any integer into a text.
//
// Codes of the numbering travel as positive or negative numbers; every lookup
// that takes an `int` folds the sign, so a code and its negative name the same
// text. Texts returned here are never null, belong to the library and stay
// valid until the process exits: callers must not free or change them.
//
// Thread-safe: any thread may call any function. The table is constant (built
// at compile time); texts of the C library are cached in a concurrent map.
#pragma once

#include <cstdint>

namespace plimb::tesk::error {

// Every code of the numbering, 11001 to 13604; see common/error_codes.def.
enum ErrorCode : int32_t {
#define TESK_ERROR_CODE(name, code, text) name = code,
#include "common/error_codes.def"
#undef TESK_ERROR_CODE
};

// The magnitude of `code`, computed in 64 bits: the most negative `int` has
// no 32-bit counterpart.
inline constexpr int64_t Magnitude(int code) {
  return code < 0 ? -static_cast<int64_t>(code) : code;
}

// The table's text for `code`, or an empty text when the table has no such
// code. No sign folding: a negative code gives an empty text.
const char* GetErrorMessage(ErrorCode code);

// True when |code| is in the table (which spans 11000 to 13999).
bool IsTeskError(int code);

// Any integer to a text, folding the sign:
//   0                                -> ""
//   a code of the table              -> the table's text (possibly empty)
//   a code of the RPC framework      -> the framework's name ("ERPCTIMEDOUT",
//                                       see RegisterErrorNames)
//   anything else                    -> the C library's text for |code| as an
//                                       error number ("Connection timed out",
//                                       "Unknown error 11100").
// The most negative `int` keeps its sign in that last step ("Unknown error
// -2147483648"). C library texts are built once per number and cached; past
// 4096 cached numbers, further numbers that are not system error numbers get
// "Unknown error" without their number, so that codes sent by peers cannot
// grow the cache without bound.
const char* GetErrorMessage(int code);

// The names of another layer's codes, which GetErrorMessage gives before the
// C library's texts: returns the name of `code` (a positive number), or
// nullptr when it is not one of that layer's codes. The transport registers
// its own (ERPCTIMEDOUT, ...) when the library is loaded, so that this layer
// needs nothing from it. One lookup at a time: a later call replaces it.
// Thread-safe.
using ErrorNameLookup = const char* (*)(int code);
void RegisterErrorNames(ErrorNameLookup lookup);

}  // namespace plimb::tesk::error

// Exported for the host program; nothing inside the library calls them.
// The same as plimb::tesk::error::IsTeskError.
bool IsTeskError(int code);
// The same as the `int` overload of plimb::tesk::error::GetErrorMessage.
const char* ErrorMessage(int code);
