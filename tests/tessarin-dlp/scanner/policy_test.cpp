#include "tessarin-dlp/scanner/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "tests/support/case_name.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::dlp {
namespace {

using quorvi::test::PrintTo;
using testing::HasSubstr;
using testing::StartsWith;

Policies with(std::vector<Policy> policies, Action default_action = Action::kAllow,
              std::uint64_t threshold = 10) {
  return Policies{std::move(policies), default_action, threshold};
}

struct PolicyCase {
  const char* name;
  std::string yaml;
  std::optional<Policies> loaded;  // none: the load fails
  std::string error = {};          // the start of the failure's text
};

class ParsePoliciesTest : public testing::TestWithParam<PolicyCase> {};

TEST_P(ParsePoliciesTest, ReadsOrRefuses) {
  const PolicyCase& c = GetParam();
  const Result<Policies> got = parse_policies(c.yaml);
  if (c.loaded) {
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_EQ(*got, *c.loaded);
  } else {
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().what(), StartsWith(c.error));
  }
}

const Policy kCards{"cards",
                    {"cb", "iban"},
                    std::nullopt,
                    {{"usb", {Action::kBlock, true}}, {"cloud", {Action::kAlert, false}}}};

const PolicyCase kPolicyCases[] = {
    {"example", R"(default_action: allow
policies:
  - name: cards
    detectors: [cb, iban]
    contexts:
      usb: {action: block}
      cloud:
        action: alert
        notify: false
)",
     with({kCards})},
    {"empty_file", "", with({})},
    {"only_comments", "# nothing\n\n", with({})},
    {"document_start_only", "---\n", with({})},
    {"only_default_action", "default_action: block\n", with({}, Action::kBlock)},
    {"threshold_hex", "block_threshold: 0x20\n", with({}, Action::kAllow, 32)},
    {"threshold_plus", "block_threshold: +5\n", with({}, Action::kAllow, 5)},
    {"threshold_zero", "block_threshold: 0\n", with({}, Action::kAllow, 0)},
    {"threshold_octal_binary", "block_threshold: 0o17\n", with({}, Action::kAllow, 15)},
    {"threshold_max", "block_threshold: 18446744073709551615\n",
     with({}, Action::kAllow, 18446744073709551615ULL)},
    {"threshold_negative", "block_threshold: -1\n", std::nullopt, "invalid type"},
    {"threshold_zero_led", "block_threshold: 010\n", std::nullopt, "invalid type"},
    {"threshold_grouped", "block_threshold: 1_000\n", std::nullopt, "invalid type"},
    {"threshold_fraction", "block_threshold: 1.5\n", std::nullopt, "invalid type"},
    {"threshold_quoted", "block_threshold: \"10\"\n", std::nullopt, "invalid type"},
    {"threshold_too_big", "block_threshold: 18446744073709551616\n", std::nullopt, "invalid type"},
    {"notify_yes", "policies: [{name: a, detectors: [], contexts: {usb: {action: block, notify: yes}}}]\n",
     std::nullopt, "invalid type: string \"yes\", expected a boolean"},
    {"notify_quoted_true",
     "policies: [{name: a, detectors: [], contexts: {usb: {action: block, notify: \"true\"}}}]\n",
     std::nullopt, "invalid type"},
    {"notify_upper",
     "policies: [{name: a, detectors: [], contexts: {usb: {action: alert, notify: FALSE}}}]\n",
     with({Policy{"a", {}, std::nullopt, {{"usb", {Action::kAlert, false}}}}})},
    {"action_capital", "default_action: Block\n", std::nullopt,
     "unknown variant `Block`, expected one of `allow`, `alert`, `block`, `quarantine`"},
    {"action_empty", "policies: [{name: a, detectors: [], contexts: {usb: {action: }}}]\n", std::nullopt,
     "unknown variant ``, expected one of"},
    {"action_quoted", "default_action: 'quarantine'\n", with({}, Action::kQuarantine)},
    {"context_plain_word", "policies: [{name: a, detectors: [], contexts: {usb: block}}]\n", std::nullopt,
     "invalid type: string \"block\", expected struct ContextRule"},
    {"context_empty", "policies:\n  - name: a\n    detectors: []\n    contexts:\n      usb:\n", std::nullopt,
     "missing field `action`"},
    {"policy_empty_element", "policies:\n  -\n", std::nullopt, "missing field `name`"},
    {"policy_neither_name_nor_detectors", "policies: [{severity: high}]\n", std::nullopt,
     "missing field `name`"},
    {"policy_without_detectors", "policies: [{name: a}]\n", std::nullopt, "missing field `detectors`"},
    {"policy_scalar", "policies: [3]\n", std::nullopt, "invalid type: string \"3\", expected struct Policy"},
    {"empty_values", "policies:\n  - name: a\n    detectors:\n    contexts:\n",
     with({Policy{"a", {}, std::nullopt, {}}})},
    {"policies_empty", "policies:\n", with({})},
    {"severity_forms", R"(policies:
  - {name: a, detectors: [], severity: ~}
  - {name: b, detectors: [], severity: null}
  - {name: c, detectors: [], severity: }
  - {name: d, detectors: [], severity: "null"}
  - {name: e, detectors: [], severity: 3}
)",
     with({Policy{"a", {}, std::nullopt, {}}, Policy{"b", {}, std::nullopt, {}},
           Policy{"c", {}, std::nullopt, {}}, Policy{"d", {}, "null", {}}, Policy{"e", {}, "3", {}}})},
    {"text_takes_scalars_unchanged", "policies: [{name: 12, detectors: [CB, cb, true, ~]}]\n",
     with({Policy{"12", {"CB", "cb", "true", "~"}, std::nullopt, {}}})},
    {"unknown_keys_ignored", R"(version: [1, {a: b}]
policies:
  - name: a
    description: {deep: [x]}
    detectors: []
    contexts:
      usb: {action: alert, timeout: 30}
)",
     with({Policy{"a", {}, std::nullopt, {{"usb", {Action::kAlert, true}}}}})},
    {"duplicate_root_key", "policies: []\npolicies: []\n", std::nullopt, "duplicate field `policies`"},
    {"duplicate_rule_key",
     "policies: [{name: a, detectors: [], contexts: {usb: {action: alert, action: block}}}]\n", std::nullopt,
     "duplicate field `action`"},
    {"duplicate_context_keeps_second",
     "policies: [{name: a, detectors: [], contexts: {usb: {action: alert}, usb: {action: block}}}]\n",
     with({Policy{"a", {}, std::nullopt, {{"usb", {Action::kBlock, true}}}}})},
    {"anchors_resolved", R"(rule: &strict {action: block}
policies:
  - name: a
    detectors: &dets [cb]
    contexts: {usb: *strict, cloud: *strict}
  - {name: b, detectors: *dets}
)",
     with({Policy{"a",
                  {"cb"},
                  std::nullopt,
                  {{"usb", {Action::kBlock, true}}, {"cloud", {Action::kBlock, true}}}},
           Policy{"b", {"cb"}, std::nullopt, {}}})},
    {"unknown_alias", "policies: *nothing\n", std::nullopt, "unknown anchor `nothing`"},
    {"two_documents", "default_action: block\n---\ndefault_action: alert\n", std::nullopt,
     "the file holds more than one YAML document"},
    {"root_sequence", "- a\n", std::nullopt, "invalid type: sequence, expected struct Policies"},
    {"root_null", "~\n", std::nullopt, "invalid type: unit value, expected struct Policies"},
    {"root_scalar", "hello\n", std::nullopt, "invalid type: string \"hello\", expected struct Policies"},
    {"tab_indentation", "policies:\n\t- name: a\n", std::nullopt, ""},
    {"detectors_mapping", "policies: [{name: a, detectors: {x: y}}]\n", std::nullopt,
     "invalid type: map, expected a sequence"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ParsePoliciesTest, testing::ValuesIn(kPolicyCases), quorvi::test::CaseName{});

