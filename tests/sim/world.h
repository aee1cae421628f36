// World files: a simulated world in plain text, one setting per line, so
// that horolin-sim runs any world beside its built-in scenarios.
//
//   duration 10000          # seconds of virtual time
//   settle 210              # statistics start after this
//   seed 1
//   clock offset=0.1 ppm=100 wander=0.06 api=precise cycle=2 cycleperiod=86400 interrupt=0.015625
//   drift -30.5             # a drift file holding this value at start
//   freqstep 3600 5         # the clock's frequency error grows by 5 ppm after an hour
//   host busy stamps=both interleave
//   server 192.0.2.1 delay=0.0002 jitter=0.0001 error=0 stratum=1 loss=0.01 noise=0.00001
//   server 192.0.2.2 error=0.08 falseticker jitterout=0.0005
//   server 192.0.2.3 ppm=0.5 freqwander=0.3   # a free-running clock
//   server 192.0.2.4 congestion=0.002 congested=600 uncongested=3600 congestionlegs=out
//   server 192.0.2.2 at=7200 error=0.003   # from then on; the other keys stay
//
// '#' starts a comment. Numbers are plain decimals, in seconds or ppm; a
// clock offset is how far the local clock is behind true time, a server
// error how far the server is ahead of it. Keys left out of a server line
// take the values shown by WorldText for a default Server; keys left out
// of a change (at=) keep the values they had before it.
//
// What the world does not say (which servers are polled, and how) comes from
// a horolin configuration, whose server and pool lines name the world's
// servers by address.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "tests/sim/sim.h"

namespace horolin::sim {

// The world in text, named name. The first fault ends the reading, as
// "line N: ...".
base::Result<Scenario> ReadWorld(std::string_view text, const std::string& name);

// The world of s as a world file, every key written out (the host line,
// the frequency steps and the later keys where they differ from their
// defaults), so that ReadWorld gives s back (its configuration aside).
std::string WorldText(const Scenario& s);

// The horolin configuration that the built-in scenario s runs with.
std::string ConfigText(const Scenario& s);

}  // namespace horolin::sim
