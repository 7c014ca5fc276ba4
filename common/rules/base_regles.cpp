#include "common/rules/base_regles.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>

#include "common/files.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/rules/rules_sync.h"
#include "common/sqlite.h"
#include "common/text.h"

namespace quorvi::rules {

const std::string_view kRuleBaseSchema =
    "CREATE TABLE regles (\n"
    "             nom             TEXT PRIMARY KEY,\n"
    "             plateforme      TEXT NOT NULL,\n"
    "             famille         TEXT NOT NULL,\n"
    "             niveau_action   TEXT NOT NULL DEFAULT 'analyze',\n"
    "             nonce           BLOB NOT NULL,\n"
    "             contenu_chiffre BLOB NOT NULL,\n"
    "             sha256_clair    TEXT NOT NULL\n"
    "         );\n"
    "         CREATE TABLE meta (cle TEXT PRIMARY KEY, valeur TEXT NOT NULL);\n"
    "         CREATE INDEX idx_regles_plateforme ON regles(plateforme);\n"
    "         CREATE INDEX idx_regles_plateforme_famille ON regles(plateforme, famille);";

const std::string_view kInsertRuleSql =
    "INSERT INTO regles (nom, plateforme, famille, niveau_action, nonce, contenu_chiffre, sha256_clair)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

namespace {

constexpr std::chrono::milliseconds kManifestTimeout{30000};
// The manifest names a signature (and perhaps what it covers); far more is no manifest.
constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{4} << 20;
constexpr std::string_view kBuildContext = "construction de la base de regles chiffree";

void sort_by_name(std::vector<RuleRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const RuleRow& a, const RuleRow& b) { return a.nom < b.nom; });
}

std::string first16(std::string_view text) { return std::string(utf8_prefix(text, 16)); }

// The trimmed content of a witness file; nullopt when it cannot be read as text.
std::optional<std::string> read_witness(const std::filesystem::path& path) {
  std::optional<std::string> content = files::read_utf8_file(path);
  if (!content) return std::nullopt;
  return std::string(text::trim(*content));
}

bool exists_followed(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string version_stamp(UtcTime t) {
  const UtcCivilTime c = utc_civil_time(t);
  char out[32];
  std::snprintf(out, sizeof out, "%04d%02u%02u.%02d%02d", static_cast<int>(c.date.year()),
                static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()), c.hour, c.minute);
  return out;
}

// The manifest's signature: GET "{server}/rules/manifest/{platform}" with the API key.
Result<std::string> fetch_manifest_signature(std::string_view server_url, std::string_view api_key,
                                             std::string_view platform, bool verify_tls) {
  HttpRequest request;
  request.url = server_endpoint(server_url, "/rules/manifest/" + std::string(platform));
  request.headers.emplace_back(std::string(kApiKeyHeader), std::string(api_key));
  request.timeout = kManifestTimeout;
  request.verify_tls = verify_tls;
  request.report_body_errors = true;
  request.max_body_bytes = kMaxManifestBytes;
  Result<HttpResponse> response = perform_request(request);
  if (!response) return fail(std::move(response.error()).context("appel du manifeste de regles"));
  if (response->status < 200 || response->status > 299) {
    return fail("manifeste indisponible (HTTP " + status_text(response->status) + ")");
  }
  if (response->body_error) return fail(Error(*response->body_error).context("lecture du manifeste"));
  Result<Json> doc = json::parse_strict(response->body);
  if (!doc) return fail(std::move(doc.error()).context("lecture du manifeste"));
  if (!doc->is_object() || !doc->contains("signature") || !(*doc)["signature"].is_string()) {
    return fail("manifeste sans champ signature");
  }
  return (*doc)["signature"].get<std::string>();
}

// Records the signature of the manifest the base in place stems from. A failure only costs
// a download next time.
void record_manifest(const std::filesystem::path& state_dir, const std::string& signature) {
  (void)files::replace_file(state_dir / kManifestWitnessFile, signature);
}

struct Build {
  std::vector<RuleRow> rows;  // in name order
  std::uint64_t yara = 0;
  std::uint64_t sigma = 0;
  std::string fingerprint;
};

