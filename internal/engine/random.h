// The engine's random source: the start delay of each peer worker and the
// shuffle of resolved addresses. Safe to use from any task.
#pragma once

#include <cstdint>
#include <memory>

namespace horolin::engine {

class Random {
 public:
  virtual ~Random() = default;
  // Uniform in [0, n); n must be positive.
  virtual std::int64_t Intn(std::int64_t n) = 0;
};

// Seeded unpredictably.
std::shared_ptr<Random> NewRandom();
// The same sequence for the same seed, for tests and simulations.
std::shared_ptr<Random> NewSeededRandom(std::uint64_t seed);

}  // namespace horolin::engine
