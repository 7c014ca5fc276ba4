// Rule download from the server's rules endpoint: the page address, one page fetch, the
// in-memory page loop of the rule base, and the synchronisation of one rule family into its
// folder (safe file names, de-duplication, "yara_metadata.json" for YARA).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/awaitable.h"
#include "common/error.h"
#include "common/host/soc_endpoint.h"
#include "common/rules/rule_records.h"
#include "common/runtime.h"

namespace quorvi::rules {

inline constexpr std::string_view kRulesSyncTarget = "common::rules_sync";
inline constexpr std::uint64_t kPageSize = 2000;
inline constexpr std::size_t kPageCap = 200;
inline constexpr std::size_t kPreviewBytes = 500;
// The largest rules page read: 2000 rules of 32 KiB on average.
inline constexpr std::uint64_t kMaxRulesPageBytes = std::uint64_t{64} << 20;
inline constexpr std::string_view kApiKeyHeader = "X-EDR-API-Key";
inline constexpr std::string_view kYaraMetadataFile = "yara_metadata.json";

// The longest start of `text` of at most `max` bytes that does not cut a character (for
// previews in log lines).
std::string_view utf8_prefix(std::string_view text, std::size_t max);

// "prevent", "detect", "analyze" for "yara" exactly; one pass without a tier for any other family.
std::vector<std::string> family_tiers(std::string_view family);
// "{server}/rules/{family}/{platform}?limit=2000&offset={offset}[&tier={tier}]", the server's
// trailing slashes removed.
std::string page_url(std::string_view server_url, std::string_view family, std::string_view platform,
                     std::uint64_t offset, std::string_view tier);
// The first rule's filename, else filepath, else rule_name, else ""; nullopt for an empty page.
std::optional<std::string> page_key(const std::vector<RuleEntry>& rules);

struct RulesPage {
  std::vector<RuleEntry> rules;
  std::optional<std::uint64_t> total;
};

// One GET of one page with the API key, its status checked, its body decoded and read as a
// wrapper or a bare list. Blocking.
Result<RulesPage> fetch_rules_page(std::string_view url, std::string_view api_key, std::string_view family,
                                   bool verify_tls);

// Takes the rules of one page, in the server's order, as each page arrives; they may be moved
// from. An error stops the paging and is what the paging returns.
using RulesPageSink = std::function<Status(std::vector<RuleEntry>& rules)>;

// Every rule of a family, tier after tier, page after page, as the server sent them, handed
// to `take` one page at a time: only the page being read is held here.
Status collect_rules_pages(std::string_view server_url, std::string_view api_key, std::string_view family,
                           std::string_view platform, bool verify_tls, const RulesPageSink& take);
// The same, gathered into one list.
Result<std::vector<RuleEntry>> collect_rules_in_memory(std::string_view server_url, std::string_view api_key,
                                                       std::string_view family, std::string_view platform,
                                                       bool verify_tls);
asio::awaitable<Status> fetch_rules_in_memory(BlockingPool& pool, SocEndpoint endpoint, std::string family,
                                              std::string platform, RulesPageSink take);

struct RuleSyncSummary {
  std::string family;
  std::uint64_t fetched = 0;
  std::uint64_t written = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> errors;
  std::optional<std::uint64_t> total;
  bool pagination_stopped = false;
};

enum class ActionTier { Prevent, Detect, Analyze };
std::string_view action_tier_name(ActionTier tier);
ActionTier parse_action_tier(std::string_view text);
// Identifiers declared by lines starting "rule " or "private rule ", in line order.
std::vector<std::string> extract_yara_rule_names(std::string_view source);
// The file name of a rule: ".." -> "_", "\" -> "_", "/" -> "_", runs of "_" shortened.
std::string safe_rule_file_name(std::string_view name);

struct YaraRuleMeta {
  ActionTier action_tier = ActionTier::Analyze;
  std::optional<std::uint32_t> confidence_score;
  std::optional<std::string> estimated_fp_rate;
};

// Downloads one family into `rules_dir` (created with its parents) and writes its files;
// "yara" also gets "yara_metadata.json". Each page's files are written beside their targets
// as the page arrives and put in place only once every page has come: a failed page leaves
// the folder as it was. Blocking.
Result<RuleSyncSummary> sync_rule_family_blocking(std::string_view server_url, std::string_view api_key,
                                                  std::string_view family, std::string_view platform,
                                                  const std::filesystem::path& rules_dir, bool verify_tls);
asio::awaitable<Result<RuleSyncSummary>> sync_rule_family(BlockingPool& pool, SocEndpoint endpoint,
                                                          std::string family, std::string platform,
                                                          std::filesystem::path rules_dir);

}  // namespace quorvi::rules
