// The patch, zero-trust and inventory services: their actions, reply texts and errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/capabilities/services/inventory.h"
#include "common/capabilities/services/patch.h"
#include "common/capabilities/services/zero_trust.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_posture_tools.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/fake_system_info.h"
#include "tests/support/temp_dir.h"

namespace quorvi {
namespace {

namespace fs = std::filesystem;
using test::FakeProcessRunner;
using test::PrintTo;

// Fixture shared by the patch, zero-trust and inventory tests. It sets up a fake system with one
// CPU sample, 16 GiB of memory and two disks, a scripted process runner and a manual clock, all
// joined into one set of posture tools. It also sets up a service context whose data directory
// sits inside a temporary folder.
class PostureServiceTest : public testing::Test {
 protected:
  PostureServiceTest() {
    auto info = std::make_shared<test::FakeSystemInfo>();
    info->samples = {CpuSample{{1, 1, 1, 1}, {2, 2, 2, 2}}};
    // 17'179'869'184 bytes is 16 × 1024 × 1024 × 1024, which the inventory reply below shows as
    // 16384 MB RAM.
    info->mem.total_bytes = 17'179'869'184;
    // Two mounts, so the inventory summary ends with "2 disks".
    info->disk_list = {{"/", 1, 1, "disk1", "apfs"}, {"/data", 1, 1, "disk2", "apfs"}};
    // runner_ and clock_ are declared before tools_, and their member initialisers run before this
    // body. The tools therefore hold the same fakes that each test scripts later.
    tools_ = test::fake_posture_tools(runner_, clock_, info);
    // The services write their JSON records here. The folder does not exist until a service
    // creates it, which the error test checks.
    ctx_.data_dir = data();
    ctx_.identity.hostname = "mac-01";
  }
  fs::path data() const { return dir_.path() / "data"; }
  // Builds a new PatchService on every call and blocks on its action until it finishes. params
  // defaults to empty, which is the "deploy_without_params" case.
  Result<std::string> patch(std::string_view action, const CommandParams& params = {}) {
    PatchService service(runtime_.blocking_pool(), tools_);
    return runtime_.block_on(service.handle_action(ctx_, action, params));
  }

