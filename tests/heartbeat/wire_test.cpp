/*
 * Checks the heartbeat wire format. parse_heartbeat_response turns the SOC's JSON reply into a
 * HeartbeatResponse: it takes commands in object or positional form, signed commands with RFC 3339
 * times held as UTC, allowlist rows and raw capabilities. On any bad field it refuses the whole
 * reply, with an error naming that field's path. allowlist_json prints rows as indented JSON, and
 * save_allowlist writes that text to allowlist.json only when the file does not already hold it.
 */
#include "heartbeat/wire.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

namespace quorvi::heartbeat {
namespace {

using test::PrintTo;
using namespace std::chrono_literals;
using test::TempDir;

// Dereferences the result without a check, so it is only given literals that parse.
UtcTime at(std::string_view text) { return *parse_rfc3339(text); }

// A signed command payload with every field set. issued_at and expires_at are five minutes apart,
// and the tests below swap these two 20-character times by text search.
const std::string kPayload =
    R"({"id":"c1","action":"kill_process","params":{"pid":"42"},"issued_at":"2030-01-01T00:00:00Z",)"
    R"("expires_at":"2030-01-01T00:05:00Z","agent_id":"A","nonce":"n"})";

// Every top-level field is optional: absent lists come out empty and absent capabilities stay
// unset.
TEST(ParseHeartbeatResponse, EmptyObjectIsValid) {
  Result<HeartbeatResponse> r = parse_heartbeat_response("{}");
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, "");
  EXPECT_TRUE(r->commands.empty());
  EXPECT_TRUE(r->signed_commands.empty());
  EXPECT_TRUE(r->allowlist.empty());
  EXPECT_FALSE(r->capabilities.has_value());
}

TEST(ParseHeartbeatResponse, ReadsEveryRecord) {
  // Whitespace around the object and the unknown key 'future' are ignored. The first command has
  // no params, the second is positional, and the allowlist row has a null process and no source.
  const std::string body =
      R"( {"status":"ok","future":{"a":[1,2]},)"
      R"("commands":[{"id":"u1","action":"isolate"},["u2","scan",{"b":"2","a":"1","b":"3"}]],)"
      R"("signed_commands":[{"command":)" +
      kPayload +
      R"(,"signature":"ab","key_id":"k1"}],)"
      R"("allowlist":[{"rule_name":"r","process":null,"category":"c"}],)"
      R"("capabilities":{"version":3}} )";
  Result<HeartbeatResponse> r = parse_heartbeat_response(body);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, "ok");

  ASSERT_EQ(r->commands.size(), 2u);
  // A missing params object yields an empty map.
  EXPECT_EQ(r->commands[0], (PendingCommand{"u1", "isolate", {}}));
  // Positional form; a repeated parameter keeps its last value.
  const PendingCommand& second = r->commands[1];
  EXPECT_EQ(second.id, "u2");
  ASSERT_EQ(second.params.size(), 2u);
  EXPECT_EQ(second.params.at("b"), "3");
  EXPECT_EQ(second.params.at("a"), "1");

  ASSERT_EQ(r->signed_commands.size(), 1u);
  const SignedCommand& sc = r->signed_commands[0];
  EXPECT_EQ(sc.key_id, "k1");
  EXPECT_EQ(sc.signature, "ab");
  EXPECT_EQ(sc.command.params.at("pid"), "42");
  EXPECT_EQ(sc.command.issued_at, at("2030-01-01T00:00:00Z"));
  EXPECT_EQ(sc.command.expires_at - sc.command.issued_at, 5min);

  ASSERT_EQ(r->allowlist.size(), 1u);
  // A null field and an absent field both become nullopt.
  EXPECT_EQ(r->allowlist[0], (AllowlistEntry{"r", std::nullopt, "c", std::nullopt}));
  ASSERT_TRUE(r->capabilities.has_value());
  // capabilities is kept as a JSON value and is read here by key.
  EXPECT_EQ(r->capabilities->value["version"], 3);
}

