/*
 * Writes the given text to a file in a new temporary folder and points the default configuration
 * path at it until destruction, which puts back the earlier path before deleting the folder.
 */
#include "support/scoped_config_file.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "common/config_path.h"

namespace plimb::tesk::testing {

ScopedConfigFile::ScopedConfigFile(const std::string& content) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kx_conf_XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy of the pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  dir_ = buffer.data();
  path_ = dir_ + "/tesk.conf";
  Rewrite(content);
  previous_ = common::DefaultConfigPath();
  common::SetDefaultConfigPath(path_);
}

ScopedConfigFile::~ScopedConfigFile() {
  common::SetDefaultConfigPath(previous_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void ScopedConfigFile::Rewrite(const std::string& content) {
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // Tested after close(), so a failure to flush buffered text throws too.
  if (!out) throw std::runtime_error("cannot write " + path_);
}

}  // namespace plimb::tesk::testing