TEST(ParsePolicies, RefusesDeepNesting) {
  const std::string yaml = "version: " + std::string(200, '[') + std::string(200, ']') + "\n";
  const Result<Policies> got = parse_policies(yaml);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().what(), HasSubstr("nests deeper"));
}

TEST(ParsePolicies, NestedAliasesStopAtTheirFirstWrongType) {
  // Each level aliases the one before ten times: 10^7 detector entries from a few lines.
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int k = 1; k <= 6; ++k) {
    const std::string prev = "*a" + std::to_string(k - 1);
    yaml += "a" + std::to_string(k) + ": &a" + std::to_string(k) + " [";
    for (int j = 0; j < 10; ++j) yaml += prev + (j < 9 ? ", " : "");
    yaml += "]\n";
  }
  yaml += "policies: [{name: a, detectors: *a6}]\n";
  const Result<Policies> got = parse_policies(yaml);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().what(), HasSubstr("invalid type: sequence, expected a string"));
}

class LoadPoliciesTest : public testing::Test {
 protected:
  std::filesystem::path write(std::string_view content) { return dir_.write("dlp_policies.yaml", content); }
  quorvi::test::TempDir dir_;
  quorvi::test::LogCapture logs_;
};

TEST_F(LoadPoliciesTest, MissingFileWarnsAndGivesTheBuiltInDefault) {
  const auto path = dir_.path() / "dlp_policies.yaml";
  const Policies got = load_policies_for_startup(path);
  EXPECT_EQ(got, Policies::built_in_default());
  EXPECT_EQ(got.default_action, Action::kAlert);
  EXPECT_TRUE(logs_.contains(log::Level::Warn,
                             "policies file not found at " + path.string() + " \u2014 using empty default"));
  EXPECT_TRUE(logs_.contains(log::Level::Info, "loaded 0 DLP policies"));
}

