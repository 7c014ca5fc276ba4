/*
 * Exercises zero-trust posture scoring end to end. EntityTally accumulates threats and logs per
 * entity, and score_entity turns a tally into a trust score, a risk band and a recommendation.
 * analyze_lines turns raw JSON lines into sorted entities with totals, and read_jsonl_tail reads
 * the bounded tail of a JSON-lines file. ZeroTrustAnalyzer ties these to files in a data directory
 * and persists the result as zero_trust.json. Table-driven cases pin each band edge, cap and
 * recommendation text, while fixtures give each test its own temporary directory and log capture.
 */
#include "common/posture/zero_trust.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::posture {
namespace {

namespace fs = std::filesystem;
using test::PrintTo;

// Passed to analyze so the stored last_analysis is predictable instead of depending on the clock.
const UtcTime kNow = UtcTime(std::chrono::seconds(1'893'456'000));  // 2030-01-01T00:00:00Z

// Builds one threat line with flat dotted keys, the shape analyze_lines reads; `extra` is raw JSON
// member text appended after the severity, such as a process.user member.
std::string threat(std::string_view host, std::string_view user, std::string_view severity,
                   std::string_view extra = "") {
  std::string line = R"({"hostname":")" + std::string(host) + R"(","user.name":")" + std::string(user) +
                     R"(","rule.severity":")" + std::string(severity) + "\"";
  if (!extra.empty()) line += "," + std::string(extra);
  return line + "}";
}

// --- scores, bands and texts ------------------------------------------------------------------

struct ScoreCase {
  const char* name;
  // Applied to a fresh endpoint tally named h1 before scoring.
  std::function<void(EntityTally&)> fill;
  // The single-kind rows fix the per-item amounts the mixed rows then sum: one critical gives 80,
  // one failed logon 96, ten level-1 logs 70.
  std::uint32_t score;
  const char* risk;
  const char* recommendation;
};

// Adds n threats sharing severity, rule and executable, all without a timestamp.
void threats(EntityTally& t, std::size_t n, const char* severity, const char* rule = "",
             const char* exe = "") {
  for (std::size_t i = 0; i < n; ++i) t.add_threat(severity, "", rule, exe);
}
// Adds n logs at one level, optionally with an event id, all without a timestamp.
void logs(EntityTally& t, std::size_t n, std::uint8_t level,
          std::optional<std::uint32_t> event = std::nullopt) {
  for (std::size_t i = 0; i < n; ++i) t.add_log(level, event, "");
}

// Rows sit in pairs around each band edge: 30 is Critical, 31 and 55 High, 56 and 75 Medium, 76
// Low. Severity matching ignores case (CRITICAL and critical both count), and unrecognised
// severities such as x, low or empty lower the score by one each.
const ScoreCase kScoreCases[] = {
    {"nothing", [](EntityTally&) {}, 100, "Low", "Normal operations, continue monitoring"},
    {"one_critical", [](EntityTally& t) { threats(t, 1, "Critical"); }, 80, "Low",
     "Investigate 1 critical threat"},
    {"five_criticals_with_rule_and_process",
     [](EntityTally& t) { threats(t, 5, "CRITICAL", "Mimikatz", "C:\\Tools\\x.exe"); }, 0, "Critical",
     "Investigate 5 critical threats. Isolate process: x.exe. Triggered: Mimikatz. Require MFA"},
    {"eleven_others", [](EntityTally& t) { threats(t, 11, "low"); }, 89, "Low", "Normal operations"},
    {"ten_others", [](EntityTally& t) { threats(t, 10, ""); }, 90, "Low",
     "Normal operations, continue monitoring"},
    {"one_failed_logon", [](EntityTally& t) { logs(t, 1, 4, 4625); }, 96, "Low",
     "Normal operations, continue monitoring"},
    {"five_failed_logons", [](EntityTally& t) { logs(t, 5, 4, 4625); }, 80, "Low",
     "5 failed logon attempts detected \u2013 enforce MFA"},
    {"three_failed_logons_and_two_highs",
     [](EntityTally& t) {
       // Worked: 100 minus 3 failed logons at 4 each minus 2 highs at 12 each gives 64.
       logs(t, 3, 4, 4625);
       threats(t, 2, "high");
     },
     64, "Medium", "Review 2 high-severity alerts. Monitor closely"},
    {"ten_level_one_logs", [](EntityTally& t) { logs(t, 10, 1); }, 70, "Medium", "Review recent activity"},
    {"ten_mediums", [](EntityTally& t) { threats(t, 10, "medium"); }, 50, "High",
     "Increase monitoring frequency"},
    {"ten_mediums_with_rule", [](EntityTally& t) { threats(t, 10, "medium", "Rule A"); }, 50, "High",
     "Triggered: Rule A"},
    {"band_30_critical",
     [](EntityTally& t) {
       // Fourteen mediums weigh no more than ten, i.e. 50, so with 20 others the score is 100 - 50
       // - 20 = 30, the highest Critical score.
       threats(t, 14, "medium");
       threats(t, 20, "x");
     },
     30, "Critical", "Require MFA"},
    {"band_31_high",
     [](EntityTally& t) {
       // 100 - 50 - 19 = 31, the lowest High score.
       threats(t, 10, "medium");
       threats(t, 19, "x");
     },
     31, "High", "Require MFA"},
    {"band_55_high", [](EntityTally& t) { threats(t, 9, "medium"); }, 55, "High",
     "Increase monitoring frequency"},
    {"band_56_medium",
     [](EntityTally& t) {
       // 8 mediums at 5 and 4 others at 1: 100 - 40 - 4 = 56, the lowest Medium score.
       threats(t, 8, "medium");
       threats(t, 4, "x");
     },
     56, "Medium", "Review recent activity"},
    {"band_75_medium", [](EntityTally& t) { threats(t, 5, "medium"); }, 75, "Medium",
     "Review recent activity"},
    {"band_76_low",
     [](EntityTally& t) {
       // 4 mediums and 4 others: 100 - 20 - 4 = 76, the lowest Low score.
       threats(t, 4, "medium");
       threats(t, 4, "x");
     },
     76, "Low", "Normal operations"},
    {"caps_bound_the_penalty",
     [](EntityTally& t) {
       // Fifty of every kind bring the score to 0 and no further, while the recommendation still
       // names the full counts of 50.
       threats(t, 50, "critical");
       threats(t, 50, "high");
       threats(t, 50, "medium");
       threats(t, 50, "x");
       logs(t, 50, 1);
       // Level 2 logs with event 4625 count as failed logons, just as level 4 ones do.
       logs(t, 50, 2, 4625);
     },
     0, "Critical",
     "Investigate 50 critical threats. Review 50 high-severity alerts. 50 failed logon attempts detected "
     "\u2013 "
     "enforce MFA. Require MFA"},
    {"level_other_than_one_or_two_counts_nowhere", [](EntityTally& t) { logs(t, 5, 3); }, 100, "Low",
     "Normal operations, continue monitoring"},
};

class ScoreCases : public testing::TestWithParam<ScoreCase> {};
// Each row fills a fresh tally, so score, band and text are checked together against one input.
TEST_P(ScoreCases, Score) {
  EntityTally tally("h1", "endpoint");
  GetParam().fill(tally);
  ZeroTrustEntity e = score_entity(tally);
  EXPECT_EQ(e.trust_score, GetParam().score);
  EXPECT_EQ(e.risk_level, GetParam().risk);
  EXPECT_EQ(e.ai_recommendation, GetParam().recommendation);
}
INSTANTIATE_TEST_SUITE_P(Cases, ScoreCases, testing::ValuesIn(kScoreCases), test::CaseName{});

// Process names keep only the part after the last slash or backslash, so d/ gives an empty name.
// Both name lists keep the first five distinct values in arrival order and ignore repeats.
TEST(EntityTally, KeepsFiveDistinctNamesAndTheLatestInstant) {
  EntityTally t("Alice Smith", "user");
  for (const char* exe : {"/bin/a", "C:\\b", "c", "/bin/a", "d/", "e", "f", "g"})
    t.add_threat("", "", "", exe);
  EXPECT_EQ(t.process_names, (std::vector<std::string>{"a", "b", "c", "", "e"}));
  for (const char* rule : {"r1", "r1", "r2", "r3", "r4", "r5", "r6"}) t.add_threat("", "", rule, "");
  EXPECT_EQ(t.rule_names, (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5"}));
  // The +02:00 offset makes this 08:00 UTC, so the 09:00 Z line, written with a space instead of
  // T, is the later one and wins.
  t.add_threat("", "2030-01-01T10:00:00+02:00", "", "");
  t.add_threat("", "2030-01-01 09:00:00Z", "", "");
  t.add_threat("", "2030-01-01T23:00:00", "", "");  // no offset: ignored
  // The unparsable log timestamp is skipped, but the level-1 log still counts as an error log.
  t.add_log(1, std::nullopt, "garbage");
  ZeroTrustEntity e = score_entity(t);
  EXPECT_EQ(e.last_activity, "2030-01-01T09:00:00+00:00");
  // The id is the entity type, a dash, and the lower-cased name with spaces turned into dashes.
  EXPECT_EQ(e.id, "user-alice-smith");
  // 8 executables, 7 rules and 3 timestamps make 18 threats; repeats count even when their names
  // are not kept.
  EXPECT_EQ(e.threat_count, 18u);
  EXPECT_EQ(e.error_log_count, 1u);
}

struct LeapCase {
  std::string name;
  std::vector<std::string> timestamps;
  std::string last_activity;
};

// A leap second keeps :60 after conversion to UTC and sorts between its second 59 and the next
// minute; fractions print as three digits.
const LeapCase kLeapCases[] = {
    {"leap_second_is_written_as_second_60", {"2016-12-31T23:59:60Z"}, "2016-12-31T23:59:60+00:00"},
    {"leap_second_with_offset_and_fraction",
     {"2017-01-01T01:59:60.5+02:00"},
     "2016-12-31T23:59:60.500+00:00"},
    {"leap_second_is_later_than_its_59",
     {"2016-12-31T23:59:59.9Z", "2016-12-31T23:59:60Z"},
     "2016-12-31T23:59:60+00:00"},
    {"next_minute_is_later_than_the_leap_second",
     {"2017-01-01T00:00:00Z", "2016-12-31T23:59:60.999Z"},
     "2017-01-01T00:00:00+00:00"},
};
class LeapCases : public testing::TestWithParam<LeapCase> {};
TEST_P(LeapCases, LastActivity) {
  EntityTally t("h1", "endpoint");
  for (const std::string& timestamp : GetParam().timestamps) t.add_threat("", timestamp, "", "");
  EXPECT_EQ(score_entity(t).last_activity, GetParam().last_activity);
}
INSTANTIATE_TEST_SUITE_P(Cases, LeapCases, testing::ValuesIn(kLeapCases), test::CaseName{});

// --- the analysis of lines --------------------------------------------------------------------

TEST(AnalyzeLines, OneThreatCountsForItsHostAndItsUser) {
  // The line names both a host and a user, so it is tallied once for each and yields two entities
  // with equal scores.
  ZeroTrustInfo info = analyze_lines({threat("h1", "alice", "Critical")}, {});
  ASSERT_EQ(info.entities.size(), 2u);
  EXPECT_EQ(info.entities[0].id, "endpoint-h1");
  EXPECT_EQ(info.entities[1].id, "user-alice");
  for (const ZeroTrustEntity& e : info.entities) {
    EXPECT_EQ(e.trust_score, 80u);
    EXPECT_EQ(e.critical_count, 1u);
    EXPECT_EQ(e.threat_count, 1u);
    EXPECT_EQ(e.ai_recommendation, "Investigate 1 critical threat");
  }
  EXPECT_EQ(info.anomalies_detected, 2u);
  EXPECT_EQ(info.overall_trust_score, 80u);
  EXPECT_EQ(info.users_monitored, 1u);
  EXPECT_EQ(info.endpoints_analyzed, 1u);
}

struct UserCase {
  const char* name;
  std::string line;
  std::size_t entities;
};
// SYSTEM and - are not taken as users, though lower-case system is. A string user.name, even an
// empty one, is used and process.user ignored; process.user only counts when user.name is not a
// string. Lines that are not one JSON object produce nothing.
const UserCase kUserCases[] = {
    {"system_user", threat("h1", "SYSTEM", "high"), 1},
    {"dash_user", threat("h1", "-", "high"), 1},
    {"lower_case_system_is_a_user", threat("h1", "system", "high"), 2},
    {"empty_user_name_wins_over_process_user", threat("h1", "", "high", R"("process.user":"bob")"), 1},
    {"process_user_when_user_name_is_not_a_string",
     R"({"hostname":"h1","user.name":7,"process.user":"bob","rule.severity":"high"})", 2},
    {"no_host_only_user", R"({"user.name":"bob"})", 1},
    {"not_an_object", R"(["h1"])", 0},
    {"not_json", R"({"hostname":"h1")", 0},
    {"trailing_text", R"({"hostname":"h1"} x)", 0},
};
class UserCases : public testing::TestWithParam<UserCase> {};
TEST_P(UserCases, Entities) {
  EXPECT_EQ(analyze_lines({GetParam().line}, {}).entities.size(), GetParam().entities);
}
INSTANTIATE_TEST_SUITE_P(Cases, UserCases, testing::ValuesIn(kUserCases), test::CaseName{});

TEST(AnalyzeLines, KeysAreFlatNotPaths) {
  // A nested rule object is not read as rule.severity: the line still counts as a threat, but not
  // as critical.
  ZeroTrustInfo info = analyze_lines({R"({"hostname":"h1","rule":{"severity":"critical"}})"}, {});
  ASSERT_EQ(info.entities.size(), 1u);
  EXPECT_EQ(info.entities[0].critical_count, 0u);
  EXPECT_EQ(info.entities[0].threat_count, 1u);
}

TEST(AnalyzeLines, LogsJoinTheHostOfTheSameNameAndNumbersWrap) {
  // Logs attach to the endpoint whose name matches exactly, case included; logs without
  // machine_name, or that are not JSON, are dropped.
  ZeroTrustInfo info = analyze_lines(
      {threat("Host A", "", "high")},
      {R"({"machine_name":"Host A","level":257,"event_id":4294971921})",  // 257 -> 1, 2^32 + 4625 -> 4625
       R"({"machine_name":"host a","level":-1})",  // another host; level falls back to 4
       R"({"level":1})", "not json", R"({"machine_name":"Host A","level":2.0})"});
  ASSERT_EQ(info.entities.size(), 2u);
  // Picks the entity by name rather than relying on its position in the score-sorted list.
  const ZeroTrustEntity& a = info.entities[0].name == "Host A" ? info.entities[0] : info.entities[1];
  EXPECT_EQ(a.id, "endpoint-host-a");
  EXPECT_EQ(a.high_count, 1u);
  EXPECT_EQ(a.error_log_count, 1u);
  EXPECT_EQ(a.trust_score, 100u - 12 - 3 - 4 - 1 + 1);  // level 2.0 is no integer: level 4, no count
  EXPECT_EQ(info.endpoints_analyzed, 2u);
}

TEST(AnalyzeLines, SameIdsStayApartAndScoresAscend) {
  // Alice and alice share the id user-alice yet remain two entities, and the list is ordered by
  // ascending score.
  ZeroTrustInfo info = analyze_lines(
      {threat("h", "Alice", "critical"), threat("h", "alice", ""), threat("h", "alice", "")}, {});
  ASSERT_EQ(info.entities.size(), 3u);
  EXPECT_EQ(info.entities[0].name, "h");
  EXPECT_EQ(info.entities[1].id, "user-alice");
  EXPECT_EQ(info.entities[2].id, "user-alice");
  EXPECT_LE(info.entities[1].trust_score, info.entities[2].trust_score);
  // The overall score is the truncated mean: 257 / 3 gives 85.
  EXPECT_EQ(info.overall_trust_score, (79u + 80u + 98u) / 3u);
}

// --- the tails ---------------------------------------------------------------------------------

class TailTest : public testing::Test {
 protected:
  test::TempDir dir_;
  // dir_ is declared before file_, and members initialise in declaration order, so the directory
  // exists when file_ is built from its path.
  fs::path file_ = dir_.path() / "threats.jsonl";
  // Binary mode writes the bytes verbatim, so \r\n and invalid UTF-8 reach the reader unchanged.
  void write(const std::string& content) { std::ofstream(file_, std::ios::binary) << content; }
};

// A missing file and an empty one both read as no lines rather than as an error.
TEST_F(TailTest, MissingOrEmptyFileGivesNothing) {
  EXPECT_TRUE(read_jsonl_tail(file_).empty());
  write("");
  EXPECT_TRUE(read_jsonl_tail(file_).empty());
}

TEST_F(TailTest, LinesAreTrimmedAndInvalidOrBlankOnesSkipped) {
  // Spaces, tabs, \r and the em space U+2003 are trimmed from both ends and blank lines vanish. b,
  // with a stray 0xff byte, is dropped as invalid UTF-8, and e is kept without a final newline.
  write(
      "  a \r\n\n \t \nb\xff\nc\r\r\n\xe2\x80\x83"
      "d\xe2\x80\x83\ne");
  EXPECT_EQ(read_jsonl_tail(file_), (std::vector<std::string>{"a", "c", "d", "e"}));
}

TEST_F(TailTest, KeepsTheLastFiveThousandLines) {
  std::string content;
  for (int i = 0; i < 6000; ++i) content += std::to_string(i) + "\n";
  write(content);
  std::vector<std::string> lines = read_jsonl_tail(file_);
  // Of 6,000 lines, the oldest 1,000 (0 to 999) fall outside the 5,000-line limit.
  ASSERT_EQ(lines.size(), kTailLines);
  EXPECT_EQ(lines.front(), "1000");
  EXPECT_EQ(lines.back(), "5999");
}

struct WindowCase {
  const char* name;
  std::uint64_t size;
  std::string head;  // the file's first bytes, padded with blanks to `size` before "\nlast"
  std::vector<std::string> lines;
};

// A file of `size` bytes: `head`, blanks, then "\nlast\n".
std::string sized(const WindowCase& c) {
  std::string content = c.head;
  // Requires head to be at most size - 6 bytes, the six being the length of "\nlast\n".
  content.resize(c.size - 6, ' ');
  return content + "\nlast\n";
}

// A cut first line, then the numbered lines from 1 up to `count` and "last".
WindowCase cut_then_numbered(const char* name, std::string cut_line, int count) {
  // One byte over the window, so the reader starts inside the cut line.
  WindowCase c{name, kTailBytes + 1, std::move(cut_line), {}};
  for (int i = 1; i < count; ++i) c.head += std::to_string(i) + "\n";
  // Of the `count` lines after the cut one, the first is dropped ("1") and the rest fit.
  for (int i = 2; i < count; ++i) c.lines.push_back(std::to_string(i));
  c.lines.push_back("last");
  return c;
}

// Once a file exceeds kTailBytes, the reader discards the first line it sees, even when the window
// starts exactly at a line start. An invalid cut line does not count as that discarded line, so
// the next valid one goes.
const std::vector<WindowCase> kWindowCases = {
    {"exactly_the_window_keeps_its_first_line", kTailBytes, "first\n", {"first", "last"}},
    {"one_byte_over_drops_the_cut_first_line", kTailBytes + 1, "xfirst\nsecond\n", {"second", "last"}},
    {"cut_invalid_first_line_drops_the_next_valid",
     kTailBytes + 1,
     "x\xff\nsecond\nthird\n",
     {"third", "last"}},
    {"cut_first_line_on_a_boundary_is_dropped_too",
     kTailBytes + 6,
     "xxxxx\nfirst\nsecond\n",
     {"second", "last"}},
    // Exactly 5,000 lines after an unreadable cut line: the first of them is still dropped.
    cut_then_numbered("cut_invalid_first_line_then_five_thousand_lines", "x\xff\n", 5000),
    // 5,001 lines after a readable cut line: the cut line goes, then the oldest of the rest.
    cut_then_numbered("cut_first_line_then_five_thousand_and_one_lines", "xfirst\n", 5001),
};
class WindowCases : public TailTest, public testing::WithParamInterface<WindowCase> {};
TEST_P(WindowCases, Read) {
  write(sized(GetParam()));
  // Confirms the file really sits at its intended distance from the window before judging the
  // lines.
  ASSERT_EQ(fs::file_size(file_), GetParam().size);
  EXPECT_EQ(read_jsonl_tail(file_), GetParam().lines);
}
INSTANTIATE_TEST_SUITE_P(Cases, WindowCases, testing::ValuesIn(kWindowCases), test::CaseName{});

// --- the analyzer and its file -------------------------------------------------------------------

class AnalyzerTest : public testing::Test {
 protected:
  fs::path data() const { return dir_.path(); }
  test::TempDir dir_;
  // Captures log records so tests can count messages or check that none were emitted.
  test::LogCapture logs_;
};

// With no stored record, the snapshot equals a default ZeroTrustInfo and its JSON omits
// last_analysis instead of writing null.
TEST_F(AnalyzerTest, NoRecordYetIsTheEmptyRecordWithoutLastAnalysis) {
  ZeroTrustInfo info = ZeroTrustAnalyzer::open(data()).snapshot();
  EXPECT_EQ(info, ZeroTrustInfo{});
  EXPECT_EQ(
      json::dump_compact(zero_trust_info_json(info)),
      R"({"overall_trust_score":0,"users_monitored":0,"endpoints_analyzed":0,"anomalies_detected":0,"entities":[]})");
}

TEST_F(AnalyzerTest, WithoutInputsTheScoreIsAHundred) {
  ZeroTrustAnalyzer analyzer = ZeroTrustAnalyzer::open(data());
  // With no input files the analysis still runs and stores a score of 100, unlike the 0 of a
  // record never analysed.
  EXPECT_EQ(analyzer.analyze(kNow), (std::pair<std::size_t, std::uint32_t>{0, 0}));
  ZeroTrustInfo stored = ZeroTrustAnalyzer::open(data()).snapshot();
  EXPECT_EQ(stored.overall_trust_score, 100u);
  EXPECT_EQ(stored.last_analysis, "2030-01-01T00:00:00+00:00");
  // The stored file is indented by two spaces and has no final newline.
  EXPECT_EQ(test::read_file(data() / "zero_trust.json"),
            "{\n  \"overall_trust_score\": 100,\n  \"users_monitored\": 0,\n  \"endpoints_analyzed\": 0,\n"
            "  \"anomalies_detected\": 0,\n  \"last_analysis\": \"2030-01-01T00:00:00+00:00\",\n  "
            "\"entities\": []\n}");
  EXPECT_EQ(logs_.count("Zero Trust analysis completed"), 1u);
}

TEST_F(AnalyzerTest, AnalysesBothInputsAndRoundTripsTheRecord) {
  dir_.write("threats.jsonl", threat("h1", "alice", "critical") + "\n");
  dir_.write("logs.jsonl", R"({"machine_name":"h1","level":1,"timestamp":"2030-01-01T00:00:00.5Z"})"
                           "\n");
  ZeroTrustAnalyzer analyzer = ZeroTrustAnalyzer::open(data());
  EXPECT_EQ(analyzer.analyze(kNow), (std::pair<std::size_t, std::uint32_t>{2, 2}));
  // Reopening reads the file back, so equality with the live snapshot shows the record
  // round-trips.
  ZeroTrustInfo stored = ZeroTrustAnalyzer::open(data()).snapshot();
  EXPECT_EQ(stored, analyzer.snapshot());
  // The log timestamp's .5 fraction is stored as .500.
  EXPECT_EQ(stored.entities[0].last_activity, "2030-01-01T00:00:00.500+00:00");
}

struct StoredCase {
  const char* name;
  const char* text;
  bool readable;
};
// A record is accepted without overall_trust_score or the entity counters and with last_analysis
// null. It is rejected if entities is missing, a counter is negative or the top level is not an
// object, and a rejected record opens as the empty one.
const StoredCase kStoredCases[] = {
    {"defaults",
     R"({"users_monitored":0,"endpoints_analyzed":1,"anomalies_detected":0,"last_analysis":null,"entities":[)"
     R"({"id":"e","name":"e","entity_type":"endpoint","trust_score":9,"risk_level":"Critical","last_activity":"",)"
     R"("ai_recommendation":"x"}]})",
     true},
    {"missing_entities", R"({"users_monitored":0,"endpoints_analyzed":0,"anomalies_detected":0})", false},
    {"negative_counter",
     R"({"users_monitored":-1,"endpoints_analyzed":0,"anomalies_detected":0,"entities":[]})", false},
    {"not_an_object", "[]", false},
};
class StoredCases : public AnalyzerTest, public testing::WithParamInterface<StoredCase> {};
TEST_P(StoredCases, Open) {
  dir_.write("zero_trust.json", GetParam().text);
  EXPECT_EQ(ZeroTrustAnalyzer::open(data()).snapshot() != ZeroTrustInfo{}, GetParam().readable);
  // A rejected record is dropped without any log message.
  EXPECT_TRUE(logs_.records().empty());
}
INSTANTIATE_TEST_SUITE_P(Cases, StoredCases, testing::ValuesIn(kStoredCases), test::CaseName{});

TEST_F(AnalyzerTest, AnUnwritableRecordIsLoggedOnly) {
  fs::create_directory(data() / "zero_trust.json");
  // The child keeps the directory non-empty, so it cannot be removed or replaced by the record
  // file.
  fs::create_directory(data() / "zero_trust.json" / "x");
  ZeroTrustAnalyzer analyzer = ZeroTrustAnalyzer::open(data());
  // The write failure does not escape analyze; it is reported only through the log.
  EXPECT_EQ(analyzer.analyze(kNow).first, 0u);
  EXPECT_EQ(logs_.count("Failed to write zero_trust.json"), 1u);
}

}  // namespace
}  // namespace quorvi::posture