TEST(ParseHeartbeatResponse, OffsetDateTimeHeldAsUtc) {
  std::string payload = kPayload;
  // Replaces issued_at: 02:00:00.5 at +02:00 is 00:00:00.5 UTC, so the offset is folded in and the
  // half second is kept.
  payload.replace(payload.find("2030-01-01T00:00:00Z"), 20, "2030-01-01T02:00:00.5+02:00");
  Result<HeartbeatResponse> r = parse_heartbeat_response(R"({"signed_commands":[{"command":)" + payload +
                                                         R"(,"signature":"","key_id":""}]})");
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->signed_commands[0].command.issued_at, at("2030-01-01T00:00:00Z") + 500ms);
}

TEST(ParseHeartbeatResponse, DatesOfTheYears0To9999AreReadable) {
  std::string payload = kPayload;
  // The two times set are 1600 and 9999. format_rfc3339 writes whole seconds with no fraction and
  // a Z suffix, so the same text comes back.
  payload.replace(payload.find("2030-01-01T00:05:00Z"), 20, "9999-12-31T23:59:59Z");
  payload.replace(payload.find("2030-01-01T00:00:00Z"), 20, "1600-01-01T00:00:00Z");
  Result<HeartbeatResponse> r = parse_heartbeat_response(R"({"signed_commands":[{"command":)" + payload +
                                                         R"(,"signature":"","key_id":""}]})");
  ASSERT_TRUE(r) << r.error().what();
  const CommandPayload& command = r->signed_commands[0].command;
  EXPECT_EQ(format_rfc3339(command.expires_at), "9999-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339(command.issued_at), "1600-01-01T00:00:00Z");
  EXPECT_LT(command.issued_at, command.expires_at);
}

TEST(ParseHeartbeatResponse, NullCapabilitiesMeansNone) {
  // A null capabilities is read as absent, while a null commands list is refused below.
  Result<HeartbeatResponse> r = parse_heartbeat_response(R"({"capabilities":null})");
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_FALSE(r->capabilities.has_value());
}

struct BadReply {
  const char* name;
  std::string body;
  std::string error;  // expected text; empty: any error
};

class RefusedReply : public ::testing::TestWithParam<BadReply> {};

TEST_P(RefusedReply, FailsAsAWhole) {
  Result<HeartbeatResponse> r = parse_heartbeat_response(GetParam().body);
  ASSERT_FALSE(r);
  if (!GetParam().error.empty()) {
    EXPECT_EQ(r.error().what(), GetParam().error);
  }
}

// A reply is taken whole or not at all: one bad parameter in the second command fails everything,
// with the path commands[1].params.n. A repeated struct field is refused, unlike a repeated params
// key, which keeps its last value.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedReply,
    ::testing::Values(
        BadReply{"EmptyBody", "", ""}, BadReply{"TrailingText", "{} x", ""},
        BadReply{"NullCommands", R"({"commands":null})",
                 "invalid type: null, expected a sequence at commands"},
        BadReply{"OneBadCommandFailsAll",
                 R"({"commands":[{"id":"a","action":"x"},{"id":"b","action":"y","params":{"n":1}}]})",
                 "invalid type: integer `1`, expected a string at commands[1].params.n"},
        BadReply{"NumericId", R"({"commands":[{"id":5,"action":"x"}]})",
                 "invalid type: integer `5`, expected a string at commands[0].id"},
        BadReply{"SignedWithoutKeyId",
                 R"({"signed_commands":[{"command":)" + kPayload + R"(,"signature":"ab"}]})",
                 "missing field `key_id` at signed_commands[0]"},
        BadReply{"DuplicateField", R"({"commands":[{"id":"a","id":"b","action":"x"}]})",
                 "duplicate field `id` at commands[0]"},
        BadReply{
            "BadDateTime",
            R"({"signed_commands":[{"command":{"id":"c","action":"a","issued_at":"tomorrow","expires_at":"2030-01-01T00:00:00Z","agent_id":"A","nonce":"n"},"signature":"","key_id":""}]})",
            ""},
        BadReply{"NotARecord", "5", "invalid type: integer `5`, expected struct HeartbeatResponse"}),
    test::CaseName{});

