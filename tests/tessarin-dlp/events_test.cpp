// The DLP event record: its exact line form, the tolerant reader and the file operations.
#include "tessarin-dlp/events.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

namespace quorvi::dlp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PrintTo;
using test::read_file;
using test::TempDir;

// A fixed UTC instant at a whole second; every expected timestamp text below is written against
// it.
const UtcTime kNoon = UtcTime(std::chrono::sys_days{std::chrono::year{2026} / 1 / 31} + 12h);

// The sample reaches several edge cases at once: quotes inside the path, the largest 64-bit size,
// absent optional fields, and two findings of different severity.
DlpEvent sample() {
  DlpEvent e;
  e.id = "ev-1";
  e.timestamp = kNoon;
  e.channel = DlpChannel::kCloudSync;
  e.direction = DlpDirection::kOutbound;
  e.file_path = "/Users/ana/Dropbox/q3 \"final\".xlsx";
  e.file_size = 18446744073709551615ull;
  e.decision = DlpDecision::kPending;
  e.findings = {{"CREDIT_CARD", 5, DlpSeverity::kCritical}, {"EMAIL", 3, DlpSeverity::kLow}};
  e.severity = DlpSeverity::kCritical;
  return e;
}

// This is the exact stored form: one compact line, every key in a fixed order, null for each
// absent optional, and escaped quotes in the path.
const std::string kSampleLine =
    R"({"id":"ev-1","timestamp":"2026-01-31T12:00:00Z","channel":"cloud_sync","direction":"outbound",)"
    R"("file_path":"/Users/ana/Dropbox/q3 \"final\".xlsx","file_size":18446744073709551615,"drive_label":null,)"
    R"("process":null,"decision":"pending","decided_by":null,"decided_at":null,"findings":[{"entity":"CREDIT_CARD",)"
    R"("match_count":5,"severity":"critical"},{"entity":"EMAIL","match_count":3,"severity":"low"}],"severity":"critical"})";

TEST(EventJson, IsOneCompactLineWithEveryKeyInOrder) {
  Result<std::string> line = event_json(sample());
  ASSERT_TRUE(line) << line.error().report();
  EXPECT_EQ(*line, kSampleLine);
}

TEST(EventJson, WritesOptionalValuesEscapesAndEmptyFindings) {
  DlpEvent e = sample();
  e.id = std::string("a\x01\x7f/\u00e9\b\t\n\f\r\\", 12);
  e.drive_label = "USB";
  e.process = "Finder";
  e.decision = DlpDecision::kExpired;
  e.decided_by = "soc";
  e.decided_at = kNoon + 1ns;
  e.findings.clear();
  e.channel = DlpChannel::kPrint;
  e.direction = DlpDirection::kInbound;
  e.severity = DlpSeverity::kMedium;
  Result<std::string> line = event_json(e);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("{\"id\":\"a\\u0001\x7f/\u00e9\\b\\t\\n\\f\\r\\\\\",")) << *line;
  EXPECT_NE(line->find(R"("channel":"print","direction":"inbound",)"), std::string::npos);
  EXPECT_NE(line->find(R"("drive_label":"USB","process":"Finder","decision":"expired","decided_by":"soc",)"
                       R"("decided_at":"2026-01-31T12:00:00.000000001Z","findings":[],"severity":"medium"})"),
            std::string::npos)
      << *line;
}

// past_noon is added to kNoon, and text is the timestamp that must appear in the written line.
struct TimeCase {
  std::string name;
  std::chrono::nanoseconds past_noon;
  std::string text;
};

// Fractions come in groups of three digits, using the fewest that stay exact: 120 ms gives .120, 1
// us gives .000001, 1 ns gives nine digits, and a whole second gives no fraction at all.
const TimeCase kTimeCases[] = {
    {"whole_second", 0ns, "2026-01-31T12:00:00Z"},
    {"milliseconds", 120ms, "2026-01-31T12:00:00.120Z"},
    {"microsecond", 1us, "2026-01-31T12:00:00.000001Z"},
    {"nanosecond", 1ns, "2026-01-31T12:00:00.000000001Z"},
};

class EventTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(EventTime, HasTheFewestExactFractionDigits) {
  DlpEvent e = sample();
  e.timestamp = kNoon + GetParam().past_noon;
  Result<std::string> line = event_json(e);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("\"timestamp\":\"" + GetParam().text + "\""), std::string::npos) << *line;
}

INSTANTIATE_TEST_SUITE_P(Cases, EventTime, ::testing::ValuesIn(kTimeCases), test::CaseName{});

