/*
 * Tests the capability set and its pieces. Names must map one-to-one to the enum, in order. The
 * JSON reader is strict: it rejects unknown names, duplicate fields, wrong types and missing
 * fields, yet a capability key given twice keeps its later entry. The writer gives exact
 * pretty-printed text and timestamp fractions, and its output reads back unchanged. Loading from a
 * data directory treats a missing file as the empty set. The legacy bootstrap turns config flags
 * into a full set.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>

#include "common/capabilities/capabilities.h"
#include "common/config/config.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

namespace quorvi {
namespace {

using test::PrintTo;
using namespace std::chrono_literals;
using test::TempDir;

TEST(CapabilityNames, AreTheNineSerialisedNamesInOrder) {
  const char* expected[] = {"patch_management",  "quarantine",    "zero_trust",        "dlp",
                            "dll_hijack",        "rmm_inventory", "rmm_file_transfer", "rmm_script_exec",
                            "rmm_remote_desktop"};
  // Each capability's enum value equals its position in kAllCapabilities, and its name maps both
  // ways.
  for (std::size_t i = 0; i < kAllCapabilities.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kAllCapabilities[i]), i);
    EXPECT_EQ(capability_name(kAllCapabilities[i]), expected[i]);
    EXPECT_EQ(capability_from_name(expected[i]), kAllCapabilities[i]);
  }
  // Lookup by name is exact: another case or a leading blank finds nothing.
  EXPECT_EQ(capability_from_name("Quarantine"), std::nullopt);
  EXPECT_EQ(capability_from_name(" quarantine"), std::nullopt);
}

TEST(ReadCapabilitySet, ReadsAWellFormedSet) {
  // The largest uint64 version is read in full. Unknown fields ("extra", "x") are skipped. The
  // +02:00 offset is moved to UTC, so 10:15:30.5+02:00 reads as 08:15:30.500Z.
  Result<CapabilitySet> set = parse_capability_set(R"({
    "version": 18446744073709551615,
    "extra": {"nested": [1, 2]},
    "asserted_at": "2025-06-02T10:15:30.5+02:00",
    "capabilities": {
      "rmm_script_exec": {"enabled": true, "config": {"z": 1, "a": [true, null]}, "policy_id": "p-7", "x": {}},
      "dlp": {"enabled": false, "policy_id": null},
      "quarantine": {"enabled": true}
    }
  })");
  ASSERT_TRUE(set) << set.error().report();
  EXPECT_EQ(set->version, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(format_rfc3339(set->asserted_at), "2025-06-02T08:15:30.500Z");
  ASSERT_EQ(set->capabilities.size(), 3u);

  const CapabilityState* script = set->find(Capability::RmmScriptExec);
  ASSERT_NE(script, nullptr);
  EXPECT_TRUE(script->enabled);
  // The config is kept as given, with "z" still before "a".
  EXPECT_EQ(json::dump_compact(script->config), R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(script->policy_id, "p-7");

  // null and absent policy ids read the same; an absent config is null.
  EXPECT_EQ(*set->find(Capability::Dlp), (CapabilityState{false, Json(nullptr), std::nullopt}));
  EXPECT_EQ(*set->find(Capability::Quarantine), (CapabilityState{true, Json(nullptr), std::nullopt}));
}

TEST(ReadCapabilitySet, WithoutCapabilitiesIsAnEmptyMap) {
  Result<CapabilitySet> set =
      parse_capability_set(R"({"version": 3, "asserted_at": "2030-01-01T00:00:00Z"})");
  ASSERT_TRUE(set) << set.error().report();
  EXPECT_EQ(set->version, 3u);
  EXPECT_TRUE(set->capabilities.empty());
}

// Unlike a struct field given twice (version_twice below), a repeated capability key is not an
// error: the later entry wins.
TEST(ReadCapabilitySet, ACapabilityGivenTwiceKeepsTheLaterEntry) {
  Result<CapabilitySet> set = parse_capability_set(R"({"version": 1, "asserted_at": "2030-01-01T00:00:00Z",
    "capabilities": {"dlp": {"enabled": true, "policy_id": "first"}, "dlp": {"enabled": false, "policy_id": "second"}}})");
  ASSERT_TRUE(set) << set.error().report();
  ASSERT_EQ(set->capabilities.size(), 1u);
  EXPECT_FALSE(set->find(Capability::Dlp)->enabled);
  EXPECT_EQ(set->find(Capability::Dlp)->policy_id, "second");
}

struct RejectCase {
  const char* name;
  const char* text;
  const char* message_part;
};

class ReadCapabilitySetRejects : public testing::TestWithParam<RejectCase> {};

// Each text must be refused as a whole, with a report that contains the case's message part.
TEST_P(ReadCapabilitySetRejects, TheWholeSet) {
  Result<CapabilitySet> set = parse_capability_set(GetParam().text);
  ASSERT_FALSE(set) << "accepted: " << GetParam().text;
  EXPECT_NE(set.error().report().find(GetParam().message_part), std::string::npos) << set.error().report();
}

// Adjacent string literals splice this member into each case's text.
#define TS R"("asserted_at": "2030-01-01T00:00:00Z")"

// The unknown-name message lists all nine names in enum order. Numbers that are negative,
// fractional or text are all refused for `version`.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadCapabilitySetRejects,
    testing::Values(
        RejectCase{
            "name_in_other_case",
            R"({"version": 1, )" TS R"(, "capabilities": {"Quarantine": {"enabled": true}}})",
            "`Quarantine`, expected one of `patch_management`, `quarantine`, `zero_trust`, `dlp`, "
            "`dll_hijack`, `rmm_inventory`, `rmm_file_transfer`, `rmm_script_exec`, `rmm_remote_desktop`"},
        RejectCase{"name_with_blank",
                   R"({"version": 1, )" TS R"(, "capabilities": {"dlp ": {"enabled": true}}})", "`dlp `"},
        RejectCase{"unknown_name",
                   R"({"version": 1, )" TS R"(, "capabilities": {"dll_hijacking": {"enabled": true}}})",
                   "`dll_hijacking`"},
        RejectCase{"version_twice", R"({"version": 1, "version": 2, )" TS "}", "duplicate field `version`"},
        RejectCase{"enabled_twice",
                   R"({"version": 1, )" TS
                   R"(, "capabilities": {"dlp": {"enabled": true, "enabled": false}}})",
                   "duplicate field `enabled`"},
        RejectCase{"missing_version", "{" TS "}", "missing field `version`"},
        RejectCase{"missing_asserted_at", R"({"version": 1})", "missing field `asserted_at`"},
        RejectCase{"entry_without_enabled",
                   R"({"version": 1, )" TS R"(, "capabilities": {"dlp": {"config": 1}}})",
                   "missing field `enabled`"},
        RejectCase{"negative_version", R"({"version": -1, )" TS "}", "version"},
        RejectCase{"fractional_version", R"({"version": 1.5, )" TS "}", "version"},
        RejectCase{"text_version", R"({"version": "3", )" TS "}", "version"},
        RejectCase{"text_enabled",
                   R"({"version": 1, )" TS R"(, "capabilities": {"dlp": {"enabled": "true"}}})",
                   "expected a boolean"},
        RejectCase{"numeric_policy",
                   R"({"version": 1, )" TS R"(, "capabilities": {"dlp": {"enabled": true, "policy_id": 4}}})",
                   "expected a string"},
        RejectCase{"capabilities_array", R"({"version": 1, )" TS R"(, "capabilities": []})",
                   "expected a map"},
        RejectCase{"entry_array", R"({"version": 1, )" TS R"(, "capabilities": {"dlp": [true]}})",
                   "expected struct CapabilityState"},
        RejectCase{"set_as_array", R"([1, "2030-01-01T00:00:00Z"])", "expected struct CapabilitySet"},
        RejectCase{"bad_date", R"({"version": 1, "asserted_at": "yesterday"})", "asserted_at"},
        RejectCase{"trailing_characters", R"({"version": 1, )" TS "} x", "trailing characters"}),
    test::CaseName{});

// The heartbeat reply holds the set as an optional member and reads it with the set's reader.
struct ReplyLike {
  std::optional<CapabilitySet> capabilities;
};
// `capabilities` is defaulted, so an absent or null member reads as no set.
constexpr auto json_record(json::Tag<ReplyLike>) {
  return json::record<ReplyLike>("ReplyLike", json::defaulted("capabilities", &ReplyLike::capabilities));
}

TEST(ReadCapabilitySet, AsAMemberOfAnotherRecord) {
  EXPECT_FALSE(json::read_document<ReplyLike>("{}")->capabilities);
  EXPECT_FALSE(json::read_document<ReplyLike>(R"({"capabilities": null})")->capabilities);

  Result<ReplyLike> good = json::read_document<ReplyLike>(
      R"({"capabilities": {"version": 4, "asserted_at": "2030-01-01T00:00:00Z", "capabilities": {"dlp": {"enabled": true}}}})");
  ASSERT_TRUE(good) << good.error().report();
  ASSERT_TRUE(good->capabilities);
  EXPECT_EQ(good->capabilities->version, 4u);

  // An unknown name deep inside the nested set fails the whole outer document, and the error names
  // it.
  Result<ReplyLike> bad = json::read_document<ReplyLike>(
      R"({"capabilities": {"version": 4, "asserted_at": "2030-01-01T00:00:00Z", "capabilities": {"nope": {"enabled": true}}}})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().what().find("`nope`"), std::string::npos) << bad.error().what();

  Result<Json> parsed = json::parse_strict(R"({"version": 9, "asserted_at": "2030-01-01T00:00:00Z"})");
  ASSERT_TRUE(parsed);
  // The same reader also works on an already parsed Json value.
  Result<CapabilitySet> direct = read_capability_set(*parsed);
  ASSERT_TRUE(direct) << direct.error().report();
  EXPECT_EQ(direct->version, 9u);
}

TEST(WriteCapabilitySet, ExactText) {
  CapabilitySet set;
  set.version = 7;
  // 1'748'852'130 s plus 123 ms is written as "2025-06-02T08:15:30.123Z" below.
  set.asserted_at = UtcTime(std::chrono::seconds(1'748'852'130)) + 123ms;
  set.capabilities[Capability::Quarantine] = {true, Json(nullptr), std::string("legacy-config")};
  set.capabilities[Capability::RmmScriptExec] = {
      false, *json::parse_strict(R"({"b":[],"a":{},"é":"\u0001"})"), std::nullopt};
  EXPECT_EQ(write_capability_set(set),
            "{\n"
            "  \"version\": 7,\n"
            "  \"asserted_at\": \"2025-06-02T08:15:30.123Z\",\n"
            "  \"capabilities\": {\n"
            "    \"quarantine\": {\n"
            "      \"enabled\": true,\n"
            "      \"config\": null,\n"
            "      \"policy_id\": \"legacy-config\"\n"
            "    },\n"
            "    \"rmm_script_exec\": {\n"
            "      \"enabled\": false,\n"
            "      \"config\": {\n"
            "        \"b\": [],\n"
            "        \"a\": {},\n"
            "        \"\xC3\xA9\": \"\\u0001\"\n"
            "      },\n"
            "      \"policy_id\": null\n"
            "    }\n"
            "  }\n"
            "}");
  // The empty set has version 0 and writes its capabilities map as {} on one line.
  EXPECT_EQ(write_capability_set(CapabilitySet::empty(UtcTime(std::chrono::seconds(1'893'456'000)))),
            "{\n  \"version\": 0,\n  \"asserted_at\": \"2030-01-01T00:00:00Z\",\n  \"capabilities\": {}\n}");
}

TEST(WriteCapabilitySet, AssertedAtFractions) {
  const UtcTime base(std::chrono::seconds(1'893'456'000));
  const struct {
    std::chrono::nanoseconds offset;
    const char* text;
  } cases[] = {{0ns, "2030-01-01T00:00:00Z"},
               {5ms, "2030-01-01T00:00:00.005Z"},
               {1us, "2030-01-01T00:00:00.000001Z"},
               {1ns, "2030-01-01T00:00:00.000000001Z"}};
  for (const auto& c : cases) {
    const std::string text = write_capability_set(CapabilitySet::empty(base + c.offset));
    EXPECT_NE(text.find(std::string("\"asserted_at\": \"") + c.text + "\""), std::string::npos) << text;
  }
}

// Version, a 7 ns fraction, config, policy ids and a disabled entry all survive a write and a
// read.
TEST(WriteCapabilitySet, RoundTripsFieldByField) {
  CapabilitySet set;
  set.version = 42;
  set.asserted_at = UtcTime(std::chrono::seconds(1'893'456'000)) + 7ns;
  set.capabilities[Capability::Dlp] = {
      true, *json::parse_strict(R"({"z":1.0,"a":[1,-2,"x"],"m":{"k":null}})"), std::string("p")};
  set.capabilities[Capability::DllHijack] = {false, Json(nullptr), std::nullopt};
  Result<CapabilitySet> back = parse_capability_set(write_capability_set(set));
  ASSERT_TRUE(back) << back.error().report();
  EXPECT_EQ(*back, set);
  // The number text is kept: 1.0 comes back as 1.0, not 1.
  EXPECT_EQ(json::dump_compact(back->find(Capability::Dlp)->config),
            R"({"z":1.0,"a":[1,-2,"x"],"m":{"k":null}})");
}

// A missing file gives version 0 with no capabilities, stamped with the load time, and creates no
// file.
TEST(LoadCapabilitySet, MissingFileIsTheEmptySet) {
  TempDir dir;
  const UtcTime before = system_clock()->now_utc();
  Result<CapabilitySet> set = CapabilitySet::load(dir.path());
  ASSERT_TRUE(set) << set.error().report();
  EXPECT_EQ(set->version, 0u);
  EXPECT_TRUE(set->capabilities.empty());
  EXPECT_GE(set->asserted_at, before);
  EXPECT_LE(set->asserted_at, system_clock()->now_utc());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "capabilities.json"));
}

TEST(LoadCapabilitySet, ReadsTheFile) {
  TempDir dir;
  dir.write("capabilities.json", R"({"version": 2, "asserted_at": "2030-01-01T00:00:00Z",
      "capabilities": {"zero_trust": {"enabled": true, "config": {"k": 1}}}})");
  Result<CapabilitySet> set = CapabilitySet::load(dir.path());
  ASSERT_TRUE(set) << set.error().report();
  EXPECT_EQ(set->version, 2u);
  EXPECT_TRUE(set->find(Capability::ZeroTrust)->enabled);
}

// Each failure's top message is its context plus the file path, and the cause sits under it. A
// directory and invalid UTF-8 fail at "read "; bad syntax and an unknown capability fail at "parse
// ".
TEST(LoadCapabilitySet, FailuresNameThePath) {
  const struct {
    const char* name;
    bool as_directory;
    std::string content;
    const char* context;
  } cases[] = {
      {"directory", true, "", "read "},
      {"invalid_utf8", false,
       std::string("{\"version\": 1, \"asserted_at\": \"2030-01-01T00:00:00Z\", \"x\": \"\xff\"}"), "read "},
      {"syntax", false, "{\"version\": 1,", "parse "},
      {"unknown_capability", false,
       R"({"version": 1, "asserted_at": "2030-01-01T00:00:00Z", "capabilities": {"nope": {"enabled": true}}})",
       "parse "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "capabilities.json";
    if (c.as_directory) {
      dir.mkdir("capabilities.json");
    } else {
      dir.write("capabilities.json", c.content);
    }
    Result<CapabilitySet> set = CapabilitySet::load(dir.path());
    ASSERT_FALSE(set) << c.name;
    EXPECT_EQ(set.error().what(), c.context + path.string()) << c.name;
    EXPECT_FALSE(set.error().causes().empty()) << c.name;
  }
}

// A default config lists all nine capabilities. Only quarantine and zero_trust are enabled, and
// each has a null config and the policy id "legacy-config".
TEST(LegacyBootstrap, DefaultConfigurationEnablesQuarantineAndZeroTrustOnly) {
  const AppConfig config{};
  const CapabilitySet set = CapabilitySet::from_legacy_config(config);
  EXPECT_EQ(set.version, 0u);
  ASSERT_EQ(set.capabilities.size(), 9u);
  for (Capability c : kAllCapabilities) {
    const CapabilityState* state = set.find(c);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->enabled, c == Capability::Quarantine || c == Capability::ZeroTrust)
        << capability_name(c);
    EXPECT_TRUE(state->config.is_null());
    EXPECT_EQ(state->policy_id, "legacy-config");
  }
}

// Every legacy flag set enables every capability but dll_hijack.
TEST(LegacyBootstrap, EachFlagEnablesItsCapability) {
  AppConfig config{};
  config.patch_management.enabled = true;
  config.tessarin_dlp.enabled = true;
  config.rmm.inventory_enabled = true;
  config.rmm.file_transfer_enabled = true;
  config.rmm.script_exec_enabled = true;
  config.rmm.remote_desktop_enabled = true;
  const CapabilitySet set = CapabilitySet::from_legacy_config(config);
  for (Capability c : kAllCapabilities) {
    EXPECT_EQ(set.find(c)->enabled, c != Capability::DllHijack) << capability_name(c);
  }

  LegacyCapabilityFlags only_script;
  only_script.rmm_script_exec = true;
  // One flag alone enables only its own capability; UtcTime{} is used as the assertion time.
  const CapabilitySet partial = CapabilitySet::from_legacy_flags(only_script, UtcTime{});
  EXPECT_TRUE(partial.find(Capability::RmmScriptExec)->enabled);
  EXPECT_FALSE(partial.find(Capability::RmmFileTransfer)->enabled);
  EXPECT_FALSE(partial.find(Capability::PatchManagement)->enabled);
}

}  // namespace
}  // namespace quorvi
