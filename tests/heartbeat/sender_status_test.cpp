/*
 * Tests how the sender's status record is read: a JSON object with up to four optional members
 * (logs send, threats send, rules sync, update check). A table of cases drives
 * parse_sender_status. Each text either gives exactly the expected SenderStatus or is refused as a
 * whole, so one bad member hides the valid members beside it. read_sender_status is given a
 * directory and reads sender_status.json inside it. A missing, malformed or unreadable file gives
 * an all-absent status instead of an error.
 */
#include "heartbeat/sender_status.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

namespace quorvi::heartbeat {
namespace {

using test::PrintTo;
using test::TempDir;

// The count is the largest 64-bit unsigned value, so this record shows that the parser keeps the
// full range. The timestamp keeps its offset exactly as written.
const std::string kLogs =
    R"({"timestamp":"2026-01-02T03:04:05+01:00","success":true,"count":18446744073709551615,"endpoint":"/logs","message":"ok"})";
const std::string kSync =
    R"({"timestamp":"t-sync","success":false,"sigma_count":3,"yara_count":0,"message":"m"})";
const std::string kUpdate =
    R"({"timestamp":"t-upd","update_available":true,"current_version":"2.3.4","latest_version":"2.4.0"})";

// Equal to what kLogs parses to, with fields in the order timestamp, success, count, endpoint,
// message.
SendResult logs_record() {
  return {"2026-01-02T03:04:05+01:00", true, 18446744073709551615ULL, "/logs", "ok"};
}

struct Case {
  const char* name;
  std::string text;
  bool valid;  // false: every member absent
  // Compared only when valid is true.
  SenderStatus expected;
};

class ParseSenderStatus : public ::testing::TestWithParam<Case> {};

// A refused text must give no value at all, never a partly filled status.
TEST_P(ParseSenderStatus, ReadsOrRefusesWhole) {
  const Case& c = GetParam();
  std::optional<SenderStatus> got = parse_sender_status(c.text);
  if (!c.valid) {
    EXPECT_FALSE(got.has_value());
    return;
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, c.expected);
}

// The expected result when only the logs member is present.
SenderStatus with_logs() {
  SenderStatus s;
  s.last_logs_send = logs_record();
  return s;
}

SenderStatus full() {
  SenderStatus s;
  s.last_logs_send = logs_record();
  s.last_threats_send = SendResult{"a", false, 0, "", ""};
  s.last_rules_sync = SyncStatus{"t-sync", false, 3, 0, "m"};
  s.last_update_check = UpdateCheckStatus{"t-upd", true, "2.3.4", "2.4.0"};
  return s;
}

// Builds a logs member whose count is spliced in raw, so each refusing case changes only how the
// number is written.
std::string logs_with(const std::string& count) {
  return R"({"last_logs_send":{"timestamp":"t","success":true,"count":)" + count +
         R"(,"endpoint":"e","message":"m"}})";
}

// The accepted cases show several rules. Unknown root keys are skipped even when they hold nested
// arrays and nulls. Keys match case-sensitively. A null member counts as absent. A positional
// array form, with the logs record as an array in the first slot and nulls after it, reads like
// the object form. Refused: any count that is not a plain non-negative integer within 64 bits, a
// missing field, a repeated key at either level, a second document, trailing text and invalid
// UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSenderStatus,
    ::testing::Values(
        Case{"EmptyObject", "{}", true, {}}, Case{"NullMember", R"({"last_logs_send":null})", true, {}},
        Case{"UnknownRootKeyWithArraySkipped",
             R"( {"other":[1,{"x":null}],"last_logs_send":)" + kLogs + "}\n", true, with_logs()},
        Case{"KeyDifferingInCaseSkipped", R"({"Last_Logs_Send":5})", true, {}},
        Case{
            "FullDocument",
            R"({"last_logs_send":)" + kLogs +
                R"(,"last_threats_send":{"timestamp":"a","success":false,"count":0,"endpoint":"","message":"","extra":1},"last_rules_sync":)" +
                kSync + R"(,"last_update_check":)" + kUpdate + "}",
            true, full()},
        Case{
            "ArrayForms",
            R"([["2026-01-02T03:04:05+01:00",true,18446744073709551615,"/logs","ok"],null,null,null,null,null,null])",
            true, with_logs()},
        Case{"EmptyText", "", false, {}}, Case{"WhiteSpaceOnly", " \n\t", false, {}},
        Case{"NegativeCount", logs_with("-1"), false, {}}, Case{"FractionCount", logs_with("1.0"), false, {}},
        Case{"ExponentCount", logs_with("1e2"), false, {}},
        Case{"StringCount", logs_with("\"1\""), false, {}},
        Case{"CountOver64Bits", logs_with("18446744073709551616"), false, {}},
        Case{"MissingEndpoint",
             R"({"last_logs_send":{"timestamp":"t","success":true,"count":1,"message":"m"}})",
             false,
             {}},
        Case{"BadUpdateHidesValidSync",
             R"({"last_rules_sync":)" + kSync +
                 R"(,"last_update_check":{"timestamp":"t","update_available":true,"current_version":"1"}})",
             false,
             {}},
        Case{"RepeatedRootKey", R"({"last_logs_send":null,"last_logs_send":null})", false, {}},
        Case{
            "RepeatedFieldInMember",
            R"({"last_logs_send":{"timestamp":"t","timestamp":"u","success":true,"count":1,"endpoint":"e","message":"m"}})",
            false,
            {}},
        Case{"SecondDocument", "{} {}", false, {}}, Case{"TrailingText", "{}x", false, {}},
        Case{"NotUtf8", "{\"x\":\"\xff\"}", false, {}}),
    test::CaseName{});

// Both a directory without the file and a path that does not exist give SenderStatus{}.
TEST(ReadSenderStatus, MissingFileGivesAllAbsent) {
  TempDir dir;
  EXPECT_EQ(read_sender_status(dir.path()), SenderStatus{});
  EXPECT_EQ(read_sender_status(dir.path() / "no" / "such"), SenderStatus{});
}

TEST(ReadSenderStatus, ReadsFileAndKeepsTimestampText) {
  TempDir dir;
  dir.write("sender_status.json", R"({"last_logs_send":)" + kLogs + R"(,"last_rules_sync":)" + kSync + "}");
  SenderStatus s = read_sender_status(dir.path());
  ASSERT_TRUE(s.last_logs_send.has_value());
  EXPECT_EQ(s.last_logs_send->timestamp, "2026-01-02T03:04:05+01:00");
  ASSERT_TRUE(s.last_rules_sync.has_value());
  EXPECT_EQ(s.last_rules_sync->timestamp, "t-sync");
}

// The first file is cut off after a comma. The second is a directory standing where the file
// should be. Both read as all-absent.
TEST(ReadSenderStatus, DefectiveOrUnreadableFileGivesAllAbsent) {
  TempDir dir;
  dir.write("sender_status.json", R"({"last_logs_send":)" + kLogs + ",");
  EXPECT_EQ(read_sender_status(dir.path()), SenderStatus{});

  TempDir other;
  other.mkdir("sender_status.json");  // a directory cannot be read as a file
  EXPECT_EQ(read_sender_status(other.path()), SenderStatus{});
}

}  // namespace
}  // namespace quorvi::heartbeat
