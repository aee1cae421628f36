// Clock discipline: turns the peers' state into clock actions once a second.
// Not built yet: the tick does nothing, so the clock is never moved.
#include "internal/engine/engine.h"

namespace horolin::engine {

void Engine::disciplineTick() {}

}  // namespace horolin::engine
