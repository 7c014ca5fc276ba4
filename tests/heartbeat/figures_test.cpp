/*
 * Checks the figures a heartbeat gathers and the body that carries them. Line counts and rule-file
 * counts are read from a temporary directory. System figures and uptime come from a fake
 * system-information source. Payload tests build a HeartbeatPayload by hand, then compare its
 * compact JSON, its split into body parts and what a fake server receives. Posture figures come
 * from store files under a data directory, and the empty records stand in while those files are
 * absent.
 */
#include "heartbeat/figures.h"

#include <gtest/gtest.h>

#include "heartbeat/payload.h"
#include "tests/support/fake_soc.h"
#include "tests/support/fake_system_info.h"
#include "tests/support/temp_dir.h"

namespace quorvi::heartbeat {
namespace {

// Each case rewrites the same file, so no case depends on what an earlier one left. A last line
// counts whether or not a line feed ends it: "a" and "a" plus a line feed both give 1, and two
// bare line feeds give 2.
TEST(CountFileLines, CountsLineFeedsAndAnUnterminatedLastLine) {
  test::TempDir dir;
  struct Case {
    const char* content;
    std::uint64_t lines;
  } cases[] = {
      {"", 0},
      {"a", 1},
      {"a\n", 1},
      {"a\nb", 2},
      {"a\nb\n", 2},
      {"\n\n", 2},
      {"{\"x\":1}\n{\"x\":2}\n{\"x\":3}", 3},
      {"\xff\xfe\n\x80", 2},  // bytes that are not UTF-8 count like any other
  };
  for (const auto& c : cases) {
    auto path = dir.write("events.jsonl", c.content);
    EXPECT_EQ(count_file_lines(path), c.lines) << '"' << c.content << '"';
  }
  // A path that does not exist counts zero instead of failing.
  EXPECT_EQ(count_file_lines(dir.path() / "missing.jsonl"), 0u);
}

TEST(CountFileLines, CountsAcrossBufferBoundaries) {
  test::TempDir dir;
  // Lines that straddle every internal read boundary, and a final one without a line feed.
  std::string content;
  std::uint64_t expected = 0;
  // Line i holds i % 97 x's and a line feed, so line lengths cycle from 1 to 97 bytes and their
  // ends fall at shifting offsets across read boundaries; expected grows by one each pass.
  for (int i = 0; i < 30000; ++i, ++expected)
    content += std::string(static_cast<std::size_t>(i % 97), 'x') + "\n";
  content += "tail";
  ++expected;
  EXPECT_EQ(count_file_lines(dir.write("big.jsonl", content)), expected);
}

// Expected 3: a.yml, b.yaml and the directory e.yml. c.YML misses because the match is
// case-sensitive, d.yml.bak because only the last extension counts, and .yml because a bare
// leading dot gives no extension.
TEST(CountRuleFiles, MatchesTheLastExtensionExactlyWhateverTheEntryKind) {
  test::TempDir dir;
  for (const char* name : {"a.yml", "b.yaml", "c.YML", ".yml", "d.yml.bak", "noext"})
    dir.write(std::string("sigma/") + name, "x");
  dir.mkdir("sigma/e.yml");
  EXPECT_EQ(count_rule_files(dir.path() / "sigma", "yml", "yaml"), 3u);
  EXPECT_EQ(count_rule_files(dir.path() / "yara", "yar", "yara"), 0u);
}

// The parent comes from the path text, not from a resolved path. A trailing slash is dropped
// first, and .. is kept as a component, so its parent is the folder before it. A lone relative
// name gives an empty path, and the root is its own parent.
TEST(RulesBaseDir, IsTheParentOfTheDataDirectoryAsWritten) {
  struct Case {
    const char* data_dir;
    const char* base;
  } cases[] = {
      {"/opt/quorvi/data", "/opt/quorvi"},
      {"/opt/quorvi/data/", "/opt/quorvi"},
      {"/opt/quorvi/data/..", "/opt/quorvi/data"},
      {"/data", "/"},
      {"/", "/"},
      {"data", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rules_base_dir(c.data_dir).string(), c.base) << c.data_dir;
}

TEST(RulesBaseDir, RootDataDirectoryLooksUnderTheRoot) {
  // With the data directory at the root, rules are looked for directly under /rules.
  EXPECT_EQ((rules_base_dir("/") / "rules" / "sigma").string(), "/rules/sigma");
}

TEST(SystemFigures, RoundsToOneDecimalFromTheMegabyteFigures) {
  test::FakeSystemInfo info;
  // A total of 3 MiB plus 5 bytes gives 3 MB, and 2097151 used bytes give 1 MB, both truncated.
  // The percentage is taken from those megabytes: 1 of 3 is 33.33, rounded to 33.3, whereas the
  // raw bytes would give about 66.7.
  info.mem = {.total_bytes = 3ull * 1048576 + 5, .used_bytes = 1ull * 1048576 + 1048575};
  info.samples = {CpuSample{{0, 0}, {0, 0}}, CpuSample{{1, 0}, {20, 20}}};  // 5 % and 0 % -> 2.5
  // Disks are summed: 150 GiB in total and 25 + 50 = 75 GiB free, so 75 of 150 used is 50 %.
  info.disk_list = {{"/", 100ull << 30, 25ull << 30}, {"/data", 50ull << 30, 50ull << 30}};
  bool paused = false;
  SystemFigures f = collect_system_figures(info, [&] { paused = true; });
  EXPECT_TRUE(paused);
  EXPECT_FLOAT_EQ(f.cpu_usage_percent, 2.5f);
  EXPECT_EQ(f.ram_total_mb, 3u);
  EXPECT_EQ(f.ram_used_mb, 1u);  // truncated
  EXPECT_FLOAT_EQ(f.ram_usage_percent, 33.3f);
  EXPECT_DOUBLE_EQ(f.disk_total_gb, 150.0);
  EXPECT_DOUBLE_EQ(f.disk_free_gb, 75.0);
  EXPECT_FLOAT_EQ(f.disk_usage_percent, 50.0f);
}

TEST(SystemFigures, NothingToMeasureGivesZeros) {
  test::FakeSystemInfo info;
  info.mem = {.total_bytes = 1000, .used_bytes = 10};
  // A null pause callback is accepted. With no samples and no disks the figures stay zero, and
  // 1000 bytes truncate to 0 MB, so the memory percentage is 0 as well.
  SystemFigures f = collect_system_figures(info, nullptr);
  EXPECT_EQ(f.ram_total_mb, 0u);
  EXPECT_EQ(f.ram_usage_percent, 0.0f);
  EXPECT_EQ(f.disk_total_gb, 0.0);
  EXPECT_EQ(f.disk_usage_percent, 0.0f);
}

TEST(Round1, HalvesGoAwayFromZero) {
  // Halves round away from zero on both sides, and the float overload leaves a whole value
  // unchanged.
  EXPECT_DOUBLE_EQ(round1(0.25), 0.3);
  EXPECT_DOUBLE_EQ(round1(-0.25), -0.3);
  EXPECT_FLOAT_EQ(round1(5.0f), 5.0f);
}

TEST(Uptime, BootTimeUnreadableCountsAsZeroAndNegativeIsZero) {
  test::FakeSystemInfo info;
  // No boot time was set, so it counts as zero and the uptime is the whole current time, 1000.
  EXPECT_EQ(uptime_seconds(info, 1000), 1000u);
  info.boot = 400;
  EXPECT_EQ(uptime_seconds(info, 1000), 600u);
  info.boot = 2000;
  // A boot time later than now gives 0 rather than a wrapped unsigned result.
  EXPECT_EQ(uptime_seconds(info, 1000), 0u);
  // A boot time the processor sample already carried is used without asking again.
  EXPECT_EQ(uptime_seconds(info, 1000, 100), 900u);
}

TEST(SystemFigures, HandsOnTheBootTimeTheLastSampleCarried) {
  test::FakeSystemInfo info;
  info.boot = 1;  // would be read only when the sample carries none
  // The samples carry boot times 50 then 60. Only the last is handed on, and it wins over the
  // fake's own boot time of 1.
  info.samples = {CpuSample{{0}, {10}, 50}, CpuSample{{5}, {20}, 60}};
  std::optional<std::int64_t> seen;
  collect_system_figures(info, nullptr, &seen);
  EXPECT_EQ(seen, 60);
  info.samples = {CpuSample{}, CpuSample{}};
  collect_system_figures(info, nullptr, &seen);
  EXPECT_EQ(seen, std::nullopt);
}

// agent_version appears although the payload never sets it, and services is an empty object. Of
// the optional timestamps only last_rules_sync is written, because only it was set. Floats keep
// one decimal, as 5.0 and 0.0 show.
TEST(HeartbeatBody, KeysInWireOrderWithOptionalTimestampsLeftOut) {
  HeartbeatPayload p;
  p.identity = {"web1", "AA:BB", "UUID", "10.0.0.2", "macos"};
  p.uptime_seconds = 42;
  p.rules = {3, 0};
  p.system.cpu_usage_percent = 5.0f;
  p.system.ram_usage_percent = 0.1f;
  auto posture = empty_posture_records();
  p.quarantine = posture.quarantine;
  p.patches = posture.patches;
  p.zero_trust = posture.zero_trust;
  p.capabilities_version = 7;
  p.last_rules_sync = "2026-12-01T00:00:00Z";
  EXPECT_EQ(
      json::dump_compact(payload_to_json(p)),
      R"({"hostname":"web1","mac_address":"AA:BB","system_uuid":"UUID","ip_address":"10.0.0.2",)"
      R"("platform":"macos","agent_version":"2.3.4","services":{},"uptime_seconds":42,)"
      R"("rules":{"sigma_count":3,"yara_count":0},"threats_total":0,"logs_total":0,)"
      R"("last_rules_sync":"2026-12-01T00:00:00Z",)"
      R"("system":{"cpu_usage_percent":5.0,"ram_total_mb":0,"ram_used_mb":0,"ram_usage_percent":0.1,)"
      R"("disk_total_gb":0.0,"disk_free_gb":0.0,"disk_usage_percent":0.0},)"
      R"("quarantine":{"total_items":0,"files_quarantined":0,"processes_quarantined":0,"items_this_week":0,"items":[]},)"
      R"("patches":{"total_endpoints":0,"patches_available":0,"patches_deployed":0,"compliance_rate":0.0,"patches":[]},)"
      R"("zero_trust":{"overall_trust_score":0,"users_monitored":0,"endpoints_analyzed":0,"anomalies_detected":0,"entities":[]},)"
      R"("capabilities_version":7,"tls_verification_disabled":false})");
}

// The kept quarantine text is sent where it lies: the body's middle part is that text itself,
// and the parts reach the server as the one body they make.
TEST(HeartbeatBody, TheKeptQuarantineTextIsSentUncopied) {
  HeartbeatPayload p;
  p.identity = {"web1", "AA:BB", "UUID", "10.0.0.2", "macos"};
  auto posture = empty_posture_records();
  response::QuarantineInfo record;
  for (int i = 0; i < 2000; ++i) {
    response::QuarantineEntry e;
    e.id = "q-" + std::to_string(i);
    e.name = "invoice_" + std::to_string(i) + ".pdf";
    e.status = "quarantined";
    record.items.push_back(std::move(e));
  }
  record.total_items = record.files_quarantined = 2000;
  p.quarantine = JsonText(std::make_shared<const std::string>(quarantine_figure_text(record)));
  p.patches = posture.patches;
  p.zero_trust = posture.zero_trust;

  const auto parts = payload_body_parts(p);
  ASSERT_EQ(parts.size(), 3u);
  // Pointer equality: the middle part is the shared quarantine string itself, not a copy of it.
  EXPECT_EQ(parts[1].get(), p.quarantine.shared_text().get());
  // Joined in order, the three parts give exactly the single-string body.
  EXPECT_EQ(*parts[0] + *parts[1] + *parts[2], payload_body(p));

  test::FakeSoc soc;
  Result<HeartbeatResponse> reply = send_heartbeat(soc.base_url(), false, "key-1", p);
  ASSERT_TRUE(reply) << reply.error().report();
  const auto heartbeats = soc.heartbeats();
  ASSERT_EQ(heartbeats.size(), 1u);
  EXPECT_EQ(heartbeats[0].body, payload_body(p));
  EXPECT_EQ(heartbeats[0].header("Content-Length"), std::to_string(payload_body(p).size()));
  EXPECT_EQ(heartbeats[0].json["quarantine"]["items"].size(), 2000u);
  EXPECT_EQ(heartbeats[0].json["tls_verification_disabled"], false);
}

TEST(ServerEndpoint, TrailingSlashesAreDropped) {
  EXPECT_EQ(server_endpoint("https://soc.example", "/heartbeat"), "https://soc.example/heartbeat");
  // Any number of trailing slashes on the base go before the path is appended, and an empty base
  // leaves the path alone.
  EXPECT_EQ(server_endpoint("https://soc.example///", "/heartbeat"), "https://soc.example/heartbeat");
  EXPECT_EQ(server_endpoint("", "/heartbeat"), "/heartbeat");
}

TEST(PostureFigures, TheStoresAsTheyStandWithAbsentTimesLeftOut) {
  test::TempDir dir;
  const auto data = dir.path() / "data";
  // No store files yet: the empty records, which the gathering reports unchanged.
  const PostureRecords empty = empty_posture_records();
  EXPECT_EQ(patches_figure(data), empty.patches);
  EXPECT_EQ(zero_trust_figure(data), empty.zero_trust);
  HeartbeatPayload gathered = collect_heartbeat_payload({}, data, true, 0, PayloadSources{});
  EXPECT_EQ(gathered.patches, empty.patches);
  EXPECT_EQ(gathered.zero_trust, empty.zero_trust);

  dir.write(
      "data/patches.json",
      R"({"total_endpoints":1,"patches_available":1,"patches_deployed":0,"compliance_rate":0.0,)"
      R"("last_scan":"2030-01-01T00:00:00+00:00","patches":[{"id":"L","name":"T","patch_type":"Security",)"
      R"("severity":"Important","release_date":"","status":"pending","kb_id":"L","size_bytes":1024}]})");
  dir.write("data/zero_trust.json",
            R"({"overall_trust_score":80,"users_monitored":0,"endpoints_analyzed":1,"anomalies_detected":1,)"
            R"("entities":[{"id":"endpoint-h1","name":"h1","entity_type":"endpoint","trust_score":80,)"
            R"("risk_level":"Low","last_activity":"","ai_recommendation":"Investigate 1 critical threat",)"
            R"("critical_count":1}]})");
  gathered = collect_heartbeat_payload({}, data, true, 0, PayloadSources{});
  EXPECT_EQ(
      json::dump_compact(gathered.patches),
      R"({"total_endpoints":1,"patches_available":1,"patches_deployed":0,"compliance_rate":0.0,)"
      R"("last_scan":"2030-01-01T00:00:00+00:00","patches":[{"id":"L","name":"T","patch_type":"Security",)"
      R"("severity":"Important","release_date":"","status":"pending","kb_id":"L","size_bytes":1024}]})");
  // The entity comes back with threat_count, high_count and error_log_count filled in as 0, in the
  // order shown, while critical_count keeps its stored 1.
  EXPECT_EQ(json::dump_compact(gathered.zero_trust),
            R"({"overall_trust_score":80,"users_monitored":0,"endpoints_analyzed":1,"anomalies_detected":1,)"
            R"("entities":[{"id":"endpoint-h1","name":"h1","entity_type":"endpoint","trust_score":80,)"
            R"("risk_level":"Low","last_activity":"","ai_recommendation":"Investigate 1 critical threat",)"
            R"("threat_count":0,"critical_count":1,"high_count":0,"error_log_count":0}]})");
}

}  // namespace
}  // namespace quorvi::heartbeat
