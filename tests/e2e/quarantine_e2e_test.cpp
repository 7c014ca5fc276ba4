// The quarantine capability of the real quorvi-heartbeat binary in the sandbox, against the
// fake SOC: the heartbeat reports the data directory's store, and the SOC's release and
// delete commands act on it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/files.h"
#include "common/response/quarantine.h"
#include "tests/e2e/sandbox.h"
#include "tests/e2e/scenario.h"
#include "tests/support/temp_dir.h"

namespace quorvi::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using response::QuarantineEntry;
using response::QuarantineInfo;

// Inside paths of the sandbox as the daemon sees them.
std::string inside(const fs::path& root, const std::string& host) {
  const std::string prefix = root.string();
  return host.starts_with(prefix) ? host.substr(prefix.size()) : host;
}

class QuarantineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Sandbox::unavailable_reason(QUORVI_SANDBOX_RUNNER)) GTEST_SKIP() << *why;
  }

 public:
  // Quarantines files of the sandbox into its data directory's store with the agent's own
  // store code, then names every path of the record as the daemon sees it inside.
  static std::vector<QuarantineEntry> quarantine_in(const Sandbox& sandbox, const fs::path& root,
                                                    const std::vector<std::string>& files) {
    const fs::path data = sandbox.host_path(kSandboxDataDir);
    {
      response::QuarantineStore store = response::QuarantineStore::open(data);
      for (const std::string& file : files) {
        Result<QuarantineEntry> e = store.quarantine_file(sandbox.host_path(file).string(), "web1");
        EXPECT_TRUE(e) << e.error().chain();
        EXPECT_EQ(e ? e->status : "", "quarantined");
      }
    }
    QuarantineInfo info = response::QuarantineStore::open(data).snapshot();
    for (QuarantineEntry& e : info.items) {
      e.original_path = inside(root, e.original_path);
      e.quarantine_path = inside(root, e.quarantine_path);
    }
    Status written =
        files::replace_file(data / response::kQuarantineFileName, response::quarantine_info_json(info));
    EXPECT_TRUE(written) << written.error().chain();
    return info.items;
  }
};

// A heartbeat sandbox whose data directory's store holds two quarantined files: a report
// (mode 0640) and a dropper script (0755), in this order.
struct TwoQuarantined {
  TempDir dir;
  fs::path root = dir.path() / "root";
  FakeSoc soc;
  Sandbox sandbox{root, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR};
  std::vector<QuarantineEntry> items;

  TwoQuarantined() {
    prepare_heartbeat_sandbox(sandbox, soc, QUORVI_HEARTBEAT_BINARY);
    sandbox.write("/srv/share/report.pdf", "%PDF-1.7 quarterly figures", 0640);
    sandbox.write("/srv/share/dropper.sh", "#!/bin/sh\nexit 0\n", 0755);
    items = QuarantineE2E::quarantine_in(sandbox, root, {"/srv/share/report.pdf", "/srv/share/dropper.sh"});
  }

  // Records entry `pending` as "pending", as a quarantine stopped before its record write
  // leaves it, then starts the daemon and returns the quarantine record of its first heartbeat.
  Json first_report_with_pending(std::size_t pending) {
    const fs::path record = sandbox.host_path(kSandboxDataDir) / response::kQuarantineFileName;
    QuarantineInfo info = response::parse_quarantine_info(read_file(record)).value_or(QuarantineInfo{});
    EXPECT_EQ(info.items.size(), 2u);
    if (pending < info.items.size()) info.items[pending].status = "pending";
    EXPECT_TRUE(files::replace_file(record, response::quarantine_info_json(info)));

    const fs::path output = root / "daemon.out";
    sandbox.start({kSandboxHeartbeatBinary, "run"}, output);
    const bool reported = soc.wait_for_heartbeats(1, 60s);
    sandbox.stop();
    EXPECT_TRUE(reported) << read_file(output);
    return reported ? soc.heartbeats()[0].json["quarantine"] : Json{};
  }
};