TEST(AllowlistJson, PrettyRowsWithAbsentFieldsLeftOut) {
  // The first row lacks process, and the second lacks category and source. The quotes and the
  // newline must come out escaped, and é must come out unchanged.
  std::vector<AllowlistEntry> rows = {
      {"rule \"1\"", std::nullopt, "cat\n", "src"},
      {"r2", "proc/é", std::nullopt, std::nullopt},
  };
  // Each level is indented by two spaces, and keys follow the order rule_name, process, category,
  // source, with absent ones left out. There is no final newline, and an empty list prints as []
  // on one line.
  EXPECT_EQ(allowlist_json(rows),
            "[\n"
            "  {\n"
            "    \"rule_name\": \"rule \\\"1\\\"\",\n"
            "    \"category\": \"cat\\n\",\n"
            "    \"source\": \"src\"\n"
            "  },\n"
            "  {\n"
            "    \"rule_name\": \"r2\",\n"
            "    \"process\": \"proc/é\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(allowlist_json({}), "[]");
}

TEST(SaveAllowlist, RewritesFileInPlace) {
  TempDir dir;
  // The old file of 4096 bytes is longer than the new text, yet after saving none of its old bytes
  // remain.
  dir.write("allowlist.json", std::string(4096, 'x'));
  ASSERT_TRUE(save_allowlist(dir.path(), {{"r", std::nullopt, std::nullopt, std::nullopt}}));
  EXPECT_EQ(test::read_file(dir.path() / "allowlist.json"), "[\n  {\n    \"rule_name\": \"r\"\n  }\n]");
  ASSERT_TRUE(save_allowlist(dir.path(), {}));
  EXPECT_EQ(test::read_file(dir.path() / "allowlist.json"), "[]");
}

// The inode of the file: every write replaces the file by a rename, so a new inode tells a
// write happened.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(SaveAllowlist, WritesOnlyWhenTheFileDoesNotHoldTheListAlready) {
  TempDir dir;
  const auto file = dir.path() / "allowlist.json";
  const std::vector<AllowlistEntry> list = {{"r", "proc", std::nullopt, std::nullopt}};
  const std::string text = allowlist_json(list);
  ASSERT_TRUE(save_allowlist(dir.path(), list));
  const ino_t first = inode_of(file);

  // The same list again: the file is left as it is.
  ASSERT_TRUE(save_allowlist(dir.path(), list));
  EXPECT_EQ(inode_of(file), first);

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  // Each change leaves the file differing from the expected text, by length or by bytes at the
  // same length, or removes it. save_allowlist must notice each case and write the text back, so
  // its check compares contents and not just sizes.
  const Change changes[] = {
      {"a longer file", [&] { dir.write("allowlist.json", text + " "); }},
      {"same size, other bytes", [&] { dir.write("allowlist.json", std::string(text.size(), 'x')); }},
      {"a shorter file", [&] { dir.write("allowlist.json", text.substr(1)); }},
      {"no file", [&] { std::filesystem::remove(file); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    c.make();
    ASSERT_TRUE(save_allowlist(dir.path(), list));
    EXPECT_EQ(test::read_file(file), text);
  }
  // Another list is written.
  const ino_t before = inode_of(file);
  // A different list must be written, which shows as a new inode.
  ASSERT_TRUE(save_allowlist(dir.path(), {}));
  EXPECT_NE(inode_of(file), before);
  EXPECT_EQ(test::read_file(file), "[]");
}

TEST(SaveAllowlist, MissingDirectoryIsAnErrorNamingThePath) {
  TempDir dir;
  // The folder is not created, and the error names the full path of allowlist.json inside it.
  Status s = save_allowlist(dir.path() / "absent", {});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().what().find((dir.path() / "absent" / "allowlist.json").string()), std::string::npos)
      << s.error().what();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

TEST(SaveAllowlist, ReplacesTheFileBehindALinkAndKeepsItsMode) {
  TempDir dir;
  const auto real = dir.write("elsewhere/list.json", "old");
  std::filesystem::permissions(real, std::filesystem::perms(0640));
  // allowlist.json becomes a link to a file of mode 0640 elsewhere. Saving writes through to that
  // target, keeps its mode and leaves the link in place.
  std::filesystem::create_symlink(real, dir.path() / "allowlist.json");
  ASSERT_TRUE(save_allowlist(dir.path(), {}));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "allowlist.json"));
  EXPECT_EQ(test::read_file(real), "[]");
  EXPECT_EQ(std::filesystem::status(real).permissions(), std::filesystem::perms(0640));
}

}  // namespace
}  // namespace quorvi::heartbeat
