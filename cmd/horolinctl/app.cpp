/*
 * Turns a command line into one request to the daemon, a wait made of repeated requests, or a
 * direct measurement. Main parses the arguments and refuses options that do not fit the command
 * before anything is sent, then hands over to waitSync, Measure or callDaemon, which passes
 * makestep on to awaitStep. The two waits poll the tracking reply and leave the decision to
 * judgeStep and judgeSync, which do no input or output of their own. Failures go through fail, so
 * that scripts using -json find them on standard output too.
 */
#include "cmd/horolinctl/app.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "internal/base/clock.h"

#include "cmd/horolinctl/measure.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/control/client.h"
#include "internal/control/protocol.h"

namespace horolin::ctl {

namespace {

// Not a printf format: usageText puts in the two %s itself, first the program's name, then the
// default channel. A placeholder added or moved here needs the same change there.
constexpr const char* kUsage =
    "horolinctl - look at and control the running horolin daemon\n"
    "\n"
    "Usage:\n"
    "  %s [-controlpipe NAME] [-json] COMMAND [options]\n"
    "\n"
    "Commands:\n"
    "  tracking              The clock: reference, offsets, frequency, root delay and\n"
    "                        dispersion, leap status, whether it is synchronised\n"
    "  sources [-v]          One line per source: state, stratum, poll, reach, last sample,\n"
    "                        offset with its error bound (-v: with the legend)\n"
    "  sourcestats           Per source: the figures of its filter or its regression\n"
    "  burst                 Poll every source now, a few times (administrators only)\n"
    "  makestep              Step the clock now if its offset is over the makestep\n"
    "                        threshold (administrators only)\n"
    "  reload                Read the configuration's server and pool lines again and\n"
    "                        poll what they say now (administrators only)\n"
    "  waitsync [-timeout S] [-max-offset S]\n"
    "                        Wait until the daemon is synchronised, with its offset\n"
    "                        within S seconds if given; at most -timeout seconds (60,\n"
    "                        0: no limit); exit code 1 when the time is up\n"
    "  measure SERVER [-n COUNT] [-interval S]\n"
    "                        Poll SERVER directly, COUNT times (4) S seconds apart (1);\n"
    "                        needs no daemon and leaves the clock alone\n"
    "  help                  Show this help\n"
    "\n"
    "Options:\n"
    "  -controlpipe NAME     The daemon's control channel (default: %s)\n"
    "  -json                 Print one JSON document; field names and units as in\n"
    "                        horolin's status file\n"
    "\n"
    "Exit codes: 0 done, 1 the daemon is not running or refused (measure: no answer;\n"
    "waitsync: not synchronised in time), 2 bad usage. With -json a failure is a\n"
    "JSON document too: {\"error\": \"...\"}.\n";

void out(const std::string& s) { base::Stdout()->Write(s); }
void err(const std::string& s) { base::Stderr()->Write(s); }

// A failure: the line on standard error and, with -json, the same as a JSON
// document on standard output, for the scripts that read only that.
void fail(bool json, const std::string& s) {
  err(s);
  if (!json) return;
  std::string message = s;
  while (!message.empty() && message.back() == '\n') message.pop_back();
  // The prefix is 12 characters long, so "horolinctl: no command" becomes {"error": "no command"}.
  if (message.rfind("horolinctl: ", 0) == 0) message.erase(0, 12);
  base::Stdout()->Write("{\"error\": " + base::JSONQuote(message) + "}\n");
}

// Compared without regard to case, and as a whole argument: "-H" and "HELP" match, "-helpme" does
// not.
bool isHelpWord(const std::string& arg) {
  const std::string a = base::ToLowerASCII(arg);
  return a == "-h" || a == "/?" || a == "-help" || a == "--help" || a == "help";
}

// Option values stay text here, and an optional tells "not given" from "given". Main needs that to
// refuse an option belonging to another command, and checks the ranges itself.
struct Args {
  // The built-in default may be empty; the commands that talk to the daemon then fail until
  // -controlpipe names a channel.
  std::string pipe = std::string(config::DefaultControlPipe);
  bool json = false;
  bool verbose = false;
  std::vector<std::string> words;  // the command and its operands
  std::optional<std::string> count, interval;
  std::optional<std::string> timeout, maxOffset;  // waitsync's
};

// Flags may come before or after the command, with one dash or two, their
// value in the next argument or after "=".
base::Result<Args> parse(const std::vector<std::string>& rest) {
  Args a;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& arg = rest[i];
    // A lone "-" and anything like "-5" are words, not flags, so a negative number ends up among
    // the operands and is refused there by the count of words.
    if (arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) {
      a.words.push_back(arg);
      continue;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Split at the first "=", so "-controlpipe=a=b" has the value "a=b". "-n=" has an empty value,
    // which still counts as given.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Without "=", the next argument is taken whatever it looks like: "-max-offset -1" yields
    // "-1", which Main's range check then refuses. Moving i on keeps the loop from reading the
    // value again as a word or flag.
    const auto takeValue = [&]() -> base::Result<std::string> {
      if (value) return *value;
      if (i + 1 >= rest.size()) return base::Errorf("flag needs an argument: -%s", name.c_str());
      return rest[++i];
    };
    if (name == "json" || name == "v") {
      // "-json=false" is an error rather than being read as plain -json.
      if (value) return base::Errorf("flag -%s takes no value", name.c_str());
      (name == "json" ? a.json : a.verbose) = true;
    } else if (name == "controlpipe" || name == "n" || name == "interval" || name == "timeout" ||
               name == "max-offset") {
      auto v = takeValue();
      if (!v) return v.error();
      // A flag given twice keeps its last value.
      if (name == "controlpipe") a.pipe = *v;
      if (name == "n") a.count = *v;
      if (name == "interval") a.interval = *v;
      if (name == "timeout") a.timeout = *v;
      if (name == "max-offset") a.maxOffset = *v;
    } else {
      return base::Errorf("flag provided but not defined: -%s", name.c_str());
    }
  }
  return a;
}

// A missing key reads as 0. Where 0 would be mistaken for a real figure, the caller has to look at
// something else as well, as judgeStep does with the update count.
double number(const base::JSONValue& doc, const char* key) {
  const base::JSONValue* v = doc.Find(key);
  return v ? v->Number() : 0;
}

}  // namespace

// Works by comparing counts with those of the makestep reply. With 10 updates, 2 steps and a
// threshold of 0.1 s before: 3 steps now is Stepped; 11 updates with an offset of 0.05 s is
// WithinThreshold; 11 updates with 0.4 s is Wait, or NotStepped once last is set.
StepVerdict judgeStep(double updatesBefore, double stepsBefore, double threshold,
                      const base::JSONValue& tracking, bool last) {
  const double updates = number(tracking, "updates");
  const double offset = std::fabs(number(tracking, "last_offset_seconds"));
  // Looked at before the updates: once the step count has grown, neither the offset nor the number
  // of updates matters.
  if (number(tracking, "steps") > stepsBefore) return StepVerdict::Stepped;
  if (updates > updatesBefore) {
    // An update begun before the request took effect need not step: an
    // offset over the threshold waits for the one after it.
    if (offset <= threshold) return StepVerdict::WithinThreshold;
    return last ? StepVerdict::NotStepped : StepVerdict::Wait;
  }
  // The classic loop updates only on a better sample, which a burst need
  // not bring: with no update in time, an offset already within the
  // threshold is one the step rule would not step.
  if (last && updates > 0 && offset <= threshold) return StepVerdict::WithinThreshold;
  // With last set, this means that no new update came and the old offset, if there is one, is over
  // the threshold. awaitStep then leaves its loop and reports that no update came.
  return StepVerdict::Wait;
}

namespace {

// The daemon steps at its next clock update, which the request's burst
// brings within seconds; the client, not the daemon, waits for it here and
// tells what it did.
int awaitStep(const Args& a, const std::string& path, const base::JSONValue& requested) {
  constexpr base::Duration kPatience = 20 * base::Second;
  // These counts come from the makestep reply, not from a later tracking request, which might
  // already include the step and hide it.
  const double updates = number(requested, "updates"), steps = number(requested, "steps");
  const double threshold = number(requested, "threshold_seconds");
  const std::shared_ptr<base::Clock> clock = base::SystemClock();
  const base::Instant until = clock->Now() + kPatience;
  bool last = false;
  while (!last) {
    clock->Sleep(200 * base::Millisecond, nullptr);
    // Set before the request, so one more reply is fetched and judged with last true after the 20
    // s are over. The wait can thus run past them by the time of that request.
    last = !clock->Now().Before(until);
    auto text = control::Call(path, control::RequestLine(control::Command::Tracking), 3 * control::kRequestTimeout);
    // A request that fails, or a reply that is no document or holds an error, is passed over and
    // tried again 200 ms later. If it is the last one, the loop ends and the failure below it is
    // reported.
    if (!text) continue;
    auto doc = base::ParseJSON(*text, 8);
    if (!doc || doc->Find("error") != nullptr) continue;
    const StepVerdict verdict = judgeStep(updates, steps, threshold, *doc, last);
    if (verdict == StepVerdict::Wait) continue;
    if (verdict == StepVerdict::NotStepped) {
      fail(a.json, base::Sprintf("horolinctl: makestep: asked, but the offset %+.9fs over the threshold %.3fs was "
                        "not stepped within %lld s\n",
                        number(*doc, "last_offset_seconds"), threshold,
                        static_cast<long long>(kPatience / base::Second)));
      return 1;
    }
    const bool stepped = verdict == StepVerdict::Stepped;
    const base::JSONValue* offset = doc->Find("last_offset_seconds");
    // The digits are passed on as the daemon wrote them, without a trip through double and back.
    const std::string offsetText = offset ? offset->numberText : "0";
    if (a.json) {
      out(base::Sprintf("{\"stepped\": %s, \"last_offset_seconds\": %s, \"threshold_seconds\": %s, "
                        "\"updates\": %s, \"steps\": %s}\n",
                        stepped ? "true" : "false", offsetText.c_str(), base::JSONNumber(threshold).c_str(),
                        doc->Find("updates")->numberText.c_str(), doc->Find("steps")->numberText.c_str()));
    } else if (stepped) {
      out(base::Sprintf("makestep: stepped the clock by %+.9fs\n", offset ? offset->Number() : 0));
    } else {
      out(base::Sprintf("makestep: not stepped: the offset %+.9fs is within the threshold %.3fs\n",
                        offset ? offset->Number() : 0, threshold));
    }
    return 0;
  }
  fail(a.json, base::Sprintf("horolinctl: makestep: asked, but no clock update came within %lld s (are the "
                    "sources reachable?)\n",
                    static_cast<long long>(kPatience / base::Second)));
  return 1;
}

// 1: not running, refused, or an answer that is no reply.
int callDaemon(const Args& a, control::Command c) {
  if (a.pipe.empty()) {
    fail(a.json, "horolinctl: no control channel: give -controlpipe with the daemon's controlpipe\n");
    return 1;
  }
  const std::string path = control::ChannelPath(a.pipe);
  auto text = control::Call(path, control::RequestLine(c), 3 * control::kRequestTimeout);
  if (!text) {
    // NotExist, when nothing listens on the channel, gets a message of its own; other errors are
    // shown with their own text.
    if (text.error().Is(base::ErrorKind::NotExist)) {
      fail(a.json, base::Sprintf("horolinctl: the daemon is not running (nothing listens on %s)\n", path.c_str()));
    } else {
      fail(a.json, base::Sprintf("horolinctl: %s\n", text.error().c_str()));
    }
    return 1;
  }
  auto reply = control::ReadReply(*text);
  if (!reply) {
    fail(a.json, base::Sprintf("horolinctl: %s\n", reply.error().c_str()));
    return 1;
  }
  if (!reply->error.empty()) {
    // The daemon's document already carries the error, so it is printed as it came. Going through
    // fail would add a second JSON document to standard output.
    if (a.json) out(reply->document);
    err(base::Sprintf("horolinctl: %s: %s\n", control::CommandName(c), reply->error.c_str()));
    return 1;
  }
  const base::Result<base::JSONValue> doc = base::ParseJSON(reply->document, 8);
  // Ahead of the -json branch, because the reply to makestep only says that the request was taken.
  // What is printed, in either form, is the outcome awaitStep finds.
  if (c == control::Command::MakeStep) return awaitStep(a, path, *doc);
  if (a.json) {
    out(reply->document);
    return 0;
  }
  switch (c) {
    case control::Command::Tracking: out(trackingText(*doc)); break;
    case control::Command::Sources: out(sourcesText(*doc, a.verbose)); break;
    case control::Command::SourceStats: out(sourceStatsText(*doc)); break;
    case control::Command::Burst: {
      const base::JSONValue* n = doc->Find("polled_sources");
      out(base::Sprintf("burst: polling %s source(s) now\n", n ? n->numberText.c_str() : "0"));
      break;
    }
    case control::Command::MakeStep:
      return awaitStep(a, path, *doc);
    case control::Command::Reload: {
      // Gives the number as the daemon wrote it, or "0" for a key the reply lacks.
      const auto count = [&doc](const char* key) {
        const base::JSONValue* v = doc->Find(key);
        return v ? v->numberText : std::string("0");
      };
      out(base::Sprintf("reload: %s source line(s) added, %s removed, %s kept\n", count("added").c_str(),
                        count("removed").c_str(), count("kept").c_str()));
      std::string restart;
      // An absent list, or one that is no array, leaves the text empty and the second line out.
      // Two names are joined as "a, b".
      if (const base::JSONValue* r = doc->Find("restart_needed"); r != nullptr && r->IsArray()) {
        for (const base::JSONValue& name : r->Array()) restart += (restart.empty() ? "" : ", ") + name.String();
      }
      if (!restart.empty()) out("reload: changed, and applied at the next start only: " + restart + "\n");
      break;
    }
  }
  return 0;
}

// The usage text goes to standard error, so with -json standard output still holds nothing but the
// error document.
int usageError(const std::string& prog, const std::string& line, bool json) {
  fail(json, "horolinctl: " + line + "\n");
  err(usageText(prog));
  return 2;
}

// Asks for tracking each second until the verdict is done or the time is
// up; the daemon may not be running yet (a boot script), which counts as
// not synchronised.
int waitSync(const Args& a, base::Duration timeout, double maxOffset) {
  if (a.pipe.empty()) {
    fail(a.json, "horolinctl: no control channel: give -controlpipe with the daemon's controlpipe\n");
    return 1;
  }
  const std::string path = control::ChannelPath(a.pipe);
  const std::shared_ptr<base::Clock> clock = base::SystemClock();
  const base::Instant start = clock->Now();
  // Holds the reason of the latest attempt. Each pass that does not succeed replaces it, so the
  // final message tells what stood in the way at the end, not at the start.
  std::string why = "no answer yet";
  for (;;) {
    auto text = control::Call(path, control::RequestLine(control::Command::Tracking),
                              3 * control::kRequestTimeout);
    // Each failure in this chain is noted and tried again, including a refusal by the daemon or a
    // broken reply. Only a done verdict or the time limit ends the wait.
    if (!text) {
      why = text.error().Is(base::ErrorKind::NotExist)
                ? base::Sprintf("the daemon is not running (nothing listens on %s)", path.c_str())
                : text.error().Message();
    } else if (auto reply = control::ReadReply(*text); !reply) {
      why = reply.error().Message();
    } else if (!reply->error.empty()) {
      why = reply->error;
    } else if (auto doc = base::ParseJSON(reply->document, 8); !doc) {
      why = doc.error().Message();
    } else {
      const SyncVerdict v = judgeSync(*doc, maxOffset);
      const double waited = base::Seconds(clock->Now() - start);
      // Judged before the time limit, so a daemon found synchronised by the last request counts as
      // success even if the time ran out meanwhile.
      if (v.done) {
        if (a.json) {
          out(base::Sprintf("{\"synchronised\": true, \"offset_seconds\": %s, \"waited_seconds\": %s}\n",
                            base::JSONNumber(v.offset).c_str(), base::JSONNumber(std::floor(waited)).c_str()));
        } else {
          out(base::Sprintf("waitsync: synchronised, offset %+.9f s, after %.0f s\n", v.offset, waited));
        }
        return 0;
      }
      why = v.why;
    }
    // A timeout of 0 turns the limit off. As the test follows the request, the daemon is asked at
    // least once; with 1 s and quick replies it is asked at 0 s and again after the sleep, and
    // then the wait ends.
    if (timeout > 0 && clock->Now() - start >= timeout) break;
    clock->Sleep(base::Second, nullptr);
  }
  const std::string bound =
      maxOffset > 0 ? base::Sprintf(" with the offset within %g s", maxOffset) : std::string();
  fail(a.json, base::Sprintf("horolinctl: waitsync: not synchronised%s within %lld s: %s\n", bound.c_str(),
                             static_cast<long long>(timeout / base::Second), why.c_str()));
  return 1;
}

}  // namespace

// The offset is filled in even when the verdict is not done. A current offset that is absent or
// not a number, such as null, gives way to the last one.
SyncVerdict judgeSync(const base::JSONValue& tracking, double maxOffset) {
  SyncVerdict v;
  const base::JSONValue* current = tracking.Find("current_offset_seconds");
  v.offset = current != nullptr && current->IsNumber() ? current->Number()
                                                       : number(tracking, "last_offset_seconds");
  const base::JSONValue* sync = tracking.Find("synchronised");
  // A reply without the field counts as not synchronised. The daemon's own reason is preferred
  // where it is a string.
  if (sync == nullptr || !sync->Bool()) {
    const base::JSONValue* reason = tracking.Find("not_synchronised_reason");
    v.why = reason != nullptr && reason->IsString() ? reason->String() : "not synchronised";
    return v;
  }
  // The bound is on the magnitude and includes its end: with 0.01, an offset of -0.02 is refused
  // and one of 0.01 passes.
  if (maxOffset > 0 && std::fabs(v.offset) > maxOffset) {
    v.why = base::Sprintf("the offset %+.9f s is over %g s", v.offset, maxOffset);
    return v;
  }
  v.done = true;
  return v;
}


std::string usageText(const std::string& prog) {
  const std::string pipe = config::DefaultControlPipe.empty()
                               ? std::string("none; give the socket path")
                               : std::string(config::DefaultControlPipe);
  // The placeholders in order: the program's name, the default channel.
  const std::string fill[] = {base::BaseName(prog), pipe};
  std::size_t next = 0;
  std::string text;
  for (const char* p = kUsage; *p != '\0'; ++p) {
    // The test on next keeps fill from being read past its two entries. The extra step of p skips
    // the "s"; p[1] is at worst the terminating zero.
    if (p[0] == '%' && p[1] == 's' && next < 2) {
      text += fill[next++];
      ++p;
    } else {
      text += *p;
    }
  }
  return text;
}

int Main(const std::vector<std::string>& args) {
  const std::string prog = args.empty() ? "horolinctl" : args[0];
  // With no arguments at all the range is empty; begin() + 1 would lie past the end.
  const std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  // Searched before parsing, so that a request for help is answered even when other arguments are
  // wrong.
  for (const std::string& a : rest) {
    if (isHelpWord(a)) {
      out(usageText(prog));
      return 0;
    }
  }
  auto parsed = parse(rest);
  if (!parsed) {
    // parse returned no Args, so the raw arguments are searched for the flag. The error then comes
    // as JSON even if -json stands after the bad argument.
    const bool json = std::any_of(rest.begin(), rest.end(),
                                  [](const std::string& r) { return r == "-json" || r == "--json"; });
    return usageError(prog, parsed.error().Message(), json);
  }
  const Args& a = *parsed;
  // Hides the function of the same name to fill in the program name and the JSON choice; the ctl::
  // is needed to reach that function from inside.
  const auto usageError = [&prog, &a](const std::string& line) { return ctl::usageError(prog, line, a.json); };
  if (a.words.empty()) return usageError("no command");
  const std::string& cmd = a.words[0];
  // Checked once here for the other commands; the branches for measure and the daemon's commands
  // below rely on it.
  if (cmd != "waitsync" && (a.timeout || a.maxOffset)) {
    return usageError("-timeout and -max-offset belong to waitsync");
  }
  if (cmd == "waitsync") {
    if (a.words.size() != 1) return usageError("waitsync takes no operand");
    if (a.count || a.interval) return usageError("-n and -interval belong to measure");
    if (a.verbose) return usageError("-v belongs to sources");
    base::Duration timeout = 60 * base::Second;
    if (a.timeout) {
      auto t = config::parseSeconds(*a.timeout);
      // 604800 is seven days in seconds. *t is a duration, while the value of -max-offset below is
      // a plain number of seconds.
      if (!t || *t < 0 || *t > 7 * 24 * base::Hour) return usageError("-timeout wants seconds from 0 to 604800");
      timeout = *t;
    }
    double maxOffset = 0;
    if (a.maxOffset) {
      auto m = config::parseSecondsValue(*a.maxOffset);
      // An explicit 0 passes and means the same as leaving the option out: any offset will do.
      if (!m || *m < 0 || *m > 3600) return usageError("-max-offset wants seconds from 0 to 3600");
      maxOffset = *m;
    }
    return waitSync(a, timeout, maxOffset);
  }
  if (cmd == "measure") {
    if (a.words.size() != 2) return usageError("measure needs one SERVER");
    MeasureOptions m;
    m.server = a.words[1];
    m.json = a.json;
    // Without -n or -interval, the defaults of MeasureOptions stay in place.
    if (a.count) {
      auto n = config::parseInt(*a.count);
      if (!n || *n < 1 || *n > 1000) return usageError("-n wants a count from 1 to 1000");
      m.count = *n;
    }
    if (a.interval) {
      auto s = config::parseSeconds(*a.interval);
      if (!s || *s < 0 || *s > 3600 * base::Second) {
        return usageError("-interval wants seconds from 0 to 3600");
      }
      m.interval = *s;
    }
    if (a.verbose) return usageError("-v belongs to sources");
    return Measure(m);
  }
  // waitsync and measure have returned by now; what is left must be a name the control protocol
  // knows.
  const std::optional<control::Command> c = control::CommandByName(cmd);
  if (!c) return usageError("unknown command " + base::Quote(cmd));
  if (a.words.size() != 1) return usageError(cmd + " takes no operand");
  if (a.count || a.interval) return usageError("-n and -interval belong to measure");
  if (a.verbose && *c != control::Command::Sources) return usageError("-v belongs to sources");
  return callDaemon(a, *c);
}

}  // namespace horolin::ctl