TEST_F(QuarantineE2E, TheSocReleasesAndDeletesItemsThatTheHeartbeatReports) {
  TwoQuarantined two;
  const fs::path& root = two.root;
  FakeSoc& soc = two.soc;
  Sandbox& sandbox = two.sandbox;
  const std::vector<QuarantineEntry>& items = two.items;
  ASSERT_EQ(items.size(), 2u);
  const QuarantineEntry& report = items[0];
  const QuarantineEntry& dropper = items[1];
  ASSERT_FALSE(fs::exists(sandbox.host_path("/srv/share/report.pdf")));

  // The first reply turns the capability on through a new capability set and sends an
  // unsigned release, a signed delete and a release of an id the store does not hold.
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  CommandSpec destroy{"q-signed-delete",
                      "quarantine_delete",
                      {{"item_id", dropper.id}},
                      now - 1s,
                      now + 5min,
                      "5F0C1D2E-3A4B-5C6D-7E8F-90A1B2C3D4E5",
                      "quarantine-e2e-0123456789abcdef0123"};
  Json capabilities = {
      {"version", 4},
      {"asserted_at", FakeSoc::rfc3339(now)},
      {"capabilities", {{"quarantine", {{"enabled", true}, {"config", Json::object()}, {"policy_id", "q"}}}}},
  };
  soc.script_heartbeat(Json{
      {"commands",
       {{{"id", "q-release"}, {"action", "quarantine_release"}, {"params", {{"item_id", report.id}}}},
        {{"id", "q-unknown"}, {"action", "quarantine_release"}, {"params", {{"item_id", "no-such-item"}}}}}},
      {"signed_commands", {soc.sign_command(destroy)}},
      {"capabilities", capabilities},
  });

  // The record as an older run left it, readable by every user.
  const fs::path record = sandbox.host_path(kSandboxDataDir) / response::kQuarantineFileName;
  ASSERT_EQ(::chmod(record.c_str(), 0644), 0);

  const fs::path output = root / "daemon.out";
  sandbox.start({kSandboxHeartbeatBinary, "run"}, output);
  const bool acked = soc.wait_for_acks(3, 60s);
  const bool second_pass = acked && soc.wait_for_heartbeats(2, 30s);
  sandbox.stop();
  ASSERT_TRUE(acked) << read_file(output);
  ASSERT_TRUE(second_pass) << read_file(output);

  // The daemon's system UUID must match the signed command's agent id for the signed delete.
  const std::vector<SocRequest> heartbeats = soc.heartbeats();
  ASSERT_EQ(heartbeats[0].json["system_uuid"], destroy.agent_id);

  const std::vector<AckRecord> acks = soc.acks();
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0].command_id, "q-release");
  EXPECT_EQ(acks[0].status, "completed");
  EXPECT_EQ(acks[0].message, "Item " + report.id + " released");
  EXPECT_EQ(acks[1].command_id, "q-unknown");
  EXPECT_EQ(acks[1].status, "failed");
  EXPECT_EQ(acks[1].message, "Item no-such-item not found");
  EXPECT_EQ(acks[2].command_id, "q-signed-delete");
  EXPECT_EQ(acks[2].status, "completed");
  EXPECT_EQ(acks[2].message, "Item " + dropper.id + " deleted");

  // Before the commands: both items quarantined, whole, with the paths the daemon sees.
  const Json& before = heartbeats[0].json["quarantine"];
  EXPECT_EQ(before["total_items"], 2);
  EXPECT_EQ(before["files_quarantined"], 2);
  EXPECT_EQ(before["items_this_week"], 2);
  ASSERT_EQ(before["items"].size(), 2u);
  EXPECT_EQ(before["items"][0]["id"], report.id);
  EXPECT_EQ(before["items"][0]["original_path"], "/srv/share/report.pdf");
  EXPECT_EQ(before["items"][0]["quarantine_path"],
            "/opt/quorvi/data/quarantine/" + report.id + ".pdf.quarantined");
  EXPECT_EQ(before["items"][0]["mode_origine"], 0640);
  EXPECT_EQ(before["items"][0]["process_id"], nullptr);
  EXPECT_EQ(before["items"][0]["file_hash"], report.file_hash.value_or(""));

  // After them: the released item stays listed, the deleted one is gone.
  const Json& after = heartbeats[1].json["quarantine"];
  EXPECT_EQ(after["total_items"], 0);
  EXPECT_EQ(after["files_quarantined"], 0);
  ASSERT_EQ(after["items"].size(), 1u);
  EXPECT_EQ(after["items"][0]["id"], report.id);
  EXPECT_EQ(after["items"][0]["status"], "released");

  EXPECT_EQ(read_file(sandbox.host_path("/srv/share/report.pdf")), "%PDF-1.7 quarterly figures");
  EXPECT_EQ(file_mode(sandbox.host_path("/srv/share/report.pdf")), 0640u);
  EXPECT_FALSE(fs::exists(sandbox.host_path(dropper.quarantine_path)));
  EXPECT_FALSE(fs::exists(sandbox.host_path("/srv/share/dropper.sh")));
  EXPECT_EQ(file_mode(sandbox.host_path("/opt/quorvi/data/quarantine")), 0700u);
  // It names other users' files: root's alone once the daemon has written it.
  EXPECT_EQ(file_mode(record), 0600u);
}

