#include "common/posture/patches.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_posture_tools.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::posture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeProcessRunner;
using test::PrintTo;

std::string fixture(std::string_view name) {
  return test::read_file(fs::path(QUORVI_STANDIN_FIXTURES) / name);
}

// Argument lists of the two listings; scripted answers and the expected call order both use them.
const std::vector<std::string> kHistoryArgs = {"--history", "--all"};
const std::vector<std::string> kListArgs = {"-l", "--no-scan"};

// --- the history listing -----------------------------------------------------------------

TEST(ParseHistory, ReadsEveryRowFormOfTheCannedListing) {
  const std::vector<HistoryRow> expected = {
      {"macOS Sonoma 14.5", "14.5", "05/14/2024, 10:12:33"},
      {"XProtectPlistConfigData", "2193", "06/04/2024, 09:01:02"},
      {"Safari Security Update", "17.5", "05/20/2024, 18:40:11"},
      {"Rapid Security Response Hotfix", "14.5 (a)", ""},
      {"Background Task Management Hotfix", "1.1", "04/02/2024, 08:15:00"},
      {"Printer Driver Update", "5.0", "01/10/2024, 11:00:00"},
      {"Gatekeeper Compatibility Data", "181", "03/11/2024, 07:30:45"},
      // After a second "---" line, with a CR LF line end.
      {"MRT Configuration Data", "1.93", "02/29/2024, 12:00:00"},
  };
  EXPECT_EQ(parse_history(fixture("softwareupdate-history.txt")), expected);
}

struct HistoryCase {
  const char* name;
  std::string output;
  std::vector<HistoryRow> rows;
};

// Rows are read only after a "---" line. Each row needs at least a name and a version, separated
// by more than a single space. A missing date becomes "" and pieces after the third are dropped,
// so a cut-off one-piece line yields nothing.
const HistoryCase kHistoryCases[] = {
    {"no_table_opener_reads_nothing", "Example Suite  3.2  01/01/2024\n", {}},
    {"rows_before_the_opener_are_ignored", "A  1\n---\nB  2\n", {{"B", "2", ""}}},
    {"extra_pieces_are_ignored", "---\nA  1  d  e\n", {{"A", "1", "d"}}},
    {"tabs_and_blank_lines", "---\n\n   \nA  1\t\n", {{"A", "1", ""}}},
    {"garbled_truncated_output", "---\nExample Su", {}},
    {"empty_output", "", {}},
};

class HistoryCases : public testing::TestWithParam<HistoryCase> {};
TEST_P(HistoryCases, Parse) { EXPECT_EQ(parse_history(GetParam().output), GetParam().rows); }
INSTANTIATE_TEST_SUITE_P(Cases, HistoryCases, testing::ValuesIn(kHistoryCases), test::CaseName{});

struct TypeCase {
  const char* name;
  const char* display_name;
  const char* patch_type;
};
// Case-sensitive words decide the type. "Security" beats "Update", "Hotfix" gives Hotfix, and
// anything else, lower-case "update" included, defaults to Security.
const TypeCase kTypeCases[] = {
    {"update", "Printer Update", "Update"},
    {"security_wins_over_update", "Safari Security Update", "Security"},
    {"hotfix", "Response Hotfix", "Hotfix"},
    {"none_of_the_words", "XProtect", "Security"},
    {"lower_case_does_not_count", "printer update", "Security"},
};
class PatchTypeCases : public testing::TestWithParam<TypeCase> {};
TEST_P(PatchTypeCases, InstalledEntry) {
  PatchEntry e = installed_entry({GetParam().display_name, "1", ""});
  EXPECT_EQ(e.patch_type, GetParam().patch_type);
}
INSTANTIATE_TEST_SUITE_P(Cases, PatchTypeCases, testing::ValuesIn(kTypeCases), test::CaseName{});

// The id is name plus version, and the name joins that id to the display name with " - ". The
// severity is an em dash, kb_id repeats the id, and an installed row has no size.
TEST(InstalledEntry, JoinsKeyNameAndDate) {
  EXPECT_EQ(installed_entry({"Example Suite", "3.2", "05/14/2024, 10:12:33"}),
            (PatchEntry{"Example Suite 3.2", "Example Suite 3.2 - Example Suite", "Security", "\u2014",
                        "05/14/2024, 10:12:33", "installed", "Example Suite 3.2", std::nullopt}));
}

