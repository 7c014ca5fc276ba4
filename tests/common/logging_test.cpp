/*
 * Tests the logging module from directive parsing through file output. LevelFilter turns directive
 * text such as "info,common::config=debug" into per-target level thresholds. format_line renders a
 * Record and a UTC time as one text line, and daily_file_sink appends those lines to a file whose
 * name carries the UTC date. install and reset put a filter and sinks behind the global debug,
 * info and error calls. File tests take time from a ManualClock starting at 08:00:00 UTC, so file
 * names and timestamps are exact, while the global tests share process-wide logging state and each
 * installs the filter and sinks it needs.
 */
#include "common/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::log {
namespace {

using namespace std::chrono_literals;

// 2026-12-11T08:00:00Z
const UtcTime kMorning =
    UtcTime(std::chrono::sys_days(std::chrono::year{2026} / 12 / 11).time_since_epoch()) + 8h;

// Splits text at each newline into lines without the newline character; a last line with no
// trailing newline is still kept, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each row gives directive text, an event's level and target, and whether the parsed filter lets
// that event pass. Level words are matched without regard to case, an empty string and "off" block
// everything, a bare level sets the default for every target, and target=level overrides it for
// that target and those below it.
TEST(LevelFilterTest, DirectiveTable) {
  struct Case {
    std::string directives;
    Level level;
    std::string target;
    bool passes;
  };
  // Worked case: for "common=debug,common::security=error" and target
  // common::security::nonce_cache, both targets match, common::security is longer, so its error
  // threshold lets Error through while Debug would be dropped.
  const std::vector<Case> cases = {
      {"", Level::Error, "quorvi_heartbeat", false},
      {"warn", Level::Info, "quorvi_heartbeat", false},
      {"warn", Level::Warn, "quorvi_heartbeat", true},
      {"warn", Level::Error, "common::config", true},
      {"WARN", Level::Warn, "x", true},
      {"Debug", Level::Debug, "x", true},
      {"off", Level::Error, "x", false},
      {"info,common::config=debug", Level::Debug, "common::config", true},
      {"info,common::config=debug", Level::Debug, "quorvi_heartbeat", false},
      {"info,common::config=debug", Level::Info, "quorvi_heartbeat", true},
      // A target covers the targets below it, not ones that merely share a prefix.
      {"common=trace", Level::Trace, "common::config", true},
      {"common=trace", Level::Trace, "common", true},
      {"common=trace", Level::Error, "commonplace", false},
      {"common=trace", Level::Error, "quorvi_heartbeat", false},  // no bare level: nothing else
      // The longest matching target wins whatever the order.
      {"common::security=error,common=debug", Level::Debug, "common::security::nonce_cache", false},
      {"common=debug,common::security=error", Level::Error, "common::security::nonce_cache", true},
      {"common=debug,common::security=error", Level::Debug, "common::config", true},
      {"trace,common=off", Level::Error, "common::config", false},
      {"trace,common=off", Level::Trace, "quorvi_heartbeat", true},
      // Unreadable text gives "info".
      {"bogus", Level::Info, "quorvi_heartbeat", true},
      {"bogus", Level::Debug, "quorvi_heartbeat", false},
      {"info,=debug", Level::Debug, "common::config", false},
  };
  // The streamed text names the failing row, since the comparison alone would only show true
  // against false.
  for (const auto& c : cases) {
    EXPECT_EQ(LevelFilter::parse(c.directives).enabled(c.level, c.target), c.passes)
        << "'" << c.directives << "' " << level_name(c.level) << " " << c.target;
  }
}

// try_parse is the strict form: it gives an empty result for empty target names, empty items from
// stray commas, unknown level words such as "warning", a missing level after '=', or two '=' in
// one item. Blanks around items and a wholly empty string are accepted.
TEST(LevelFilterTest, StrictParsingRefusesMalformedText) {
  for (const char* bad : {"bogus", "info,=debug", "=debug", "info,,debug", "info,", ",info",
                          "common=", "common=loud", "a=b=c", "warning"}) {
    EXPECT_FALSE(LevelFilter::try_parse(bad)) << bad;
  }
  for (const char* good :
       {"", "info", "OFF", "info,common::config=debug", "common=trace", " info , common=debug "}) {
    EXPECT_TRUE(LevelFilter::try_parse(good)) << good;
  }
}

// Layout of a line: timestamp with six fractional digits and Z, the level name right-aligned in
// five columns, the target and a colon, the message, then blank-separated key=value fields.
TEST(FormatLineTest, TimestampLevelTargetMessageAndFields) {
  // Worked: 123456789 ns is written as .123456, not rounded up to .123457.
  const UtcTime t = kMorning + 123456789ns;  // fraction truncated to microseconds
  Record r{Level::Info, "quorvi_heartbeat", "Identity collected", {{"hostname", "web1"}}};
  EXPECT_EQ(format_line(r, t),
            "2026-12-11T08:00:00.123456Z  INFO quorvi_heartbeat: Identity collected hostname=web1");

  // With no fields the line ends right after the message, with no trailing blank.
  r.level = Level::Error;
  r.fields.clear();
  EXPECT_EQ(format_line(r, kMorning),
            "2026-12-11T08:00:00.000000Z ERROR quorvi_heartbeat: Identity collected");
  // Warn and Info have four letters, so each gets one leading blank to line up with Error.
  r.level = Level::Warn;
  EXPECT_EQ(format_line(r, kMorning),
            "2026-12-11T08:00:00.000000Z  WARN quorvi_heartbeat: Identity collected");
}

// Newlines and tabs in the message or a value become backslash-n and backslash-t. A value is
// quoted when empty or when it holds a blank, quote, newline or tab, and inside quotes a double
// quote gets a backslash; a value whose only special character is a backslash, like C:\dir, stays
// bare and unchanged.
TEST(FormatLineTest, QuotesAndEscapesSoOneEventIsOneLine) {
  const Record r{Level::Warn,
                 "quorvi_heartbeat",
                 "Heartbeat failed\nsecond line",
                 {{"error", "connection refused"},
                  {"empty", ""},
                  {"quote", "say \"hi\""},
                  {"path", "C:\\dir"},
                  {"multi", "a\nb"},
                  {"tab", "a\tb"},
                  {"version", "3"}}};
  const std::string line = format_line(r, kMorning);
  EXPECT_EQ(line,
            "2026-12-11T08:00:00.000000Z  WARN quorvi_heartbeat: Heartbeat failed\\nsecond line"
            " error=\"connection refused\" empty=\"\" quote=\"say \\\"hi\\\"\" path=C:\\dir"
            " multi=\"a\\nb\" tab=\"a\\tb\" version=3");
  // A raw newline would make a reader that splits the file by lines see two events.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

// Gives each test a fresh temporary directory and a manual clock starting at 08:00 UTC. make_sink
// builds a sink there with base name heartbeat.log, records a failed creation as a test failure
// and then returns null, so the caller's ASSERT ends the test.
class DailyFileSinkTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>(kMorning);

  std::shared_ptr<Sink> make_sink() {
    auto sink = daily_file_sink(dir_.path(), "heartbeat.log", clock_);
    EXPECT_TRUE(sink) << sink.error().report();
    return sink.value_or(nullptr);
  }
};

TEST_F(DailyFileSinkTest, CreatesTodaysFileAndAppendsAcrossSinks) {
  auto first = make_sink();
  ASSERT_TRUE(first);
  // Creating the sink opens the day's file at once.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "heartbeat.log.2026-12-11"));
  first->write({Level::Info, "quorvi_heartbeat", "Quorvi Heartbeat service starting", {}});
  // Dropping the first sink closes its file; the second sink must append to that same file, not
  // truncate it.
  first.reset();

  // One hour later is still the same UTC day, so the second sink picks the same dated file name.
  clock_->advance(1h);
  auto second = make_sink();  // a restart on the same day
  ASSERT_TRUE(second);
  second->write({Level::Info, "quorvi_heartbeat", "Identity collected", {{"hostname", "web1"}}});
  // flush pushes out anything the sink still holds before the file is read back.
  second->flush();

  EXPECT_EQ(test::read_file(dir_.path() / "heartbeat.log.2026-12-11"),
            "2026-12-11T08:00:00.000000Z  INFO quorvi_heartbeat: Quorvi Heartbeat service starting\n"
            "2026-12-11T09:00:00.000000Z  INFO quorvi_heartbeat: Identity collected hostname=web1\n");
}

// Worked: 08:00 plus 15h 59min 59.999999s is one microsecond before midnight UTC. A
// one-microsecond step puts the second line in the next day's file, and a further 24 hours puts
// the third in the file after that, so the date is taken per write rather than once at creation.
TEST_F(DailyFileSinkTest, RollsToANewFileWhenTheUtcDateChanges) {
  clock_->set_utc(kMorning + 15h + 59min + 59s + 999999us);  // 23:59:59.999999
  auto sink = make_sink();
  ASSERT_TRUE(sink);
  sink->write({Level::Info, "t", "before midnight", {}});
  clock_->advance(1us);
  sink->write({Level::Info, "t", "after midnight", {}});
  clock_->advance(24h);
  sink->write({Level::Info, "t", "next day", {}});

  EXPECT_EQ(lines_of(test::read_file(dir_.path() / "heartbeat.log.2026-12-11")),
            std::vector<std::string>{"2026-12-11T23:59:59.999999Z  INFO t: before midnight"});
  EXPECT_EQ(lines_of(test::read_file(dir_.path() / "heartbeat.log.2026-12-12")),
            std::vector<std::string>{"2026-12-12T00:00:00.000000Z  INFO t: after midnight"});
  EXPECT_EQ(lines_of(test::read_file(dir_.path() / "heartbeat.log.2026-12-13")),
            std::vector<std::string>{"2026-12-13T00:00:00.000000Z  INFO t: next day"});
}

// Because creation opens the dated file at once, a missing directory fails in daily_file_sink
// itself; the error text names the file and the cause list holds the system's message.
TEST_F(DailyFileSinkTest, FailsWithTheSystemReasonWhenTheDirectoryIsMissing) {
  auto missing = daily_file_sink(dir_.path() / "absent", "heartbeat.log", clock_);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().what().find("heartbeat.log.2026-12-11"), std::string::npos)
      << missing.error().what();
  EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});

  // A regular file used as the directory gives a different system reason, checked the same way.
  const auto file = dir_.write("not-a-dir", "x");
  auto not_dir = daily_file_sink(file, "heartbeat.log", clock_);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().causes(), std::vector<std::string>{"Not a directory (os error 20)"});
}

