/*
 * Supplies a watch that posts nothing: StartWatch ignores both arguments and still succeeds, so
 * callers get an object, not null.
 */
#include "internal/power/power.h"

namespace horolin::power {

namespace {

class NoWatch final : public Watch {
 public:
  bool WatchesNetwork() const override { return false; }
  std::uintptr_t Window() const override { return 0; }
};

}  // namespace

base::Result<std::unique_ptr<Watch>> StartWatch(std::shared_ptr<Hub>, bool) {
  return std::unique_ptr<Watch>(std::make_unique<NoWatch>());
}

}  // namespace horolin::power