  test::TempDir dir_;
  Runtime runtime_{1};
  std::shared_ptr<FakeProcessRunner> runner_ = std::make_shared<FakeProcessRunner>();
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  posture::PostureTools tools_;
  ServiceContext ctx_;
};

// Each service reports its capability and action names. The patch actions are compared as a whole
// list, so their order matters too.
TEST_F(PostureServiceTest, ServicesDeclareTheirCapabilityAndActions) {
  PatchService patches(runtime_.blocking_pool(), tools_);
  ZeroTrustService zero_trust(runtime_.blocking_pool(), clock_);
  InventoryService inventory(runtime_.blocking_pool(), tools_);
  EXPECT_EQ(patches.capability(), Capability::PatchManagement);
  EXPECT_EQ(zero_trust.capability(), Capability::ZeroTrust);
  EXPECT_EQ(inventory.capability(), Capability::RmmInventory);
  EXPECT_EQ(std::vector<std::string_view>(patches.actions().begin(), patches.actions().end()),
            (std::vector<std::string_view>{"scan_patches", "deploy_patch", "deploy_all_patches"}));
  EXPECT_EQ(zero_trust.actions()[0], "analyze_zero_trust");
  EXPECT_EQ(inventory.actions()[0], "rmm_collect_inventory");
}

// With no program and no argument pattern, every launch is scripted to fail to start. The scan
// still succeeds with zero counts and writes its record.
TEST_F(PostureServiceTest, ScanWithBothListingsFailing) {
  runner_->fail_to_start(std::nullopt, {}, "gone");
  EXPECT_EQ(patch("scan_patches").value(), "0 installed, 0 available");
  EXPECT_TRUE(fs::exists(data() / "patches.json"));
}

// One failed patch command. record_written says whether patches.json must exist after the failure.
struct PatchErrorCase {
  const char* name;
  const char* action;
  CommandParams params;
  const char* error;
  bool record_written;
};
// A patch_id that is present but empty gets past the parameter check and writes the record; a
// missing patch_id does not. Action names are matched case-sensitively, so "Scan_Patches" is
// unsupported.
const PatchErrorCase kPatchErrorCases[] = {
    {"deploy_without_patch_id", "deploy_patch", {{"id", "x"}}, "missing patch_id param", false},
    {"deploy_without_params", "deploy_patch", {}, "missing patch_id param", false},
    {"deploy_with_empty_id", "deploy_patch", {{"patch_id", ""}}, "identifiant de mise a jour vide", true},
    {"unknown_action", "Scan_Patches", {}, "unsupported action: Scan_Patches", false},
};
class PatchErrors : public PostureServiceTest, public testing::WithParamInterface<PatchErrorCase> {};
TEST_P(PatchErrors, Reply) {
  Result<std::string> reply = patch(GetParam().action, GetParam().params);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().what(), GetParam().error);
  EXPECT_TRUE(fs::is_directory(data()));  // the manager was opened first
  EXPECT_EQ(fs::exists(data() / "patches.json"), GetParam().record_written);
  // None of these failures launches a process.
  EXPECT_TRUE(runner_->calls().empty());
}
INSTANTIATE_TEST_SUITE_P(Cases, PatchErrors, testing::ValuesIn(kPatchErrorCases), test::CaseName{});

TEST_F(PostureServiceTest, DeployRepliesWithTheInstallText) {
  // The install run exits 0 with output that mentions a restart. Both deploy actions then answer
  // with a restart-required text, and the single deploy names the patch id.
  runner_->answer(std::nullopt, {"--install"}, FakeProcessRunner::exited(0, "Done with X\nDone.\nrestart"));
  EXPECT_EQ(patch("deploy_patch", {{"patch_id", "X-1"}}).value(),
            "X-1 installee \u2014 redemarrage necessaire pour l'appliquer");
  EXPECT_EQ(patch("deploy_all_patches").value(), "mises a jour installees \u2014 redemarrage necessaire");
}

// The first analysis runs with no threats file and records a trust score of 100. After one threat
// line that names a host and a user, the reply counts two entities and two anomalies. A
// differently cased action name is refused.
TEST_F(PostureServiceTest, ZeroTrustRepliesWithItsCounts) {
  ZeroTrustService service(runtime_.blocking_pool(), clock_);
  auto call = [&](std::string_view action) {
    return runtime_.block_on(service.handle_action(ctx_, action, {}));
  };
  EXPECT_EQ(call("analyze_zero_trust").value(), "0 entities, 0 anomalies");
  EXPECT_NE(test::read_file(data() / "zero_trust.json").find("\"overall_trust_score\": 100"),
            std::string::npos);
  // One JSON line carrying a hostname, a user name and a critical severity.
  dir_.write("data/threats.jsonl", R"({"hostname":"h1","user.name":"alice","rule.severity":"critical"})");
  EXPECT_EQ(call("analyze_zero_trust").value(), "2 entities, 2 anomalies");
  EXPECT_EQ(call("Analyze_Zero_Trust").error().what(), "unsupported action: Analyze_Zero_Trust");
}

TEST_F(PostureServiceTest, InventoryRepliesWithItsSummary) {
  runner_->answer(std::nullopt, {}, FakeProcessRunner::exited(1));  // system_profiler fails: still a reply
  InventoryService service(runtime_.blocking_pool(), tools_);
  auto call = [&](std::string_view action) {
    return runtime_.block_on(service.handle_action(ctx_, action, {}));
  };
  // "4 CPU" matches the four entries of the fixture's CPU sample, and 16384 MB matches its 16 GiB.
  // "Darwin 14.5" is not set in the fixture.
  EXPECT_EQ(call("rmm_collect_inventory").value(), "Inventory: Darwin 14.5 / 4 CPU / 16384 MB RAM / 2 disks");
  EXPECT_NE(test::read_file(data() / "inventory.json").find("\"hostname\": \"mac-01\""), std::string::npos);
  EXPECT_EQ(call("rmm_inventory").error().what(), "unsupported action: rmm_inventory");
}

// A file placed under data/inventory.tmp makes inventory.tmp a directory. Writing the record
// through that temporary path then fails, and the error becomes the command's reply.
TEST_F(PostureServiceTest, InventoryWriteFailureIsTheCommandsError) {
  dir_.write("data/inventory.tmp/blocker", "");
  InventoryService service(runtime_.blocking_pool(), tools_);
  Result<std::string> reply = runtime_.block_on(service.handle_action(ctx_, "rmm_collect_inventory", {}));
  ASSERT_FALSE(reply);
  // The full message is printed when the prefix check fails.
  EXPECT_TRUE(reply.error().what().starts_with("write tmp: ")) << reply.error().what();
}

}  // namespace
}  // namespace quorvi