// A path that is not valid UTF-8 makes event_json return an error, so no line is produced.
TEST(EventJson, AFilePathThatIsNotUtf8CannotBeWritten) {
  DlpEvent e = sample();
  e.file_path = std::string("/tmp/\xff.txt");
  Result<std::string> line = event_json(e);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().what(), "path contains invalid UTF-8 characters");
}

// --- Reading ----------------------------------------------------------------------------

// The sample line with one piece replaced.
std::string sample_with(const std::string& from, const std::string& to) {
  // Only the first occurrence of from is replaced. The EXPECT catches a mistyped from, which would
  // otherwise silently leave the sample line unchanged.
  std::string line = kSampleLine;
  const auto at = line.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) line.replace(at, from.size(), to);
  return line;
}

// This is the positional form: thirteen values in key order. Findings may come as arrays or as
// objects with keys in any order, and an unknown key in an object ("x") is skipped. It decodes to
// the same event as the sample.
const std::string kArrayForm =
    R"(["ev-1","2026-01-31T12:00:00Z","cloud_sync","outbound","/Users/ana/Dropbox/q3 \"final\".xlsx",)"
    R"(18446744073709551615,null,null,"pending",null,null,[["CREDIT_CARD",5,"critical"],)"
    R"({"severity":"low","match_count":3,"entity":"EMAIL","x":[1]}],"critical"])";

struct ReadCase {
  std::string name;
  std::string line;
  bool readable;
};

// The reader is strict about structure: it rejects repeated keys, missing required keys, enum
// names in the wrong case, and sizes or counts that are not plain non-negative integers within 64
// bits. It is lenient about times as long as a zone is given; for example, 14:00+02:00 is read as
// 12:00Z.
const ReadCase kReadCases[] = {
    {"stored_form", kSampleLine, true},
    {"array_form", kArrayForm, true},
    {"array_of_twelve",
     R"(["ev-1","2026-01-31T12:00:00Z","cloud_sync","outbound","/p",1,null,null,"pending",null,null,[]])",
     false},
    {"array_of_fourteen", kArrayForm.substr(0, kArrayForm.size() - 1) + ",null]", false},
    {"white_space_around", " \t" + kSampleLine + " \r", true},
    {"unknown_key_skipped", sample_with(R"({"id")", R"({"extra":{"deep":[1,{"a":null}]},"id")"), true},
    {"optional_keys_missing", sample_with(R"("drive_label":null,"process":null,)", ""), true},
    {"repeated_field", sample_with(R"({"id":"ev-1")", R"({"id":"ev-1","id":"ev-2")"), false},
    {"required_field_missing", sample_with(R"("direction":"outbound",)", ""), false},
    {"enum_as_object_with_null", sample_with(R"("channel":"cloud_sync")", R"("channel":{"cloud_sync":null})"),
     true},
    {"enum_object_with_value", sample_with(R"("channel":"cloud_sync")", R"("channel":{"cloud_sync":1})"),
     false},
    {"enum_other_case", sample_with(R"("channel":"cloud_sync")", R"("channel":"Cloud_sync")"), false},
    {"size_negative", sample_with("18446744073709551615", "-1"), false},
    {"size_negative_zero", sample_with("18446744073709551615", "-0"), false},
    {"match_count_negative_zero", sample_with(R"("match_count":5)", R"("match_count":-0)"), false},
    {"size_fraction", sample_with("18446744073709551615", "1.0"), false},
    {"size_exponent", sample_with("18446744073709551615", "1e3"), false},
    {"size_too_large", sample_with("18446744073709551615", "18446744073709551616"), false},
    {"findings_null", sample_with(R"("findings":[)", R"("findings":null,"x":[)"), false},
    {"time_with_offset", sample_with("2026-01-31T12:00:00Z", "2026-01-31T14:00:00+02:00"), true},
    {"time_with_space_and_utc", sample_with("2026-01-31T12:00:00Z", "2026-01-31 12:00:00 utc"), true},
    {"time_lower_t_blanks_before_zone", sample_with("2026-01-31T12:00:00Z", "2026-01-31t12:00:00.5  Z"),
     true},
    {"time_without_zone", sample_with("2026-01-31T12:00:00Z", "2026-01-31T12:00:00"), false},
    {"raw_control_character", sample_with("ev-1", "ev\x01"), false},
    {"unicode_escapes", sample_with("ev-1", "\\u00e9\\ud83d\\ude00"), true},
    {"trailing_text", kSampleLine + " x", false},
    {"not_an_object", "42", false},
};

class EventRead : public ::testing::TestWithParam<ReadCase> {};

