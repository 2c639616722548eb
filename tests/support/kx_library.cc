#include "support/kx_library.h"

#include <dlfcn.h>

namespace plimb::tesk::testing {

bool LoadKxLibrary() {
  // Never closed: the library stays loaded for the life of the process.
  static void* const library = dlopen(KX_LIBRARY_PATH, RTLD_NOW);
  return library != nullptr;
}

}  // namespace plimb::tesk::testing
