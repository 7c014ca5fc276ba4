// What FakeSoc serves for rules and updates: rule pages (wrapper or bare list, paged by
// offset), the rule-base manifest, update checks and packages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_soc.h"

namespace quorvi::test {

// One page request as the agent sent it.
struct RulePageQuery {
  std::string family;
  std::string platform;
  std::string tier;  // "" when none was asked
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

// A rule object; absent texts are left out.
Json rule_json(const std::optional<std::string>& filename, const std::optional<std::string>& content,
               const std::optional<std::string>& action_tier = std::nullopt);
// `count` rules named "<prefix><n>.yar" with small contents.
std::vector<Json> numbered_rules(std::string_view prefix, std::size_t first, std::size_t count);
// {"rules": [...]} with "total" when given.
std::string wrapper_page(const std::vector<Json>& rules, std::optional<std::uint64_t> total = std::nullopt);
// The bare JSON array.
std::string bare_page(const std::vector<Json>& rules);

// Answers GET /rules/<family>/<platform> through `pages`.
void serve_rule_pages(FakeSoc& soc, const std::string& family, const std::string& platform,
                      std::function<SocReply(const RulePageQuery&)> pages);
// Serves a family's whole rule list in pages of the requested limit, as a wrapper with the
// total, per tier (an empty tier list serves the same rules whatever the tier).
void serve_rule_set(FakeSoc& soc, const std::string& family, const std::string& platform,
                    std::function<std::vector<Json>(const std::string& tier)> rules);
// The page requests received for a family, in order.
std::vector<RulePageQuery> rule_page_queries(const FakeSoc& soc, const std::string& family);

// GET /rules/manifest/<platform>: {"signature": <signature>}.
void serve_manifest(FakeSoc& soc, const std::string& platform, const std::string& signature);

// GET /update/check: `answer(platform, version)`.
void serve_update_check(FakeSoc& soc, std::function<SocReply(const std::string&, const std::string&)> answer);
// GET <path>: the package bytes, with a Content-Length or chunked without one.
void serve_package(FakeSoc& soc, const std::string& path, std::string bytes, bool with_length = true);

// The value of one query parameter ("" when absent).
std::string query_value(const std::string& query, const std::string& name);

}  // namespace quorvi::test