// Every readable case must decode to the sample. There are two exceptions: unicode_escapes has a
// different id, and the lower-case-t case carries a .5 fraction, so its expected time is noon plus
// 500 ms. Only that case would write back a different timestamp, so it skips the round trip.
TEST_P(EventRead, AcceptsOnlyTheToleratedForms) {
  std::optional<DlpEvent> event = parse_event_line(GetParam().line);
  EXPECT_EQ(event.has_value(), GetParam().readable);
  if (event && GetParam().name != "unicode_escapes") {
    DlpEvent expected = sample();
    if (GetParam().name == "time_lower_t_blanks_before_zone") expected.timestamp = kNoon + 500ms;
    EXPECT_EQ(*event, expected);
    // Written back in the stored form.
    if (GetParam().name != "time_lower_t_blanks_before_zone") {
      EXPECT_EQ(event_json(*event), kSampleLine);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EventRead, ::testing::ValuesIn(kReadCases), test::CaseName{});

// The quick key reader may only accept lines that the full reader reads and the writer
// writes back byte for byte, with the same key.
TEST(StoredEventKey, AcceptsExactlyTheStoredForm) {
  std::vector<std::string> lines;
  for (const ReadCase& c : kReadCases) lines.push_back(c.line);
  // Of these times the writer itself produces only .500, .000001 and .000000001. The forms .5,
  // .000 and .100000 are readable but written differently. The other four are an impossible date,
  // hour or second, or a lower-case t.
  for (const char* time :
       {"2026-01-31T12:00:00.500Z", "2026-01-31T12:00:00.5Z", "2026-01-31T12:00:00.000Z",
        "2026-01-31T12:00:00.000001Z", "2026-01-31T12:00:00.100000Z", "2026-01-31T12:00:00.000000001Z",
        "2026-02-30T12:00:00Z", "2026-01-31T24:00:00Z", "2026-01-31T12:00:60Z", "2026-01-31t12:00:00Z"}) {
    lines.push_back(sample_with("2026-01-31T12:00:00Z", time));
  }
  for (const char* id : {"a\\u0001b", "a\\u001F", "a\\u0009", "a\\/b", "\\\"q\\\\", "\x7f\u00e9", "\xc3"}) {
    lines.push_back(sample_with("\"ev-1\"", "\"" + std::string(id) + "\""));
  }
  // Leading zeros and a value past 64 bits do not survive the round trip, so only 0 and the value
  // just below the maximum count.
  for (const char* size : {"0", "00", "01", "18446744073709551614", "99999999999999999999"}) {
    lines.push_back(sample_with("18446744073709551615", size));
  }
  // An unknown key is skipped when read but never written back, so this line cannot be in the
  // stored form.
  lines.push_back(sample_with(R"("findings":[)", R"("findings":[],"x":[)"));
  lines.push_back(sample_with(R"("decided_at":null)", R"("decided_at":"2026-01-31T12:00:01.250Z")"));
  // Two near misses: one line lacks its closing brace, and one has a trailing blank.
  lines.push_back(kSampleLine.substr(0, kSampleLine.size() - 1));
  lines.push_back(sample_with(R"("severity":"critical"})", R"("severity":"critical"} )"));

  std::size_t accepted = 0;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // The quick key, read from the line's beginning, agrees with every line that can be read.
    std::optional<EventKey> quick = quick_event_key(line);
    // The quick key is only compared when both readers succeed. It may answer for lines that
    // stored_event_key refuses, but then its fields must match the full read.
    if (std::optional<DlpEvent> readable = parse_event_line(line); readable && quick) {
      EXPECT_EQ(quick->timestamp, readable->timestamp);
      EXPECT_EQ(quick->channel, readable->channel);
      EXPECT_EQ(quick->decision, readable->decision);
    }
    // A stored key is a promise: the line reads fully, writes back identically, and has the same
    // timestamp, channel and decision.
    std::optional<EventKey> key = stored_event_key(line);
    if (!key) continue;
    ++accepted;
    std::optional<DlpEvent> event = parse_event_line(line);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event_json(*event), line);
    EXPECT_EQ(key->timestamp, event->timestamp);
    EXPECT_EQ(key->channel, event->channel);
    EXPECT_EQ(key->decision, event->decision);
  }
  // The stored line, the fractions .500, .000001 and .000000001, three escape forms, two
  // sizes and a decided_at.
  EXPECT_EQ(accepted, 10u);
}

// The keyed readers read a stored timestamp's digits and calendar on their own (a fixed layout
// checked a word at a time, the date by arithmetic): on every text they must agree with the
// full reader, and accept the stored form exactly.
struct StoredTimeCase {
  std::string name;
  std::string time;  // in place of the sample's timestamp text
  bool stored;       // the line is then exactly in the stored form
};

