// What horolinctl's makestep makes of the tracking replies it reads while
// it waits for the daemon's next clock update.
#include <gtest/gtest.h>

#include "cmd/horolinctl/app.h"
#include "cmd/horolinctl/measure.h"
#include "internal/base/json.h"
#include "tests/support/capture.h"
#include "tests/unit/engine/fakes.h"

namespace horolin::ctl {
namespace {

TEST(MakeStep, VerdictOnEachTrackingReply) {
  // The makestep reply said: `before` updates, 0 steps, threshold 1 s.
  const struct {
    const char* name;
    double before;
    const char* tracking;
    bool last;
    StepVerdict want;
  } cases[] = {
      {"no update yet", 5, R"({"updates": 5, "steps": 0, "last_offset_seconds": 2.0})", false, StepVerdict::Wait},
      {"stepped", 5, R"({"updates": 6, "steps": 1, "last_offset_seconds": 2.0})", false, StepVerdict::Stepped},
      {"an update within the threshold", 5, R"({"updates": 6, "steps": 0, "last_offset_seconds": -0.004})", false,
       StepVerdict::WithinThreshold},
      // An update begun before the request: the next one steps.
      {"an update over the threshold, not stepped", 5, R"({"updates": 6, "steps": 0, "last_offset_seconds": 1.996})",
       false, StepVerdict::Wait},
      {"still not stepped at the end", 5, R"({"updates": 7, "steps": 0, "last_offset_seconds": -1.996})", true,
       StepVerdict::NotStepped},
      {"no update in time, within the threshold", 5, R"({"updates": 5, "steps": 0, "last_offset_seconds": 0.2})", true,
       StepVerdict::WithinThreshold},
      {"no update in time, over the threshold", 5, R"({"updates": 5, "steps": 0, "last_offset_seconds": 3})", true,
       StepVerdict::Wait},
      {"no update ever", 0, R"({"updates": 0, "steps": 0, "last_offset_seconds": 0})", true, StepVerdict::Wait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = base::ParseJSON(c.tracking, 8);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(judgeStep(c.before, 0, 1.0, *doc, c.last), c.want);
  }
}

// What waitsync makes of each tracking reply: synchronised, and within the
// offset bound when one is given; the adaptive discipline's current offset
// counts where it has one.
TEST(WaitSync, VerdictOnEachTrackingReply) {
  const struct {
    const char* name;
    const char* tracking;
    double maxOffset;
    bool done;
    double offset;
    const char* why;
  } cases[] = {
      {"before the first update",
       R"({"synchronised": false, "not_synchronised_reason": "no clock update yet", "last_offset_seconds": 0,
           "current_offset_seconds": null})",
       0, false, 0, "no clock update yet"},
      {"synchronised, any offset",
       R"({"synchronised": true, "not_synchronised_reason": null, "last_offset_seconds": 0.25,
           "current_offset_seconds": null})",
       0, true, 0.25, ""},
      {"synchronised, the last offset over the bound",
       R"({"synchronised": true, "last_offset_seconds": -0.25, "current_offset_seconds": null})", 0.1, false,
       -0.25, "the offset -0.250000000 s is over 0.1 s"},
      {"the current offset within the bound though the last was not",
       R"({"synchronised": true, "last_offset_seconds": 0.25, "current_offset_seconds": 0.00002})", 0.001, true,
       0.00002, ""},
      {"a stopped daemon",
       R"({"synchronised": false, "not_synchronised_reason": "horolin has stopped", "last_offset_seconds": 0})",
       0.1, false, 0, "horolin has stopped"},
      {"no synchronised field", R"({"last_offset_seconds": 0})", 0, false, 0, "not synchronised"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = base::ParseJSON(c.tracking, 8);
    ASSERT_TRUE(doc.ok());
    const SyncVerdict v = judgeSync(*doc, c.maxOffset);
    EXPECT_EQ(v.done, c.done);
    EXPECT_DOUBLE_EQ(v.offset, c.offset);
    EXPECT_EQ(v.why, c.why);
  }
}

// What measure says it sent is what went out: a name that does not resolve
// sends nothing; a request to an address where nothing listens went out
// and is answered by no one.
TEST(Measure, CountsOnlyWhatWasSent) {
  const struct {
    const char* server;
    std::int64_t count;
    bool json;
    const char* summary;
  } cases[] = {
      {"missing.test", 2, false, "\n0 sent, 0 answered\n"},
      {"missing.test", 2, true, "\"sent\": 0,\n  \"answered\": 0,"},
      // Where the system reports no refusal, the exchange waits out its deadline.
      {"quiet.test", 1, false, "\n1 sent, 0 answered\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + (c.json ? " -json" : ""));
    auto resolver = std::make_shared<engine::FakeResolver>();
    // Nothing listens there: the request goes out and nothing answers.
    resolver->Set("quiet.test", {"127.0.0.217"});
    auto out = std::make_shared<test::CaptureWriter>();
    MeasureOptions m;
    m.server = c.server;
    m.count = c.count;
    m.interval = 0;
    m.json = c.json;
    m.resolver = resolver;
    m.out = out;
    EXPECT_EQ(Measure(m), 1);
    EXPECT_TRUE(out->Contains(c.summary)) << out->Text();
    EXPECT_EQ(resolver->Calls().size(), static_cast<std::size_t>(c.count));
  }
}

// Every selection the daemon writes has a marker of its own, explained in
// the verbose legend.
TEST(Sources, EverySelectionHasItsOwnMarker) {
  const char* selections[] = {"selected",         "combined",   "too few",     "not combined",
                              "falseticker",      "too far",    "not synchronised", "no samples",
                              "unreachable",      "noselect",   "no majority", "wanders"};
  std::string seen;
  for (const char* sel : selections) {
    SCOPED_TRACE(sel);
    const char m = selectionMarker(sel);
    EXPECT_NE(m, ' ');
    EXPECT_EQ(seen.find(m), std::string::npos);
    seen += m;
  }
  auto doc = base::ParseJSON(R"({"sources": [{"name": "a", "address": "127.0.0.94", "selection": "no majority"}]})", 8);
  ASSERT_TRUE(doc.ok());
  const std::string text = sourcesText(*doc, true);
  EXPECT_NE(text.find("  | / no majority: "), std::string::npos) << text;
  EXPECT_NE(text.find("\n/ a (127.0.0.94)"), std::string::npos) << text;
}

}  // namespace
}  // namespace horolin::ctl