Result<RuleBaseOutcome> rebuild_if_changed(Build build, const std::filesystem::path& state_dir,
                                           const crypto::Aes256Key& key, const Clock& clock,
                                           const std::string& signature) {
  const std::filesystem::path base = rule_base_path(state_dir);
  RuleBaseOutcome outcome{build.fingerprint, build.yara, build.sigma, false};
  std::optional<std::string> witness = read_witness(state_dir / kFingerprintWitnessFile);
  if (witness && *witness == build.fingerprint && exists_followed(base)) {
    log::info(kBaseReglesTarget, "Base de regles deja a jour", {{"empreinte", first16(build.fingerprint)}});
    record_manifest(state_dir, signature);
    return outcome;
  }

  const std::filesystem::path temp = state_dir / kRuleBaseTempFile;
  auto remove_temp = [&temp] {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    std::filesystem::remove(temp.string() + "-journal", ec);
  };
  remove_temp();
  Result<std::string> written = write_rule_base(temp, build.rows, key, clock);
  if (!written) {
    remove_temp();
    return fail(std::move(written.error()).context(std::string(kBuildContext)));
  }
  if (::rename(temp.c_str(), base.c_str()) != 0) {
    Error cause = Error::from_errno(errno);
    remove_temp();
    return fail(std::move(cause)
                    .context("mise en place de " + base.string() + " depuis " + temp.string())
                    .context(std::string(kBuildContext)));
  }
  if (files::UniqueFd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    (void)::fsync(dir.get());
  }
  if (Status saved = files::replace_file(state_dir / kFingerprintWitnessFile, build.fingerprint); !saved) {
    return fail(std::move(saved.error()).context("ecriture du temoin d'empreinte"));
  }
  record_manifest(state_dir, signature);
  log::info(kBaseReglesTarget, "Base de regles reconstruite",
            {{"yara", std::to_string(build.yara)},
             {"sigma", std::to_string(build.sigma)},
             {"empreinte", first16(build.fingerprint)}});
  outcome.rebuilt = true;
  return outcome;
}

}  // namespace

FamilyRows::FamilyRows(std::string_view famille, std::string_view plateforme, std::uint64_t max_bytes)
    : famille_(famille), plateforme_(plateforme), max_bytes_(max_bytes) {}

namespace {

// What one row takes beyond the capacity of its texts: the row itself and its name's entry
// in the set of names.
constexpr std::uint64_t kRowBookkeeping = sizeof(RuleRow) + 64;

std::uint64_t row_bytes(const RuleRow& row) {
  return kRowBookkeeping + row.nom.capacity() + row.plateforme.capacity() + row.famille.capacity() +
         row.niveau_action.capacity() + row.contenu.capacity();
}

std::string bytes_text(std::uint64_t bytes) {
  std::string out = std::to_string(bytes) + " octets";
  if (bytes >= (std::uint64_t{1} << 20)) out += " (" + std::to_string(bytes >> 20) + " Mio)";
  return out;
}

}  // namespace

Status FamilyRows::add(std::vector<RuleEntry>& rules) {
  for (RuleEntry& rule : rules) {
    if (!rule.content || text::trim(*rule.content).empty()) continue;
    const std::optional<std::string>& chosen =
        rule.filename ? rule.filename : (rule.filepath ? rule.filepath : rule.rule_name);
    RuleRow row;
    if (!chosen || text::trim(*chosen).empty()) {
      row.nom = famille_ + "_" + crypto::sha256_hex(*rule.content);
      ++unnamed_;
    } else {
      row.nom = *chosen;
    }
    // The first of a name wins: a later one is never held.
    if (names_.contains(row.nom)) continue;
    row.plateforme = plateforme_;
    row.famille = famille_;
    row.niveau_action = std::move(rule.action_tier);
    row.contenu = std::move(*rule.content);
    rule.content.reset();
    const std::uint64_t bytes = row_bytes(row);
    if (held_ + bytes > max_bytes_) {
      return fail("regles " + famille_ + " : plus de " + bytes_text(max_bytes_) +
                  " a garder en memoire pour la base de regles, plafond d'une famille depasse");
    }
    held_ += bytes;
    rows_.push_back(std::move(row));
    names_.insert(rows_.back().nom);
  }
  return ok();
}

std::vector<RuleRow> FamilyRows::finish() {
  if (unnamed_ > 0) {
    log::debug(kBaseReglesTarget, "Regles sans nom : nom derive du contenu",
               {{"famille", famille_}, {"sans_nom", std::to_string(unnamed_)}});
  }
  names_.clear();
  std::vector<RuleRow> rows;
  rows.reserve(rows_.size());
  for (RuleRow& row : rows_) rows.push_back(std::move(row));
  rows_.clear();
  held_ = 0;
  unnamed_ = 0;
  // Names are unique already; the sort is stable, as the fingerprint's order is.
  sort_by_name(rows);
  return rows;
}