// The directory keeps the owner's read and search rights but loses write, so creating the day's
// file must fail with a permission error; root bypasses such permission bits, hence the skip.
TEST_F(DailyFileSinkTest, FailsInAReadOnlyDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  const auto locked = dir_.mkdir("locked");
  std::filesystem::permissions(locked,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto refused = daily_file_sink(locked, "heartbeat.log", clock_);
  // Write rights come back before any assertion can end the test, so the temporary directory can
  // still be removed.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().causes(), std::vector<std::string>{"Permission denied (os error 13)"});
}

// Of the three events only the debug one from common::config passes, through its debug override;
// the heartbeat debug event falls under the info default and reaches no sink.
TEST(GlobalLoggingTest, InstalledFilterDecidesWhatReachesTheSinks) {
  test::LogCapture capture("info,common::config=debug");
  debug("common::config", "Loaded layer", {{"source", "config.toml"}});
  debug("quorvi_heartbeat", "dropped");
  info("quorvi_heartbeat", "Identity collected", {{"hostname", "web1"}});
  // enabled answers from the same installed filter without emitting anything.
  EXPECT_TRUE(enabled(Level::Debug, "common::config"));
  EXPECT_FALSE(enabled(Level::Debug, "quorvi_heartbeat"));

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "common::config");
  EXPECT_EQ(test::field(records[0], "source"), "config.toml");
  EXPECT_TRUE(capture.contains(Level::Info, "Identity collected"));
  EXPECT_EQ(test::field(*capture.find("Identity collected"), "hostname"), "web1");
}

