#include "common/config_path.h"

#include <mutex>
#include <utility>

namespace plimb::tesk::common {
namespace {

struct ConfigPathState {
  std::mutex mutex;  // guards `path`
  std::string path;  // the replaced path; empty means kDefaultConfigPath
};

// Built on first use and never destroyed, so readers built during static
// initialisation or destruction of other files still find it.
ConfigPathState& State() {
  static ConfigPathState* const state = new ConfigPathState;
  return *state;
}

}  // namespace

void SetDefaultConfigPath(std::string path) {
  ConfigPathState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.path = std::move(path);
}

std::string DefaultConfigPath() {
  ConfigPathState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.path.empty() ? std::string(kDefaultConfigPath) : state.path;
}

}  // namespace plimb::tesk::common