std::vector<RuleRow> build_rule_rows(const std::vector<RuleEntry>& rules, std::string_view famille,
                                     std::string_view plateforme) {
  FamilyRows rows(famille, plateforme, std::numeric_limits<std::uint64_t>::max());
  std::vector<RuleEntry> copy = rules;
  (void)rows.add(copy);
  return rows.finish();
}

std::string rule_set_fingerprint(std::vector<RuleRow>& rows) {
  sort_by_name(rows);
  crypto::Sha256 set;
  for (const RuleRow& row : rows) set.update(crypto::sha256_hex(row.contenu));
  return set.finish_hex();
}

std::filesystem::path rule_base_path(const std::filesystem::path& state_dir) {
  return state_dir / kRuleBaseFile;
}

Error rule_key_not_hex_error(Error decode_error) {
  return std::move(decode_error).context("cle de regles non hexadecimale");
}

Result<crypto::Aes256Key> read_rule_base_key(const std::filesystem::path& state_dir) {
  const std::filesystem::path path = state_dir / kRuleKeyFile;
  Result<std::string> content = files::read_file(path);
  if (!content)
    return fail(std::move(content.error()).context("lecture de la cle de regles " + path.string()));
  if (!text::is_valid_utf8(*content)) {
    return fail(
        Error("stream did not contain valid UTF-8").context("lecture de la cle de regles " + path.string()));
  }
  const std::string_view hex = text::trim(*content);
  // The decoder's own message quotes the offending character; the key's digits never go
  // into an error text, so the cause names only the position.
  if (hex.size() % 2 != 0) return fail(rule_key_not_hex_error(Error("Odd number of digits")));
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (text::hex_digit_value(hex[i]) < 0) {
      return fail(rule_key_not_hex_error(Error("Invalid character at position " + std::to_string(i))));
    }
  }
  if (hex.size() != 2 * crypto::kAes256KeySize) {
    return fail("cle de regles de " + std::to_string(hex.size() / 2) + " octets, 32 attendus");
  }
  Result<std::vector<std::uint8_t>> bytes = text::hex_decode(hex);
  if (!bytes) return fail(rule_key_not_hex_error(Error("invalid hexadecimal text")));
  crypto::Aes256Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
  return key;
}

Result<std::string> write_rule_base(const std::filesystem::path& temp_path, const std::vector<RuleRow>& rows,
                                    const crypto::Aes256Key& key, const Clock& clock) {
  const std::string version = version_stamp(clock.now_utc());
  Result<sqlite::Database> opened =
      sqlite::Database::open(temp_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                            SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE);
  if (!opened) return fail(std::move(opened.error()).context("creation de " + temp_path.string()));
  sqlite::Database db = std::move(*opened);
  if (Status s = db.busy_timeout(5000); !s)
    return fail(std::move(s.error()).context("creation de " + temp_path.string()));
  if (Status s = db.exec(kRuleBaseSchema); !s) return propagate(s);
  if (Status s = db.exec("BEGIN DEFERRED"); !s) {
    return fail(std::move(s.error()).context("ouverture transaction de construction"));
  }
  auto rollback = [&db] { (void)db.exec("ROLLBACK"); };

  Result<sqlite::Statement> insert = db.prepare(kInsertRuleSql);
  if (!insert) {
    rollback();
    return propagate(insert);
  }
  Result<crypto::Aes256GcmSealer> sealer = crypto::Aes256GcmSealer::create(key);
  if (!sealer) {
    insert->finalize();
    rollback();
    return fail("chiffrement de la regle impossible");
  }
  crypto::Sha256 set;
  std::vector<std::uint8_t> sealed;
  for (const RuleRow& row : rows) {
    const std::string clear_hash = crypto::sha256_hex(row.contenu);
    crypto::AesGcmNonce nonce{};
    if (::getentropy(nonce.data(), nonce.size()) != 0) {
      Error cause = Error::from_errno(errno);
      insert->finalize();
      rollback();
      return fail(std::move(cause).context("tirage du nonce impossible"));
    }
    if (Status enc = sealer->seal(nonce, row.contenu, sealed); !enc) {
      insert->finalize();
      rollback();
      return fail("chiffrement de la regle impossible");
    }
    Status bound = insert->bind_text(1, row.nom);
    if (bound) bound = insert->bind_text(2, row.plateforme);
    if (bound) bound = insert->bind_text(3, row.famille);
    if (bound) bound = insert->bind_text(4, row.niveau_action);
    if (bound) bound = insert->bind_blob(5, nonce);
    if (bound) bound = insert->bind_blob(6, sealed);
    if (bound) bound = insert->bind_text(7, clear_hash);
    if (bound) bound = insert->run();
    if (bound) bound = insert->reset();
    if (!bound) {
      insert->finalize();
      rollback();
      return propagate(bound);
    }
    set.update(clear_hash);
  }
  insert->finalize();
  if (Status s = db.exec("COMMIT"); !s) {
    rollback();
    return fail(std::move(s.error()).context("validation de la transaction de construction"));
  }
  const std::string fingerprint = set.finish_hex();
  const std::pair<std::string_view, std::string> meta[] = {
      {"INSERT INTO meta (cle, valeur) VALUES ('empreinte_jeu', ?1)", fingerprint},
      {"INSERT INTO meta (cle, valeur) VALUES ('version', ?1)", version},
      {"INSERT INTO meta (cle, valeur) VALUES ('genere_le', ?1)",
       format_rfc3339(clock.now_utc(), Rfc3339Suffix::PlusZero)},
  };
  for (const auto& [sql, value] : meta) {
    Result<sqlite::Statement> stmt = db.prepare(sql);
    if (!stmt) return propagate(stmt);
    Status s = stmt->bind_text(1, value);
    if (s) s = stmt->run();
    if (!s) return propagate(s);
  }
  if (Status s = db.close(); !s) return propagate(s);
  return fingerprint;
}

