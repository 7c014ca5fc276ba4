/*
 * Tests the posture inventory: parse_applications turns a system_profiler JSON report into
 * software entries, parse_model trims sysctl's model text, and gib_one_decimal converts byte
 * counts. InventoryCollector combines those with the fake system facts into a snapshot and writes
 * it as inventory.json. Collector tests script a FakeProcessRunner per argument list, read the
 * file back from a temporary directory and count warnings in the captured log. Tool failures and
 * odd reports still yield a written file with an empty software list. Only a failed write makes
 * collect() fail, and it leaves the earlier file in place.
 */
#include "common/posture/inventory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_posture_tools.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/fake_system_info.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::posture {
namespace {

namespace fs = std::filesystem;
using test::FakeProcessRunner;
using test::PrintTo;

// The collector's two tool calls; scripted answers are keyed on these exact argument lists.
const std::vector<std::string> kProfilerArgs = {"-json", "SPApplicationsDataType"};
const std::vector<std::string> kModelArgs = {"-n", "hw.model"};

// Reads a canned tool output from the fixtures folder that the build names in
// QUORVI_STANDIN_FIXTURES.
std::string fixture(std::string_view name) {
  return test::read_file(fs::path(QUORVI_STANDIN_FIXTURES) / name);
}

TEST(ParseApplications, ReadsTheCannedReport) {
  const std::vector<SoftwareEntry> expected = {
      {"Safari", "17.5", "apple", "2024-05-20T18:40:11Z"},
      {"Slack", "4.38.125", "identified_developer", "2024-06-01T09:12:00Z"},
      // A number is no version; items without a string "_name", and non-objects, are left out.
      {"Legacy Tool", std::nullopt, "unknown", std::nullopt},
  };
  EXPECT_EQ(parse_applications(fixture("system_profiler-applications.json")).value(), expected);
}

struct ReportCase {
  const char* name;
  const char* report;
  bool parses;
  std::size_t apps;
};
// Only text that is not exactly one JSON value fails. A valid document that lacks the application
// array still parses, to an empty list, and blank lines after the value are accepted.
const ReportCase kReportCases[] = {
    {"no_applications_member", R"({"SPOther":[]})", true, 0},
    {"member_not_an_array", R"({"SPApplicationsDataType":{}})", true, 0},
    {"top_level_array", R"([{"_name":"x"}])", true, 0},
    {"trailing_blank_lines", "{\"SPApplicationsDataType\":[{\"_name\":\"x\"}]}\n\n", true, 1},
    {"truncated", R"({"SPApplicationsDataType":[{"_name":"x")", false, 0},
    {"two_values", "{} {}", false, 0},
    {"empty", "", false, 0},
};
class ReportCases : public testing::TestWithParam<ReportCase> {};
TEST_P(ReportCases, Parse) {
  Result<std::vector<SoftwareEntry>> apps = parse_applications(GetParam().report);
  ASSERT_EQ(apps.has_value(), GetParam().parses);
  if (apps) {
    EXPECT_EQ(apps->size(), GetParam().apps);
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, ReportCases, testing::ValuesIn(kReportCases), test::CaseName{});

// The fixture's line end is trimmed away. The placeholder text and whitespace-only output both
// count as no model.
TEST(ParseModel, TrimsAndRefusesThePlaceholder) {
  EXPECT_EQ(parse_model(fixture("sysctl-hw.model.txt")), "MacBookPro18,3");
  EXPECT_EQ(parse_model("To Be Filled By O.E.M.\n"), std::nullopt);
  EXPECT_EQ(parse_model("  \n\t"), std::nullopt);
}

struct GibCase {
  const char* name;
  std::uint64_t bytes;
  double gib;
};
// Bytes are divided by 2^30 and rounded to one decimal, e.g. 500'107'862'016 / 1'073'741'824 =
// 465.76, shown as 465.8; an exact half goes away from zero.
const GibCase kGibCases[] = {
    {"disk_500g", 500'107'862'016, 465.8},
    {"disk_250g", 250'685'575'168, 233.5},
    {"zero", 0, 0.0},
    {"half_rounds_away", 1'342'177'280, 1.3},  // 1.25 GiB
};
class GibCases : public testing::TestWithParam<GibCase> {};
TEST_P(GibCases, Convert) { EXPECT_EQ(gib_one_decimal(GetParam().bytes), GetParam().gib); }
INSTANTIATE_TEST_SUITE_P(Cases, GibCases, testing::ValuesIn(kGibCases), test::CaseName{});

class CollectorTest : public testing::Test {
 protected:
  CollectorTest() {
    // These facts reappear in the expected file below. The sample's two entries give cpu_count 2,
    // and 17'179'869'183 bytes / 1'048'576 = 16383.99, written as ram_total_mb 16383, so megabytes
    // are truncated rather than rounded.
    info_->samples = {CpuSample{{1, 2}, {3, 4}}};
    info_->brand = "Apple M1 Pro";
    info_->mem.total_bytes = 17'179'869'183;
    // Mount point, total and free bytes, device and file system; the sizes come out as total_gb
    // 465.8 and free_gb 233.5.
    info_->disk_list = {{"/", 500'107'862'016, 250'685'575'168, "/dev/disk3s1", "apfs"}};
  }
  fs::path data() const { return dir_.path() / "data"; }
  // Each call opens a new collector on the same data folder with hostname "mac-01", so one test
  // can collect more than once.
  Result<InventorySnapshot> collect() { return InventoryCollector::open(data(), "mac-01").collect(tools_); }

  test::TempDir dir_;
  std::shared_ptr<FakeProcessRunner> runner_ = std::make_shared<FakeProcessRunner>();
  std::shared_ptr<test::FakeSystemInfo> info_ = std::make_shared<test::FakeSystemInfo>();
  // The collector reaches the runner, clock and system facts only through this bundle, so the
  // fixture's members steer every test.
  PostureTools tools_ = test::fake_posture_tools(runner_, std::make_shared<test::ManualClock>(), info_);
  test::LogCapture logs_;
};

TEST_F(CollectorTest, WritesTheWholeSnapshot) {
  runner_->answer(
      std::nullopt, kProfilerArgs,
      FakeProcessRunner::exited(0, R"({"SPApplicationsDataType":[{"_name":"Safari","version":"17.5"}]})"));
  runner_->answer(std::nullopt, kModelArgs, FakeProcessRunner::exited(0, "MacBookPro18,3\n"));
  // publisher and install_date are written as null when the report item lacks them. "manufacturer"
  // is written as Apple whatever the tools return.
  ASSERT_TRUE(collect());
  EXPECT_EQ(test::read_file(data() / "inventory.json"), R"({
  "hostname": "mac-01",
  "collected_at": "2030-01-01T00:00:00+00:00",
  "manufacturer": "Apple",
  "model": "MacBookPro18,3",
  "hardware": {
    "os_name": "Darwin",
    "os_version": "14.5",
    "kernel_version": "23.5.0",
    "cpu_brand": "Apple M1 Pro",
    "cpu_count": 2,
    "ram_total_mb": 16383,
    "disks": [
      {
        "name": "/dev/disk3s1",
        "mount_point": "/",
        "fs_type": "apfs",
        "total_gb": 465.8,
        "free_gb": 233.5
      }
    ]
  },
  "software": [
    {
      "name": "Safari",
      "version": "17.5",
      "publisher": null,
      "install_date": null
    }
  ]
})");
  // No temporary file may remain after a successful write.
  EXPECT_FALSE(fs::exists(data() / "inventory.tmp"));
  // Both the profiler call and the model call must carry the listing time limit.
  for (const ProcessSpec& call : runner_->calls())
    EXPECT_EQ(call.timeout, std::chrono::milliseconds(kListingTimeLimit));
}

struct FailingToolCase {
  const char* name;
  std::function<void(FakeProcessRunner&)> script;
  const char* warning;
};
// A run killed by signal 9 that the runner flags as having hit its time limit.
ProcessOutcome timed_out() {
  ProcessOutcome o = FakeProcessRunner::killed_by(9);
  o.timed_out = true;
  return o;
}
// Each case expects exactly one warning of its kind. None of the cases leaves a usable model, so
// the model key must be absent from the file.
const FailingToolCase kFailingToolCases[] = {
    {"cannot_start", [](FakeProcessRunner& r) { r.fail_to_start(std::nullopt, {}, "gone"); },
     "Failed to spawn system_profiler"},
    {"hung", [](FakeProcessRunner& r) { r.answer(std::nullopt, {}, timed_out()); },
     "Failed to spawn system_profiler"},
    {"exit_failure",
     [](FakeProcessRunner& r) { r.answer(std::nullopt, kProfilerArgs, FakeProcessRunner::exited(1, "{}")); },
     "system_profiler failed"},
    {"garbled_report",
     [](FakeProcessRunner& r) {
       r.answer(std::nullopt, kProfilerArgs, FakeProcessRunner::exited(0, "{\"SPApp"));
       // A blank model answer counts as no model.
       r.answer(std::nullopt, kModelArgs, FakeProcessRunner::exited(0, "\n"));
     },
     "system_profiler json parse failed"},
};
class FailingTools : public CollectorTest, public testing::WithParamInterface<FailingToolCase> {};
// The snapshot still succeeds: software is empty, the model key is left out rather than written as
// null, and no bios_ key appears.
TEST_P(FailingTools, StillWriteTheFileWithoutSoftware) {
  GetParam().script(*runner_);
  Result<InventorySnapshot> snapshot = collect();
  ASSERT_TRUE(snapshot) << snapshot.error().chain();
  EXPECT_TRUE(snapshot->software.empty());
  EXPECT_EQ(logs_.count(GetParam().warning), 1u);
  const std::string text = test::read_file(data() / "inventory.json");
  EXPECT_NE(text.find("\"software\": []"), std::string::npos);
  EXPECT_NE(text.find("\"manufacturer\": \"Apple\""), std::string::npos);
  EXPECT_EQ(text.find("\"model\""), std::string::npos);
  EXPECT_EQ(text.find("bios_"), std::string::npos);
}
INSTANTIATE_TEST_SUITE_P(Cases, FailingTools, testing::ValuesIn(kFailingToolCases), test::CaseName{});

struct ListlessCase {
  const char* name;
  const char* report;
  bool logged;  // "Software inventory collected (system_profiler)" with a count of 0
};
// This mirrors the parse cases. Reports without the array parse to nothing and log no count. Only
// a real empty array logs the collected message, with count 0.
const ListlessCase kListlessCases[] = {
    {"no_applications_member", R"({"SPOther":[]})", false},
    {"member_not_an_array", R"({"SPApplicationsDataType":{}})", false},
    {"top_level_array", R"([{"_name":"x"}])", false},
    {"empty_list", R"({"SPApplicationsDataType":[]})", true},
};
class ListlessReports : public CollectorTest, public testing::WithParamInterface<ListlessCase> {};
TEST_P(ListlessReports, GiveNoSoftwareAndLogOnlyAList) {
  runner_->answer(std::nullopt, kProfilerArgs, FakeProcessRunner::exited(0, GetParam().report));
  Result<InventorySnapshot> snapshot = collect();
  ASSERT_TRUE(snapshot) << snapshot.error().chain();
  EXPECT_TRUE(snapshot->software.empty());
  const auto collected = logs_.find("Software inventory collected (system_profiler)");
  EXPECT_EQ(collected.has_value(), GetParam().logged);
  if (collected) {
    EXPECT_EQ(test::field(*collected, "count"), "0");
  }
  // None of these reports counts as a JSON parse failure.
  EXPECT_EQ(logs_.count("system_profiler json parse failed"), 0u);
}
INSTANTIATE_TEST_SUITE_P(Cases, ListlessReports, testing::ValuesIn(kListlessCases), test::CaseName{});

TEST_F(CollectorTest, UnknownFactsAndNoProcessors) {
  // Missing OS facts become "unknown", a missing brand becomes an empty string, and an empty
  // sample gives zero processors.
  info_->type = info_->release = info_->product = std::nullopt;
  info_->samples = {CpuSample{}};
  info_->disk_list.clear();
  const HardwareInventory hw = collect().value().hardware;
  EXPECT_EQ(hw.os_name, "unknown");
  EXPECT_EQ(hw.os_version, "unknown");
  EXPECT_EQ(hw.kernel_version, "unknown");
  EXPECT_EQ(hw.cpu_brand, "");
  EXPECT_EQ(hw.cpu_count, 0u);
  EXPECT_TRUE(hw.disks.empty());
}

TEST_F(CollectorTest, AFailedWriteKeepsThePreviousFile) {
  // The previous file must survive. The failure happens while writing inventory.tmp, and its error
  // carries the "write tmp: " prefix, so inventory.json is never replaced.
  dir_.write("data/inventory.json", "previous");
  dir_.write("data/inventory.tmp/blocker", "");  // the temporary name cannot be used
  Result<InventorySnapshot> snapshot = collect();
  ASSERT_FALSE(snapshot);
  EXPECT_TRUE(snapshot.error().what().starts_with("write tmp: ")) << snapshot.error().what();
  EXPECT_EQ(test::read_file(data() / "inventory.json"), "previous");
}

}  // namespace
}  // namespace quorvi::posture
