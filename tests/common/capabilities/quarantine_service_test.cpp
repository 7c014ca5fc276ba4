/*
 * Tests the quarantine release and delete commands against a real quarantine store kept in a
 * temporary directory. The fixture quarantines one file, report.pdf with mode 0640, through
 * QuarantineStore. The tests then drive run_quarantine_action directly, or through
 * QuarantineService::handle_action, with an item_id parameter. A refused command must leave the
 * record file unchanged byte for byte and the quarantined copy in place. Release restores content
 * and mode and marks the entry released; delete drops both the entry and the quarantined file. The
 * store is reopened after each command, so the checks see what was saved.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/capabilities/services/quarantine.h"
#include "common/response/quarantine.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

namespace quorvi {
namespace {

namespace fs = std::filesystem;
using response::QuarantineEntry;
using response::QuarantineStore;
using test::PrintTo;
using test::TempDir;

// A data directory whose store holds one quarantined file, as the store left it.
class QuarantineActionTest : public ::testing::Test {
 protected:
  QuarantineActionTest() {
    // write returns the path of the new file, kept as a string to give to the store.
    original_ = dir_.write("victims/report.pdf", "%PDF").string();
    ::chmod(original_.c_str(), 0640);
    QuarantineStore store = QuarantineStore::open(data_dir());
    // Quarantining moves the file away from its original path. The refusal test checks that it
    // stays gone.
    Result<QuarantineEntry> e = store.quarantine_file(original_, "host-1");
    EXPECT_TRUE(e) << e.error().chain();
    // If quarantining failed, entry_ keeps its default value, and the tests that use its id fail
    // later.
    if (e) entry_ = *e;
  }

  fs::path data_dir() const { return dir_.path() / "data"; }
  fs::path record() const { return data_dir() / "quarantine.json"; }

  // Every command carries a reason. item_id is added only when an id is given, so ItemId::Missing
  // sends the reason alone.
  static CommandParams with_item(std::optional<std::string> id) {
    CommandParams params;
    params["reason"] = "operator";
    if (id) params["item_id"] = *id;
    return params;
  }

  TempDir dir_;
  std::string original_;
  QuarantineEntry entry_;
};

// KnownWithTrailingBlank is the real id plus one space, to show that ids are not trimmed. Unknown
// is a well-formed id that the store does not hold.
enum class ItemId { Missing, Known, KnownWithTrailingBlank, Unknown };

struct RefusalCase {
  const char* name;
  const char* action;
  ItemId item;
  const char* error;  // "{}" stands for the item id sent
};

class QuarantineRefusalTest : public QuarantineActionTest,
                              public ::testing::WithParamInterface<RefusalCase> {};

// A refused command leaves the record and the quarantined file as they were.
TEST_P(QuarantineRefusalTest, AnswersTheErrorAndChangesNothing) {
  const RefusalCase& c = GetParam();
  std::optional<std::string> id;
  if (c.item == ItemId::Known) id = entry_.id;
  if (c.item == ItemId::KnownWithTrailingBlank) id = entry_.id + " ";
  if (c.item == ItemId::Unknown) id = "00000000-0000-4000-8000-000000000000";
  // Snapshot of the record's bytes, compared again after the refused command.
  const std::string before = test::read_file(record());

  Result<std::string> reply = run_quarantine_action(data_dir(), c.action, with_item(id));
  ASSERT_FALSE(reply) << *reply;
  std::string expected = c.error;
  // Puts the id that was sent in place of the first "{}". When no id was sent, an empty string
  // goes in, but none of the Missing cases has a placeholder.
  if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, id.value_or(""));
  EXPECT_EQ(reply.error().what(), expected);
  EXPECT_EQ(test::read_file(record()), before);
  EXPECT_TRUE(fs::exists(entry_.quarantine_path));
  // The original path is still empty, so a refused release restored nothing.
  EXPECT_FALSE(fs::exists(original_));
}

// The missing item_id is reported even for an unsupported action such as dlp_clear_policy, so the
// parameter is checked before the action name.
const RefusalCase kRefusals[] = {
    {"release_without_item_id", "quarantine_release", ItemId::Missing, "missing item_id param"},
    {"delete_without_item_id", "quarantine_delete", ItemId::Missing, "missing item_id param"},
    {"other_action_without_item_id", "dlp_clear_policy", ItemId::Missing, "missing item_id param"},
    {"other_action", "quarantine_file", ItemId::Known, "unsupported action: quarantine_file"},
    {"action_in_other_case", "Quarantine_Release", ItemId::Known, "unsupported action: Quarantine_Release"},
    {"release_unknown_id", "quarantine_release", ItemId::Unknown, "Item {} not found"},
    {"delete_unknown_id", "quarantine_delete", ItemId::Unknown, "Item {} not found"},
    {"id_not_trimmed", "quarantine_delete", ItemId::KnownWithTrailingBlank, "Item {} not found"},
};
INSTANTIATE_TEST_SUITE_P(Cases, QuarantineRefusalTest, testing::ValuesIn(kRefusals), test::CaseName{});

TEST_F(QuarantineActionTest, ReleaseGivesTheFileBackOnceThenRefuses) {
  Result<std::string> first = run_quarantine_action(data_dir(), "quarantine_release", with_item(entry_.id));
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(*first, "Item " + entry_.id + " released");
  EXPECT_EQ(test::read_file(original_), "%PDF");
  EXPECT_EQ(test::file_mode(original_), 0640u);
  const response::QuarantineInfo info = QuarantineStore::open(data_dir()).snapshot();
  ASSERT_EQ(info.items.size(), 1u);
  EXPECT_EQ(info.items[0].status, "released");
  // The entry is still listed, now as released, while total_items drops to 0. The total therefore
  // counts only items still in quarantine.
  EXPECT_EQ(info.total_items, 0u);

  Result<std::string> second = run_quarantine_action(data_dir(), "quarantine_release", with_item(entry_.id));
  ASSERT_FALSE(second);
  // The second release is refused with a status message and no id.
  EXPECT_EQ(second.error().what(), "Item already released");
}

TEST_F(QuarantineActionTest, ReleaseOntoAPathInUseIsRefusedAndTheItemStaysQuarantined) {
  // A new file now occupies the original path.
  dir_.write("victims/report.pdf", "a new report");
  Result<std::string> reply = run_quarantine_action(data_dir(), "quarantine_release", with_item(entry_.id));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().what().find("exists again"), std::string::npos) << reply.error().what();
  // The new file is untouched, and the entry keeps its quarantined status.
  EXPECT_EQ(test::read_file(original_), "a new report");
  EXPECT_EQ(QuarantineStore::open(data_dir()).snapshot().items.at(0).status, "quarantined");
}

TEST_F(QuarantineActionTest, DeleteRemovesTheEntryAndTheQuarantinedFile) {
  Result<std::string> reply = run_quarantine_action(data_dir(), "quarantine_delete", with_item(entry_.id));
  ASSERT_TRUE(reply) << reply.error().chain();
  EXPECT_EQ(*reply, "Item " + entry_.id + " deleted");
  EXPECT_FALSE(fs::exists(entry_.quarantine_path));
  // Delete does not restore the original: both copies are gone.
  EXPECT_FALSE(fs::exists(original_));
  const response::QuarantineInfo info = QuarantineStore::open(data_dir()).snapshot();
  EXPECT_TRUE(info.items.empty());
  EXPECT_EQ(info.total_items, 0u);
}

// The store is opened before the parameters are looked at: its folder appears, the record
// does not.
TEST(QuarantineAction, ARefusedCommandStillPreparesTheQuarantineFolder) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  // No parameters at all, on a data directory that does not exist yet.
  Result<std::string> reply = run_quarantine_action(data, "quarantine_release", CommandParams{});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().what(), "missing item_id param");
  // The quarantine folder is created owner-only (0700) even though the command is refused.
  EXPECT_EQ(test::file_mode(data / "quarantine"), 0700u);
  EXPECT_FALSE(fs::exists(data / "quarantine.json"));
}

// The same store, reached through the service on a one-thread runtime. Release and then delete on
// the same id both succeed.
TEST_F(QuarantineActionTest, TheServiceRunsItsActionsOnTheBlockingPool) {
  Runtime runtime(1);
  QuarantineService service(runtime.blocking_pool());
  EXPECT_EQ(service.capability(), Capability::Quarantine);
  // Exactly two actions, in this order.
  ASSERT_EQ(service.actions().size(), 2u);
  EXPECT_EQ(service.actions()[0], "quarantine_release");
  EXPECT_EQ(service.actions()[1], "quarantine_delete");

  ServiceContext ctx;
  ctx.data_dir = data_dir();
  const CommandParams params = with_item(entry_.id);
  Result<std::string> released = runtime.block_on(service.handle_action(ctx, "quarantine_release", params));
  ASSERT_TRUE(released) << released.error().chain();
  EXPECT_EQ(*released, "Item " + entry_.id + " released");
  Result<std::string> deleted = runtime.block_on(service.handle_action(ctx, "quarantine_delete", params));
  ASSERT_TRUE(deleted) << deleted.error().chain();
  EXPECT_EQ(*deleted, "Item " + entry_.id + " deleted");
  // The release restored the original, and the later delete removed only the store's entry.
  EXPECT_EQ(test::read_file(original_), "%PDF");

  Result<std::string> other = runtime.block_on(service.handle_action(ctx, "rmm_file_push", params));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().what(), "unsupported action: rmm_file_push");
}

}  // namespace
}  // namespace quorvi
