/*
 * Checks how the marker written before an update is judged and handled at the next start.
 * judge_update_marker compares the marker's versions with the running one, and lance_a with now.
 * write_update_marker saves the marker as JSON. process_update_marker reads it from the state
 * folder, acknowledges it to the SOC, and then deletes or keeps the file depending on the SOC's
 * answer. Every case here runs as version 2.3.4.
 */
#include "heartbeat/update_marker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/version.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_soc.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::heartbeat {
namespace {

using namespace std::chrono_literals;
using test::PrintTo;

constexpr UtcTime kNow{std::chrono::seconds(1'893'456'000)};  // 2030-01-01T00:00:00Z

struct Verdict {
  const char* name;
  MajEnCours marker;
  MarkerVerdict expected;
};

class JudgeUpdateMarker : public ::testing::TestWithParam<Verdict> {};

TEST_P(JudgeUpdateMarker, Decides) {
  // A target equal to the running 2.3.4 means completed, and it wins over a start version equal to
  // 2.3.4. A start version equal to 2.3.4 alone means failed, unless the marker is stale.
  const MarkerVerdict v = judge_update_marker(GetParam().marker, "2.3.4", kNow);
  EXPECT_EQ(v.stale, GetParam().expected.stale);
  EXPECT_EQ(v.status, GetParam().expected.status);
  EXPECT_EQ(v.message, GetParam().expected.message);
}

// Age runs from lance_a to kNow: 23:59:59.9 is fresh, exactly 24 h is stale, and a launch in the
// future is fresh. An unreadable lance_a counts only when the start version still runs, so 'not a
// date' and 'x' pass in the other cases. Versions are compared as exact text: v2.3.4 and a
// trailing space match neither side and fall to the installed-version message.
INSTANTIATE_TEST_SUITE_P(
    Cases, JudgeUpdateMarker,
    ::testing::Values(
        Verdict{"target_runs",
                {"c", "2.3.3", "2.3.4", "not a date"},
                {false, "completed", "mise a jour effectuee : 2.3.3 -> 2.3.4"}},
        Verdict{"same_version_both_sides",
                {"c", "2.3.4", "2.3.4", ""},
                {false, "completed", "mise a jour effectuee : 2.3.4 -> 2.3.4"}},
        Verdict{
            "old_version_still_runs",
            {"c", "2.3.4", "2.4.0", "2029-12-31T00:00:00.1+00:00"},
            {false, "failed", "le poste tourne toujours en 2.3.4 apres tentative d'installation de 2.4.0"}},
        Verdict{"a_day_old_is_stale", {"c", "2.3.4", "2.4.0", "2029-12-31T00:00:00Z"}, {true, "", ""}},
        Verdict{
            "future_launch_is_failed",
            {"c", "2.3.4", "2.4.0", "2030-01-02T00:00:00Z"},
            {false, "failed", "le poste tourne toujours en 2.3.4 apres tentative d'installation de 2.4.0"}},
        Verdict{"bad_launch_time_is_stale", {"c", "2.3.4", "2.4.0", "yesterday"}, {true, "", ""}},
        Verdict{"another_version_runs",
                {"c", "2.3.3", "2.4.0", "x"},
                {false, "completed", "version installee 2.3.4 (cible annoncee 2.4.0)"}},
        Verdict{"versions_compared_as_text",
                {"c", "v2.3.4", "2.3.4 ", "x"},
                {false, "completed", "version installee 2.3.4 (cible annoncee 2.3.4 )"}}),
    test::CaseName{});

// The departure version is not passed in, yet the file holds 2.3.4. Half a second is written as
// .500 with a +00:00 offset, and the text ends without a newline.
TEST(UpdateMarkerJson, WrittenForm) {
  test::TempDir dir;
  test::ManualClock clock(UtcTime(std::chrono::seconds(1'767'323'045) + 500ms));  // 2026-01-02T03:04:05.5Z
  write_update_marker(dir.path() / "state", "cmd-1", "2.4.0", clock);
  EXPECT_EQ(
      test::read_file(dir.path() / "state" / "maj-en-cours.json"),
      "{\n  \"command_id\": \"cmd-1\",\n  \"version_depart\": \"2.3.4\",\n  \"version_cible\": \"2.4.0\",\n"
      "  \"lance_a\": \"2026-01-02T03:04:05.500+00:00\"\n}");
}

class ProcessUpdateMarker : public ::testing::Test {
 protected:
  ProcessUpdateMarker() : runtime_(2) {}
  void run() {
    SocEndpoint endpoint{soc_.base_url(), false, [] { return std::string("key-1"); }};
    // block_on waits for the whole handling to finish, so files, acks and logs can be checked
    // right after run().
    runtime_.block_on(
        process_update_marker(runtime_.blocking_pool(), dir_.path(), endpoint, "host-1", clock_));
  }
  void write_marker(const std::string& text) { dir_.write("maj-en-cours.json", text); }
  bool marker_exists() const { return std::filesystem::exists(dir_.path() / "maj-en-cours.json"); }

  test::FakeSoc soc_;
  test::TempDir dir_;
  Runtime runtime_;
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>(kNow);
  test::LogCapture logs_;
};

TEST_F(ProcessUpdateMarker, AcknowledgesAndDeletes) {
  // Keys out of order and the unknown 'extra' key are both accepted. lance_a 'x' does not matter
  // here, since the target 2.3.4 is running.
  write_marker(
      R"({"lance_a":"x","version_cible":"2.3.4","command_id":"cmd-9","version_depart":"2.3.3","extra":1})");
  run();
  ASSERT_EQ(soc_.acks().size(), 1u);
  const test::AckRecord ack = soc_.acks()[0];
  EXPECT_EQ(ack.command_id, "cmd-9");
  EXPECT_EQ(ack.hostname, "host-1");
  EXPECT_EQ(ack.status, "completed");
  EXPECT_EQ(ack.message, "mise a jour effectuee : 2.3.3 -> 2.3.4");
  EXPECT_EQ(ack.request.header("X-EDR-API-Key"), "key-1");
  EXPECT_FALSE(marker_exists());
  EXPECT_TRUE(logs_.find("Mise a jour acquittee au demarrage"));
}

struct AckAnswer {
  const char* name;
  int status;
  bool kept;
  std::string log;
};

class MarkerAckAnswers : public ProcessUpdateMarker, public ::testing::WithParamInterface<AckAnswer> {};

TEST_P(MarkerAckAnswers, KeepOrDropTheMarker) {
  // This is the positional form, with fields in the same order as the object form. Target 2.3.4
  // runs, so only the SOC's answer varies between cases.
  write_marker(R"(["cmd-1","2.3.3","2.3.4","x"])");
  soc_.script_ack(GetParam().status);
  run();
  EXPECT_EQ(marker_exists(), GetParam().kept);
  EXPECT_TRUE(logs_.find(GetParam().log));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerAckAnswers,
    ::testing::Values(
        AckAnswer{"rejected", 404, false, "Acquittement refuse par le SOC : marqueur abandonne"},
        AckAnswer{"unauthorized", 401, true, "Acquittement de la mise a jour remis au prochain battement"},
        AckAnswer{"server_error", 503, true, "Acquittement de la mise a jour remis au prochain battement"}),
    test::CaseName{});

TEST_F(ProcessUpdateMarker, UnparsableMarkersGoSilently) {
  // A missing field, a non-object, non-JSON text and a repeated key each get the marker deleted
  // with no ack and no log. The marker is rewritten before each run.
  for (const char* text :
       {"{}", "[]", "not json",
        R"({"command_id":"a","command_id":"b","version_depart":"","version_cible":"","lance_a":""})"}) {
    write_marker(text);
    run();
    EXPECT_FALSE(marker_exists()) << text;
  }
  EXPECT_TRUE(soc_.acks().empty());
  EXPECT_TRUE(logs_.records().empty());
}

TEST_F(ProcessUpdateMarker, StaleMarkerIsDroppedWithoutAcknowledgement) {
  // The marker is two days old and the start version still runs, so it is dropped and logged but
  // never acknowledged.
  write_marker(
      R"({"command_id":"c","version_depart":"2.3.4","version_cible":"2.4.0","lance_a":"2029-12-30T00:00:00Z"})");
  run();
  EXPECT_FALSE(marker_exists());
  EXPECT_TRUE(soc_.acks().empty());
  EXPECT_TRUE(logs_.find("Marqueur de mise a jour perime : abandonne sans acquittement"));
}

TEST_F(ProcessUpdateMarker, NonUtf8MarkerStays) {
  // A byte that is not UTF-8 keeps the file and sends no request at all, unlike the unparsable
  // markers above, which are deleted.
  write_marker("{\xFF}");
  run();
  EXPECT_TRUE(marker_exists());
  EXPECT_TRUE(soc_.requests().empty());
}

}  // namespace
}  // namespace quorvi::heartbeat
