// The encrypted rule base "bdd.quorvi" in the state directory: every YARA and Sigma rule of
// the platform, each encrypted with AES-256-GCM under the key of "cle_regles", rebuilt only
// when the server's manifest and the rule set's fingerprint say it changed, and put in place
// by a rename so that a reader sees the old base or the new one whole.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/awaitable.h"
#include "common/crypto.h"
#include "common/error.h"
#include "common/host/soc_endpoint.h"
#include "common/rules/rule_records.h"
#include "common/runtime.h"
#include "common/time.h"

namespace quorvi::rules {

inline constexpr std::string_view kBaseReglesTarget = "common::base_regles_sync";
inline constexpr std::string_view kRuleBaseFile = "bdd.quorvi";
inline constexpr std::string_view kRuleBaseTempFile = "bdd.nouvelle";
inline constexpr std::string_view kManifestWitnessFile = "bdd.quorvi.manifeste";
inline constexpr std::string_view kFingerprintWitnessFile = "bdd.quorvi.empreinte";
inline constexpr std::string_view kRuleKeyFile = "cle_regles";

// The database layout, run as one batch.
extern const std::string_view kRuleBaseSchema;
extern const std::string_view kInsertRuleSql;

struct RuleRow {
  std::string nom;
  std::string plateforme;
  std::string famille;
  std::string niveau_action;
  std::string contenu;
  friend bool operator==(const RuleRow&, const RuleRow&) = default;
};

struct RuleBaseOutcome {
  std::string empreinte;
  std::uint64_t yara = 0;
  std::uint64_t sigma = 0;
  bool rebuilt = false;
};

// What one family's rows may hold in memory during a build: their texts and the bookkeeping
// of each row. A family past it fails the build and the base in place stays.
inline constexpr std::uint64_t kMaxFamilyRuleBytes = std::uint64_t{256} << 20;

// One family's rows, gathered page by page as the rules arrive: rules without content
// dropped, names chosen (or derived from the content), the first row of each name kept (a
// later one of the same name is dropped at once). The texts of a page's rules are moved
// into the rows, so each is held once.
class FamilyRows {
 public:
  FamilyRows(std::string_view famille, std::string_view plateforme,
             std::uint64_t max_bytes = kMaxFamilyRuleBytes);
  FamilyRows(const FamilyRows&) = delete;
  FamilyRows& operator=(const FamilyRows&) = delete;

  // Takes the rows of one page's rules. Fails, naming the family and the cap, once the rows
  // held would pass `max_bytes`.
  Status add(std::vector<RuleEntry>& rules);
  // The rows sorted by name (logging how many rules had no name), leaving this empty.
  std::vector<RuleRow> finish();
  // What the rows held so far take: the capacity of their texts and each row's bookkeeping.
  std::uint64_t held_bytes() const { return held_; }

 private:
  std::string famille_;
  std::string plateforme_;
  std::uint64_t max_bytes_;
  std::uint64_t held_ = 0;
  std::size_t unnamed_ = 0;
  std::deque<RuleRow> rows_;                    // in the server's order; never moved while gathering
  std::unordered_set<std::string_view> names_;  // views of rows_[i].nom
};

// One family's rows: FamilyRows without a cap over a list held whole.
std::vector<RuleRow> build_rule_rows(const std::vector<RuleEntry>& rules, std::string_view famille,
                                     std::string_view plateforme);
// Hex SHA-256 over the hex SHA-256 of each row's content, rows in name order (stable).
std::string rule_set_fingerprint(std::vector<RuleRow>& rows);

std::filesystem::path rule_base_path(const std::filesystem::path& state_dir);

// "cle_regles" of the state directory: 64 hexadecimal digits, surrounding white space allowed.
Result<crypto::Aes256Key> read_rule_base_key(const std::filesystem::path& state_dir);
// "cle de regles non hexadecimale" over the decoding error.
Error rule_key_not_hex_error(Error decode_error);

// Builds the database at `temp_path` from rows already in name order and returns the set
// fingerprint it stored. Blocking; the caller removes the file on failure.
Result<std::string> write_rule_base(const std::filesystem::path& temp_path, const std::vector<RuleRow>& rows,
                                    const crypto::Aes256Key& key, const Clock& clock);

// The whole run: manifest, its witness, the two downloads, the fingerprint, the build. Each
// family's rows hold at most `max_family_bytes` (FamilyRows).
asio::awaitable<Result<RuleBaseOutcome>> sync_rule_base(BlockingPool& pool, SocEndpoint endpoint,
                                                        std::string platform, crypto::Aes256Key key,
                                                        std::filesystem::path state_dir,
                                                        std::shared_ptr<const Clock> clock,
                                                        std::uint64_t max_family_bytes = kMaxFamilyRuleBytes);

}  // namespace quorvi::rules
