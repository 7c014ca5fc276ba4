/*
 * Tests the capability audit log. audit_line must give exact JSON for every event kind, with only
 * as many fractional timestamp digits as the time needs. AuditLog is checked on several points: it
 * creates its directory only on the first record, and copies write through one handle. It rotates
 * to a ".1" file only once the file is past 10 MiB, and warns but keeps appending when rotation
 * fails. Open and create failures name their context. record_then and record_from keep their order
 * of steps. Writers on several threads lose no line.
 */
#include "common/capabilities/audit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// 2030-01-01T00:00:00Z in seconds since the epoch; every expected timestamp below is written
// against it.
const UtcTime k2030(std::chrono::seconds(1'893'456'000));

// Splits a file into lines without their newlines. A last line with no newline still counts, and
// an empty file gives no lines.
std::vector<std::string> lines_of(const fs::path& path) {
  std::istringstream in(test::read_file(path));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// `line` is the expected text without its newline, which the loop adds; `name` labels a failing
// case.
struct LineCase {
  const char* name;
  AuditEvent event;
  const char* line;
};

TEST(AuditLine, EveryKindWithItsKeysInOrder) {
  // The 5 ms offset shows as three fractional digits. The reconciled case writes the largest
  // uint64 in full. The crashed case checks that quote, newline and control byte are escaped while
  // é stays raw UTF-8.
  const LineCase cases[] = {
      {"reconciled", AuditEvent::Reconciled{4, 18446744073709551615ULL, 3},
       R"({"timestamp":"2030-01-01T00:00:00.005Z","event":"reconciled","from_version":4,"to_version":18446744073709551615,"changes":3})"},
      {"started_without_policy", AuditEvent::ServiceStarted{Capability::RmmScriptExec, std::nullopt},
       R"({"timestamp":"2030-01-01T00:00:00.005Z","event":"service_started","capability":"rmm_script_exec","policy_id":null})"},
      {"started_with_policy", AuditEvent::ServiceStarted{Capability::Dlp, std::string("p-1")},
       R"({"timestamp":"2030-01-01T00:00:00.005Z","event":"service_started","capability":"dlp","policy_id":"p-1"})"},
      {"stopped", AuditEvent::ServiceStopped{Capability::Quarantine, StopReason::ConfigChanged},
       R"({"timestamp":"2030-01-01T00:00:00.005Z","event":"service_stopped","capability":"quarantine","reason":"config_changed"})"},
      {"stopped_by_policy", AuditEvent::ServiceStopped{Capability::ZeroTrust, StopReason::DisabledByPolicy},
       R"({"timestamp":"2030-01-01T00:00:00.005Z","event":"service_stopped","capability":"zero_trust","reason":"disabled_by_policy"})"},
      {"crashed", AuditEvent::ServiceCrashed{Capability::RmmInventory, "bad \"x\"\n\x01 é"},
       "{\"timestamp\":\"2030-01-01T00:00:00.005Z\",\"event\":\"service_crashed\",\"capability\":\"rmm_"
       "inventory\","
       "\"error\":\"bad \\\"x\\\"\\n\\u0001 \xC3\xA9\"}"},
      {"refused", AuditEvent::CommandRefused{"rmm_file_push", Capability::RmmFileTransfer},
       R"({"timestamp":"2030-01-01T00:00:00.005Z","event":"command_refused","action":"rmm_file_push","capability":"rmm_file_transfer"})"},
      {"executed", AuditEvent::CommandExecuted{"dlp_clear_policy", Capability::Dlp, 12, false},
       R"({"timestamp":"2030-01-01T00:00:00.005Z","event":"command_executed","action":"dlp_clear_policy","capability":"dlp","duration_ms":12,"success":false})"},
      {"signature_rejected_unsigned",
       AuditEvent::CommandSignatureRejected{std::string("c-1"), std::nullopt,
                                            "destructive action requires an Ed25519-signed command"},
       R"({"timestamp":"2030-01-01T00:00:00.005Z","event":"command_signature_rejected","command_id":"c-1","key_id":null,"reason":"destructive action requires an Ed25519-signed command"})"},
      {"signature_accepted", AuditEvent::CommandSignatureAccepted{"c-2", "k-9"},
       R"({"timestamp":"2030-01-01T00:00:00.005Z","event":"command_signature_accepted","command_id":"c-2","key_id":"k-9"})"},
      {"response_action", AuditEvent::ResponseActionExecuted{"block_ip", "10.0.0.1", true},
       R"({"timestamp":"2030-01-01T00:00:00.005Z","event":"response_action_executed","action":"block_ip","target":"10.0.0.1","success":true})"},
  };
  for (const LineCase& c : cases) {
    // Every line ends in exactly one newline.
    EXPECT_EQ(audit_line(c.event, k2030 + 5ms), std::string(c.line) + "\n") << c.name;
  }
  // A single nanosecond needs nine digits: the first 45 characters are exactly the timestamp
  // member, closing quote included.
  EXPECT_EQ(audit_line(AuditEvent::Reconciled{}, k2030 + 1ns).substr(0, 45),
            R"({"timestamp":"2030-01-01T00:00:00.000000001Z")");
}

class AuditLogTest : public testing::Test {
 protected:
  // Blocks the test thread until the record has been written or has failed.
  Status record_now(const AuditLog& log, AuditEvent event) {
    return runtime_.block_on(log.record(std::move(event)));
  }

  TempDir dir_;
  // Shared with every log built here, so advancing it moves the time the next record stamps.
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>(k2030);
  Runtime runtime_{2};
};

TEST_F(AuditLogTest, FirstRecordCreatesTheDirectoryAndOneLine) {
  const fs::path data = dir_.path() / "a" / "data";
  AuditLog log(data, runtime_.blocking_pool(), clock_);
  EXPECT_EQ(log.path(), data / "capability_audit.jsonl");
  EXPECT_FALSE(fs::exists(data));  // construction touches nothing

  // The first record creates both missing directory levels. A whole-second time is written with no
  // fraction.
  ASSERT_TRUE(record_now(log, AuditEvent::CommandSignatureAccepted{"c", "k"}));
  EXPECT_EQ(
      test::read_file(log.path()),
      R"({"timestamp":"2030-01-01T00:00:00Z","event":"command_signature_accepted","command_id":"c","key_id":"k"})"
      "\n");

  // A copy writes through the same handle, after the first line.
  AuditLog copy = log;
  // 1.5 ms needs microseconds, so the stamp below ends in ".001500" (six digits), where 5 ms gave
  // three.
  clock_->advance(1500us);
  ASSERT_TRUE(record_now(copy, AuditEvent::Reconciled{0, 1, 2}));
  const auto lines = lines_of(log.path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(0, 42), R"({"timestamp":"2030-01-01T00:00:00.001500Z")");
}

TEST_F(AuditLogTest, RotatesOnlyPastTenMebibytes) {
  const struct {
    const char* name;
    std::uintmax_t size;
    bool rotated;
  } cases[] = {{"at_limit", 10'485'760, false}, {"past_limit", 10'485'761, true}};
  for (const auto& c : cases) {
    TempDir dir;
    AuditLog log(dir.path(), runtime_.blocking_pool(), clock_);
    const fs::path file = dir.path() / "capability_audit.jsonl";
    const fs::path old = dir.path() / "capability_audit.jsonl.1";
    dir.write("capability_audit.jsonl.1", "older generation\n");
    dir.write("capability_audit.jsonl", "");
    // The empty file is grown to the exact size, so no real content has to be written.
    fs::resize_file(file, c.size);

    ASSERT_TRUE(record_now(log, AuditEvent::Reconciled{1, 2, 0})) << c.name;
    // The clock does not move, so this line is the same length as the one just recorded.
    const std::uintmax_t line_size = audit_line(AuditEvent::Reconciled{1, 2, 0}, clock_->now_utc()).size();
    if (c.rotated) {
      // After rotation, ".1" holds the whole old file and the older generation is gone; the new
      // file holds only the new line.
      EXPECT_EQ(fs::file_size(old), c.size) << c.name;
      EXPECT_EQ(fs::file_size(file), line_size) << c.name;
    } else {
      EXPECT_EQ(test::read_file(old), "older generation\n") << c.name;
      // Without rotation, the new line follows the existing bytes and ".1" is untouched.
      EXPECT_EQ(fs::file_size(file), c.size + line_size) << c.name;
    }
  }
}

TEST_F(AuditLogTest, RotationKeepsTheOpenHandleUntilItRotates) {
  AuditLog log(dir_.path(), runtime_.blocking_pool(), clock_);
  const fs::path file = dir_.path() / "capability_audit.jsonl";
  ASSERT_TRUE(record_now(log, AuditEvent::Reconciled{0, 1, 0}));
  // Grow the file past the limit behind the writer's back: the next record moves it aside
  // and starts a new file instead of writing through the old handle.
  fs::resize_file(file, 10'485'761);
  ASSERT_TRUE(record_now(log, AuditEvent::Reconciled{1, 2, 0}));
  // The size is checked again on each record, not only on open: the file grown behind the writer
  // is moved aside.
  EXPECT_EQ(fs::file_size(dir_.path() / "capability_audit.jsonl.1"), 10'485'761u);
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("to_version":2)"), std::string::npos);
}

// Rotation fails because ".1" is a non-empty directory. Each record warns again, and both lines
// still land on the oversized file.
TEST_F(AuditLogTest, FailedRotationWarnsAndAppendsToTheCurrentFile) {
  test::LogCapture logs;
  AuditLog log(dir_.path(), runtime_.blocking_pool(), clock_);
  const fs::path file = dir_.path() / "capability_audit.jsonl";
  dir_.write("capability_audit.jsonl.1/keep", "x");  // a non-empty directory cannot be replaced
  dir_.write("capability_audit.jsonl", "");
  fs::resize_file(file, 10'485'761);

  ASSERT_TRUE(record_now(log, AuditEvent::Reconciled{0, 1, 0}));
  ASSERT_TRUE(record_now(log, AuditEvent::Reconciled{1, 2, 0}));

  const auto warnings = logs.with_message(
      "audit log rotation failed (Is a directory (os error 21)), continuing on the current file");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "common::capabilities::audit");
  const std::uintmax_t line_size = audit_line(AuditEvent::Reconciled{0, 1, 0}, clock_->now_utc()).size();
  // 10'485'761 bytes plus two equal-length lines: no line was lost to the failed rotation.
  EXPECT_EQ(fs::file_size(file), 10'485'761u + 2 * line_size);
}

TEST_F(AuditLogTest, OpenFailureNamesTheFileAndRetriesNextTime) {
  // A directory at the file's path makes the open fail.
  dir_.mkdir("capability_audit.jsonl");
  AuditLog log(dir_.path(), runtime_.blocking_pool(), clock_);
  Status failed = record_now(log, AuditEvent::Reconciled{0, 1, 0});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "open " + (dir_.path() / "capability_audit.jsonl").string());

  // Once the path is free, the next record opens it, so a failed open is not kept as a lasting
  // error.
  fs::remove(dir_.path() / "capability_audit.jsonl");
  ASSERT_TRUE(record_now(log, AuditEvent::Reconciled{0, 1, 0}));
  EXPECT_EQ(lines_of(dir_.path() / "capability_audit.jsonl").size(), 1u);
}

TEST_F(AuditLogTest, CreateFailureNamesTheDirectory) {
  dir_.write("plain-file", "");
  // The parent is a plain file, so creating the data directory fails, and the error names that
  // directory.
  const fs::path data = dir_.path() / "plain-file" / "data";
  AuditLog log(data, runtime_.blocking_pool(), clock_);
  Status failed = record_now(log, AuditEvent::Reconciled{0, 1, 0});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "create " + data.string());
}

