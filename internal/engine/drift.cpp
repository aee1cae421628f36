// Drift file: the learned frequency correction across restarts.
// Not built yet: nothing is read or written.
#include "internal/engine/engine.h"

namespace horolin::engine {

void Engine::loadDrift() {}

void Engine::saveDrift() {}

}  // namespace horolin::engine
