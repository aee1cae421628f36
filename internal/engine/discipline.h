// The clock discipline behind one seam: what each second's selection does
// to the clock. The engine's tick reads and selects the peers, writes the
// status table and then hands the result to its Discipline, chosen by the
// configuration's `discipline` directive:
//  - classic: the fixed-gain loop on the combined best samples (discipline.cpp);
//  - adaptive: a regression over each source's recent samples (adaptive_discipline.cpp).
// Both run on the discipline worker only, act through the engine's Adjuster
// and keep the engine's update count, frequency and drift saves. Each is
// created with the engine and lives as long as it.
#pragma once

#include <memory>
#include <vector>

namespace horolin::ntp {
class Peer;
struct PeerSnapshot;
}

namespace horolin::engine {

class Engine;

struct DisciplineInput {
  const std::vector<std::shared_ptr<ntp::Peer>>& peers;  // snapshots[i] is of peers[i]
  const std::vector<ntp::PeerSnapshot>& snapshots;
  const std::vector<ntp::PeerSnapshot>& survivors;
  bool enough;  // survivors reach minsources: an update may be made
};

class Discipline {
 public:
  virtual ~Discipline() = default;
  // Once a second, after selection.
  virtual void Tick(const DisciplineInput& in) = 0;
};

std::unique_ptr<Discipline> NewClassicDiscipline(Engine& e);
std::unique_ptr<Discipline> NewAdaptiveDiscipline(Engine& e);

}  // namespace horolin::engine