// These cases probe the calendar edges. Year 0000 is a leap year because it divides by 400, 1900
// is not, and 1969 lies before the epoch. A fraction counts as stored only with 3, 6 or 9 digits
// and not more than needed, so .100000 and .000 fail.
const StoredTimeCase kStoredTimeCases[] = {
    {"epoch", "1970-01-01T00:00:00Z", true},
    {"just_before_the_epoch", "1969-12-31T23:59:59.999Z", true},
    {"first_instant", "0000-01-01T00:00:00Z", true},
    {"leap_day_of_year_zero", "0000-02-29T12:00:00Z", true},
    {"first_of_march_of_year_zero", "0000-03-01T00:00:00Z", true},
    {"last_instant", "9999-12-31T23:59:59.999999999Z", true},
    {"leap_day_every_fourth_year", "2024-02-29T08:30:00Z", true},
    {"leap_day_every_four_hundredth_year", "2000-02-29T23:59:59Z", true},
    {"no_leap_day_in_a_century", "1900-02-29T00:00:00Z", false},
    {"no_leap_day_in_a_common_year", "2023-02-29T00:00:00Z", false},
    {"end_of_february", "2023-02-28T23:59:59.000001Z", true},
    {"end_of_january", "2026-01-31T00:00:00Z", true},
    {"thirty_first_of_april", "2026-04-31T00:00:00Z", false},
    {"end_of_december", "2026-12-31T23:59:59Z", true},
    {"month_zero", "2026-00-10T00:00:00Z", false},
    {"month_thirteen", "2026-13-01T00:00:00Z", false},
    {"day_zero", "2026-01-00T00:00:00Z", false},
    {"hour_twenty_four", "2026-01-31T24:00:00Z", false},
    {"minute_sixty", "2026-01-31T12:60:00Z", false},
    {"second_sixty", "2026-01-31T12:00:60Z", false},
    {"colon_for_a_digit", "2026-01-3:T12:00:00Z", false},
    {"slash_for_a_digit", "2026-01-31T1/:00:00Z", false},
    {"slashes_for_hyphens", "2026/01/31T12:00:00Z", false},
    {"high_byte_for_a_digit", "2026-01-31T12:00:0\u00ffZ", false},
    {"raw_high_byte_before_a_digit",
     "2026\xfa"
     "01-31T12:00:00Z",
     false},
    {"letter_o_for_zero", "2026-01-31T12:O0:00Z", false},
    {"short_year", "226-01-31T12:00:00Z", false},
    {"milliseconds", "2026-01-31T12:00:00.120Z", true},
    {"microseconds", "2026-01-31T12:00:00.000120Z", true},
    {"nanoseconds", "2026-01-31T12:00:00.123456789Z", true},
    {"two_fraction_digits", "2026-01-31T12:00:00.12Z", false},
    {"four_fraction_digits", "2026-01-31T12:00:00.1234Z", false},
    {"ten_fraction_digits", "2026-01-31T12:00:00.1234567890Z", false},
    {"fraction_with_fewer_digits_possible", "2026-01-31T12:00:00.100000Z", false},
    {"zero_fraction", "2026-01-31T12:00:00.000Z", false},
    {"empty_fraction", "2026-01-31T12:00:00.Z", false},
    {"lower_case_zone", "2026-01-31T12:00:00z", false},
    {"offset_zone", "2026-01-31T12:00:00+00:00", false},
    {"space_before_zone", "2026-01-31T12:00:00 Z", false},
    {"no_zone", "2026-01-31T12:00:00", false},
    {"ends_inside_the_date", "2026-01", false},
};

class StoredEventTime : public ::testing::TestWithParam<StoredTimeCase> {};