// --- the availability listing -------------------------------------------------------------

TEST(ParseAvailable, ReadsEveryLineFormOfTheCannedListing) {
  const std::vector<OfferedUpdate> expected = {
      {"macOS Sonoma 14.6-23G80", "macOS Sonoma 14.6", 1'503'973'376, true},
      // "Recommended: YES," (the line's final comma) is not exactly "Recommended: YES".
      {"Safari17.6SonomaAuto-17.6", "Safari", 158'201ull * 1024, false},
      {"Command Line Tools for Xcode-15.3", "Command Line Tools for Xcode", 12'582'912, true},
      // A label that no title line follows gives way to the next label; "12.5MB" is no size.
      {"XProtectPayloads-2195", "XProtectPayloads", std::nullopt, false},
      {"", "Unlabelled Printer Driver", 512'000, false},
      {std::nullopt, "Orphan Title Line", std::nullopt, true},
  };
  EXPECT_EQ(parse_available(fixture("softwareupdate-list.txt")), expected);
}

// Output without a complete label or "Title:" line yields no entries.
TEST(ParseAvailable, GarbledOutputGivesNothing) {
  EXPECT_TRUE(parse_available("Software Update Tool\n* Lab").empty());
  EXPECT_TRUE(parse_available("\x01\x02 Title without colon\n").empty());
}

struct SizeCase {
  const char* name;
  const char* text;
  std::optional<std::uint64_t> bytes;
};
// A bare number counts in KiB, the unit's case is ignored and every unit is a power of 1024, e.g.
// 1468724 × 1024 = 1'503'973'376. Fractions and unknown units give nothing, and so does a product
// past 64 bits: 18014398509481984 is 2^54, and × 1024 it reaches 2^64.
const SizeCase kSizeCases[] = {
    {"kib", "1468724KiB", 1'503'973'376},
    {"mib", "12MiB", 12'582'912},
    {"blank_before_unit", "500 KiB", 512'000},
    {"no_unit", "7", 7168},
    {"gb_any_case", "2Gb", 2'147'483'648},
    {"fraction", "12.5MB", std::nullopt},
    {"unknown_unit", "3TB", std::nullopt},
    {"no_digits", "KiB", std::nullopt},
    {"empty", "", std::nullopt},
    {"number_too_large", "99999999999999999999KiB", std::nullopt},
    {"bytes_overflow", "18014398509481984KiB", std::nullopt},
};
class SizeCases : public testing::TestWithParam<SizeCase> {};
TEST_P(SizeCases, Parse) { EXPECT_EQ(parse_size_bytes(GetParam().text), GetParam().bytes); }
INSTANTIATE_TEST_SUITE_P(Cases, SizeCases, testing::ValuesIn(kSizeCases), test::CaseName{});

// A recommended update is "Important" and any other is "Optional". The label becomes both id and
// kb_id, while an empty label takes the id passed in and leaves kb_id null.
TEST(OfferedEntry, LabelledAndUnlabelled) {
  PatchEntry labelled =
      offered_entry({"Example Suite 3.3-1A2", "Example Suite 3.3", 1'503'973'376, true}, "u");
  EXPECT_EQ(labelled, (PatchEntry{"Example Suite 3.3-1A2", "Example Suite 3.3", "Security", "Important", "",
                                  "pending", "Example Suite 3.3-1A2", 1'503'973'376}));
  PatchEntry empty_label = offered_entry({"", "T", std::nullopt, false}, "fresh-id");
  EXPECT_EQ(empty_label.id, "fresh-id");
  EXPECT_EQ(empty_label.kb_id, std::nullopt);
  EXPECT_EQ(empty_label.severity, "Optional");
}

// Checks the text shape of a version-4 UUID: 36 characters, '4' at index 14, one of 8, 9, a or b
// at index 19, lower case throughout, and two calls that differ.
TEST(RandomUuid, IsVersionFourAndFresh) {
  const std::string a = random_uuid();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(a, text::ascii_lower(a));
  EXPECT_NE(a, random_uuid());
}

// --- classification of an install's output --------------------------------------------------

struct ClassifyCase {
  const char* name;
  const char* output;
  std::optional<std::string> label;
  bool success;
  const char* text;
};
// Root-permission text is checked before "No updates are available", and "no such update" matches
// in any case. Success needs a line that is exactly "Done." or one that starts with "Done with";
// "restart" or "redemarrage" adds the reboot note. An unrecognised output is trimmed and its lines
// are joined with " | " in the error.
const ClassifyCase kClassifyCases[] = {
    {"no_such_update_labelled", "L: No Such Update", "L", false,
     "mise a jour \u00ab L \u00bb inconnue de softwareupdate"},
    {"no_such_update_unlabelled", "no such update", std::nullopt, false,
     "mise a jour inconnue de softwareupdate"},
    {"root_comes_before_no_updates", "No updates are available\nmust be run as root", std::nullopt, false,
     "softwareupdate exige les droits root"},
    {"owner_or_root", "must be owner or root", "L", false, "softwareupdate exige les droits root"},
    {"nothing_to_install", "No new software available.", "L", true, "aucune mise a jour a installer"},
    {"done_with_blank_lines_after", "Installing\nDone.\n\n  \n", "L", true, "L installee"},
    {"done_with", "Done with L", std::nullopt, true, "mises a jour installees"},
    {"done_then_restart_labelled", "Done with L\nPlease restart.", "L", true,
     "L installee \u2014 redemarrage necessaire pour l'appliquer"},
    {"done_then_redemarrer_unlabelled", "\nDone.\nredemarrage", std::nullopt, true,
     "mises a jour installees \u2014 redemarrage necessaire"},
    {"done_without_point", "  Installing\r\nfinished done  ", "L", false,
     "resultat de softwareupdate non reconnu : Installing\r | finished done"},
    {"empty_output", "\n", std::nullopt, false, "resultat de softwareupdate non reconnu : "},
};
class ClassifyCases : public testing::TestWithParam<ClassifyCase> {};
TEST_P(ClassifyCases, Classify) {
  const ClassifyCase& c = GetParam();
  Result<std::string> r = classify_softwareupdate_output(c.output, c.label);
  ASSERT_EQ(r.has_value(), c.success);
  // Compares the message or the error text, whichever the result holds.
  EXPECT_EQ(r ? *r : r.error().what(), c.text);
}
INSTANTIATE_TEST_SUITE_P(Cases, ClassifyCases, testing::ValuesIn(kClassifyCases), test::CaseName{});

// --- the record and its file -----------------------------------------------------------------

TEST(PatchInfoJson, FileFormWritesNullsAndHeartbeatFormLeavesOutLastScan) {
  // One installed and two pending entries, so recount gives 1 deployed, 2 available and a rate of
  // 1/3 × 100.
  PatchInfo info;
  info.patches.push_back(installed_entry({"A", "1", ""}));
  info.patches.push_back(offered_entry({std::nullopt, "B", std::nullopt, false}, "id-b"));
  info.patches.push_back(offered_entry({std::nullopt, "C", std::nullopt, false}, "id-c"));
  info.recount();
  EXPECT_EQ(
      json::dump_compact(patch_info_json(info)),
      R"({"total_endpoints":1,"patches_available":2,"patches_deployed":1,"compliance_rate":33.33333333333333,)"
      R"("last_scan":null,"patches":[{"id":"A 1","name":"A 1 - A","patch_type":"Security","severity":")"
      "\u2014"
      R"(",)"
      R"("release_date":"","status":"installed","kb_id":"A 1","size_bytes":null},{"id":"id-b","name":"B",)"
      R"("patch_type":"Security","severity":"Optional","release_date":"","status":"pending","kb_id":null,)"
      R"("size_bytes":null},{"id":"id-c","name":"C","patch_type":"Security","severity":"Optional",)"
      R"("release_date":"","status":"pending","kb_id":null,"size_bytes":null}]})");
  // The heartbeat form drops last_scan while it is absent but keeps it once set. The file form,
  // parsed again, must equal the record.
  Json heartbeat = patch_info_json(info, AbsentLastScan::Omitted);
  EXPECT_FALSE(heartbeat.contains("last_scan"));
  info.last_scan = "2030-01-01T00:00:00+00:00";
  EXPECT_EQ(patch_info_json(info, AbsentLastScan::Omitted)["last_scan"], "2030-01-01T00:00:00+00:00");
  EXPECT_EQ(parse_patch_info(json::dump_pretty(patch_info_json(info))).value(), info);
}

// The rate is deployed entries over all entries: 100 with none, and here 1 of 5 gives 20. Only
// exact lower-case statuses count; "pending" and "downloaded" are available, while "failed" and
// "Installed" are neither.
TEST(PatchInfoRecount, CountsStatusesExactly) {
  PatchInfo info;
  info.recount();
  EXPECT_EQ(info.total_endpoints, 1u);
  EXPECT_EQ(info.compliance_rate, 100.0);
  for (const char* status : {"installed", "pending", "downloaded", "failed", "Installed"}) {
    PatchEntry e;
    e.status = status;
    info.patches.push_back(e);
  }
  info.recount();
  EXPECT_EQ(info.patches_deployed, 1u);
  EXPECT_EQ(info.patches_available, 2u);
  EXPECT_EQ(info.compliance_rate, 20.0);
}

struct ReadCase {
  const char* name;
  const char* text;
  bool readable;
};
// Parsing is strict. It needs the three counters and the patches array, each counter must fit in
// 32 bits (4294967296 is 2^32), and it refuses duplicate keys, entries without a status, trailing
// non-blank text and the array form.
const ReadCase kReadCases[] = {
    {"minimal", R"({"total_endpoints":1,"patches_available":0,"patches_deployed":0,"patches":[]} )", true},
    {"empty_object", "{}", false},
    {"counter_out_of_range",
     R"({"total_endpoints":4294967296,"patches_available":0,"patches_deployed":0,"patches":[]})", false},
    {"duplicate_key",
     R"({"total_endpoints":1,"total_endpoints":1,"patches_available":0,"patches_deployed":0,"patches":[]})",
     false},
    {"entry_without_status",
     R"({"total_endpoints":1,"patches_available":0,"patches_deployed":0,"patches":[{"id":"a","name":"","patch_type":"","severity":"","release_date":""}]})",
     false},
    {"trailing_garbage", R"({"total_endpoints":1,"patches_available":0,"patches_deployed":0,"patches":[]}x)",
     false},
    {"array_form", "[1,0,0,0.0,null,[]]", false},
    {"truncated", R"({"total_endpoints":1,"patches_av)", false},
};
class ReadCases : public testing::TestWithParam<ReadCase> {};
TEST_P(ReadCases, Parse) { EXPECT_EQ(parse_patch_info(GetParam().text).has_value(), GetParam().readable); }
INSTANTIATE_TEST_SUITE_P(Cases, ReadCases, testing::ValuesIn(kReadCases), test::CaseName{});

// --- the manager ---------------------------------------------------------------------------

class PatchManagerTest : public testing::Test {
 protected:
  fs::path data_dir() const { return dir_.path() / "data"; }
  fs::path record() const { return data_dir() / "patches.json"; }
  // Reads the record back from disk, so a test sees what was saved rather than the manager's
  // memory.
  PatchInfo stored() const { return parse_patch_info(test::read_file(record())).value(); }
  // Both listings exit 0 with the given texts.
  void answer_listings(std::string history, std::string list) {
    runner_->answer(std::nullopt, kHistoryArgs, FakeProcessRunner::exited(0, std::move(history)));
    runner_->answer(std::nullopt, kListArgs, FakeProcessRunner::exited(0, std::move(list)));
  }
  void answer_install(std::string output, int code = 0) {
    runner_->answer(std::nullopt, {"--install"}, FakeProcessRunner::exited(code, std::move(output)));
  }
  // A manager opened on the data folder, with one scan done.
  PatchManager scanned() {
    PatchManager m = PatchManager::open(data_dir());
    EXPECT_TRUE(m.scan(tools_));
    return m;
  }

  test::TempDir dir_;
  std::shared_ptr<FakeProcessRunner> runner_ = std::make_shared<FakeProcessRunner>();
  // A fixed time 250 ms past a whole second, which scan stores in last_scan as ".250".
  std::shared_ptr<test::ManualClock> clock_ =
      std::make_shared<test::ManualClock>(UtcTime(std::chrono::seconds(1'893'456'000)) + 250ms);
  PostureTools tools_ = test::fake_posture_tools(runner_, clock_);
  test::LogCapture logs_;
};

// Opening only creates the folder; the record appears at the first save.
TEST_F(PatchManagerTest, OpenCreatesTheDirectoryAndWritesNothing) {
  PatchManager m = PatchManager::open(data_dir());
  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(m.snapshot(), PatchInfo{});
  EXPECT_TRUE(logs_.records().empty());
}

// "{}" lacks required fields and is taken as empty without a warning. The second text has every
// field but still fails to read, logs one warning, and also gives the empty record.
TEST_F(PatchManagerTest, OpenFallsBackToTheEmptyRecord) {
  dir_.write("data/patches.json", "{}");
  EXPECT_EQ(PatchManager::open(data_dir()).snapshot(), PatchInfo{});
  EXPECT_TRUE(logs_.records().empty());
  dir_.write(
      "data/patches.json",
      "{\"total_endpoints\":1,\"patches_available\":0,\"patches_deployed\":0,\"patches\":[],\"x\":\"\xff\"}");
  EXPECT_EQ(PatchManager::open(data_dir()).snapshot(), PatchInfo{});
  EXPECT_EQ(logs_.count("Failed to read patches.json, starting fresh"), 1u);
}

TEST_F(PatchManagerTest, ScanOfTheCannedListings) {
  answer_listings(fixture("softwareupdate-history.txt"), fixture("softwareupdate-list.txt"));
  PatchManager m = PatchManager::open(data_dir());
  // Counts are (installed, available): 8 history rows and 6 offered lines. The rate is 8/14 × 100
  // because every entry is in the total.
  auto counts = m.scan(tools_);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::pair<std::size_t, std::size_t>{8, 6}));
  const PatchInfo info = stored();
  EXPECT_EQ(info, m.snapshot());
  EXPECT_EQ(info.total_endpoints, 1u);
  EXPECT_EQ(info.patches_deployed, 8u);
  EXPECT_EQ(info.patches_available, 6u);
  EXPECT_EQ(info.compliance_rate, 8.0 / 14.0 * 100.0);
  EXPECT_EQ(info.last_scan, "2030-01-01T00:00:00.250+00:00");
  ASSERT_EQ(info.patches.size(), 14u);
  // History entries come first, then the offered ones in listing order.
  EXPECT_EQ(info.patches[0].id, "macOS Sonoma 14.5 14.5");
  EXPECT_EQ(info.patches[8].id, "macOS Sonoma 14.6-23G80");
  EXPECT_EQ(info.patches[13].name, "Orphan Title Line");
  EXPECT_EQ(info.patches[13].kb_id, std::nullopt);
  // History is listed before availability, each with the listing time limit and empty input.
  EXPECT_EQ(runner_->arg_lists(), (std::vector<std::vector<std::string>>{kHistoryArgs, kListArgs}));
  for (const ProcessSpec& call : runner_->calls()) {
    EXPECT_EQ(call.timeout, std::chrono::milliseconds(kListingTimeLimit));
    EXPECT_EQ(call.stdin_data, std::string());
  }
  // The file is pretty JSON without a final line feed, and no temporary file stays.
  const std::string text = test::read_file(record());
  EXPECT_TRUE(text.starts_with("{\n  \"total_endpoints\": 1,\n"));
  EXPECT_FALSE(text.ends_with("\n"));
  // Only patches.json remains in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);
}

// An unlabelled update gets a random id at each scan, so its id does not stay the same.
TEST_F(PatchManagerTest, UnlabelledUpdatesGetAFreshIdAtEveryScan) {
  answer_listings("", "Title: T, Size: 1K, Recommended: YES\n");
  const std::string first = scanned().snapshot().patches.at(0).id;
  const std::string second = scanned().snapshot().patches.at(0).id;
  EXPECT_NE(first, second);
}

struct FailedListingCase {
  const char* name;
  std::function<void(FakeProcessRunner&)> script;
  std::size_t warnings;
};

ProcessOutcome timed_out() {
  ProcessOutcome o = FakeProcessRunner::killed_by(9);
  o.timed_out = true;
  return o;
}

// A start failure or a timeout fails both listings and logs one warning each. A history that exits
// with failure is discarded without a warning, even though its text holds a row, and an empty list
// adds nothing.
const FailedListingCase kFailedListingCases[] = {
    {"cannot_start",
     [](FakeProcessRunner& r) {
       r.fail_to_start(std::nullopt, {}, "No such file or directory (os error 2)");
     },
     2},
    {"hung_past_the_limit", [](FakeProcessRunner& r) { r.answer(std::nullopt, {}, timed_out()); }, 2},
    {"history_exits_with_failure_and_list_is_empty",
     [](FakeProcessRunner& r) {
       r.answer(std::nullopt, kHistoryArgs, FakeProcessRunner::exited(1, "---\nA  1  d\n"));
       r.answer(std::nullopt, kListArgs, FakeProcessRunner::exited(3, ""));
     },
     0},
};
class FailedListings : public PatchManagerTest, public testing::WithParamInterface<FailedListingCase> {};
// A scan whose listings give nothing still succeeds and saves an empty record, counted as 100
// compliant.
TEST_P(FailedListings, ScanStillWritesAnEmptyCompliantRecord) {
  GetParam().script(*runner_);
  PatchManager m = PatchManager::open(data_dir());
  auto counts = m.scan(tools_);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::pair<std::size_t, std::size_t>{0, 0}));
  const PatchInfo info = stored();
  EXPECT_TRUE(info.patches.empty());
  EXPECT_EQ(info.total_endpoints, 1u);
  EXPECT_EQ(info.compliance_rate, 100.0);
  EXPECT_EQ(logs_.count("softwareupdate --history failed") + logs_.count("softwareupdate -l failed"),
            GetParam().warnings);
}
INSTANTIATE_TEST_SUITE_P(Cases, FailedListings, testing::ValuesIn(kFailedListingCases), test::CaseName{});

// Unlike the history, the availability listing is read even with exit status 1.
TEST_F(PatchManagerTest, OfferedOutputIsReadWhateverItsExitStatus) {
  runner_->answer(std::nullopt, kListArgs, FakeProcessRunner::exited(1, "* Label: L\nTitle: T, Size: 1K\n"));
  EXPECT_EQ(scanned().snapshot().patches_available, 1u);
}

// Blank ids (after trimming) and ids starting with "-" are refused before any run. The refused
// "-a" entry is still marked failed and saved, which takes it out of the available count.
TEST_F(PatchManagerTest, DeployPatchRefusalsNeverRunTheTool) {
  answer_listings("---\nA  1\n", "* Label: -a\nTitle: Dash\n");
  PatchManager m = scanned();
  runner_->clear_calls();
  Result<std::string> empty = m.deploy_patch(tools_, " \t");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().what(), "identifiant de mise a jour vide");
  Result<std::string> dash = m.deploy_patch(tools_, "-a");
  ASSERT_FALSE(dash);
  EXPECT_EQ(dash.error().what(),
            "identifiant refuse : \u00ab -a \u00bb serait pris pour une option de softwareupdate");
  EXPECT_TRUE(runner_->calls().empty());
  EXPECT_EQ(stored().patches.at(1).status, "failed");
  EXPECT_EQ(stored().patches_available, 0u);
}

// The id goes to the tool unchanged, leading blank included, as one argument after "--install" and
// under the install time limit. The record is saved even without an earlier scan.
TEST_F(PatchManagerTest, DeployPatchPassesTheIdAsOneArgument) {
  answer_install("Done with  -a\nDone.");
  PatchManager m = PatchManager::open(data_dir());
  ASSERT_TRUE(m.deploy_patch(tools_, " -a; rm -rf /"));
  ASSERT_EQ(runner_->calls().size(), 1u);
  EXPECT_EQ(runner_->calls()[0].args, (std::vector<std::string>{"--install", " -a; rm -rf /"}));
  EXPECT_EQ(runner_->calls()[0].timeout, std::chrono::milliseconds(kInstallTimeLimit));
  EXPECT_TRUE(fs::exists(record()));
}

// With two entries labelled L, only the first is marked. A failed install logs one warning and
// returns the classified message as its error.
TEST_F(PatchManagerTest, DeployPatchMarksTheFirstEntryOfThatId) {
  answer_listings("", "* Label: L\nTitle: One\n* Label: L\nTitle: Two\n* Label: M\nTitle: Three\n");
  PatchManager m = scanned();
  answer_install("L: No such update", 1);
  Result<std::string> unknown = m.deploy_patch(tools_, "L");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "mise a jour \u00ab L \u00bb inconnue de softwareupdate");
  EXPECT_EQ(logs_.count("installation de correctif en echec"), 1u);
  // Success marks M installed; the second L stays pending and is the one still available.
  answer_install("Done with M\nDone.\n");
  EXPECT_EQ(m.deploy_patch(tools_, "M").value(), "M installee");
  const PatchInfo info = stored();
  EXPECT_EQ(info.patches[0].status, "failed");
  EXPECT_EQ(info.patches[1].status, "pending");
  EXPECT_EQ(info.patches[2].status, "installed");
  EXPECT_EQ(info.patches_available, 1u);
  EXPECT_EQ(info.patches_deployed, 1u);
}

// deploy_all installs with "--install --recommended" and then rescans. The callback rewrites the
// scripted listings during the install, so the rescan sees R in the history and only O offered.
TEST_F(PatchManagerTest, DeployAllInstallsTheRecommendedOnlyAndRescans) {
  answer_listings("", "* Label: R\nTitle: Rec, Recommended: YES\n* Label: O\nTitle: Opt, Recommended: NO\n");
  PatchManager m = scanned();
  // The tool installs R; the next history shows it and the listing no longer offers it.
  runner_->on(std::nullopt, {"--install", "--recommended"}, [this](const ProcessSpec&) {
    answer_listings("---\nRec  1\n", "* Label: O\nTitle: Opt, Recommended: NO\n");
    return Result<ProcessOutcome>(FakeProcessRunner::exited(0, "Done with Rec\nDone."));
  });
  runner_->clear_calls();
  EXPECT_EQ(m.deploy_all(tools_).value(), "mises a jour installees");
  EXPECT_EQ(runner_->arg_lists(),
            (std::vector<std::vector<std::string>>{{"--install", "--recommended"}, kHistoryArgs, kListArgs}));
  const PatchInfo info = stored();
  ASSERT_EQ(info.patches.size(), 2u);
  EXPECT_EQ(info.patches[0].status, "installed");
  EXPECT_EQ(info.patches[1].status, "pending");
  // One installed entry out of two gives 50.
  EXPECT_EQ(info.compliance_rate, 50.0);
}

// A run that hits the time limit fails without a rescan, and its error names the limit.
TEST_F(PatchManagerTest, DeployAllFailureMarksTheRecommendedFailedWithoutRescan) {
  answer_listings("", "* Label: R\nTitle: Rec, Recommended: YES\n* Label: O\nTitle: Opt, Recommended: NO\n");
  PatchManager m = scanned();
  runner_->clear_calls();
  runner_->answer(std::nullopt, {"--install"}, timed_out());
  Result<std::string> r = m.deploy_all(tools_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "softwareupdate n'a pas rendu la main en 2 h \u2014 interrompu");
  // Only the install ran; no listing followed.
  EXPECT_EQ(runner_->calls().size(), 1u);
  // A failure marks every entry that awaited installation, recommended or not.
  EXPECT_EQ(stored().patches[0].status, "failed");
  EXPECT_EQ(stored().patches[1].status, "failed");
}

// A downloaded entry is placed straight into the file. A history listing scripted to fail to start
// does not turn the classified success into an error.
TEST_F(PatchManagerTest, DeployAllCountsDownloadedAsAwaiting) {
  PatchInfo info;
  info.patches = {offered_entry({"D", "D", std::nullopt, true}, "")};
  info.patches[0].status = "downloaded";
  dir_.write("data/patches.json", json::dump_pretty(patch_info_json(info)));
  answer_install("No updates are available.");
  PatchManager m = PatchManager::open(data_dir());
  runner_->on(std::nullopt, kHistoryArgs, [](const ProcessSpec&) {
    return Result<ProcessOutcome>(fail("failed to start softwareupdate: gone"));
  });
  EXPECT_EQ(m.deploy_all(tools_).value(), "aucune mise a jour a installer");
}

// The output and error streams are joined with a line feed, and bad bytes become U+FFFD. A
// non-zero exit still gives the text, and a start failure gets a French prefix.
TEST_F(PatchManagerTest, RunSoftwareupdateJoinsBothOutputs) {
  runner_->answer(std::nullopt, {}, FakeProcessRunner::exited(2, "out\xff", "err"));
  EXPECT_EQ(run_softwareupdate(tools_, "a", "b").value(), "out\uFFFD\nerr");
  runner_->fail_to_start(std::nullopt, {}, "failed to start x: Permission denied");
  EXPECT_EQ(run_softwareupdate(tools_, "a", "b").error().what(),
            "lancement de softwareupdate impossible : failed to start x: Permission denied");
}

// How a run of the tool that did not give its output is told.
struct RunFailureCase {
  std::string name;
  std::function<Result<ProcessOutcome>()> outcome;
  std::string message;
};

// A finished run with "Done." output that also carries a wait or read error, showing that those
// errors win over the output.
ProcessOutcome with_failure(std::optional<Error> wait_error, std::optional<Error> read_error) {
  ProcessOutcome outcome = FakeProcessRunner::exited(0, "Done.");
  outcome.wait_error = std::move(wait_error);
  outcome.read_error = std::move(read_error);
  return outcome;
}

// Each failing step gets its own French prefix ahead of the underlying message; a time-limit kill
// gives a fixed message naming the install limit.
const RunFailureCase kRunFailureCases[] = {
    {"not_started", [] { return Result<ProcessOutcome>(fail("failed to start x: Permission denied")); },
     "lancement de softwareupdate impossible : failed to start x: Permission denied"},
    {"wait_failed",
     [] { return Result<ProcessOutcome>(with_failure(Error::from_errno(ECHILD), std::nullopt)); },
     "attente de softwareupdate impossible : No child processes (os error 10)"},
    {"output_unreadable",
     [] { return Result<ProcessOutcome>(with_failure(std::nullopt, Error::from_errno(EIO))); },
     "lecture de la sortie impossible : Input/output error (os error 5)"},
    {"time_limit",
     [] {
       ProcessOutcome outcome = FakeProcessRunner::killed_by(SIGKILL);
       outcome.timed_out = true;
       return Result<ProcessOutcome>(outcome);
     },
     "softwareupdate n'a pas rendu la main en 2 h \u2014 interrompu"},
};

class RunFailures : public PatchManagerTest, public testing::WithParamInterface<RunFailureCase> {};

// The same outcome is checked through run_softwareupdate directly and through deploy_patch, which
// must pass the message on unchanged and mark R failed.
TEST_P(RunFailures, NameTheStepThatFailedAndMarkTheEntryFailed) {
  answer_listings("", "* Label: R\nTitle: Rec, Recommended: YES\n");
  PatchManager m = scanned();
  // GetParam() can be used in the callback because the runner calls it while the test body is
  // running.
  runner_->on(std::nullopt, {"--install"}, [](const ProcessSpec&) { return GetParam().outcome(); });
  EXPECT_EQ(run_softwareupdate(tools_, "--install", "R").error().what(), GetParam().message);
  Result<std::string> r = m.deploy_patch(tools_, "R");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), GetParam().message);
  EXPECT_EQ(stored().patches[0].status, "failed");
}
INSTANTIATE_TEST_SUITE_P(Cases, RunFailures, testing::ValuesIn(kRunFailureCases), test::CaseName{});

// The real stand-in in its hanging mode: the listing is killed, with its child, at the limit.
TEST(ListingTimeLimit, AHungToolIsKilledWithItsProcessGroup) {
  test::TempDir state;
  state.write("softwareupdate.hang", "");
  PostureTools tools;
  auto system = make_system_process_runner();
  // The stand-in finds its state folder through the environment.
  struct StateRunner : ProcessRunner {
    std::shared_ptr<ProcessRunner> inner;
    std::string dir;
    Result<ProcessOutcome> run(const ProcessSpec& job) override {
      ProcessSpec with_state = job;
      with_state.extra_env.emplace_back("QUORVI_STANDIN_STATE", dir);
      return inner->run(with_state);
    }
  };
  auto runner = std::make_shared<StateRunner>();
  runner->inner = system;
  runner->dir = state.path().string();
  tools.runner = runner;
  tools.softwareupdate = fs::path(QUORVI_STANDINS_DIR) / "softwareupdate";
  // With a 300 ms limit, the error reports "0.3 s". The 30 s bound checks that the wait returned
  // at the limit instead of waiting on the hung tool.
  tools.listing_limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  // run_listing fails with an error that names the path and says its process group was killed.
  Result<ProcessOutcome> r = run_listing(tools, tools.softwareupdate, kHistoryArgs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(),
            tools.softwareupdate.string() + " did not finish within 0.3 s; its process group was killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  test::LogCapture logs;
  PatchManager m = PatchManager::open(state.path() / "data");
  // A scan with the same hanging tool still succeeds with nothing found, logging one warning per
  // listing.
  EXPECT_EQ(m.scan(tools).value(), (std::pair<std::size_t, std::size_t>{0, 0}));
  EXPECT_EQ(logs.count("softwareupdate --history failed"), 1u);
  EXPECT_EQ(logs.count("softwareupdate -l failed"), 1u);
}

}  // namespace
}  // namespace quorvi::posture
