// The lists a discipline tick works with, kept by the engine from one tick
// to the next (and used by the discipline worker only), so that a tick
// allocates nothing once they have grown and touches as little memory as
// it can.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "internal/ntp/peer.h"
#include "internal/ntp/selection.h"

namespace horolin::engine {

struct TickLists {
  std::vector<std::shared_ptr<ntp::Peer>> peers;  // the peer list as last copied
  std::vector<ntp::PeerSnapshot> snapshots;        // snapshots[i] is of peers[i]
  std::vector<std::size_t> survivorIndex;          // into snapshots, in order
  std::vector<ntp::Verdict> verdicts;              // verdicts[i] of snapshots[i]
  std::vector<ntp::PeerSnapshot> survivors;
  ntp::SelectionScratch scratch;
};

}  // namespace horolin::engine
