/*
 * Checks how configuration text becomes a Config, which exact message a bad text gives, and what
 * is said of settings that load but do not work as meant. Load reads a file and Parse takes the
 * text itself; both must give the same result and the same message, and several tests run the two
 * side by side. Warnings then looks at a Config that has loaded, and RestartNeeded compares two of
 * them. The word splitter, the boolean reader and the source reader are also called directly. Much
 * of the work is in tables, where a new rule usually needs just one more row.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/base/text.h"
#include "internal/config/words.h"
#include "tests/support/testdir.h"

namespace horolin::config {
namespace {

// Goes through a real file so that the tests cover Load and its piecewise reading. A failed write
// is only an EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a
// value. The folder is removed on return, when Load has already finished.
base::Result<Config> loadText(const std::string& text) {
  test::TempDir dir;
  const std::string path = base::JoinPath(dir.path(), "horolin.cfg");
  EXPECT_TRUE(base::WriteFile(path, text));
  return Load(path);
}

const std::string kSrv = "server 192.0.2.1\n";

TEST(Config, Defaults) {
  const Config c = Default();
  EXPECT_TRUE(c.Sources.empty());
  EXPECT_EQ(c.MinSources, 1);
  EXPECT_EQ(c.MakeStep.Threshold, 1.0);
  EXPECT_EQ(c.MakeStep.Limit, 3);
  EXPECT_EQ(c.MinPoll, 6);
  EXPECT_EQ(c.MaxPoll, 10);
  // Durations are counted in nanoseconds: this is 1.5 s, and the maximum delay below it is 1 s.
  EXPECT_EQ(c.MaxDistance, 1500000000);
  EXPECT_EQ(c.MaxDelay, 1000000000);
#ifdef _WIN32
  EXPECT_EQ(c.DriftFile, "C:\\Program Files\\horolin\\drift");
#else
  EXPECT_EQ(c.DriftFile, "");  // natively no file named after a Windows path
#endif
  EXPECT_TRUE(c.RTCSync);
  EXPECT_FALSE(c.HWTimestamp);
  EXPECT_EQ(c.LeapMode, "step");
  EXPECT_EQ(c.MaxSlewRate, 500.0);
  EXPECT_EQ(c.CorrTimeRatio, 1.0);
  EXPECT_FALSE(c.Offline);
  EXPECT_FALSE(c.InitStepSlew);
  EXPECT_EQ(c.LogFile, "");
  EXPECT_EQ(c.Discipline, "classic");
  EXPECT_EQ(c.LogSizeBytes, 0);
  EXPECT_EQ(c.LogKeep, 5);
  EXPECT_EQ(c.NTSTrustedCerts, "");
  EXPECT_FALSE(c.NoSystemCert);
  EXPECT_EQ(c.NoCertTimeCheck, 0);
  EXPECT_EQ(c.NTSDumpDir, "");
  EXPECT_EQ(c.NTSRefresh, 1209600);  // two weeks
}

TEST(Config, ExampleFile) {
  auto r = loadText(
      "server 192.0.2.1 iburst prefer\n"
      "pool pool-host iburst maxsources 3\n"
      "makestep 0.5 -1\n"
      "maxpoll 12\n"
      "driftfile C:\\horolin\\drift   ; frequency file\n"
      "rtcsync off\n");
  ASSERT_TRUE(r) << r.error().Message();
  const Config& c = *r;
  ASSERT_EQ(c.Sources.size(), 2u);
  EXPECT_EQ(c.Sources[0].Kind, "server");
  EXPECT_EQ(c.Sources[0].Address, "192.0.2.1");
  EXPECT_TRUE(c.Sources[0].IBurst);
  EXPECT_TRUE(c.Sources[0].Prefer);
  EXPECT_FALSE(c.Sources[0].NoSelect);
  // A server without maxsources keeps 0; the default of 4 is for pools only.
  EXPECT_EQ(c.Sources[0].MaxSources, 0);
  EXPECT_EQ(c.Sources[1].Kind, "pool");
  EXPECT_EQ(c.Sources[1].Address, "pool-host");
  EXPECT_EQ(c.Sources[1].MaxSources, 3);
  EXPECT_EQ(c.MakeStep.Threshold, 0.5);
  EXPECT_EQ(c.MakeStep.Limit, -1);
  // The file sets only maxpoll, so minpoll stays at its default of 6.
  EXPECT_EQ(c.MinPoll, 6);
  EXPECT_EQ(c.MaxPoll, 12);
  // The spaces before the semicolon end the word, so neither they nor the comment become part of
  // the path.
  EXPECT_EQ(c.DriftFile, "C:\\horolin\\drift");
  EXPECT_FALSE(c.RTCSync);
  EXPECT_EQ(c.MaxDistance, Default().MaxDistance);
}

// Files that load, with a check of what they set.
struct Good {
  const char* name;
  std::string text;
  // Runs only after the text has loaded with at least one source, so a check may use Sources[0]
  // without asking first.
  std::function<void(const Config&)> check;
};

TEST(Config, LoadsTable) {
  // "server " is 7 bytes, so the whole line is 65535 bytes, the longest that loads. The errors
  // table uses 65536 for the other side of the bound.
  const std::string longLine = "server " + std::string(65535 - 7, 'a');
  const Good cases[] = {
      {"upper-case directive and option", "SERVER 192.0.2.1 IBURST\n",
       [](const Config& c) {
         // The directive is stored in lower case, so later code can compare Kind with "server"
         // whatever the file's spelling.
         EXPECT_EQ(c.Sources[0].Kind, "server");
         EXPECT_EQ(c.Sources[0].Address, "192.0.2.1");
         EXPECT_TRUE(c.Sources[0].IBurst);
       }},
      {"address keeps its case", "server Time.Example.ORG\n",
       [](const Config& c) { EXPECT_EQ(c.Sources[0].Address, "Time.Example.ORG"); }},
      {"all source options, repeated, last wins",
       "server h nts noselect keyfile K:\\Keys minpoll 2 maxpoll 20 maxsources 7 minpoll -1 KEYFILE k2\n",
       [](const Config& c) {
         const Source& s = c.Sources[0];
         EXPECT_TRUE(s.NTS);
         EXPECT_TRUE(s.NoSelect);
         EXPECT_FALSE(s.IBurst);
         // The option name matches in any case, so KEYFILE k2 replaces the earlier keyfile value.
         EXPECT_EQ(s.KeyFile, "k2");
         // The later minpoll replaces the 2. Neither -1 nor the maxpoll of 20 lies within 3 to 17,
         // yet both load: a source's own polls out of range give a warning, not an error.
         EXPECT_EQ(s.MinPoll, -1);
         EXPECT_EQ(s.MaxPoll, 20);
         EXPECT_EQ(s.MaxSources, 7);
       }},
      {"key picks a key of the keyfile, before or after it", "server h key 4294967295 keyfile k\npool p KEYFILE k KEY 1\n",
       [](const Config& c) {
         EXPECT_EQ(c.Sources[0].KeyFile, "k");
         // This is 2^32 - 1, the largest key number accepted, so the field must hold more than a
         // signed 32-bit integer can. The order of key and keyfile does not matter, because
         // whether a keyfile is there is judged once the line is read.
         EXPECT_EQ(c.Sources[0].KeyID, 4294967295);
         EXPECT_EQ(c.Sources[1].KeyID, 1);
       }},
      {"no key picked", "server h keyfile k\n", [](const Config& c) { EXPECT_EQ(c.Sources[0].KeyID, 0); }},
      {"option value taken whatever it looks like", "server h keyfile iburst\n",
       [](const Config& c) {
         // keyfile takes the next word as its value without looking at it, so "iburst" becomes the
         // file name and the option of that name stays off.
         EXPECT_EQ(c.Sources[0].KeyFile, "iburst");
         EXPECT_FALSE(c.Sources[0].IBurst);
       }},
      {"pool defaults to 4, maxsources 0 kept", "pool a\npool b maxsources 0\n",
       [](const Config& c) {
         EXPECT_EQ(c.Sources[0].MaxSources, 4);
         // An explicit 0 must stay apart from an absent maxsources; setting 4 wherever the value
         // is 0 would break this case.
         EXPECT_EQ(c.Sources[1].MaxSources, 0);
       }},
      {"sources keep file order", "pool p\nserver s\nserver t\n",
       [](const Config& c) {
         // Inside the lambda a failed ASSERT leaves only the lambda, which is enough to keep the
         // index below from running past the end.
         ASSERT_EQ(c.Sources.size(), 3u);
         EXPECT_EQ(c.Sources[0].Address, "p");
         EXPECT_EQ(c.Sources[2].Address, "t");
       }},
      {"comments, blank lines, CRLF and unicode space",
       "# comment\r\n; other\r\n\r\n \t\xe3\x80\x80server\xc2\xa0" "a;b\r\n"
       "maxpoll 12#x\r\nlogfile C:\\logs\\a;b.log\r\n",
       [](const Config& c) {
         // The ideographic space before the directive and the no-break space after it both
         // separate words, and the semicolon starts a comment even within an unquoted word: "a;b"
         // gives "a", and the log path is cut the same way. The literal is split before "a;b"
         // because C++ would otherwise read the a as one more hex digit of the escape.
         EXPECT_EQ(c.Sources[0].Address, "a");
         EXPECT_EQ(c.MaxPoll, 12);
         EXPECT_EQ(c.LogFile, "C:\\logs\\a");
       }},
      {"last line without line feed", "server a\nmaxpoll 11",
       [](const Config& c) { EXPECT_EQ(c.MaxPoll, 11); }},
      {"last value wins", kSrv + "maxpoll 12\nmaxpoll 9\nminpoll 4\n",
       [](const Config& c) {
         // Bounds are checked on the final values: maxpoll ends at 9 and minpoll at 4, so the pair
         // is valid.
         EXPECT_EQ(c.MaxPoll, 9);
         EXPECT_EQ(c.MinPoll, 4);
       }},
      {"poll bounds inclusive", kSrv + "minpoll 3\nmaxpoll 17\n",
       [](const Config& c) {
         EXPECT_EQ(c.MinPoll, 3);
         EXPECT_EQ(c.MaxPoll, 17);
       }},
      {"minpoll equal to default maxpoll", kSrv + "minpoll 10\n",
       [](const Config& c) { EXPECT_EQ(c.MinPoll, 10); }},
      {"minsources 0 raised to 1", kSrv + "minsources 0\n",
       [](const Config& c) { EXPECT_EQ(c.MinSources, 1); }},
      {"minsources -5 raised to 1", kSrv + "minsources -5\n",
       [](const Config& c) { EXPECT_EQ(c.MinSources, 1); }},
      {"minsources 3", kSrv + "minsources +3\n", [](const Config& c) { EXPECT_EQ(c.MinSources, 3); }},
      {"durations in seconds", kSrv + "maxdelay 0.25\nmaxdistance 2\n",
       [](const Config& c) {
         EXPECT_EQ(c.MaxDelay, 250000000);
         EXPECT_EQ(c.MaxDistance, 2000000000);
       }},
      {"durations cut toward zero", kSrv + "maxdelay 0.0000000019\nmaxdistance -1.5\n",
       [](const Config& c) {
         // 1.9 ns is cut to 1, not rounded to 2. The negative distance loads as well; it is
         // reported by Warnings and does not fail the load.
         EXPECT_EQ(c.MaxDelay, 1);
         EXPECT_EQ(c.MaxDistance, -1500000000);
       }},
      {"duration exponent forms", kSrv + "maxdelay 25e-2\nmaxdistance .5E1\n",
       [](const Config& c) {
         // A number may leave out the digits before its point and carry an exponent in either
         // case: .5E1 is 5 s.
         EXPECT_EQ(c.MaxDelay, 250000000);
         EXPECT_EQ(c.MaxDistance, 5000000000);
       }},
      {"largest duration that fits", kSrv + "maxdelay 9223372036\n",
       [](const Config& c) { EXPECT_EQ(c.MaxDelay, 9223372036000000000); }},
      {"floats", kSrv + "maxslewrate 83.3\ncorrtimeratio -2.\n",
       [](const Config& c) {
         // An exact comparison works here because the reader and the C++ literal both turn 83.3
         // into the nearest double.
         EXPECT_EQ(c.MaxSlewRate, 83.3);
         EXPECT_EQ(c.CorrTimeRatio, -2.0);
       }},
      {"makestep", kSrv + "makestep 0.1 -9223372036854775808\n",
       [](const Config& c) {
         EXPECT_EQ(c.MakeStep.Threshold, 0.1);
         // The whole signed 64-bit range is accepted. The errors table shows, with maxpoll, that
         // one further down is out of range.
         EXPECT_EQ(c.MakeStep.Limit, INT64_MIN);
       }},
      {"leapsecmode any case", kSrv + "leapsecmode SMEAR\n",
       [](const Config& c) { EXPECT_EQ(c.LeapMode, "smear"); }},
      {"leapsecfile as written", kSrv + "LeapSecFile C:\\Leap\\leap-seconds.list\n",
       [](const Config& c) { EXPECT_EQ(c.LeapSecFile, "C:\\Leap\\leap-seconds.list"); }},
      {"discipline any case", kSrv + "discipline AdaPTive\n",
       [](const Config& c) { EXPECT_EQ(c.Discipline, "adaptive"); }},
      {"discipline last wins", kSrv + "Discipline adaptive\ndiscipline CLASSIC\n",
       [](const Config& c) { EXPECT_EQ(c.Discipline, "classic"); }},
      {"switches alone set true", kSrv + "rtcsync off\nrtcsync\noffline\nhwtimestamp\n",
       [](const Config& c) {
         // The bare word comes after "rtcsync off" and turns it on again, so the test does not
         // pass merely because the default is true.
         EXPECT_TRUE(c.RTCSync);
         EXPECT_TRUE(c.Offline);
         EXPECT_TRUE(c.HWTimestamp);
       }},
      {"switch words", kSrv + "rtcsync 0\noffline YES\nhwtimestamp On\n",
       [](const Config& c) {
         EXPECT_FALSE(c.RTCSync);
         EXPECT_TRUE(c.Offline);
         EXPECT_TRUE(c.HWTimestamp);
       }},
      {"unknown switch word is false", kSrv + "rtcsync maybe\n",
       [](const Config& c) { EXPECT_FALSE(c.RTCSync); }},
      {"extra switch words are true", kSrv + "rtcsync off\nrtcsync yes please\noffline no no\n",
       [](const Config& c) {
         // Only a switch with exactly one word has that word read as a boolean. With more words it
         // counts as given and is true, so even "offline no no" turns it on.
         EXPECT_TRUE(c.RTCSync);
         EXPECT_TRUE(c.Offline);
       }},
      {"initstepslew with threshold", kSrv + "initstepslew 30\n",
       [](const Config& c) {
         EXPECT_TRUE(c.InitStepSlew);
         // A lone threshold is written into the makestep settings with a limit of 1, so it shares
         // those fields with the makestep directive.
         EXPECT_EQ(c.MakeStep.Threshold, 30.0);
         EXPECT_EQ(c.MakeStep.Limit, 1);
       }},
      {"initstepslew with hosts only sets the flag", kSrv + "initstepslew 30 hostA hostB\n",
       [](const Config& c) {
         EXPECT_TRUE(c.InitStepSlew);
         // With hosts after it the number is not applied: makestep keeps its defaults of 1 s and
         // 3.
         EXPECT_EQ(c.MakeStep.Threshold, 1.0);
         EXPECT_EQ(c.MakeStep.Limit, 3);
       }},
      {"initstepslew bad number ignored", kSrv + "initstepslew soon\ninitstepslew\n",
       [](const Config& c) {
         // A word that is no number is passed over without an error, and the flag is still set. A
         // number too large for a duration is different: "initstepslew 1e10" fails the load.
         EXPECT_TRUE(c.InitStepSlew);
         EXPECT_EQ(c.MakeStep.Limit, 3);
       }},
      {"makestep after initstepslew replaces it", kSrv + "initstepslew 30\nmakestep 2 5\n",
       [](const Config& c) {
         // Both directives write the same two fields, so whichever line comes later decides them.
         // The next case shows it the other way round.
         EXPECT_EQ(c.MakeStep.Threshold, 2.0);
         EXPECT_EQ(c.MakeStep.Limit, 5);
       }},
      {"initstepslew after makestep replaces it", kSrv + "makestep 2 5\ninitstepslew 30\n",
       [](const Config& c) {
         EXPECT_EQ(c.MakeStep.Threshold, 30.0);
         EXPECT_EQ(c.MakeStep.Limit, 1);
       }},
      {"paths kept as written", kSrv + "driftfile C:\\horolin\\Drift.TXT\nlogfile \\\\srv\\share\\log\n",
       [](const Config& c) {
         EXPECT_EQ(c.DriftFile, "C:\\horolin\\Drift.TXT");
         EXPECT_EQ(c.LogFile, "\\\\srv\\share\\log");
       }},
      {"quoted paths with spaces, # and ;",
       kSrv + "driftfile \"C:\\Program Files\\horolin\\drift\"  ; comment\n"
              "logfile \"C:\\logs\\a;b #2.log\"\n",
       [](const Config& c) {
         // Within quotes spaces, # and ; are plain text, and after the closing quote a comment can
         // start as usual.
         EXPECT_EQ(c.DriftFile, "C:\\Program Files\\horolin\\drift");
         EXPECT_EQ(c.LogFile, "C:\\logs\\a;b #2.log");
       }},
      {"quoted directive, address and option value",
       "\"SERVER\" \"time host\" \"iburst\" keyfile \"K:\\my keys\"\n",
       [](const Config& c) {
         EXPECT_EQ(c.Sources[0].Address, "time host");
         EXPECT_TRUE(c.Sources[0].IBurst);
         EXPECT_EQ(c.Sources[0].KeyFile, "K:\\my keys");
       }},
      {"empty quoted path", kSrv + "logfile x\nlogfile \"\"\n",
       [](const Config& c) { EXPECT_EQ(c.LogFile, ""); }},
      {"quote inside an unquoted word is plain", kSrv + "logfile C:\\a\"b\n",
       [](const Config& c) { EXPECT_EQ(c.LogFile, "C:\\a\"b"); }},
      {"logsize with and without keep", kSrv + "logsize 10\n",
       [](const Config& c) {
         // Megabytes are counted as 1048576 bytes. Without a second number the keep count stays at
         // its default of 5.
         EXPECT_EQ(c.LogSizeBytes, 10 * 1048576);
         EXPECT_EQ(c.LogKeep, 5);
       }},
      {"logsize fraction, keep, last wins", kSrv + "logsize 10 5\nlogsize 0.5 100\n",
       [](const Config& c) {
         // The later line replaces both values: half of 1048576 is 524288.
         EXPECT_EQ(c.LogSizeBytes, 524288);
         EXPECT_EQ(c.LogKeep, 100);
       }},
      {"logsize 0 is no limit", kSrv + "logsize 0 1\n",
       [](const Config& c) {
         // Since 0 stands for no limit, a tiny positive size must not be cut down to it. The next
         // case gives 1e-9, about a thousandth of a byte, and expects 1.
         EXPECT_EQ(c.LogSizeBytes, 0);
         EXPECT_EQ(c.LogKeep, 1);
       }},
      {"logsize tiny is one byte", kSrv + "logsize 1e-9\n",
       [](const Config& c) { EXPECT_EQ(c.LogSizeBytes, 1); }},
      {"status and metrics files, last one wins",
       kSrv + "statusfile C:\\a\\old.json\nSTATUSFILE C:\\a\\Status.json\nmetricsfile m.prom\n",
       [](const Config& c) {
         // The later line wins although its directive is spelt in capitals, while the path keeps
         // its own case.
         EXPECT_EQ(c.StatusFile, "C:\\a\\Status.json");
         EXPECT_EQ(c.MetricsFile, "m.prom");
       }},
      {"no controlpipe: the system's default", kSrv,
       [](const Config& c) { EXPECT_EQ(c.ControlPipe, config::DefaultControlPipe); }},
      {"controlpipe name, last one wins, off is none",
       kSrv + "controlpipe other\ncontrolpipe \"C:\\x y\\ctl\"\n",
       [](const Config& c) { EXPECT_EQ(c.ControlPipe, "C:\\x y\\ctl"); }},
      {"controlpipe off", kSrv + "controlpipe /tmp/ctl.sock\nControlPipe OFF\n",
       [](const Config& c) { EXPECT_EQ(c.ControlPipe, ""); }},
      {"line of 65535 bytes", longLine + "\n",
       [](const Config& c) { EXPECT_EQ(c.Sources[0].Address.size(), 65535u - 7); }},
      {"line of 65534 bytes and CR", longLine.substr(0, 65534) + "\r\n",
       [](const Config& c) { EXPECT_EQ(c.Sources[0].Address.size(), 65534u - 7); }},
      {"largest makestep threshold that fits", kSrv + "makestep 9223372036 -1\n",
       [](const Config& c) { EXPECT_EQ(c.MakeStep.Threshold, 9223372036.0); }},
      {"most negative makestep threshold that fits", kSrv + "makestep -9223372036.85 1\n",
       [](const Config& c) { EXPECT_EQ(c.MakeStep.Threshold, -9223372036.85); }},
      {"largest initstepslew threshold that fits", kSrv + "initstepslew 9223372036\n",
       [](const Config& c) { EXPECT_EQ(c.MakeStep.Threshold, 9223372036.0); }},
      {"nts settings",
       "server localhost nts NTSPORT 14460 iburst\nserver b nts\nntstrustedcerts C:\\certs\\ca.pem\n"
       "nosystemcert\nnocerttimecheck 2\nntsdumpdir C:\\ProgramData\\horolin\\nts\nntsrefresh 3600\n",
       [](const Config& c) {
         EXPECT_TRUE(c.Sources[0].NTS);
         EXPECT_EQ(c.Sources[0].NTSPort, 14460);
         EXPECT_TRUE(c.Sources[0].IBurst);
         // 0 marks a source without ntsport; it cannot be mistaken for a given port, because
         // "ntsport 0" is refused.
         EXPECT_EQ(c.Sources[1].NTSPort, 0);
         EXPECT_EQ(c.NTSTrustedCerts, "C:\\certs\\ca.pem");
         EXPECT_TRUE(c.NoSystemCert);
         EXPECT_EQ(c.NoCertTimeCheck, 2);
         EXPECT_EQ(c.NTSDumpDir, "C:\\ProgramData\\horolin\\nts");
         EXPECT_EQ(c.NTSRefresh, 3600);
       }},
      {"nosystemcert off", kSrv + "nosystemcert off\n",
       [](const Config& c) { EXPECT_FALSE(c.NoSystemCert); }},
      {"tab is white space", "server\ta\t\tiburst\t\n",
       [](const Config& c) { EXPECT_TRUE(c.Sources[0].IBurst); }},
  };
  for (const Good& g : cases) {
    SCOPED_TRACE(g.name);
    auto r = loadText(g.text);
    ASSERT_TRUE(r) << r.error().Message();
    // The checks index Sources[0], so an empty list has to stop the test here.
    ASSERT_FALSE(r->Sources.empty());
    g.check(*r);
  }
}

// Files that fail, with the exact message.
struct Bad {
  std::string text;
  // The message starts with "line N: " when one line is at fault. Errors about the file as a
  // whole, such as one with no sources or crossed poll bounds, have no such start.
  std::string message;
};

TEST(Config, ErrorsTable) {
  // One byte more than the longest line that loads.
  const std::string tooLong = std::string(65536, 'x');
  const Bad cases[] = {
      {"", "no time sources configured (add server or pool)"},
      {"# only\n; comments\n\n", "no time sources configured (add server or pool)"},
      {"server\n", "line 1: server requires address"},
      {"pool \"\"\n", "line 1: pool requires address"},  // an empty quoted word is no address
      {"server \"\" iburst\n", "line 1: server requires address"},
      {"\n\n# x\nPOOL ;comment\n", "line 4: pool requires address"},
      {"Frobnicate 1\n", "line 1: unknown directive \"frobnicate\""},
      {"\xc3\x84RGER 1\n", "line 1: unknown directive \"\xc3\xa4rger\""},
      // A byte-order mark only at the very start of the file.
      {" \xef\xbb\xbfserver a\n", "line 1: unknown directive \"\\ufeffserver\""},
      {kSrv + "\xef\xbb\xbf# comment\n", "line 2: unknown directive \"\\ufeff\""},
      {"\xd8\x9cserver a\n", "line 1: unknown directive \"\\u061cserver\""},
      {"\xef\xbc\xb3" "ERVER a\n", "line 1: unknown directive \"\xef\xbd\x93" "erver\""},
      {"\xff\xc3\x84 a\n", "line 1: unknown directive \"\\xff\xc3\xa4\""},
      {"server a fast\n", "line 1: unknown option \"fast\" for server"},
      {"pool a IBURST Fast\n", "line 1: unknown option \"Fast\" for pool"},
      {"server a minpoll\n", "line 1: minpoll requires value"},
      {"server a maxpoll\n", "line 1: maxpoll requires value"},
      {"server a maxsources\n", "line 1: maxsources requires value"},
      {"server a keyfile\n", "line 1: keyfile requires value"},
      {"server a keyfile k key\n", "line 1: key requires value"},
      {"server a keyfile k key 0\n", "line 1: key must be between 1 and 4294967295"},
      {"server a keyfile k key 4294967296\n", "line 1: key must be between 1 and 4294967295"},
      {"server a keyfile k key x\n", "line 1: invalid integer \"x\": invalid syntax"},
      {"server a key 5\n", "line 1: key 5 requires keyfile"},
      {"server a minpoll x\n", "line 1: invalid integer \"x\": invalid syntax"},
      {"server a maxsources 9223372036854775808\n",
       "line 1: invalid integer \"9223372036854775808\": value out of range"},
      {kSrv + "makestep 1\n", "line 2: makestep requires <threshold> <limit>"},
      {kSrv + "makestep 1 2 3\n", "line 2: makestep requires <threshold> <limit>"},
      {kSrv + "makestep x y\n", "line 2: makestep threshold: invalid number \"x\": invalid syntax"},
      {kSrv + "makestep 1 1.5\n", "line 2: makestep limit: invalid integer \"1.5\": invalid syntax"},
      {kSrv + "minsources\n", "line 2: minsources requires 1 arg"},
      {kSrv + "minsources 1 2\n", "line 2: minsources requires 1 arg"},
      {kSrv + "minsources one\n", "line 2: minsources: invalid integer \"one\": invalid syntax"},
      {kSrv + "minpoll\n", "line 2: minpoll requires 1 arg"},
      {kSrv + "minpoll 0x6\n", "line 2: minpoll: invalid integer \"0x6\": invalid syntax"},
      {kSrv + "maxpoll 1_0\n", "line 2: maxpoll: invalid integer \"1_0\": invalid syntax"},
      {kSrv + "maxpoll -\n", "line 2: maxpoll: invalid integer \"-\": invalid syntax"},
      {kSrv + "maxpoll -9223372036854775809\n",
       "line 2: maxpoll: invalid integer \"-9223372036854775809\": value out of range"},
      {kSrv + "maxdistance\n", "line 2: maxdistance requires 1 arg"},
      {kSrv + "maxdistance 1s\n", "line 2: maxdistance: invalid number \"1s\": invalid syntax"},
      {kSrv + "maxdistance inf\n", "line 2: maxdistance: invalid number \"inf\": invalid syntax"},
      {kSrv + "maxdistance NaN\n", "line 2: maxdistance: invalid number \"NaN\": invalid syntax"},
      {kSrv + "maxdistance 0x1p3\n", "line 2: maxdistance: invalid number \"0x1p3\": invalid syntax"},
      {kSrv + "maxdistance 9223372037\n",
       "line 2: maxdistance: invalid duration \"9223372037\": value out of range"},
      {kSrv + "maxdelay 1e999\n", "line 2: maxdelay: invalid number \"1e999\": value out of range"},
      {kSrv + "maxdelay .\n", "line 2: maxdelay: invalid number \".\": invalid syntax"},
      {kSrv + "maxdelay 1e\n", "line 2: maxdelay: invalid number \"1e\": invalid syntax"},
      {kSrv + "maxdelay\n", "line 2: maxdelay requires 1 arg"},
      {kSrv + "maxslewrate\n", "line 2: maxslewrate requires 1 arg"},
      {kSrv + "maxslewrate fast\n", "line 2: maxslewrate: invalid number \"fast\": invalid syntax"},
      {kSrv + "corrtimeratio 1 2\n", "line 2: corrtimeratio requires 1 arg"},
      {kSrv + "corrtimeratio --1\n", "line 2: corrtimeratio: invalid number \"--1\": invalid syntax"},
      {kSrv + "driftfile C:\\Program Files\\x\\drift\n", "line 2: driftfile requires 1 arg"},
      {kSrv + "logfile \"C:\\logs\\a\n", "line 2: unterminated quote"},
      {kSrv + "driftfile \"C:\\x\" \"\"\n", "line 2: driftfile requires 1 arg"},
      {kSrv + "driftfile \"C:\\Program\" Files\n", "line 2: driftfile requires 1 arg"},
      {"server a keyfile\n\"bad\n", "line 1: keyfile requires value"},
      {kSrv + "\"log file\" x\n", "line 2: unknown directive \"log file\""},
      {kSrv + "driftfile\n", "line 2: driftfile requires 1 arg"},
      {kSrv + "logfile # none\n", "line 2: logfile requires 1 arg"},
      {kSrv + "logsize\n", "line 2: logsize requires <megabytes> [keep]"},
      {kSrv + "logsize 1 2 3\n", "line 2: logsize requires <megabytes> [keep]"},
      {kSrv + "logsize 10MB\n", "line 2: logsize megabytes: invalid number \"10MB\": invalid syntax"},
      {kSrv + "logsize -1\n", "line 2: logsize megabytes must be between 0 and 1000000"},
      {kSrv + "logsize 1000001\n", "line 2: logsize megabytes must be between 0 and 1000000"},
      {kSrv + "logsize 10 five\n", "line 2: logsize keep: invalid integer \"five\": invalid syntax"},
      {kSrv + "logsize 10 0\n", "line 2: logsize keep must be between 1 and 100"},
      {kSrv + "logsize 10 101\n", "line 2: logsize keep must be between 1 and 100"},
      {kSrv + "statusfile\n", "line 2: statusfile requires 1 arg"},
      {kSrv + "metricsfile a b\n", "line 2: metricsfile requires 1 arg"},
      {kSrv + "controlpipe\n", "line 2: controlpipe requires <name>|off"},
      {kSrv + "controlpipe a b\n", "line 2: controlpipe requires <name>|off"},
      {kSrv + "controlpipe \"\"\n", "line 2: controlpipe requires <name>|off"},
      {kSrv + "leapsecmode\n", "line 2: leapsecmode requires step|smear"},
      {kSrv + "leapsecmode step smear\n", "line 2: leapsecmode requires step|smear"},
      {kSrv + "leapsecmode Slew\n", "line 2: unknown leapsecmode \"Slew\""},
      {kSrv + "leapsecfile\n", "line 2: leapsecfile requires 1 arg"},
      {kSrv + "discipline\n", "line 2: discipline requires classic|adaptive"},
      {kSrv + "discipline adaptive classic\n", "line 2: discipline requires classic|adaptive"},
      {kSrv + "discipline Chrony\n", "line 2: unknown discipline \"Chrony\""},
      {"server a nts ntsport\n", "line 1: ntsport requires value"},
      {"server a nts ntsport 0\n", "line 1: ntsport must be between 1 and 65535"},
      {"server a nts ntsport 65536\n", "line 1: ntsport must be between 1 and 65535"},
      {"server a ntsport x\n", "line 1: invalid integer \"x\": invalid syntax"},
      {kSrv + "ntstrustedcerts\n", "line 2: ntstrustedcerts requires 1 arg"},
      {kSrv + "ntsdumpdir a b\n", "line 2: ntsdumpdir requires 1 arg"},
      {kSrv + "nocerttimecheck\n", "line 2: nocerttimecheck requires 1 arg"},
      {kSrv + "nocerttimecheck -1\n", "line 2: nocerttimecheck must not be negative"},
      {kSrv + "ntsrefresh 0\n", "line 2: ntsrefresh must be at least 1"},
      {kSrv + "ntsrefresh 1.5\n", "line 2: ntsrefresh: invalid integer \"1.5\": invalid syntax"},
      // Validation runs only after the whole file; a bad line later wins.
      {kSrv + "minpoll 2\nbogus\n", "line 3: unknown directive \"bogus\""},
      {kSrv + "minpoll 2\n", "minpoll must be between 3 and 17"},
      {kSrv + "minpoll 18\nmaxpoll 18\n", "minpoll must be between 3 and 17"},
      {kSrv + "maxpoll 2\n", "maxpoll must be between 3 and 17"},
      {kSrv + "maxpoll 18\n", "maxpoll must be between 3 and 17"},
      {kSrv + "minpoll 11\n", "minpoll must be <= maxpoll"},
      {"minpoll 2\n", "no time sources configured (add server or pool)"},
      // The first error ends the load.
      {"bogus\nserver\n", "line 1: unknown directive \"bogus\""},
      {kSrv + "\r\n" + tooLong + "\n", "config line too long (more than 65535 bytes)"},
      {kSrv + tooLong, "config line too long (more than 65535 bytes)"},
      {kSrv + std::string(65535, 'x') + "\r\n", "config line too long (more than 65535 bytes)"},
      {"bogus\n" + tooLong + "\n", "line 1: unknown directive \"bogus\""},
      // Seconds that a Duration cannot hold, wherever they are given.
      {kSrv + "makestep 1e10 -1\n",
       "line 2: makestep threshold: invalid duration \"1e10\": value out of range"},
      {kSrv + "makestep 9223372037 -1\n",
       "line 2: makestep threshold: invalid duration \"9223372037\": value out of range"},
      {kSrv + "makestep -9223372037 3\n",
       "line 2: makestep threshold: invalid duration \"-9223372037\": value out of range"},
      {kSrv + "makestep 1e999 3\n", "line 2: makestep threshold: invalid number \"1e999\": value out of range"},
      {kSrv + "initstepslew 1e10\n", "line 2: initstepslew: invalid duration \"1e10\": value out of range"},
      {kSrv + "maxdelay -9223372037\n", "line 2: maxdelay: invalid duration \"-9223372037\": value out of range"},
      // Control characters, with the line they are on; a comment is no shelter.
      {kSrv + std::string("server 127.0.0.165\0evil\n", 24), "line 2: control character U+0000 not allowed"},
      {kSrv + std::string("driftfile C:\\d\0rift\n", 18), "line 2: control character U+0000 not allowed"},
      {"server a # \x01\n", "line 1: control character U+0001 not allowed"},
      {kSrv + "server a\x1b[2J\n", "line 2: control character U+001B not allowed"},
      {kSrv + "server a\x7f\n", "line 2: control character U+007F not allowed"},
      {kSrv + "server a\xc2\x9b" "2J\n", "line 2: control character U+009B not allowed"},
      {kSrv + "server a\x0e\n", "line 2: control character U+000E not allowed"},
      // A UTF-16 file must be whole.
      {std::string("\xff\xfes\0 \0a\0\x00\xd8\n\0", 12),
       "config file is not valid UTF-16 (unpaired surrogate)"},
      {std::string("\xfe\xff\0s\0 \0a\xdc\x00", 10),
       "config file is not valid UTF-16 (unpaired surrogate)"},
      {std::string("\xff\xfes\0 \0a\0\n", 9), "config file ends inside a UTF-16 character"},
      // No mark, no UTF-16: its NULs are refused.
      {std::string("s\0e\0r\0v\0e\0r\0 \0a\0", 16), "line 1: control character U+0000 not allowed"},
      {"bogus\n\0\n", "line 1: unknown directive \"bogus\""},
  };
  for (const Bad& b : cases) {
    // Some texts are more than 64 KiB long, so only their start goes into the trace.
    SCOPED_TRACE(b.text.substr(0, 80));
    auto r = loadText(b.text);
    ASSERT_FALSE(r);
    // The whole message is compared, so a change of wording in the loader needs the same change in
    // this table.
    EXPECT_EQ(r.error().Message(), b.message);
  }
}

// What loads but cannot work as meant, one text each, in a fixed order;
// the configuration itself loads as written.
TEST(Config, WarningsTable) {
  struct Case {
    std::string text;
    // Compared whole and in order, so a warning too many, too few or out of place fails the case.
    // The order is fixed by Warnings and not by the file: maxdistance comes before maxdelay and
    // maxslewrate whatever lines they are on.
    std::vector<std::string> warnings;
  };
  // The source counts are worked out from the text. The server in kSrv gives 1 and a pool without
  // maxsources 4, so minsources 5 is just met and does not warn; with maxsources 2 the sum is 3,
  // and minsources 4 does. A source marked noselect adds nothing. A poll that a source leaves out
  // is taken from the global settings, which is why "server c minpoll 12" is held against a
  // maxpoll of 10.
  const Case cases[] = {
      // The shipped configuration and the usual ones warn of nothing.
      {"pool pool.ntp.org iburst\nmakestep 1.0 3\ndiscipline adaptive\nlogsize 10 5\n", {}},
      {kSrv + "minsources 1\nmakestep 0.5 -1\nmaxslewrate 500\nrtcsync off\nhwtimestamp no\n"
              "offline 0\nleapsecmode step\nserver b minpoll 3 maxpoll 17\n", {}},
      {kSrv + "makestep 0 0\nminsources 0\ndiscipline adaptive\nmaxslewrate 100000\n", {}},
      {kSrv + "pool p\nserver c noselect\nminsources 5\n", {}},
      // Read, but nothing acts on them.
      {kSrv + "leapsecmode Smear\nhwtimestamp\noffline yes\ninitstepslew 30 hostA\n"
              "server k keyfile C:\\keys nts\npool q keyfile k2\ncorrtimeratio 2\n",
       {"hwtimestamp is read but not used: packets are timestamped by software",
        "offline is read but not used: every source is polled from the start",
        "keyfile is not used with nts: server k is polled with NTS",
        "initstepslew is read but not used: no source is asked before the others; the clock is "
        "stepped as makestep says (1s/3)",
        "corrtimeratio is read but not used: only the adaptive discipline uses it"}},
      {kSrv + "initstepslew 30\n",
       {"initstepslew is read but not used: no source is asked before the others; the clock is "
        "stepped as makestep says (30s/1)"}},
      // Bounds that are not positive.
      {kSrv + "makestep -1 3\nmaxdistance -1\nmaxdelay 0\nmaxslewrate -5\n",
       {"makestep -1 3 cannot work as meant: a threshold that is not positive steps every offset, "
        "however small",
        "maxdistance -1s cannot work: no source is ever within it, so the clock is never updated",
        "maxdelay 0s cannot work: every sample is rejected, so the clock is never updated",
        "maxslewrate -5 cannot work: a rate bound must be positive; 500 ppm is used"}},
      {kSrv + "makestep 0 -1\nmaxslewrate 0\ndiscipline adaptive\ncorrtimeratio 0\n",
       {"makestep 0 -1 cannot work as meant: a threshold that is not positive steps every offset, "
        "however small",
        "maxslewrate 0 cannot work: a rate bound must be positive; 500 ppm is used",
        "corrtimeratio 0 cannot work: it must be positive; 1 is used"}},
      // Rates beyond what the discipline applies.
      {kSrv + "maxslewrate 501\n",
       {"maxslewrate 501 is more than the classic discipline applies: it slews and trims at most "
        "500 ppm"}},
      {kSrv + "maxslewrate 1e9\ndiscipline adaptive\n",
       {"maxslewrate 1e+09 is more than the adaptive discipline applies: at most 100000 ppm"}},
      // More sources asked for than configured; noselect ones do not count.
      {kSrv + "minsources 5\n",
       {"minsources 5 is more than the 1 selectable sources configured can give: the clock is never "
        "updated"}},
      {kSrv + "pool p maxsources 2\nserver n noselect\nminsources 4\n",
       {"minsources 4 is more than the 3 selectable sources configured can give: the clock is never "
        "updated"}},
      // Per-source polls, against the global ones where not given.
      {kSrv + "server a minpoll 1\nserver b minpoll 20 maxpoll 2\nserver c minpoll 12\n",
       {"server a minpoll 1 is outside 3 to 17: it is used as it is",
        "server b minpoll 20 is outside 3 to 17: it is used as it is",
        "server b maxpoll 2 is outside 3 to 17: it is used as it is",
        "server b minpoll 20 is above its maxpoll 2: its poll cannot stay within both",
        "server c minpoll 12 is above its maxpoll 10: its poll cannot stay within both"}},
      // Words that are not booleans, with their lines.
      {kSrv + "rtcsync maybe\noffline OFF\nhwtimestamp yes please\nhwtimestamp 2\n",
       {"line 2: rtcsync \"maybe\" is not a boolean word (on, off, yes, no, true, false, 1, 0): read "
        "as false",
        "line 5: hwtimestamp \"2\" is not a boolean word (on, off, yes, no, true, false, 1, 0): read "
        "as false"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Warnings needs a loaded Config, so a text in this table must be free of errors.
    auto r = Parse(c.text);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Warnings(*r), c.warnings);
  }
  // Loaded as written all the same.
  auto r = Parse(kSrv + "makestep -1 3\nrtcsync maybe\nmaxslewrate -5\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MakeStep.Threshold, -1);
  EXPECT_FALSE(r->RTCSync);
  // The negative rate stays in the Config; the 500 ppm named in the warning is not written back
  // here.
  EXPECT_EQ(r->MaxSlewRate, -5);
}

// UTF-16 with its byte-order mark, from UTF-8 text (no check of the input).
std::string utf16(const std::string& utf8, bool bigEndian) {
  // The mark is written as two raw bytes in the order of the units that follow it. Neither byte is
  // NUL, so building the string from a literal keeps both.
  std::string out = bigEndian ? "\xfe\xff" : "\xff\xfe";
  // Appends one 16-bit unit as two bytes. A code point above FFFF does not fit and must be split
  // by the caller first.
  const auto put = [&](char32_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  };
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t len = 0;
    // DecodeRune also reports how many bytes the character took, and the loop steps on by that
    // length.
    const char32_t r = base::DecodeRune(utf8, i, len);
    // A character beyond FFFF becomes a surrogate pair holding ten bits in each half. The clock
    // face U+1F550 leaves F550 after the subtraction: its upper bits are 3D and its lower ones
    // 150, which gives D83D and DD50.
    if (r >= 0x10000) {
      put(0xD800 + ((r - 0x10000) >> 10));
      put(0xDC00 + ((r - 0x10000) & 0x3FF));
    } else {
      put(r);
    }
    i += len;
  }
  return out;
}

// Files as Windows tools save them: a UTF-8 byte-order mark, UTF-16 in
// either byte order, carriage returns where a line feed is missing or
// doubled, and the white-space controls inside a line.
TEST(Config, WindowsEncodingsAndWhiteSpace) {
  // The comment holds a character beyond FFFF, so the UTF-16 versions contain a surrogate pair,
  // and the second address has letters outside ASCII. A fault in decoding therefore shows in the
  // results.
  const std::string cfg = "# \xf0\x9f\x95\x90 clock\r\nserver a iburst\r\nserver \xc3\xa9t\xc3\xa9\r\nmaxpoll 9\r\n";
  struct Case {
    const char* name;
    std::string text;
  };
  // All these spellings must give the same two sources and the same maxpoll. In the last one the
  // literal is split before the 9, which C++ would otherwise take as part of the hex escape. Its
  // CR, NEL, vertical tab and form feed stand between words of one line and must act as white
  // space there, while a CR in the rows before it ends a line.
  const Case cases[] = {
      {"UTF-8 with its mark", "\xef\xbb\xbf" + cfg},
      {"UTF-16 LE", utf16(cfg, false)},
      {"UTF-16 BE", utf16(cfg, true)},
      {"UTF-16 LE without the last line feed", utf16(cfg.substr(0, cfg.size() - 2), false)},
      {"CRLF converted again", "server a iburst\r\r\nserver \xc3\xa9t\xc3\xa9\r\r\nmaxpoll 9\r\r\n"},
      {"carriage returns alone", "server a iburst\rserver \xc3\xa9t\xc3\xa9\rmaxpoll 9\r"},
      {"vertical tab, form feed, CR and NEL inside lines",
       "server\va\fiburst\nserver\r\xc3\xa9t\xc3\xa9\xc2\x85\nmaxpoll\xc2\x85" "9\x0c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Load meets the bytes in pieces and Parse has them all at once, so each spelling is put
    // through both.
    for (const auto& r : {loadText(c.text), Parse(c.text)}) {
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(r->Sources.size(), 2u);
      EXPECT_EQ(r->Sources[0].Address, "a");
      EXPECT_TRUE(r->Sources[0].IBurst);
      EXPECT_EQ(r->Sources[1].Address, "\xc3\xa9t\xc3\xa9");
      // The default is 10, so 9 shows that the last line was really read.
      EXPECT_EQ(r->MaxPoll, 9);
    }
  }
  // Line numbers count the lines of the decoded text.
  auto bad = Parse(utf16("server a\r\nbogus\r\n", false));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "line 2: unknown directive \"bogus\"");
  // The reader's pieces may cut a surrogate pair of a large UTF-16 file.
  std::string big = "server a\n";
  while (big.size() < 30000) big += "# " + std::string(60, '-') + "\n";
  big += "#";  // UTF-16 bytes 60000 to 72000: pairs across the 64 KiB mark
  // Each of these takes 4 bytes in UTF-16, so 3000 of them fill 12000 bytes.
  for (int i = 0; i < 3000; ++i) big += "\xf0\x9f\x95\x90";
  big += "\nmaxpoll 9\n";
  // A leading space adds 2 bytes, half the length of a pair. Successive shifts therefore put a cut
  // at a fixed even offset by turns between two pairs and in the middle of one.
  for (int shift = 0; shift < 4; ++shift) {
    auto r = loadText(utf16(std::string(static_cast<std::size_t>(shift), ' ') + big, false));
    ASSERT_TRUE(r) << r.error().Message();
    // The directive stands after all the pairs, so it is found only if none of them broke the
    // reading.
    EXPECT_EQ(r->MaxPoll, 9);
  }
}

// The size bound, and the line reader across the pieces a file is read in.
TEST(Config, LargeFiles) {
  // The accepted size in bytes, which must agree with the 4 MiB named in the message below.
  constexpr std::size_t kLimit = 4 * 1024 * 1024;
  std::string fill;
  while (fill.size() < kLimit - 300) fill += "# " + std::string(97, '-') + "\n";
  std::string exact = kSrv + fill;
  // Fills up to the exact bound. The filler lines are 100 bytes each and stop at 4194100; with the
  // 17 bytes of kSrv that leaves 187, which this line fills with 186 marks and a line feed. The
  // margin of 300 in the loop above keeps the count from going below zero.
  exact += std::string(kLimit - exact.size() - 1, '#') + "\n";
  // Guards the arithmetic: if kSrv or the filler changes, the test stops here and does not check
  // some other size.
  ASSERT_EQ(exact.size(), kLimit);
  auto r = loadText(exact);
  EXPECT_TRUE(r) << r.error().Message();

  const char* tooLarge = "config file too large (more than 4 MiB)";
  // A single extra byte is enough to be refused, even though it is only an empty line.
  r = loadText(exact + "\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), tooLarge);
  // A bad line ahead of the bound is reported as such.
  r = loadText(kSrv + "bogus\n" + fill + fill);
  // The text is about 8 MiB, twice the bound, so a loader that checked the size before it looked
  // at any line would report the wrong error here.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "line 2: unknown directive \"bogus\"");

  // Millions of lines are counted, and lines that span the reader's pieces
  // are put together whole.
  std::string many = kSrv + std::string(3000000, '\n') + "bogus\n";
  r = loadText(many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "line 3000002: unknown directive \"bogus\"");
  // The empty lines move the first long line to byte 60017, so that it runs over the 64 KiB mark.
  std::string spanning = kSrv + std::string(60000, '\n');
  // Each address is one byte longer than the one before, so their ends fall at changing places in
  // the pieces, and a lost or repeated byte shows in the comparison. The lines stay under 65535
  // bytes and the total, about 2 MB, under the size bound.
  for (int i = 0; i < 40; ++i) spanning += "server " + std::string(50000 + i, 'a') + "\r\n";
  spanning += "pool p";
  auto fromFile = loadText(spanning);
  auto fromText = Parse(spanning);
  ASSERT_TRUE(fromFile) << fromFile.error().Message();
  ASSERT_TRUE(fromText) << fromText.error().Message();
  // One source from kSrv, 40 long ones and the pool. The index 1 + i below skips the first.
  ASSERT_EQ(fromFile->Sources.size(), 42u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(fromFile->Sources[1 + i].Address, std::string(50000 + i, 'a'));
    EXPECT_EQ(fromText->Sources[1 + i].Address, fromFile->Sources[1 + i].Address);
  }
  // The pool line has no line feed, so it is read only if what is left at the end of the file
  // still counts as a line.
  EXPECT_EQ(fromFile->Sources[41].Kind, "pool");
}

TEST(Config, ParseMatchesLoad) {
  // One text that loads, then a NUL, a line too long, a text over the size bound and an empty one.
  // The NUL case passes its length of 10, without which the string would end before the NUL.
  for (const std::string& text :
       {kSrv + "maxpoll 9\n", std::string("server a\0\n", 10), kSrv + std::string(70000, 'x'),
        std::string(4 * 1024 * 1024 + 1, '\n'), std::string("")}) {
    SCOPED_TRACE(text.substr(0, 20));
    auto a = loadText(text);
    auto b = Parse(text);
    // Has to stop the test on a difference: the branches below ask only about the first result and
    // then use the second in the same way.
    ASSERT_EQ(a.ok(), b.ok());
    if (a) {
      EXPECT_EQ(a->MaxPoll, b->MaxPoll);
    } else {
      EXPECT_EQ(a.error().Message(), b.error().Message());
    }
  }
}

TEST(Config, OpenErrorNamesThePath) {
  test::TempDir dir;
  const std::string path = base::JoinPath(dir.path(), "missing.cfg");
  auto r = Load(path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::NotExist));
  // Searching backwards from position 0 can match only at the very start, so this is a test for a
  // prefix. What follows the path is the system's own text and is left open.
  EXPECT_EQ(r.error().Message().rfind("open " + path + ": ", 0), 0u) << r.error().Message();
}

// The line tokenizer on its own: words as they come out, or its error.
TEST(Config, SplitWordsTable) {
  struct Case {
    std::string line;
    std::vector<std::string> words;  // ignored when error is set
    // Null means the line is expected to split; rows of that kind leave the member out.
    const char* error = nullptr;
  };
  // A quote opens a quoted word only at the start of a word; in the middle it is plain text, so
  // a"b c" gives a"b and c". The closing quote ends the word at once, even with no space after it:
  // "a b"c is two words. A backslash escapes nothing, so a quoted path may end in one. An empty
  // pair of quotes is an empty word, and that differs from no word at all.
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"# all comment \"", {}},
      {"; all comment", {}},
      {"a  b\tc", {"a", "b", "c"}},
      {"\xe3\x80\x80" "a\xc2\xa0" "b ", {"a", "b"}},
      {"a#b c", {"a"}},
      {"a;b", {"a"}},
      {"\"a b\"", {"a b"}},
      {"x \"a;b#c\" y", {"x", "a;b#c", "y"}},
      {"x \"\" y", {"x", "", "y"}},
      {"\"\"", {""}},
      {"\"  \"", {"  "}},
      {"\"a\"\"b\"", {"a", "b"}},
      {"\"a b\"c", {"a b", "c"}},
      {"\"a\";c", {"a"}},
      {"a\"b c\"", {"a\"b", "c\""}},
      {"C:\\x\\ \"C:\\Program Files\\\"", {"C:\\x\\", "C:\\Program Files\\"}},
      {"\"\xc2\xb5s \xe2\x80\x83\"", {"\xc2\xb5s \xe2\x80\x83"}},
      {"\"", {}, "unterminated quote"},
      {"a \"b c", {}, "unterminated quote"},
      {"\"a\" \"b", {}, "unterminated quote"},
      {"a # \"b", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = splitWords(c.line);
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      // A failed result has no words, so the comparison below must not be reached.
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(std::vector<std::string>(r->begin(), r->end()), c.words);
  }
}

// An output that names the configuration file, however it is spelt, would
// overwrite it and leave a file the next start cannot load: refused at load.
// One that only looks alike (another name in the folder) is fine.
TEST(Config, OutputOverTheConfigurationFileIsRefused) {
  test::TempDir dir;
  const std::string path = base::JoinPath(dir.path(), "horolin.cfg");
  // A hard link is a second name for the same file, with no sign in the path that the two belong
  // together.
  const std::string link = base::JoinPath(dir.path(), "hard.cfg");
  struct Case {
    std::string directive, value;
    bool refused;
  };
  // The path through "." is a different text for the same file, and the hard link is a different
  // name altogether, so comparing strings would miss both. The name with ".log" added must pass,
  // which rules out comparing only the start of the path.
  const std::vector<Case> cases = {
      {"statusfile", path, true},
      {"metricsfile", path, true},
      {"driftfile", path, true},
      {"logfile", path, true},
      {"logfile", base::JoinPath(base::JoinPath(dir.path(), "."), "horolin.cfg"), true},
      {"driftfile", link, true},
      {"logfile", path + ".log", false},
      {"statusfile", base::JoinPath(dir.path(), "status.json"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directive + " " + c.value);
    // The link left by the case before has to go first, since create_hard_link throws if the name
    // exists. Removing a name that is not there, as in the first round, does no harm.
    std::filesystem::remove(link);
    ASSERT_TRUE(base::WriteFile(path, kSrv + c.directive + " " + c.value + "\n"));
    // Made after the write, so that the link surely names the file that Load is about to open.
    std::filesystem::create_hard_link(path, link);
    auto got = Load(path);
    if (c.refused) {
      ASSERT_FALSE(got);
      // The message has no line number, and it repeats the path as the directive gave it, not a
      // resolved form of it.
      EXPECT_EQ(got.error().Message(), c.directive + " " + c.value + " is the configuration file itself");
    } else {
      EXPECT_TRUE(got) << got.error().Message();
    }
    // Text alone is not checked against a file.
    EXPECT_TRUE(Parse(kSrv + c.directive + " " + c.value + "\n"));
  }
}

TEST(Config, ParseBool) {
  // Letter case does not matter, but the word must match in full.
  for (const char* w : {"1", "on", "ON", "yes", "Yes", "true", "TRUE"}) EXPECT_TRUE(parseBool(w)) << w;
  // Unknown words, the empty one included, are false and not an error. A short form, a word with a
  // letter too many or one with a space in front is not brought into shape.
  for (const char* w : {"0", "off", "no", "false", "t", "y", "maybe", "", "truee", " true"}) {
    EXPECT_FALSE(parseBool(w)) << w;
  }
}

TEST(Config, ParseSourceDirect) {
  // Takes the directive's name and the words after it, the address first. Here too option names
  // match in any case.
  auto s = parseSource("pool", {"p", "MAXSOURCES", "2", "Prefer"});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Kind, "pool");
  EXPECT_EQ(s->MaxSources, 2);
  EXPECT_TRUE(s->Prefer);
  auto none = parseSource("server", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "server requires address");
}

TEST(Config, DefaultPathIsBesideTheExecutable) {
  auto exe = base::ExecutablePath();
  ASSERT_TRUE(exe);
  // The path depends on where the program lies, not on the current folder.
  EXPECT_EQ(DefaultConfigPath(), base::JoinPath(base::DirName(*exe), "horolin.cfg"));
  EXPECT_EQ(base::BaseName(DefaultConfigPath()), "horolin.cfg");
}

// What a reload leaves for the next start: the directives other than the
// source lines that differ, by name; the source lines never count.
TEST(Config, RestartNeededTable) {
  // The configuration the daemon is taken to be running with. A directive it leaves out, such as
  // makestep, counts with its default value.
  const std::string base = "server 192.0.2.1 iburst\nminpoll 6\nlogfile /var/h.log\n";
  const struct {
    const char* name;
    std::string next;
    // Names come in a fixed order, not in that of the file: the second text has makestep last, yet
    // it is expected first. A directive is named once however many of its values differ, as with
    // the two numbers of logsize.
    std::vector<std::string> want;
  } cases[] = {
      {"the same", base, {}},
      {"other sources only", "server 192.0.2.9\npool pool.test\nminpoll 6\nlogfile /var/h.log\n", {}},
      {"two directives", "server 192.0.2.1 iburst\nminpoll 7\nlogfile /var/other.log\nmakestep 0.5 1\n",
       {"makestep", "minpoll", "logfile"}},
      {"logsize", base + "logsize 5 2\n", {"logsize"}},
      {"a directive gone", "server 192.0.2.1 iburst\nminpoll 6\n", {"logfile"}},
  };
  auto running = Parse(base);
  ASSERT_TRUE(running.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = Parse(c.next);
    ASSERT_TRUE(next.ok()) << next.error().Message();
    // A directive missing from the new text counts as changed when its default differs from the
    // running value, which is how removing logfile comes to be reported.
    EXPECT_EQ(RestartNeeded(*running, *next), c.want);
  }
}

}  // namespace
}  // namespace horolin::config
