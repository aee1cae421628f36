/*
 * Starts a detached std::thread and turns the std::system_error of a failed start into an Error.
 */
#include <system_error>
#include <thread>

#include "internal/base/thread.h"

namespace horolin::base {

Status StartDetached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  return Ok();
}

}  // namespace horolin::base