// Each time is tried both as the timestamp and as decided_at. The stored flag must equal an exact
// write-back, and the stored key must exist exactly when that write-back holds.
TEST_P(StoredEventTime, KeyedReadersAgreeWithTheFullReader) {
  const std::string& time = GetParam().time;
  for (const bool decided_at : {false, true}) {
    SCOPED_TRACE(decided_at ? "as decided_at" : "as timestamp");
    const std::string line = decided_at
                                 ? sample_with(R"("decided_at":null)", R"("decided_at":")" + time + "\"")
                                 : sample_with("2026-01-31T12:00:00Z", time);
    const std::optional<DlpEvent> event = parse_event_line(line);
    const bool written_back = event && event_json(*event) == line;
    EXPECT_EQ(written_back, GetParam().stored);
    const std::optional<EventKey> key = stored_event_key(line);
    EXPECT_EQ(key.has_value(), written_back);
    if (key && event) {
      EXPECT_EQ(key->timestamp, event->timestamp);
    }
    const std::optional<EventKey> quick = quick_event_key(line);
    // The quick key is checked only in the timestamp position; decided_at is not part of what it
    // reads for the timestamp.
    if (!decided_at) {
      // The quick key reads the timestamp too, and answers for every line in the stored form.
      if (written_back) {
        EXPECT_TRUE(quick.has_value());
      }
      if (quick && event) {
        EXPECT_EQ(quick->timestamp, event->timestamp);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StoredEventTime, ::testing::ValuesIn(kStoredTimeCases), test::CaseName{});

// "\r\n" ends the first line with its \r dropped. The whitespace-only line, the empty line and
// "not json" are skipped, and the last line, in array form, is read without a final line feed.
// That gives two events.
TEST(EventsText, SplitsLinesSkipsBlankAndUnreadableOnesAndReadsALastLineWithoutLineFeed) {
  const std::string text = kSampleLine + "\r\n \t\n\nnot json\n" + kArrayForm;
  std::vector<DlpEvent> events = parse_events_text(text);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], sample());
  EXPECT_EQ(events[1], sample());
}

struct TempCase {
  std::string name;
  std::string events;
  std::string temp;
};

// The last extension is replaced by .jsonl.tmp, or .jsonl.tmp is added when there is none. A name
// such as ".events" counts as having no extension, following std::filesystem, and "a.b.c" loses
// only ".c".
const TempCase kTempCases[] = {
    {"default_name", "/d/dlp_events.jsonl", "/d/dlp_events.jsonl.tmp"},
    {"no_extension", "/d/events", "/d/events.jsonl.tmp"},
    {"only_a_leading_point", "/d/.events", "/d/.events.jsonl.tmp"},
    {"other_extension", "/d/events.log", "/d/events.jsonl.tmp"},
    {"two_points", "/d/a.b.c", "/d/a.b.jsonl.tmp"},
};

class EventsTempPath : public ::testing::TestWithParam<TempCase> {};

TEST_P(EventsTempPath, ReplacesTheExtension) {
  EXPECT_EQ(events_temp_path(GetParam().events), fs::path(GetParam().temp));
}

INSTANTIATE_TEST_SUITE_P(Cases, EventsTempPath, ::testing::ValuesIn(kTempCases), test::CaseName{});

// --- The file operations ----------------------------------------------------------------

TEST(EventsFile, AppendCreatesTheDirectoriesAndReadGivesTheEventsBack) {
  // Reading a file that does not exist gives no events rather than an error; the first append then
  // creates data/sub.
  TempDir dir;
  const fs::path path = dir.path() / "data/sub/dlp_events.jsonl";
  EXPECT_TRUE(read_event_file(path).empty());
  ASSERT_TRUE(append_event_line(path, sample()));
  DlpEvent second = sample();
  second.id = "ev-2";
  ASSERT_TRUE(append_event_line(path, second));
  EXPECT_EQ(read_file(path), kSampleLine + "\n" + sample_with("ev-1", "ev-2") + "\n");
  EXPECT_EQ(read_event_file(path), (std::vector<DlpEvent>{sample(), second}));

  // The refused append writes nothing, so the file still holds exactly the two earlier events.
  DlpEvent bad = sample();
  bad.file_path = std::string("/x/\xfe");
  Status refused = append_event_line(path, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_event_file(path).size(), 2u);
}

// A single invalid byte makes the whole file read as empty, not only its line. parse_events_text,
// by contrast, skips unreadable lines one at a time.
TEST(EventsFile, AFileWithOneInvalidByteReadsAsEmpty) {
  TempDir dir;
  const fs::path path = dir.write("dlp_events.jsonl", kSampleLine + "\n\xff\n");
  EXPECT_TRUE(read_event_file(path).empty());
}

// A stale temporary file is overwritten and then renamed over the target, so it is gone
// afterwards. Rewriting with no events leaves an empty file rather than removing it.
TEST(EventsFile, RewriteReplacesTheFileThroughItsTemporaryName) {
  TempDir dir;
  const fs::path path = dir.write("dlp_events.jsonl", "old\n");
  dir.write("dlp_events.jsonl.tmp", "left by a failed pass");
  ASSERT_TRUE(rewrite_event_file(path, {sample(), sample()}));
  EXPECT_EQ(read_file(path), kSampleLine + "\n" + kSampleLine + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "dlp_events.jsonl.tmp"));
  ASSERT_TRUE(rewrite_event_file(path, {}));
  EXPECT_EQ(read_file(path), "");
}

}  // namespace
}  // namespace quorvi::dlp