TEST_F(LoadPoliciesTest, EmptyFileLoadsWithoutWarning) {
  const Policies got = load_policies_for_startup(write(""));
  EXPECT_EQ(got.default_action, Action::kAllow);
  for (const auto& r : logs_.records()) EXPECT_NE(r.level, log::Level::Warn) << r.message;
  EXPECT_TRUE(logs_.contains(log::Level::Info, "loaded 0 DLP policies"));
}

TEST_F(LoadPoliciesTest, BadFileFallsBackWholeAndSaysWhy) {
  const Policies got =
      load_policies_for_startup(write("policies: [{name: a, detectors: [cb]}]\nblock_threshold: 010\n"));
  EXPECT_EQ(got, Policies::built_in_default());
  ASSERT_EQ(logs_.records().size(), 2U);
  EXPECT_THAT(logs_.records()[0].message, StartsWith("could not load policies: invalid type"));
  EXPECT_EQ(logs_.records()[0].target, "tessarin_dlp");
}

TEST_F(LoadPoliciesTest, DirectoryAtThePathIsAReadFailure) {
  std::filesystem::create_directory(dir_.path() / "dlp_policies.yaml");
  const Result<Policies> got = load_policies(dir_.path() / "dlp_policies.yaml");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().what(), HasSubstr("could not read"));
  EXPECT_EQ(logs_.count("policies file not found at " + (dir_.path() / "dlp_policies.yaml").string() +
                        " \u2014 using empty default"),
            0U);
}

TEST_F(LoadPoliciesTest, InvalidUtf8IsAReadFailure) {
  const Result<Policies> got = load_policies(write("default_action: \xff\n"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().what(), HasSubstr("not valid UTF-8"));
}

TEST_F(LoadPoliciesTest, LoadsTheFileAndCountsItsPolicies) {
  const Policies got =
      load_policies_for_startup(write("policies: [{name: a, detectors: [cb]}, {name: b, detectors: []}]\n"));
  EXPECT_EQ(got.policies.size(), 2U);
  EXPECT_TRUE(logs_.contains(log::Level::Info, "loaded 2 DLP policies"));
}

TEST(ActionStrength, QuarantineIsWeakerThanBlock) {
  EXPECT_LT(action_strength(Action::kAllow), action_strength(Action::kAlert));
  EXPECT_LT(action_strength(Action::kAlert), action_strength(Action::kQuarantine));
  EXPECT_LT(action_strength(Action::kQuarantine), action_strength(Action::kBlock));
}

}  // namespace
}  // namespace quorvi::dlp
