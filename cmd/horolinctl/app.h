// horolinctl: a live view and control of the running horolin daemon over
// its control channel (tracking, sources, sourcestats, burst, makestep), and
// measure, which polls a server itself and leaves the clock alone, and
// waitsync, which waits until the daemon is synchronised.
// Exit codes: 0 done, 1 the daemon is not running or refused (for measure:
// no answer at all), 2 bad usage.
#pragma once

#include <string>
#include <vector>

#include "internal/base/json.h"

namespace horolin::ctl {

// args[0] is the name the program was invoked under; returns the exit code.
int Main(const std::vector<std::string>& args);

std::string usageText(const std::string& prog);

// The text of a reply document: tracking, sources (verbose: with the
// legend) and sourcestats.
std::string trackingText(const base::JSONValue& doc);
std::string sourcesText(const base::JSONValue& doc, bool verbose);
std::string sourceStatsText(const base::JSONValue& doc);

// One source's marker in the sources table, from its "selection".
char selectionMarker(const std::string& selection);

// What makestep's wait makes of a tracking reply, given the counts of
// updates and steps in the makestep reply and its threshold; last: the
// wait's patience is over.
enum class StepVerdict { Wait, Stepped, WithinThreshold, NotStepped };
StepVerdict judgeStep(double updatesBefore, double stepsBefore, double threshold,
                      const base::JSONValue& tracking, bool last);

// What waitsync makes of one tracking reply: synchronised, with the
// offset within maxOffset seconds (0: any offset); why not otherwise.
struct SyncVerdict {
  bool done = false;
  double offset = 0;  // the current offset where the discipline has one, else the last
  std::string why;    // while not done
};
SyncVerdict judgeSync(const base::JSONValue& tracking, double maxOffset);

}  // namespace horolin::ctl