// A record and its follow-up in one job: the line is in the file before the follow-up runs,
// the log is free again while it runs, and what the follow-up throws becomes its error.
TEST_F(AuditLogTest, RecordThenRunsTheFollowUpAfterTheLineIsWritten) {
  AuditLog log(dir_.path(), runtime_.blocking_pool(), clock_);
  std::vector<std::size_t> lines_seen;
  bool free_meanwhile = false;
  auto follow_up = [&]() -> Status {
    lines_seen.push_back(lines_of(log.path()).size());
    // Another record while the follow-up runs: it must not wait for it.
    free_meanwhile = std::async(std::launch::async, [&] {
                       return record_now(log, AuditEvent::Reconciled{1, 2, 0});
                     }).wait_for(10s) == std::future_status::ready;
    // The follow-up's own failure is reported in `then`, apart from `record`.
    return fail("ack refused");
  };
  AuditLog::Recorded done =
      runtime_.block_on(log.record_then(AuditEvent::CommandSignatureAccepted{"c", "k"}, follow_up));
  EXPECT_TRUE(done.record);
  ASSERT_FALSE(done.then);
  EXPECT_EQ(done.then.error().what(), "ack refused");
  // The follow-up saw exactly one line: its record was already written.
  EXPECT_EQ(lines_seen, std::vector<std::size_t>{1});
  EXPECT_TRUE(free_meanwhile);
  const auto lines = lines_of(log.path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("command_signature_accepted"), std::string::npos);
  // The record made during the follow-up comes second in the file.
  EXPECT_NE(lines[1].find("reconciled"), std::string::npos);

  // A follow-up that throws: its error, the record written all the same.
  auto throwing = []() -> Status { throw std::runtime_error("boom"); };
  done = runtime_.block_on(log.record_then(AuditEvent::Reconciled{2, 3, 0}, throwing));
  EXPECT_TRUE(done.record);
  ASSERT_FALSE(done.then);
  EXPECT_EQ(done.then.error().what(), "boom");
  EXPECT_EQ(lines_of(log.path()).size(), 3u);

  // A record that fails: the follow-up still runs.
  fs::remove(log.path());
  dir_.mkdir("capability_audit.jsonl");
  // A new log with no handle open yet, so its first open meets the directory and the record fails.
  AuditLog other(dir_.path(), runtime_.blocking_pool(), clock_);
  bool ran = false;
  auto noting = [&]() -> Status {
    ran = true;
    return ok();
  };
  done = runtime_.block_on(other.record_then(AuditEvent::Reconciled{3, 4, 0}, noting));
  // A failed record does not stop the follow-up: `then` is still its result.
  EXPECT_FALSE(done.record);
  EXPECT_TRUE(done.then);
  EXPECT_TRUE(ran);
}

