/*
 * Loads the library with dlopen and, separately, reads its exported symbols by running nm on the
 * same path, so the listing does not need the library to be loaded.
 */
#include "support/kx_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <sstream>

namespace plimb::tesk::testing {

bool LoadKxLibrary() {
  // Never closed: the library stays loaded for the life of the process.
  static void* const library = dlopen(KX_LIBRARY_PATH, RTLD_NOW);
  return library != nullptr;
}

std::map<std::string, char> KxLibraryDynamicSymbols() {
  const std::string command = std::string("nm -D --defined-only '") + KX_LIBRARY_PATH + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::map<std::string, char> symbols;
  if (!pipe) return symbols;
  char line[4096];
  while (fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    // A line with fewer than three fields is skipped; "0000000000001139 T foo" gives
    // symbols["foo"] = 'T'.
    if (fields >> address >> type >> name) symbols[name] = type[0];
  }
  return symbols;
}

}  // namespace plimb::tesk::testing
