// Where the library's configuration readers find the main configuration file.
//
// Every `Configs` reader starts with its `config_file` option set to
// DefaultConfigPath() and reads that file, so this one path decides which
// file the whole library reads. It is "/etc/tesk/tesk.conf" unless a test or
// the demo replaces it; the library itself never changes it and reads no
// environment variable for it.
//
// Internal: not part of the gateway API.
// Thread-safe: any thread may set or read the path at any time; a reader built
// after SetDefaultConfigPath returns sees the new path.
#pragma once

#include <string>

namespace plimb::tesk::common {

// The path that readers use when nothing replaced it.
inline constexpr char kDefaultConfigPath[] = "/etc/tesk/tesk.conf";

// Makes `path` the default of every `Configs` built from now on.
// An empty path restores kDefaultConfigPath.
void SetDefaultConfigPath(std::string path);

// The current default path (a copy).
std::string DefaultConfigPath();

}  // namespace plimb::tesk::common
