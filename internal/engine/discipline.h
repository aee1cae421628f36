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

#include <cstddef>
#include <memory>
#include <vector>

#include "internal/ntp/peer.h"
#include "internal/ntp/selection.h"

namespace horolin::engine {

class Engine;

struct DisciplineInput {
  const std::vector<std::shared_ptr<ntp::Peer>>& peers;  // snapshots[i] is of peers[i]
  const std::vector<ntp::PeerSnapshot>& snapshots;
  const std::vector<ntp::PeerSnapshot>& survivors;
  bool enough;  // survivors reach minsources: an update may be made
};

// The lists a tick works with, kept by the engine from one tick to the next
// (and used by the discipline worker only), so that a tick allocates
// nothing once they have grown and touches as little memory as it can.
struct TickLists {
  std::vector<std::shared_ptr<ntp::Peer>> peers;  // the peer list as last copied
  std::vector<ntp::PeerSnapshot> snapshots;        // snapshots[i] is of peers[i]
  std::vector<std::size_t> survivorIndex;          // into snapshots, in order
  std::vector<ntp::PeerSnapshot> survivors;
  ntp::SelectionScratch scratch;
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
