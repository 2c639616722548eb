// KeyValue: one stored record of the coordination store, as every back end
// reports it. A plain copyable value; copies share the key and value bytes
// and may live on different threads. One object is not safe for concurrent
// writes.
#pragma once

#include <cstdint>

#include "common/coordinator/slice.h"

namespace plimb::tesk::common::coordinator {

struct KeyValue {
  Bytes key;
  Bytes value;
  int64_t create_revision = 0;  // store revision at which the key was created
  int64_t mod_revision = 0;     // store revision of the key's last change
  int64_t version = 0;          // changes of the key since its creation
  int64_t lease = 0;            // lease attached to the key, 0 for none
  int32_t reserved = 0;         // always 0: no operation sets or reads it
};

}  // namespace plimb::tesk::common::coordinator