// A step whose outcome is the record: it runs first, in the job that writes what it returns;
// a step that throws leaves no line.
TEST_F(AuditLogTest, RecordFromWritesWhatTheStepReturnsOnceItHasRun) {
  AuditLog log(dir_.path(), runtime_.blocking_pool(), clock_);
  bool ran = false;
  auto rejecting = [&]() -> AuditEvent {
    ran = true;
    EXPECT_TRUE(lines_of(log.path()).empty());  // nothing written before the step
    return AuditEvent::CommandSignatureRejected{"c", "k", "nonce seen"};
  };
  EXPECT_TRUE(runtime_.block_on(log.record_from(rejecting)));
  EXPECT_TRUE(ran);
  auto lines = lines_of(log.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("command_signature_rejected"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("nonce seen"), std::string::npos) << lines[0];

  auto throwing = []() -> AuditEvent { throw std::runtime_error("boom"); };
  // A step that throws gives a failed Status whose cause chain holds the exception's message.
  Status failed = runtime_.block_on(log.record_from(throwing));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().chain().find("boom"), std::string::npos) << failed.error().chain();
  // Still one line: nothing was written for the throwing step.
  EXPECT_EQ(lines_of(log.path()).size(), 1u);
}

// Eight writers each record 60 lines, on strands spread over four threads. All 480 lines must be
// present, whole, distinct and in each writer's own order.
TEST(AuditLogConcurrency, WritersOnSeveralThreadsLoseNoLine) {
  constexpr int kWriters = 8;
  constexpr int kRecords = 60;
  TempDir dir;
  Runtime runtime(4);
  // No clock is given here; the test checks only content and order, not stamps.
  AuditLog log(dir.path(), runtime.blocking_pool());

  // Each coroutine holds its own copy of the log, and copies write through the shared handle.
  auto writer = [](AuditLog own, int w) -> asio::awaitable<void> {
    for (int i = 0; i < kRecords; ++i) {
      AuditEvent event =
          AuditEvent::CommandRefused{"w" + std::to_string(w) + "-" + std::to_string(i), Capability::Dlp};
      Status s = co_await own.record(std::move(event));
      // Throwing fails the coroutine, so its future's get below rethrows and fails the test.
      if (!s) throw std::runtime_error(s.error().report());
    }
  };
  std::vector<std::future<void>> done;
  for (int w = 0; w < kWriters; ++w) {
    done.push_back(asio::co_spawn(runtime.make_strand(), writer(log, w), asio::use_future));
  }
  for (auto& f : done) f.get();

  const auto lines = lines_of(dir.path() / "capability_audit.jsonl");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kRecords));
  std::set<std::string> actions;
  std::vector<int> next(kWriters, 0);
  for (const std::string& line : lines) {
    // A strict parse fails on any line made of two interleaved writes.
    Result<Json> parsed = json::parse_strict(line);
    ASSERT_TRUE(parsed) << line;
    const std::string action = (*parsed)["action"].get<std::string>();
    actions.insert(action);
    // Each writer's own records stay in the order it awaited them.
    const std::size_t w = std::stoul(action.substr(1, action.find('-') - 1));
    EXPECT_EQ(action, "w" + std::to_string(w) + "-" + std::to_string(next[w]++));
  }
  // As many distinct actions as lines, so no record was written twice.
  EXPECT_EQ(actions.size(), lines.size());
}

}  // namespace
}  // namespace quorvi
