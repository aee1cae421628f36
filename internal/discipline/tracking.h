// The figures of the updates that both disciplines report alike.
#pragma once

#include <cmath>
#include <cstdint>

#include "internal/base/time.h"
#include "internal/discipline/discipline.h"

namespace horolin::discipline {

struct Tracking {
  std::int64_t updates = 0;
  base::Instant last;
  double lastOffset = 0;  // s
  double meanSquare = 0;  // s², each update weighted 1/8
  double interval = 0;    // s

  void Note(base::Instant now, double offset) {
    if (!last.IsZero()) interval = base::Seconds(now - last);
    meanSquare = updates == 0 ? offset * offset : meanSquare + (offset * offset - meanSquare) / 8;
    ++updates;
    last = now;
    lastOffset = offset;
  }
  void FillInto(Report& r) const {
    r.updates = updates;
    r.lastUpdate = last;
    r.lastOffset = lastOffset;
    r.rmsOffset = std::sqrt(meanSquare);
    r.updateInterval = interval;
  }
};

}  // namespace horolin::discipline
