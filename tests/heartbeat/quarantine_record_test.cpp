// The heartbeat's `quarantine` object: the record of the data directory's store, whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "heartbeat/payload.h"
#include "tests/support/case_name.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::heartbeat {
namespace {

namespace fs = std::filesystem;
using test::PrintTo;

// The expected output whenever no usable record exists: four zero counters and an empty item list.
// The cases with no store, an unparsable file, bytes that are not UTF-8, and a negative counter
// all compare against it.
constexpr const char* kEmpty =
    R"({"total_items":0,"files_quarantined":0,"processes_quarantined":0,"items_this_week":0,"items":[]})";

// One row of the table: what "quarantine.json" holds beforehand, the exact compact text the read
// must produce, and whether a "quarantine.json.corrupt-" copy must appear beside it.
struct RecordCase {
  const char* name;
  std::optional<std::string> stored;  // "quarantine.json"; nullopt when there is none
  std::string sent;                   // the compact `quarantine` object
  bool moved_aside;                   // the stored file was unusable and set aside
};

class QuarantineRecordTest : public testing::TestWithParam<RecordCase> {};

// Writes "quarantine.json" only when the case stores one, so the "no_store_yet" case reads a data
// directory that does not exist yet; the test then expects the read to have created its
// "quarantine" folder.
TEST_P(QuarantineRecordTest, IsTheStoredRecordOrTheEmptyOne) {
  const RecordCase& c = GetParam();
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  if (c.stored) dir.write("data/quarantine.json", *c.stored);

  // The patch and zero-trust checks below confirm that a quarantine record, good or bad, changes
  // nothing else in the returned records.
  PostureRecords records = read_posture_records(data);
  EXPECT_EQ(json::dump_compact(records.quarantine), c.sent);
  // The other records are still those of empty stores.
  EXPECT_EQ(records.patches, empty_posture_records().patches);
  EXPECT_EQ(records.zero_trust, empty_posture_records().zero_trust);

  // Holds in every case, including the one where no data directory existed before the read.
  EXPECT_TRUE(fs::is_directory(data / "quarantine"));
  bool aside = false;
  // Only the top level of the data directory is scanned, and `aside` stays true once any entry
  // carries the corrupt prefix.
  for (const auto& entry : fs::directory_iterator(data)) {
    aside = aside || entry.path().filename().string().starts_with("quarantine.json.corrupt-");
  }
  EXPECT_EQ(aside, c.moved_aside);
  // Reading never writes a record.
  EXPECT_EQ(fs::exists(data / "quarantine.json"), c.stored.has_value() && !c.moved_aside);
}

// The second case shows an unknown top-level key dropped, a null "mode_origine" left out, and the
// absent "process_id" and "file_hash" written as null, in a fixed field order. The third shows
// every item field passing through, with "process_id" and "file_hash" before "status" and
// "mode_origine" last.
const RecordCase kRecordCases[] = {
    {"no_store_yet", std::nullopt, kEmpty, false},
    {"counters_as_stored_and_absent_fields",
     R"({"total_items": 1, "files_quarantined": 1, "processes_quarantined": 0, "items_this_week": 5,
        "kept_by_a_newer_agent": true,
        "items": [{"id": "6f1c", "name": "a.sh", "item_type": "file", "original_path": "/tmp/a.sh",
                   "quarantine_path": "/q/6f1c.sh.quarantined", "quarantine_date": "2020-01-01T00:00:00+00:00",
                   "source": "web1", "threat_level": "manual", "detection_reason": "SOC delete_file",
                   "detection_engine": "heartbeat", "status": "quarantined", "mode_origine": null}]})",
     R"({"total_items":1,"files_quarantined":1,"processes_quarantined":0,"items_this_week":5,"items":[)"
     R"({"id":"6f1c","name":"a.sh","item_type":"file","original_path":"/tmp/a.sh",)"
     R"("quarantine_path":"/q/6f1c.sh.quarantined","quarantine_date":"2020-01-01T00:00:00+00:00",)"
     R"("source":"web1","threat_level":"manual","detection_reason":"SOC delete_file",)"
     R"("detection_engine":"heartbeat","process_id":null,"file_hash":null,"status":"quarantined"}]})",
     false},
    {"every_field_present",
     R"({"total_items": 0, "files_quarantined": 0, "processes_quarantined": 0, "items_this_week": 1,
        "items": [{"id": "7a", "name": "n", "item_type": "process", "original_path": "p",
                   "quarantine_path": "q", "quarantine_date": "d", "source": "s", "threat_level": "t",
                   "detection_reason": "r", "detection_engine": "e", "process_id": 42,
                   "file_hash": "ab", "status": "released", "mode_origine": 420}]})",
     R"({"total_items":0,"files_quarantined":0,"processes_quarantined":0,"items_this_week":1,"items":[)"
     R"({"id":"7a","name":"n","item_type":"process","original_path":"p","quarantine_path":"q",)"
     R"("quarantine_date":"d","source":"s","threat_level":"t","detection_reason":"r",)"
     R"("detection_engine":"e","process_id":42,"file_hash":"ab","status":"released","mode_origine":420}]})",
     false},
    {"unparsable", "{\"total_items\": 1,", kEmpty, true},
    {"not_utf8", "{\"total_items\": \"\xff\"}", kEmpty, true},
    {"counter_negative",
     R"({"total_items":-1,"files_quarantined":0,"processes_quarantined":0,"items_this_week":0,"items":[]})",
     kEmpty, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, QuarantineRecordTest, testing::ValuesIn(kRecordCases), test::CaseName{});

// A record that cannot be read for a passing reason stays where it is, and the pass reports
// the figures of the last pass that read it.
TEST(PassingReadFailure, KeepsTheRecordAndThePreviousFigures) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  const std::string stored =
      R"({"total_items": 0, "files_quarantined": 0, "processes_quarantined": 0, "items_this_week": 3, "items": []})";
  dir.write("data/quarantine.json", stored);
  // Both reads share `last`. The test expects the second, failing read to return exactly what the
  // first one returned.
  std::optional<Json> last;
  const Json good = read_posture_records(data, last).quarantine;
  EXPECT_EQ(good["items_this_week"], 3);

  test::LogCapture logs;
  PostureRecords during;
  // A folder in the record's place: it opens, and every read of it fails (EISDIR).
  fs::rename(data / "quarantine.json", dir.path() / "aside");
  // A directory under the record's name makes the read fail for a reason that goes away once the
  // directory does, unlike bad content.
  fs::create_directory(data / "quarantine.json");
  during = read_posture_records(data, last);
  // The directory is still there, so the failed read did not move it aside.
  EXPECT_TRUE(fs::is_directory(data / "quarantine.json"));
  // The original file is put back before the remaining checks, so that they compare it byte for
  // byte with what was stored.
  fs::remove(data / "quarantine.json");
  fs::rename(dir.path() / "aside", data / "quarantine.json");
  EXPECT_EQ(during.quarantine, good);
  EXPECT_TRUE(logs.find("Failed to read quarantine.json, left in place"));
  EXPECT_EQ(test::read_file(data / "quarantine.json"), stored);
  // Nothing with the corrupt prefix may appear: a read that fails this way keeps the record in
  // place.
  for (const auto& entry : fs::directory_iterator(data)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("quarantine.json.corrupt-")) << entry.path();
  }
}

}  // namespace
}  // namespace quorvi::heartbeat
