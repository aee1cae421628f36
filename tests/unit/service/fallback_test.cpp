// The service's last-resort report, service mode outside the manager, and
// the configuration shipped in the release package.
#include <gtest/gtest.h>

#include "tests/support/capture.h"

#include <mutex>
#include <regex>

#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/service/fallback.h"
#include "tests/support/testdir.h"

namespace horolin::service {
namespace {

using StringWriter = test::CaptureWriter;

// Two calls share one path: the first has to create both missing folders and the file, the second
// has to append. The logger gets the same messages, so the file and the log are checked as
// separate destinations.
TEST(FallbackLog, AppendsAStampedLineBesideTheConfigAndLogs) {
  test::TempDir dir;
  // The directory does not exist yet: it is created.
  const std::string cfgDir = base::JoinPath(base::JoinPath(dir.path(), "a"), "b");
  const std::string cfgPath = base::JoinPath(cfgDir, "horolin.cfg");
  // The start lies 123456789 ns past a whole second. The stamp has whole seconds, so that fraction
  // must vanish from the line, and the expected stamp below is built without it.
  base::ManualClock clock(base::Instant::FromUnixNanos(1740837909 * base::Second + 123456789));
  auto out = std::make_shared<StringWriter>();
  auto log = logging::Logger::New(out, true);

  fallbackLogMessage(*log, cfgPath, clock, "service run error: first");
  clock.Advance(61 * base::Second);
  fallbackLogMessage(*log, cfgPath, clock, "service run error: second");

  auto text = base::ReadFile(base::JoinPath(cfgDir, "horolin-service-error.log"));
  ASSERT_TRUE(text) << text.error().Message();
  // regex_match has to cover the whole text, so the file must hold exactly these two lines in this
  // order; a file rewritten by the second call would fail. Group 1 is the first stamp with its
  // zone, which is Z or a numeric offset depending on the machine's time zone.
  const std::regex line(
      R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)) service run error: first\n)"
      R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)) service run error: second\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*text, m, line)) << *text;
  // 2025-03-01T14:05:09Z in UTC; in local time with its offset.
  base::CivilTime local = base::ToLocal(base::Instant::FromUnixNanos(1740837909 * base::Second));
  EXPECT_EQ(m[1].str(), base::FormatRFC3339(local));
  // The literal can be compared only where local time equals UTC; elsewhere the check against
  // FormatRFC3339 has to do.
  if (local.utcOffsetSeconds == 0) {
    EXPECT_EQ(m[1].str(), "2025-03-01T14:05:09Z");
  }

  const std::string logged = out->Text();
  EXPECT_NE(logged.find("[ERROR] service run error: first\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[ERROR] service run error: second\n"), std::string::npos) << logged;
}

TEST(FallbackLog, StillLogsWhenTheFileCannotBeOpened) {
  test::TempDir dir;
  // A plain file where the directory should be.
  const std::string blocker = base::JoinPath(dir.path(), "blocker");
  // No folder can be made below a plain file, so opening the error file fails. The formatted
  // message must reach the logger all the same.
  ASSERT_TRUE(base::WriteFile(blocker, "x"));
  auto out = std::make_shared<StringWriter>();
  auto log = logging::Logger::New(out, true);
  fallbackLog(*log, base::JoinPath(blocker, "horolin.cfg"), "service run error: %s", "boom");
  EXPECT_NE(out->Text().find("[ERROR] service run error: boom\n"), std::string::npos);
}

TEST(ServiceMode, OutsideTheManagerFailsWithTheErrorFile) {
  test::TempDir dir;
  const std::string cfgPath = base::JoinPath(dir.path(), "horolin.cfg");
  auto out = std::make_shared<StringWriter>();
  // Set by the run function, which must not be called when service mode cannot start. The failure
  // then shows in three places: the exit code, the error file and the logger.
  bool ran = false;
  const int code = ServiceMode(cfgPath, logging::Logger::New(out, true),
                               [&](const base::Cancellation&, auto, auto) {
                                 ran = true;
                                 return base::Ok();
                               });
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(ran);
  auto text = base::ReadFile(base::JoinPath(dir.path(), "horolin-service-error.log"));
  ASSERT_TRUE(text) << text.error().Message();
  // The reason after the colon depends on the platform, so the search stops there. The leading
  // space is the one that follows the stamp.
  EXPECT_NE(text->find(" service run error: "), std::string::npos) << *text;
  EXPECT_NE(out->Text().find("[ERROR] service run error: "), std::string::npos) << out->Text();
}

TEST(SampleConfig, LoadsAsShipped) {
  auto cfg = config::Load(HOROLIN_SAMPLE_CONFIG);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // An assertion, because the next lines index Sources[0], which is undefined for an empty vector.
  ASSERT_FALSE(cfg->Sources.empty());
  EXPECT_EQ(cfg->Sources[0].Kind, "pool");
  EXPECT_TRUE(cfg->Sources[0].IBurst);
  // The files the MSI package removes on uninstall (scripts/msi.sh).
  EXPECT_EQ(cfg->DriftFile, "C:\\Program Files\\horolin\\drift");
  EXPECT_EQ(cfg->LogFile, "C:\\Program Files\\horolin\\horolin.log");
  EXPECT_EQ(cfg->LogKeep, 5);
  EXPECT_EQ(cfg->StatusFile, "C:\\Program Files\\horolin\\status.json");
  EXPECT_TRUE(cfg->MetricsFile.empty());
  EXPECT_GT(cfg->MakeStep.Threshold, 0);
  EXPECT_EQ(cfg->Discipline, "adaptive");
}

}  // namespace
}  // namespace horolin::service
