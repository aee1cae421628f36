/*
 * Words the refusal that Claim returns on either platform; an empty holder gets a general phrase
 * instead.
 */
#include "cmd/horolin/keeper.h"

#include "internal/base/format.h"

namespace horolin::cmd {

base::Error claimedBy(const std::string& holder) {
  return base::Errorf("another horolin keeps this clock: %s; not starting a second engine",
                      holder.empty() ? "a process that cannot be named" : holder.c_str());
}

}  // namespace horolin::cmd
