/*
 * Tests parse_rules_response and parse_rule_entry_list. A rules page is either an object with a
 * required rules list and optional platform, tier, count and total, or an array of exactly five
 * values, where the third and fourth fill count and total and the fifth the rules. Unknown keys
 * are skipped, even when repeated, while a repeated known field is refused. Every failure carries
 * the exact error text with its line and column. The rule entry list parser accepts only a bare
 * list of entries.
 */
#include "common/rules/rule_records.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/case_name.h"

namespace quorvi::rules {
namespace {

using test::PrintTo;

struct Rejected {
  const char* name;
  std::string text;
  // The full expected text is compared, so a shifted column also fails.
  std::string error;  // the whole error text, position included
};

class WrapperRejects : public ::testing::TestWithParam<Rejected> {};

TEST_P(WrapperRejects, WithThePositionOfTheFault) {
  Result<RulesResponse> page = parse_rules_response(GetParam().text);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().what(), GetParam().error);
}

// An integer past 64 bits is reported as floating point rather than out of range. A form feed is
// not taken as white space. A bare rule list fails at its first element, because the array form
// expects a string there.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapperRejects,
    ::testing::Values(
        Rejected{"empty_text", "", "EOF while parsing a value at line 1 column 0"},
        Rejected{"empty_object", "{}", "missing field `rules` at line 1 column 2"},
        Rejected{"rules_null", R"({"rules":null})",
                 "invalid type: null, expected a sequence at line 1 column 13"},
        Rejected{"negative_total", R"({"rules":[],"total":-1})",
                 "invalid value: integer `-1`, expected u64 at line 1 column 22"},
        Rejected{"fraction_where_integer", "{\n  \"rules\": [],\n  \"total\": 1.5\n}",
                 "invalid type: floating point `1.5`, expected u64 at line 3 column 14"},
        Rejected{"exponent_where_integer", R"({"rules":[],"count":1e3})",
                 "invalid type: floating point `1e3`, expected u64 at line 1 column 23"},
        Rejected{"integer_beyond_64_bits", R"({"rules":[],"total":18446744073709551616})",
                 "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 40"},
        Rejected{"duplicate_total", R"({"rules":[],"total":1,"total":2})",
                 "duplicate field `total` at line 1 column 30"},
        Rejected{"duplicate_rule_field", R"({"rules":[{"filename":"a","filename":"b"}]})",
                 "duplicate field `filename` at line 1 column 37"},
        Rejected{"empty_array", "[]",
                 "invalid length 0, expected struct RulesResponse with 5 elements at line 1 column 2"},
        Rejected{"bare_rule_list", R"([{"filename":"a.yar","content":"x"}])",
                 "invalid type: map, expected a string at line 1 column 2"},
        Rejected{"six_elements", "[null,null,3,10,[],1]", "trailing characters at line 1 column 19"},
        Rejected{"scalar", "7",
                 "invalid type: integer `7`, expected struct RulesResponse at line 1 column 1"},
        Rejected{"not_json", "oops", "expected value at line 1 column 1"},
        Rejected{"trailing_characters", R"({"rules":[]}x)", "trailing characters at line 1 column 13"},
        Rejected{"form_feed_is_not_white_space", "\f{\"rules\":[]}", "expected value at line 1 column 1"},
        Rejected{"trailing_comma", R"({"rules":[],})", "trailing comma at line 1 column 13"},
        Rejected{"missing_colon", R"({"rules" []})", "expected `:` at line 1 column 10"},
        Rejected{"action_tier_null", R"({"rules":[{"action_tier":null}]})",
                 "invalid type: null, expected a string at line 1 column 29"},
        Rejected{"confidence_above_u32", R"({"rules":[{"confidence_score":4294967296}]})",
                 "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
        Rejected{"fp_rate_as_number", R"({"rules":[{"estimated_fp_rate":0.05}]})",
                 "invalid type: floating point `0.05`, expected a string at line 1 column 35"},
        Rejected{"platform_list_with_null", R"({"rules":[{"platforms":["macos",null]}]})",
                 "invalid type: null, expected a string at line 1 column 36"},
        Rejected{"rule_not_an_object", R"({"rules":["x"]})",
                 "invalid type: string \"x\", expected struct RuleEntry at line 1 column 13"},
        Rejected{"bad_escape", R"({"rules":[],"tier":"\q"})", "invalid escape at line 1 column 22"},
        Rejected{"raw_control_character", "{\"rules\":[],\"tier\":\"a\x01\"}",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
        Rejected{"cut_short", R"({"rules":[{"filename":"a")",
                 "EOF while parsing a value at line 1 column 25"}),
    test::CaseName{});

TEST(ParseRulesResponse, ObjectWithOnlyRules) {
  Result<RulesResponse> page = parse_rules_response(R"({"rules":[]})");
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_TRUE(page->rules.empty());
  // With only rules given, platform, tier, count and total all stay unset.
  EXPECT_FALSE(page->platform || page->tier || page->count || page->total);
}

TEST(ParseRulesResponse, FieldsAndSkippedKeys) {
  // Unknown keys appear before and after rules, inside a rule, and repeated, and all are skipped.
  // The confidence score is the largest u32, and trailing white space after the object is
  // accepted.
  Result<RulesResponse> page = parse_rules_response(
      "{\"extra\":{\"a\":[1,[2,{\"b\":null}]]},\"total\":7,\"extra\":true,\"rules\":[{\"filename\":\"a.yar\","
      "\"content\":\"rule a {}\",\"action_tier\":\"prevent\",\"confidence_score\":4294967295,"
      "\"estimated_fp_rate\":\"0.05\",\"platforms\":[\"macos\"],\"other\":{\"x\":[[]]},\"other\":1}]}\n  ");
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_EQ(page->total, 7u);
  ASSERT_EQ(page->rules.size(), 1u);
  const RuleEntry& rule = page->rules[0];
  EXPECT_EQ(rule.filename, "a.yar");
  EXPECT_EQ(rule.content, "rule a {}");
  EXPECT_EQ(rule.action_tier, "prevent");
  EXPECT_EQ(rule.confidence_score, 4294967295u);
  EXPECT_EQ(rule.estimated_fp_rate, "0.05");
  EXPECT_EQ(rule.platforms, std::vector<std::string>{"macos"});
}

TEST(ParseRulesResponse, ArrayFormOfFiveValues) {
  // The first two positions may be null, and the five values map in order to count 3, total 10 and
  // an empty list.
  Result<RulesResponse> page = parse_rules_response("[null, null, 3, 10, []]");
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_EQ(page->count, 3u);
  EXPECT_EQ(page->total, 10u);
  EXPECT_TRUE(page->rules.empty());
}

TEST(ParseRulesResponse, NestingLimitAppliesToRulesButNotToSkippedWrapperKeys) {
  // 127 levels in all are fine; the 128th is refused. The wrapper is level 1, the list 2, a
  // rule 3, so a skipped value inside a rule may open 124 more.
  auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  // Wrapper, list and rule take 3 levels, and 124 more make 127 in all, which is accepted.
  EXPECT_TRUE(parse_rules_response("{\"rules\":[{\"x\":" + nested(124) + "}]}"));
  // One more level makes 128, the first depth refused.
  Result<RulesResponse> deep = parse_rules_response("{\"rules\":[{\"x\":" + nested(125) + "}]}");
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().what().starts_with("recursion limit exceeded at line 1")) << deep.error().what();
  // A skipped key of the wrapper itself is not held to the limit, and deep nesting there
  // does not exhaust the stack.
  EXPECT_TRUE(parse_rules_response("{\"rules\":[],\"x\":" + nested(200000) + "}"));
}

TEST(ParseRuleEntryList, BareList) {
  // A rule without action_tier gets analyze, and an empty object equals a default-built RuleEntry.
  Result<std::vector<RuleEntry>> rules = parse_rule_entry_list(R"([{"filename":"a.yar","content":"x"}, {}])");
  ASSERT_TRUE(rules) << rules.error().what();
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].action_tier, "analyze");
  EXPECT_EQ((*rules)[1], RuleEntry{});
}

TEST(ParseRuleEntryList, RefusesOtherValues) {
  // The wrapped object form is refused here, with its position at column 1.
  Result<std::vector<RuleEntry>> object = parse_rule_entry_list(R"({"rules":[]})");
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().what(), "invalid type: map, expected a sequence at line 1 column 1");
  Result<std::vector<RuleEntry>> oops = parse_rule_entry_list("oops");
  ASSERT_FALSE(oops);
  EXPECT_EQ(oops.error().what(), "expected value at line 1 column 1");
}

TEST(ParseRuleEntryList, UnicodeEscapes) {
  // The surrogate pair of escapes is joined into one character and stored as UTF-8 next to the
  // two-byte é.
  Result<std::vector<RuleEntry>> rules = parse_rule_entry_list(R"([{"rule_name":"caf\u00e9 \ud83d\ude00"}])");
  ASSERT_TRUE(rules) << rules.error().what();
  EXPECT_EQ((*rules)[0].rule_name, "caf\u00e9 \U0001F600");
}

}  // namespace
}  // namespace quorvi::rules
