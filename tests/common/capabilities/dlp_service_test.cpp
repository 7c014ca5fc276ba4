/*
 * Tests the DLP capability. run_dlp_action deletes the dlp_policy_remote.json cache inside a data
 * directory for its one supported action and reports what it found. DlpService exposes that action
 * and sends handle_action to it through a runtime's blocking pool. run_blocking_request turns a
 * throwing worker into a "spawn_blocking join" error. Each parameterised case puts one kind of
 * filesystem entry at the cache path, runs the action, then checks both the reply text and what is
 * left on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/capabilities/services/dlp.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

namespace quorvi {
namespace {

using test::PrintTo;

namespace fs = std::filesystem;
using test::TempDir;

// Kinds of entry placed at the cache path before the action runs; Nothing leaves the path unused.
enum class Setup { Nothing, File, DanglingLink, LinkToFile, Directory };

struct DlpCase {
  const char* name;
  Setup setup;
  // When ok is true, a text of "@" stands for the full "cleared at" reply built from the cache
  // path below; any other text must match the reply exactly.
  bool ok;
  const char* text;  // reply; for errors the top-level message before the path
  bool target_kept;  // for links: the file the link points to still exists
};

class RunDlpAction : public testing::TestWithParam<DlpCase> {};

TEST_P(RunDlpAction, ClearsThePolicyCache) {
  const DlpCase& c = GetParam();
  TempDir dir;
  // Only dir.path() is handed to run_dlp_action, so it must derive this same file name inside the
  // data directory on its own.
  const fs::path cache = dir.path() / "dlp_policy_remote.json";
  const fs::path elsewhere = dir.path() / "policy-copy.json";
  switch (c.setup) {
    case Setup::Nothing:
      break;
    case Setup::File:
      dir.write("dlp_policy_remote.json", R"({"version": 3})");
      break;
    case Setup::DanglingLink:
      // The link's target is never created, so the link exists but resolves to nothing; the table
      // expects this to count as "already absent".
      fs::create_symlink(dir.path() / "missing.json", cache);
      break;
    case Setup::LinkToFile:
      dir.write("policy-copy.json", "{}");
      // A link to a real file: the action removes the link itself and leaves the file it points to
      // in place.
      fs::create_symlink(elsewhere, cache);
      break;
    case Setup::Directory:
      // A directory at the cache path makes removal fail, which is the only failing case in the
      // table.
      dir.mkdir("dlp_policy_remote.json");
      break;
  }

  // Parameters of the command make no difference.
  Result<std::string> reply = run_dlp_action("dlp_clear_policy", dir.path());
  if (c.ok) {
    ASSERT_TRUE(reply) << reply.error().report();
    // For example, with a data directory /tmp/d the "@" case expects "DLP policy cache cleared at
    // /tmp/d/dlp_policy_remote.json".
    EXPECT_EQ(*reply,
              c.text[0] == '@' ? "DLP policy cache cleared at " + cache.string() : std::string(c.text));
  } else {
    ASSERT_FALSE(reply);
    // The top-level message is the case prefix followed by the path, for example "remove
    // /tmp/d/dlp_policy_remote.json", with exactly one cause attached beneath it.
    EXPECT_EQ(reply.error().what(), c.text + cache.string());
    EXPECT_EQ(reply.error().causes().size(), 1u);
  }

  switch (c.setup) {
    case Setup::Nothing:
      break;
    case Setup::File:
      // symlink_status is used so a leftover link would still count as existing; plain exists
      // would follow it.
      EXPECT_FALSE(fs::exists(fs::symlink_status(cache)));
      break;
    case Setup::DanglingLink:
      // The dangling link is reported as absent but is left in place rather than deleted.
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(cache)));
      break;
    case Setup::LinkToFile:
      EXPECT_FALSE(fs::exists(fs::symlink_status(cache)));
      EXPECT_TRUE(fs::exists(elsewhere));
      break;
    case Setup::Directory:
      EXPECT_TRUE(fs::is_directory(cache));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunDlpAction,
                         testing::Values(DlpCase{"file", Setup::File, true, "@", false},
                                         DlpCase{"absent", Setup::Nothing, true,
                                                 "DLP policy cache already absent", false},
                                         DlpCase{"dangling_link", Setup::DanglingLink, true,
                                                 "DLP policy cache already absent", false},
                                         DlpCase{"link_to_file", Setup::LinkToFile, true, "@", true},
                                         DlpCase{"directory", Setup::Directory, false, "remove ", false}),
                         test::CaseName{});

// An unknown action fails before anything is removed: the cache file written just above must still
// exist afterwards.
TEST(RunDlpAction, RefusesOtherActions) {
  TempDir dir;
  dir.write("dlp_policy_remote.json", "{}");
  Result<std::string> reply = run_dlp_action("quarantine_release", dir.path());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().what(), "unsupported action: quarantine_release");
  EXPECT_TRUE(fs::exists(dir.path() / "dlp_policy_remote.json"));
}

// Goes through the service rather than the free function: the cache is found through ctx.data_dir,
// and the "path" parameter pointing elsewhere has no effect. A second call on the same directory
// succeeds and reports absence instead of failing.
TEST(DlpService, ClearingTwiceThroughTheHandler) {
  TempDir dir;
  dir.write("dlp_policy_remote.json", "{}");
  Runtime runtime(1);
  DlpService service(runtime.blocking_pool());
  EXPECT_EQ(service.capability(), Capability::Dlp);
  ASSERT_EQ(service.actions().size(), 1u);
  EXPECT_EQ(service.actions()[0], "dlp_clear_policy");

  ServiceContext ctx;
  ctx.data_dir = dir.path();
  CommandParams params;
  params["path"] = "/etc/passwd";
  // block_on drives the handler's asynchronous result to completion on the single-thread runtime
  // and returns its Result.
  auto call = [&]() { return runtime.block_on(service.handle_action(ctx, "dlp_clear_policy", params)); };

  Result<std::string> first = call();
  ASSERT_TRUE(first) << first.error().report();
  EXPECT_EQ(*first, "DLP policy cache cleared at " + (dir.path() / "dlp_policy_remote.json").string());
  Result<std::string> second = call();
  ASSERT_TRUE(second) << second.error().report();
  EXPECT_EQ(*second, "DLP policy cache already absent");

  // The handler refuses other capabilities' actions with the same message form as run_dlp_action.
  Result<std::string> other = runtime.block_on(service.handle_action(ctx, "rmm_file_push", params));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().what(), "unsupported action: rmm_file_push");
}

// Three requests run on one pool in order. A throw inside the worker becomes "spawn_blocking join"
// with the exception text as its only cause. An error the callable returns passes through
// unchanged. The pool still serves the next request after the throw.
TEST(BlockingRequest, AFailedJoinIsSpawnBlockingJoinAndTheNextRequestWorks) {
  Runtime runtime(1);
  Result<std::string> failed = runtime.block_on(run_blocking_request(
      runtime.blocking_pool(), []() -> Result<std::string> { throw std::runtime_error("worker blew up"); }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "spawn_blocking join");
  ASSERT_EQ(failed.error().causes().size(), 1u);
  EXPECT_EQ(failed.error().causes()[0], "worker blew up");

  Result<std::string> own_error = runtime.block_on(run_blocking_request(
      runtime.blocking_pool(), []() -> Result<std::string> { return fail("remove x"); }));
  ASSERT_FALSE(own_error);
  EXPECT_EQ(own_error.error().what(), "remove x");

  Result<std::string> next = runtime.block_on(run_blocking_request(
      runtime.blocking_pool(), []() -> Result<std::string> { return std::string("done"); }));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "done");
}

}  // namespace
}  // namespace quorvi
