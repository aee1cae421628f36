/*
 * Turns successive status reports into notices by remembering, between calls, when each trouble
 * began and whether it was told. Observe carries those start times forward or clears them, and
 * asks mayTell last, once a notice is otherwise due. A report from an engine that is not running
 * returns early and leaves the remembered state as it was.
 */
#include "internal/engine/health.h"

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace horolin::engine {

// Granting also records the time, so a call made before the other conditions hold would use up the
// kind's hour without a notice.
bool HealthWatch::mayTell(logging::Notice kind, base::Instant now) {
  const auto it = lastTold_.find(kind);
  if (it != lastTold_.end() && now - it->second < kHealthRepeatAfter) return false;
  lastTold_[kind] = now;
  return true;
}

std::vector<HealthNotice> HealthWatch::Observe(const StatusReport& r, base::Instant now) {
  std::vector<HealthNotice> notices;
  if (!r.Running) return notices;
  now = now.WallOnly();

  if (r.Synchronised) {
    if (toldUnsynced_ && mayTell(logging::Notice::SynchronisedAgain, now)) {
      notices.push_back({logging::Notice::SynchronisedAgain,
                         base::Sprintf("synchronised again after %s",
                                       base::FormatDuration((now - unsyncedSince_) / base::Second *
                                                            base::Second)
                                           .c_str())});
    }
    unsyncedSince_ = base::Instant();
    toldUnsynced_ = false;
  } else {
    if (unsyncedSince_.IsZero()) unsyncedSince_ = now;
    // A refusal by mayTell leaves toldUnsynced_ false, so later reports try again: told at 0:10,
    // synchronised at 0:20, lost at 0:30, the next notice comes at 1:10 and says 40 minutes.
    if (!toldUnsynced_ && now - unsyncedSince_ >= kHealthUnsyncedAfter &&
        mayTell(logging::Notice::NotSynchronised, now)) {
      toldUnsynced_ = true;
      notices.push_back({logging::Notice::NotSynchronised,
                         base::Sprintf("not synchronised for %s: %s",
                                       base::FormatDuration((now - unsyncedSince_) / base::Second *
                                                            base::Second)
                                           .c_str(),
                                       r.NotSynchronisedReason.c_str())});
    }
  }

  std::map<std::string, base::Instant> since;
  for (const SourceStatus& s : r.Sources) {
    const std::string key = s.Name + " " + s.Address;
    if (s.State != SourceState::Unreachable) {
      toldUnreachable_.erase(key);
      continue;
    }
    const auto was = unreachableSince_.find(key);
    const base::Instant from = was == unreachableSince_.end() ? now : was->second;
    since[key] = from;
    if (toldUnreachable_[key] || now - from < kHealthUnreachableAfter) continue;
    // The hour is shared by all sources: if two reach it in the same report, the first listed is
    // told now and the other an hour later, if still unreachable.
    if (!mayTell(logging::Notice::SourceUnreachable, now)) continue;
    toldUnreachable_[key] = true;
    const std::string who = s.Name == s.Address || s.Address.empty()
                                ? s.Name
                                : base::Sprintf("%s (%s)", s.Name.c_str(), s.Address.c_str());
    notices.push_back({logging::Notice::SourceUnreachable,
                       base::Sprintf("source %s unreachable for %s", who.c_str(),
                                     base::FormatDuration((now - from) / base::Second * base::Second)
                                         .c_str())});
  }
  // Sources that are gone or answer again start afresh.
  unreachableSince_ = std::move(since);
  // Sources missing from the report never reach the erase in the loop above, so their flags go
  // here.
  for (auto it = toldUnreachable_.begin(); it != toldUnreachable_.end();) {
    it = unreachableSince_.count(it->first) != 0 ? std::next(it) : toldUnreachable_.erase(it);
  }
  return notices;
}

}  // namespace horolin::engine
