/*
 * Uniform integers drawn from a 64-bit Mersenne Twister. Both factories build the same generator
 * and differ only in where its seed comes from.
 */
#include "internal/engine/random.h"

#include <mutex>
#include <random>

namespace horolin::engine {

namespace {

class MTRandom final : public Random {
 public:
  explicit MTRandom(std::uint64_t seed) : gen_(seed) {}

  std::int64_t Intn(std::int64_t n) override {
    std::uniform_int_distribution<std::int64_t> dist(0, n - 1);
    // Each draw advances gen_, so concurrent callers must take turns.
    std::lock_guard lock(mu_);
    return dist(gen_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

}  // namespace

std::shared_ptr<Random> NewRandom() {
  std::random_device rd;
  const std::uint64_t seed = (std::uint64_t{rd()} << 32) ^ rd();
  return std::make_shared<MTRandom>(seed);
}

std::shared_ptr<Random> NewSeededRandom(std::uint64_t seed) {
  return std::make_shared<MTRandom>(seed);
}

}  // namespace horolin::engine
