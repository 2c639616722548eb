// Checks of option values beyond what their type accepts, for the readers
// that narrow a value or give it a meaning: a value outside what its user can
// honour is refused with the message of a rejected value (option, value,
// accepted range, default, section, file), never turned into another one.
//
// The ranges of the int options that the library narrows or gives a meaning
// are one table here (config_check.cc). The reader (common/configs.h) quotes
// an option's own range when a value is no number at all ("5s"), and
// RequireIntRanges refuses a number outside it:
//
//   Configs conf("kvclient");
//   conf.ReadConfFile(conf.config_file);
//   RequireIntRanges(conf, conf.config_file);
//
// Thread-safe as the reader it is given: use it on the reader's thread. The
// table is constant.
#pragma once

#include <string>

#include "common/configs.h"

// Where the value of option `key` of `conf` came from when `conf` read the
// file at `path`: the last of the reader's sections there that sets the key
// (the full name, the part before its first '.', "global") and the value's
// text in it. Empty when no section of the file sets it (the value is the
// default) or the file cannot be read now.
struct ConfigSource {
  std::string section;
  std::string text;
};
ConfigSource FindConfigSource(const Configs& conf, const std::string& path,
                              const std::string& key);

// What int option `key` accepts, as a rejected value's message says it after
// "expected ": its own range when the table has one, the range of a signed
// 64-bit number otherwise, then its default:
//   a whole number from 1 to 2147483647 (milliseconds), without unit, blanks
//   or quotes (the default is 10000)
// REQUIRES: `key` names an int option.
std::string ExpectedInt(const std::string& key);

// Raises ConfigNumberError for the first option of the table whose value in
// `conf` (read from `path`) lies outside its range:
//   bad value "0" for option timeout_ms in section [kvclient] of /etc/tesk/tesk.conf:
//   expected a whole number from 1 to 2147483647 (milliseconds), without unit,
//   blanks or quotes (the default is 10000)
// The table: timeout_ms 1 to 2^31-1 (no call goes without a deadline),
// connect_timeout_ms -1 to 2^31-1 (-1 and 0: the call's deadline bounds the
// connect), and the counts kc_poll_task_num, kc_connect_km_max_retry_num,
// kc_max_inflight_io_num and kc_max_inflight_io_bytes within 32 bits.
void RequireIntRanges(const Configs& conf, const std::string& path);
