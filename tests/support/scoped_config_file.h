// ScopedConfigFile: a main configuration file in a fresh temporary folder that
// every Configs reader built during the object's life reads by default (it
// replaces the default configuration path and restores the previous one when
// destroyed, removing the folder).
//
// One at a time: nest them only in stack order, and do not create them from
// several threads at once.
#pragma once

#include <string>

namespace plimb::tesk::testing {

class ScopedConfigFile {
 public:
  // Writes `content` to "<temporary folder>/tesk.conf".
  explicit ScopedConfigFile(const std::string& content);
  ~ScopedConfigFile();

  ScopedConfigFile(const ScopedConfigFile&) = delete;
  ScopedConfigFile& operator=(const ScopedConfigFile&) = delete;

  // Replaces the file's content.
  void Rewrite(const std::string& content);

  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string path_;
  std::string previous_;  // the default path before this object
};

}  // namespace plimb::tesk::testing