asio::awaitable<Result<RuleBaseOutcome>> sync_rule_base(BlockingPool& pool, SocEndpoint endpoint,
                                                        std::string platform, crypto::Aes256Key key,
                                                        std::filesystem::path state_dir,
                                                        std::shared_ptr<const Clock> clock,
                                                        std::uint64_t max_family_bytes) {
  const std::string api_key = endpoint.api_key();
  auto manifest = [&endpoint, &api_key, &platform] {
    return fetch_manifest_signature(endpoint.server_url, api_key, platform, endpoint.verify_tls);
  };
  Result<std::string> signature = co_await spawn_blocking(pool, std::move(manifest), "rule manifest");
  if (!signature) co_return propagate(signature);

  auto unchanged = [&state_dir, &signature] {
    std::optional<std::string> witness = read_witness(state_dir / kManifestWitnessFile);
    return witness && *witness == *signature && exists_followed(rule_base_path(state_dir));
  };
  Result<bool> same = co_await spawn_blocking(pool, std::move(unchanged), "rule manifest witness");
  if (same && *same) {
    log::info(kBaseReglesTarget, "Manifeste inchange : base a jour, aucun telechargement",
              {{"signature", first16(*signature)}});
    co_return RuleBaseOutcome{};
  }

  // Each page's rules go into their family's rows as the page arrives: the rule texts are
  // held once, within the cap of a family.
  SocEndpoint keyed = endpoint.with_key(api_key);
  FamilyRows yara("yara", platform, max_family_bytes);
  Status yara_fetched = co_await fetch_rules_in_memory(
      pool, keyed, "yara", platform, [&yara](std::vector<RuleEntry>& rules) { return yara.add(rules); });
  if (!yara_fetched) co_return fail(std::move(yara_fetched.error()).context("recuperation des regles YARA"));
  FamilyRows sigma("sigma", platform, max_family_bytes);
  Status sigma_fetched = co_await fetch_rules_in_memory(
      pool, keyed, "sigma", platform, [&sigma](std::vector<RuleEntry>& rules) { return sigma.add(rules); });
  if (!sigma_fetched) {
    co_return fail(std::move(sigma_fetched.error()).context("recuperation des regles Sigma"));
  }

  auto build = [&] {
    Build b;
    b.rows = yara.finish();
    b.yara = b.rows.size();
    std::vector<RuleRow> sigma_rows = sigma.finish();
    b.sigma = sigma_rows.size();
    b.rows.reserve(b.rows.size() + sigma_rows.size());
    for (RuleRow& row : sigma_rows) b.rows.push_back(std::move(row));
    sigma_rows = {};
    b.fingerprint = rule_set_fingerprint(b.rows);
    return rebuild_if_changed(std::move(b), state_dir, key, *clock, *signature);
  };
  Result<RuleBaseOutcome> outcome = co_await spawn_blocking(pool, std::move(build), "rule base build");
  co_return outcome;
}

}  // namespace quorvi::rules