// An empty directive string blocks every level, even error. reset then removes filter and sinks
// altogether: after it nothing is delivered and enabled is false, even though a trace filter was
// installed just before.
TEST(GlobalLoggingTest, ResetDropsEventsAndEmptyFilterSilences) {
  auto sink = std::make_shared<test::CapturingSink>();
  install(LevelFilter::parse(""), {sink});
  error("quorvi_heartbeat", "silenced");
  EXPECT_TRUE(sink->records().empty());

  install(LevelFilter::parse("trace"), {sink});
  reset();
  error("quorvi_heartbeat", "after reset");
  EXPECT_TRUE(sink->records().empty());
  EXPECT_FALSE(enabled(Level::Error, "quorvi_heartbeat"));
}

// Several threads log through one file sink while another re-installs logging: every line
// in the file must be a whole event.
TEST(GlobalLoggingTest, ConcurrentWritersNeverInterleaveWithinALine) {
  // This sink uses its default clock, so a run crossing midnight UTC spreads lines over two dated
  // files; the check below reads every file in the directory for that reason.
  test::TempDir dir;
  auto sink = daily_file_sink(dir.path(), "heartbeat.log");
  ASSERT_TRUE(sink);
  install(LevelFilter::parse("info"), {*sink});

  // Four writers of 300 events give 1200 expected lines. Each payload is 200 copies of one letter
  // chosen by the thread index, so a line mixing two events would show a wrong letter or a wrong
  // length.
  constexpr int kThreads = 4;
  constexpr int kEvents = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < kEvents; ++i)
        info("worker", "event", {{"thread", std::to_string(t)}, {"payload", payload}});
    });
  }
  // A fifth thread re-installs the same sink 50 times while the writers run, so installing must
  // neither lose nor split an event in flight.
  threads.emplace_back([s = *sink] {
    for (int i = 0; i < 50; ++i) install(LevelFilter::parse("info"), {s});
  });
  for (auto& th : threads) th.join();
  // reset ends logging before the files are read back.
  reset();

  std::size_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    for (const auto& line : lines_of(test::read_file(entry.path()))) {
      ++total;
      const auto pos = line.find(" thread=");
      ASSERT_NE(pos, std::string::npos) << line;
      // The id digit sits right after the 8 characters of " thread="; for example id '2' must be
      // followed by 200 'c' characters.
      const char id = line[pos + 8];
      EXPECT_EQ(line.substr(pos), std::string(" thread=") + id +
                                      " payload=" + std::string(200, static_cast<char>('a' + (id - '0'))));
      EXPECT_NE(line.find("  INFO worker: event thread="), std::string::npos) << line;
    }
  }
  // The total shows that no event was lost, including those logged during re-installs.
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kEvents));
}

}  // namespace
}  // namespace quorvi::log