// A stop between a move and the record write leaves the record saying the opposite of where
// the file is: a release cut short after the move back, a quarantine cut short after the
// move. The real binary's start-up brings the record in line before its first heartbeat.
TEST_F(QuarantineE2E, StartUpSettlesWorkThatAStopCutShort) {
  TwoQuarantined two;
  Sandbox& sandbox = two.sandbox;
  const std::vector<QuarantineEntry>& items = two.items;
  ASSERT_EQ(items.size(), 2u);
  const QuarantineEntry& released = items[0];
  const QuarantineEntry& moved = items[1];

  // The release of the first item stopped once its file was home; the quarantine of the
  // second once its file was in the folder, its entry still "pending".
  fs::rename(sandbox.host_path(released.quarantine_path), sandbox.host_path(released.original_path));
  // The release noted what it was moving back before it moved it.
  ASSERT_TRUE(files::replace_file(
      sandbox.host_path(kSandboxDataDir) / response::kReleaseIntentFileName,
      R"({"id":")" + released.id + R"(","sha256":")" + released.file_hash.value_or("") + R"("})"));

  const Json first = two.first_report_with_pending(1);
  ASSERT_EQ(first["items"].size(), 2u);
  EXPECT_EQ(first["items"][0]["id"], released.id);
  EXPECT_EQ(first["items"][0]["status"], "released");
  EXPECT_EQ(first["items"][1]["id"], moved.id);
  EXPECT_EQ(first["items"][1]["status"], "quarantined");
  EXPECT_EQ(first["total_items"], 1);
  EXPECT_EQ(read_file(sandbox.host_path("/srv/share/report.pdf")), "%PDF-1.7 quarterly figures");
  EXPECT_EQ(file_mode(sandbox.host_path("/srv/share/report.pdf")), 0640u);
  EXPECT_TRUE(fs::exists(sandbox.host_path(moved.quarantine_path)));
  EXPECT_FALSE(fs::exists(sandbox.host_path(kSandboxDataDir) / response::kReleaseIntentFileName));
}

// What start-up cannot prove stays as it is: a quarantine stopped during its copy across
// file systems (the original at its path, a copy cut short in the folder, the entry pending)
// keeps its entry pending and loses only the copy; a deleted item whose file is gone while a
// file stands at its original path again, with no release under way, is not marked released
// and that file keeps its mode.
TEST_F(QuarantineE2E, StartUpKeepsWhatItCannotProve) {
  TwoQuarantined two;
  Sandbox& sandbox = two.sandbox;
  const std::vector<QuarantineEntry>& items = two.items;
  ASSERT_EQ(items.size(), 2u);
  const QuarantineEntry& copying = items[0];
  const QuarantineEntry& deleted = items[1];

  // The report's original stands at its path, its first bytes in the folder under its own
  // name, as older runs copied,
  const std::string report = "%PDF-1.7 quarterly figures";
  sandbox.write(copying.original_path, report, 0640);
  const fs::path cut_short = sandbox.host_path(copying.quarantine_path);
  ASSERT_TRUE(files::replace_file(cut_short, report.substr(0, 8)));
  // and under the temporary name a copy is written with now.
  const fs::path cut_short_temporary =
      cut_short.parent_path() / ("." + cut_short.filename().string() + ".part");
  ASSERT_TRUE(files::replace_file(cut_short_temporary, report.substr(0, 12)));
  // The dropper's file is gone from the folder and a copy of it stands at its path.
  fs::remove(sandbox.host_path(deleted.quarantine_path));
  sandbox.write(deleted.original_path, "#!/bin/sh\nexit 0\n", 0400);

  const Json first = two.first_report_with_pending(0);
  ASSERT_EQ(first["items"].size(), 2u);
  EXPECT_EQ(first["items"][0]["id"], copying.id);
  EXPECT_EQ(first["items"][0]["status"], "pending");
  EXPECT_EQ(first["items"][1]["id"], deleted.id);
  EXPECT_EQ(first["items"][1]["status"], "quarantined");
  EXPECT_EQ(first["total_items"], 2);
  EXPECT_FALSE(fs::exists(cut_short));
  EXPECT_FALSE(fs::exists(cut_short_temporary));
  EXPECT_EQ(read_file(sandbox.host_path(copying.original_path)), report);
  EXPECT_EQ(file_mode(sandbox.host_path(copying.original_path)), 0640u);
  EXPECT_EQ(read_file(sandbox.host_path(deleted.original_path)), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(file_mode(sandbox.host_path(deleted.original_path)), 0400u);
}

}  // namespace
}  // namespace quorvi::test
