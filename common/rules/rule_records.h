// The records of the server's rules endpoint and their strict readers. A page is either a
// wrapper object (RulesResponse) or a bare JSON array of rules; the readers take the whole,
// already decoded text of one reply and say exactly where it went wrong ("... at line L
// column C", the column counting the bytes of that line up to the failure).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quorvi::rules {

// One rule. Optional texts are nullopt when the key was absent or null.
struct RuleEntry {
  std::optional<std::string> source;
  std::optional<std::string> content;
  std::optional<std::string> filename;
  std::optional<std::string> filepath;
  std::optional<std::string> platform;
  std::optional<std::string> severity;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::string> rule_name;
  std::string action_tier = "analyze";
  std::optional<std::uint32_t> confidence_score;
  std::optional<std::string> estimated_fp_rate;

  friend bool operator==(const RuleEntry&, const RuleEntry&) = default;
};

// One page in its wrapper form.
struct RulesResponse {
  std::optional<std::string> platform;
  std::optional<std::string> tier;
  std::optional<std::uint64_t> count;
  std::optional<std::uint64_t> total;
  std::vector<RuleEntry> rules;
};

// Nesting of arrays and objects allowed in a reply, the outer value counting as the first.
inline constexpr int kMaxRuleNesting = 127;

// The wrapper, as an object or as an array of its five values in declaration order.
Result<RulesResponse> parse_rules_response(std::string_view text);
// A bare JSON array of rules.
Result<std::vector<RuleEntry>> parse_rule_entry_list(std::string_view text);

}  // namespace quorvi::rules
