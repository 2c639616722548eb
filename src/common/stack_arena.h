// StackArena: a protobuf arena whose first block lives inside the object, so
// that a small message built or parsed on it (a frame's meta, say) costs no
// heap allocation; larger ones spill into heap blocks as usual.
//
// Not thread-safe; put it on the stack of the thread that uses it (or inside
// the object that owns the messages). Messages made on it die with it.
#pragma once

#include <google/protobuf/arena.h>

#include <cstddef>

namespace plimb::tesk::common {

template <size_t kBytes = 512>
class StackArena {
 public:
  StackArena() : arena_(Options(block_)) {}
  StackArena(const StackArena&) = delete;
  StackArena& operator=(const StackArena&) = delete;

  google::protobuf::Arena* get() { return &arena_; }

  template <typename Message>
  Message* Create() {
    return google::protobuf::Arena::CreateMessage<Message>(&arena_);
  }

 private:
  static google::protobuf::ArenaOptions Options(char* block) {
    google::protobuf::ArenaOptions options;
    options.initial_block = block;
    options.initial_block_size = kBytes;
    return options;
  }

  alignas(16) char block_[kBytes];  // before arena_: built first
  google::protobuf::Arena arena_;
};

}  // namespace plimb::tesk::common
