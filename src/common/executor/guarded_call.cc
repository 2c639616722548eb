/*
 * Runs a submitted callable and turns its failures into error records that place the submitter by
 * bare file name and line.
 */
#include "common/executor/guarded_call.h"

#include <exception>

#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common {

std::string_view SourceBaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  // For "a/b.cc" slash is 1, giving "b.cc"; a trailing slash gives an empty view, as substr
  // accepts a start equal to the size.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void GuardedCall(const std::function<void()>& func, std::string_view source, int line) {
  // Calling an empty std::function would throw std::bad_function_call, logged below as if the task
  // had run.
  if (!func) {
    TESK_LOG(common_logger, error) << "empty task from " << SourceBaseName(source) << ":"
                                   << line << " skipped";
    return;
  }
  try {
    func();
  } catch (const std::exception& e) {
    TESK_LOG(common_logger, error) << "task from " << SourceBaseName(source) << ":" << line
                                   << " threw: " << logger::Outside(e.what());
  } catch (...) {
    // Reached by thrown values not derived from std::exception, such as an int, which carry no
    // what() to log.
    TESK_LOG(common_logger, error) << "task from " << SourceBaseName(source) << ":" << line
                                   << " threw an unknown exception";
  }
}

}  // namespace plimb::tesk::common
