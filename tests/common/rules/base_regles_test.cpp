/*
 * Tests the rule base: the schema text, how fetched rule entries become rows, the per-family byte
 * cap in FamilyRows, the set fingerprint, reading the key file, and sync_rule_base run end to end
 * against a fake server. The RuleBase fixture serves a manifest and paged YARA and Sigma lists,
 * runs sync_rule_base on a two-thread runtime, then reopens the SQLite base read-only to decrypt
 * every row and read the meta table. Several tests compare the state folder's files before and
 * after a second run: the base, its fingerprint and manifest witnesses, and the temporary base.
 * This shows when the base is rebuilt, kept as it is, or left untouched after a failure.
 */
#include "common/rules/base_regles.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_soc_rules.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::rules {
namespace {

using test::FakeSoc;
using test::Json;
using test::PrintTo;
using test::RulePageQuery;
using test::SocReply;

// The lower_case case expects reading this exact text to give test_key(), so both describe the
// same 32 bytes; the short, odd-length and non-hex cases are cut from it.
constexpr std::string_view kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Each byte is set to its own index. The same key seals rows in run() and opens them in rows(), so
// any key mix-up shows as a decryption failure.
crypto::Aes256Key test_key() {
  crypto::Aes256Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// The expected text is rebuilt from the column list rather than copied, and the fixed length of
// 585 also catches a drift in this builder itself.
TEST(RuleBaseSchema, ByteForByte) {
  // Written out here independently: 13 blanks, the name padded to 16, the declaration.
  std::string expected = "CREATE TABLE regles (\n";
  const std::pair<const char*, const char*> columns[] = {
      {"nom", "TEXT PRIMARY KEY"},      {"plateforme", "TEXT NOT NULL"},
      {"famille", "TEXT NOT NULL"},     {"niveau_action", "TEXT NOT NULL DEFAULT 'analyze'"},
      {"nonce", "BLOB NOT NULL"},       {"contenu_chiffre", "BLOB NOT NULL"},
      {"sha256_clair", "TEXT NOT NULL"}};
  for (std::size_t i = 0; i < std::size(columns); ++i) {
    std::string name = columns[i].first;
    // Pads each name to 16 characters; the longest, contenu_chiffre, has 15, so every name gets at
    // least one blank and none is cut.
    name.resize(16, ' ');
    // Only the last column ends without a comma.
    expected += std::string(13, ' ') + name + columns[i].second + (i + 1 < std::size(columns) ? ",\n" : "\n");
  }
  expected += std::string(9, ' ') + ");\n" + std::string(9, ' ') +
              "CREATE TABLE meta (cle TEXT PRIMARY KEY, valeur TEXT NOT NULL);\n" + std::string(9, ' ') +
              "CREATE INDEX idx_regles_plateforme ON regles(plateforme);\n" + std::string(9, ' ') +
              "CREATE INDEX idx_regles_plateforme_famille ON regles(plateforme, famille);";
  EXPECT_EQ(kRuleBaseSchema, expected);
  EXPECT_EQ(kRuleBaseSchema.size(), 585u);
}

// Traced: entry 1 has an empty filename, so it does not fall back to its filepath and is named
// from the SHA-256 of its untrimmed content. Entry 2's content is blank and entry 5 has no
// content, so both are dropped. Entry 4 repeats b.yar, so the first one is kept. Entry 3 takes its
// name from filepath and keeps its tier. The three rows come out sorted by name, with analyze as
// the default tier.
TEST(BuildRuleRows, NamesContentAndDuplicates) {
  std::vector<RuleEntry> rules(6);
  rules[0].filename = "b.yar";
  rules[0].content = "first b";
  rules[1].filename = "";
  rules[1].filepath = "x.yml";
  rules[1].content = "  unnamed  ";
  rules[2].filename = "blank";
  rules[2].content = " \n\t";
  rules[3].filepath = "a.yar";
  rules[3].content = "path a";
  rules[3].action_tier = "prevent";
  rules[4].filename = "b.yar";
  rules[4].content = "second b";
  rules[5].rule_name = "c";
  test::LogCapture logs;
  std::vector<RuleRow> rows = build_rule_rows(rules, "yara", "macos");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (RuleRow{"a.yar", "macos", "yara", "prevent", "path a"}));
  EXPECT_EQ(rows[1], (RuleRow{"b.yar", "macos", "yara", "analyze", "first b"}));
  EXPECT_EQ(rows[2].nom, "yara_" + crypto::sha256_hex("  unnamed  "));
  // The log reports one unnamed rule, not the two entries that lacked a usable filename, because
  // the blank one is dropped first.
  EXPECT_EQ(test::field(*logs.find("Regles sans nom : nom derive du contenu"), "sans_nom"), "1");
}

// Rule lists gathered page by page under a cap: the cap counts what the rows hold, a later
// rule of a name already held is never counted, and one byte less than what a list needs
// fails it with the family and the cap named.
struct CappedRows {
  const char* name;
  // Each inner vector is one page, passed to add in order; a nullopt filename makes an unnamed
  // rule.
  std::vector<std::vector<std::pair<std::optional<std::string>, std::string>>> pages;  // filename, content
  // The number of rows finish() must return.
  std::size_t rows;
};

class FamilyRowsCap : public ::testing::TestWithParam<CappedRows> {};

// Builds one page in which only filename and content are set; every other RuleEntry field keeps
// its default.
std::vector<RuleEntry> page_of(const std::vector<std::pair<std::optional<std::string>, std::string>>& rules) {
  std::vector<RuleEntry> page;
  for (const auto& [filename, content] : rules) {
    RuleEntry rule;
    rule.filename = filename;
    rule.content = content;
    page.push_back(rule);
  }
  return page;
}

// Three passes over the same pages. The uncapped pass measures the bytes needed. A cap of exactly
// that amount must accept every page and end holding the same total. A cap one byte lower must
// fail some page with a message naming the family and that cap.
TEST_P(FamilyRowsCap, HoldsUpToItsCapExactly) {
  FamilyRows uncapped("sigma", "macos", std::numeric_limits<std::uint64_t>::max());
  for (const auto& rules : GetParam().pages) {
    std::vector<RuleEntry> page = page_of(rules);
    ASSERT_TRUE(uncapped.add(page));
  }
  const std::uint64_t needed = uncapped.held_bytes();
  EXPECT_EQ(uncapped.finish().size(), GetParam().rows);

  FamilyRows at_cap("sigma", "macos", needed);
  for (const auto& rules : GetParam().pages) {
    std::vector<RuleEntry> page = page_of(rules);
    ASSERT_TRUE(at_cap.add(page));
  }
  EXPECT_EQ(at_cap.held_bytes(), needed);

  FamilyRows below("sigma", "macos", needed - 1);
  Status last = ok();
  for (const auto& rules : GetParam().pages) {
    std::vector<RuleEntry> page = page_of(rules);
    // Stops adding after the first failure, so the error checked is the first one and not one from
    // a later page.
    if (last) last = below.add(page);
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().what(), "regles sigma : plus de " + std::to_string(needed - 1) +
                                     " octets a garder en memoire pour la base de regles, plafond d'une "
                                     "famille depasse");
  // Even the failing add leaves the held total within the cap.
  EXPECT_LE(below.held_bytes(), needed - 1);
}

// In later_copy_of_a_name_not_counted, a 100000-byte copy of a.yml would pass any cap measured
// from the small first copy, so success at the cap proves it was never counted. In
// unnamed_and_blank, the unnamed rule gets a derived name and the blank one is dropped, which
// leaves 2 rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, FamilyRowsCap,
    ::testing::Values(
        CappedRows{"one_page", {{{"a.yml", std::string(5000, 'a')}, {"b.yml", "b"}}}, 2},
        CappedRows{
            "over_pages", {{{"a.yml", std::string(3000, 'a')}}, {{"b.yml", std::string(3000, 'b')}}}, 2},
        // The large second copy of a.yml is dropped before it is counted.
        CappedRows{"later_copy_of_a_name_not_counted",
                   {{{"a.yml", "small"}}, {{"a.yml", std::string(100000, 'x')}, {"c.yml", "c"}}},
                   2},
        CappedRows{"unnamed_and_blank",
                   {{{std::nullopt, "unnamed"}, {"blank.yml", "  "}, {"d.yml", std::string(40, 'd')}}},
                   2}),
    test::CaseName{});

// With a cap of 1048576, one rule whose content alone is 1048576 bytes already fails. At this size
// the message adds "(1 Mio)" after the byte count, which the 16384-byte message in
// FamilyPastItsCap does not show.
TEST(FamilyRowsTest, CapAboveAMebibyteIsShownInBoth) {
  FamilyRows rows("yara", "macos", std::uint64_t{1} << 20);
  std::vector<RuleEntry> page = page_of({{"big.yar", std::string(std::size_t{1} << 20, 'r')}});
  Status over = rows.add(page);
  ASSERT_FALSE(over);
  EXPECT_EQ(
      over.error().what(),
      "regles yara : plus de 1048576 octets (1 Mio) a garder en memoire pour la base de regles, plafond "
      "d'une famille depasse");
}

// Matches the fingerprint checked in BuildsEncryptedRowsInNameOrder, the SHA-256 of the rows' hash
// texts joined together, which gives the hash of empty input when there are no rows.
TEST(RuleSetFingerprint, NoRulesIsTheHashOfNothing) {
  std::vector<RuleRow> none;
  EXPECT_EQ(rule_set_fingerprint(none), crypto::sha256_hex(std::string_view()));
}

struct KeyFile {
  const char* name;
  // With nullopt no cle_regles file is written at all.
  std::optional<std::string> content;  // nullopt: no file
  // The marker "lecture" is replaced by the read error with the temporary path, since that path is
  // only known at run time.
  std::string error;                   // empty: accepted
  // Compared to the first cause only; empty means it is not checked.
  std::string cause;
};

class ReadRuleBaseKey : public ::testing::TestWithParam<KeyFile> {};

TEST_P(ReadRuleBaseKey, Reads) {
  test::TempDir dir;
  if (GetParam().content) dir.write("cle_regles", *GetParam().content);
  Result<crypto::Aes256Key> key = read_rule_base_key(dir.path());
  if (GetParam().error.empty()) {
    ASSERT_TRUE(key) << key.error().report();
    EXPECT_EQ(*key, test_key());
    return;
  }
  ASSERT_FALSE(key);
  const std::string error = GetParam().error == "lecture"
                                ? "lecture de la cle de regles " + (dir.path() / "cle_regles").string()
                                : GetParam().error;
  EXPECT_EQ(key.error().what(), error);
  if (!GetParam().cause.empty()) {
    EXPECT_EQ(key.error().causes().at(0), GetParam().cause);
  }
  // Not a digit of the key reaches the error.
  if (GetParam().content) {
    // The hex digits 0a0b0c appear in every key text written here, so their absence shows the
    // report, causes included, never echoes the file's content.
    EXPECT_EQ(key.error().report().find("0a0b0c"), std::string::npos);
  }
}

// Surrounding blanks, a trailing newline and upper case are all accepted. 62 digits decode to 31
// bytes and fail on size. 63 digits fail as non-hex with the odd-count cause, before any size
// check.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRuleBaseKey,
    ::testing::Values(KeyFile{"lower_case", std::string(kKeyHex), "", ""},
                      KeyFile{"upper_case_and_newline", text::ascii_upper(kKeyHex) + "\n", "", ""},
                      KeyFile{"surrounding_blanks", "  " + std::string(kKeyHex) + " \t\n", "", ""},
                      KeyFile{"sixty_two_digits", std::string(kKeyHex.substr(0, 62)),
                              "cle de regles de 31 octets, 32 attendus", ""},
                      KeyFile{"empty", std::string(), "cle de regles de 0 octets, 32 attendus", ""},
                      KeyFile{"sixty_three_digits", std::string(kKeyHex.substr(0, 63)),
                              "cle de regles non hexadecimale", "Odd number of digits"},
                      KeyFile{"not_hex", "zz" + std::string(kKeyHex.substr(2)),
                              "cle de regles non hexadecimale", "Invalid character at position 0"},
                      KeyFile{"missing", std::nullopt, "lecture", "No such file or directory (os error 2)"}),
    test::CaseName{});

// A fake server with YARA and Sigma rules and a manifest, and a state directory.
class RuleBase : public ::testing::Test {
 protected:
  // Serves manifest sig-1. YARA pages come wrapped and carry rules only for the prevent tier
  // query; every other tier gets an empty page. Sigma comes as a bare list, so both page forms are
  // exercised. The lambdas read yara_ and sigma_ at request time, so tests can change the rules
  // between runs.
  RuleBase() : runtime_(2) {
    serve("sig-1");
    yara_ = {test::rule_json("b.yar", "rule B {}", "prevent"), test::rule_json("a.yar", "rule A {}")};
    sigma_ = {test::rule_json("s.yml", "title: s")};
    test::serve_rule_pages(soc_, "yara", "macos", [this](const RulePageQuery& q) {
      return SocReply{200, test::wrapper_page(q.tier == "prevent" ? yara_ : std::vector<Json>{})};
    });
    test::serve_rule_pages(soc_, "sigma", "macos", [this](const RulePageQuery&) {
      return SocReply{200, test::bare_page(sigma_)};
    });
  }

  // A new signature makes the next run see a changed manifest.
  void serve(const std::string& signature) { test::serve_manifest(soc_, "macos", signature); }

  // The default cap is the production kMaxFamilyRuleBytes; the cap tests pass a smaller one.
  Result<RuleBaseOutcome> run(std::uint64_t max_family_bytes = kMaxFamilyRuleBytes) {
    SocEndpoint endpoint{soc_.base_url() + "//", false, [] { return std::string("key-1"); }};
    return runtime_.block_on(sync_rule_base(runtime_.blocking_pool(), endpoint, "macos", test_key(), state(),
                                            clock_, max_family_bytes));
  }

  std::filesystem::path state() const { return dir_.path(); }
  std::filesystem::path base() const { return dir_.path() / "bdd.quorvi"; }
  // Counts page queries for both families; an unchanged count across a run proves nothing was
  // downloaded.
  std::size_t rule_requests() const {
    return test::rule_page_queries(soc_, "yara").size() + test::rule_page_queries(soc_, "sigma").size();
  }

  struct Row {
    std::string nom, famille, niveau, clear;
    std::string nonce, sealed, sha;
  };
  // Reads rows in rowid order, that is, in insertion order. The nonce length is checked before it
  // is copied into a 12-byte AesGcmNonce. A failed decryption records an empty clear text and
  // fails the test, rather than aborting the loop.
  std::vector<Row> rows() const {
    auto db = sqlite::Database::open(base(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(db);
    auto stmt = db->prepare(
        "SELECT nom, famille, niveau_action, nonce, contenu_chiffre, sha256_clair FROM regles ORDER BY "
        "rowid");
    std::vector<Row> out;
    while (*stmt->step()) {
      Row r{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), {},
            stmt->column_blob(3), stmt->column_blob(4), stmt->column_text(5)};
      crypto::AesGcmNonce nonce{};
      EXPECT_EQ(r.nonce.size(), 12u);
      std::copy(r.nonce.begin(), r.nonce.end(), nonce.begin());
      std::vector<std::uint8_t> sealed(r.sealed.begin(), r.sealed.end());
      Result<std::string> clear = crypto::aes256_gcm_decrypt(test_key(), nonce, sealed);
      EXPECT_TRUE(clear);
      r.clear = clear ? *clear : "";
      out.push_back(r);
    }
    return out;
  }
  // Maps each meta key to its value; a repeated key would keep its last value.
  std::map<std::string, std::string> meta() const {
    auto db = sqlite::Database::open(base(), SQLITE_OPEN_READONLY);
    auto stmt = db->prepare("SELECT cle, valeur FROM meta ORDER BY rowid");
    std::map<std::string, std::string> out;
    while (*stmt->step()) out[stmt->column_text(0)] = stmt->column_text(1);
    return out;
  }

  FakeSoc soc_;
  test::TempDir dir_;
  Runtime runtime_;
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::vector<Json> yara_;
  std::vector<Json> sigma_;
  test::LogCapture logs_;
};

// Rows are stored by name within a family, YARA before Sigma. Each sealed text is its clear text
// plus a 16-byte tag. The set fingerprint is the SHA-256 of the rows' hex hashes joined in row
// order, and it appears in the outcome, the meta table and the empreinte witness. After success,
// no temporary base is left behind.
TEST_F(RuleBase, BuildsEncryptedRowsInNameOrder) {
  Result<RuleBaseOutcome> outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().report();
  EXPECT_TRUE(outcome->rebuilt);
  EXPECT_EQ(outcome->yara, 2u);
  EXPECT_EQ(outcome->sigma, 1u);

  std::vector<Row> stored = rows();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].nom, "a.yar");
  EXPECT_EQ(stored[0].clear, "rule A {}");
  EXPECT_EQ(stored[0].niveau, "analyze");
  EXPECT_EQ(stored[1].nom, "b.yar");
  EXPECT_EQ(stored[1].niveau, "prevent");
  EXPECT_EQ(stored[2].famille, "sigma");
  std::string concatenated;
  for (const Row& r : stored) {
    EXPECT_EQ(r.sha, crypto::sha256_hex(r.clear));
    EXPECT_EQ(r.sealed.size(), r.clear.size() + 16);
    concatenated += r.sha;
  }
  // Two rows sealed under the same key must not share a nonce.
  EXPECT_NE(stored[0].nonce, stored[1].nonce);
  const std::string fingerprint = crypto::sha256_hex(concatenated);
  EXPECT_EQ(outcome->empreinte, fingerprint);
  EXPECT_EQ(meta(), (std::map<std::string, std::string>{{"empreinte_jeu", fingerprint},
                                                        {"version", "20300101.0000"},
                                                        {"genere_le", "2030-01-01T00:00:00+00:00"}}));
  EXPECT_EQ(test::read_file(state() / "bdd.quorvi.empreinte"), fingerprint);
  EXPECT_EQ(test::read_file(state() / "bdd.quorvi.manifeste"), "sig-1");
  EXPECT_FALSE(std::filesystem::exists(state() / "bdd.nouvelle"));

  // Each stored CREATE statement is the batch's text.
  auto db = sqlite::Database::open(base(), SQLITE_OPEN_READONLY);
  auto stmt = db->prepare("SELECT sql FROM sqlite_master WHERE name = 'regles'");
  ASSERT_TRUE(*stmt->step());
  // The table's stored definition must equal the schema text up to its first semicolon, padding
  // included.
  EXPECT_EQ(stmt->column_text(0), std::string(kRuleBaseSchema.substr(0, kRuleBaseSchema.find(';'))));

  // Altering one byte of a sealed text fails its tag.
  crypto::AesGcmNonce nonce{};
  std::copy(stored[0].nonce.begin(), stored[0].nonce.end(), nonce.begin());
  std::vector<std::uint8_t> tampered(stored[0].sealed.begin(), stored[0].sealed.end());
  // Flipping one bit of the first sealed byte must make the tag check fail.
  tampered[0] ^= 1;
  EXPECT_FALSE(crypto::aes256_gcm_decrypt(test_key(), nonce, tampered));
}

TEST_F(RuleBase, UnchangedManifestSkipsTheDownload) {
  ASSERT_TRUE(run());
  const std::size_t before = rule_requests();
  // The witness is written with a trailing newline and still counts as unchanged, so it is
  // compared without the newline.
  dir_.write("bdd.quorvi.manifeste", "sig-1\n");
  Result<RuleBaseOutcome> again = run();
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_FALSE(again->rebuilt);
  EXPECT_TRUE(again->empreinte.empty());
  EXPECT_EQ(rule_requests(), before);
  EXPECT_TRUE(logs_.find("Manifeste inchange : base a jour, aucun telechargement"));

  // Without the base the witness alone does not stop the run.
  std::filesystem::remove(base());
  Result<RuleBaseOutcome> rebuilt = run();
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(rebuilt->rebuilt);
}

// The new signature forces a download. The fingerprint is built only from content hashes, so a
// tier change alone leaves it unchanged and the base file stays byte-identical; only the manifest
// witness moves to sig-2.
TEST_F(RuleBase, UnchangedFingerprintKeepsTheBase) {
  ASSERT_TRUE(run());
  const std::string built = test::read_file(base());
  serve("sig-2");
  yara_[0]["action_tier"] = "detect";  // a change of tier alone keeps the fingerprint
  Result<RuleBaseOutcome> again = run();
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_FALSE(again->rebuilt);
  EXPECT_EQ(again->yara, 2u);
  EXPECT_FALSE(again->empreinte.empty());
  EXPECT_EQ(test::read_file(base()), built);
  EXPECT_TRUE(logs_.find("Base de regles deja a jour"));
  EXPECT_EQ(test::read_file(state() / "bdd.quorvi.manifeste"), "sig-2");
}

// A Sigma rule named a.yar collides with the YARA rule of that name on the regles primary key. A
// leftover bdd.nouvelle from an earlier run must not block the build, and neither it nor its
// journal may survive the failure.
TEST_F(RuleBase, UniqueConflictKeepsTheOldBase) {
  ASSERT_TRUE(run());
  const std::string built = test::read_file(base());
  serve("sig-2");
  sigma_.push_back(test::rule_json("a.yar", "title: clash"));
  dir_.write("bdd.nouvelle", "left over");
  Result<RuleBaseOutcome> clash = run();
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().what(), "construction de la base de regles chiffree");
  EXPECT_EQ(clash.error().causes(), std::vector<std::string>{"UNIQUE constraint failed: regles.nom"});
  EXPECT_EQ(test::read_file(base()), built);
  EXPECT_FALSE(std::filesystem::exists(state() / "bdd.nouvelle"));
  EXPECT_FALSE(std::filesystem::exists(state() / "bdd.nouvelle-journal"));
  // The witness still names the manifest of the base in place, so the next run tries again.
  EXPECT_EQ(test::read_file(state() / "bdd.quorvi.manifeste"), "sig-1");
}

// A family whose rules pass its cap fails the run with the family and the cap named; the
// base in place, its witnesses and the state folder stay as they were, so the next run tries
// again.
TEST_F(RuleBase, FamilyPastItsCapKeepsTheOldBase) {
  // 16 KiB fits the first run. Four 4096-byte Sigma rules already make 16384 bytes, and together
  // with s.yml the family passes the cap. The error is reported under the Sigma fetch, before
  // anything is written.
  constexpr std::uint64_t kCap = 16 * 1024;
  ASSERT_TRUE(run(kCap));
  const std::string built = test::read_file(base());
  const std::string fingerprint = test::read_file(state() / "bdd.quorvi.empreinte");
  serve("sig-2");
  for (int i = 0; i < 4; ++i) {
    sigma_.push_back(test::rule_json("big" + std::to_string(i) + ".yml", std::string(4096, 's')));
  }
  Result<RuleBaseOutcome> over = run(kCap);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), "recuperation des regles Sigma");
  EXPECT_EQ(
      over.error().causes(),
      std::vector<std::string>{"regles sigma : plus de 16384 octets a garder en memoire pour la base de "
                               "regles, plafond d'une famille depasse"});
  EXPECT_EQ(test::read_file(base()), built);
  EXPECT_EQ(test::read_file(state() / "bdd.quorvi.empreinte"), fingerprint);
  EXPECT_EQ(test::read_file(state() / "bdd.quorvi.manifeste"), "sig-1");
  EXPECT_FALSE(std::filesystem::exists(state() / "bdd.nouvelle"));

  // Within the cap again, the next run builds the new base.
  sigma_.resize(1);
  Result<RuleBaseOutcome> again = run(kCap);
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(test::read_file(state() / "bdd.quorvi.manifeste"), "sig-2");
}

// An empty set still creates the table and meta, with the fingerprint of empty input.
TEST_F(RuleBase, NoRulesGiveAnEmptyBaseWithItsMeta) {
  yara_.clear();
  sigma_.clear();
  Result<RuleBaseOutcome> outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().report();
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(meta().at("empreinte_jeu"), crypto::sha256_hex(std::string_view()));
}

struct ManifestFault {
  const char* name;
  SocReply reply;
  std::string error;
  // Compared to the last, innermost cause.
  std::string cause = "";  // the lowest cause, when it matters
};

class ManifestFaults : public RuleBase, public ::testing::WithParamInterface<ManifestFault> {};

// Every manifest fault must stop the run before any rule page is requested, and must create
// neither the base nor a witness.
TEST_P(ManifestFaults, StopBeforeAnyDownload) {
  soc_.on("GET", "/rules/manifest/macos", [](const test::SocRequest&) { return GetParam().reply; });
  Result<RuleBaseOutcome> outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().what(), GetParam().error);
  if (!GetParam().cause.empty()) {
    ASSERT_FALSE(outcome.error().causes().empty());
    EXPECT_EQ(outcome.error().causes().back(), GetParam().cause);
  }
  EXPECT_EQ(rule_requests(), 0u);
  EXPECT_FALSE(std::filesystem::exists(base()));
  EXPECT_FALSE(std::filesystem::exists(state() / "bdd.quorvi.manifeste"));
}

// An array, a number and a null signature all count as a missing field, while text after valid
// JSON is a read error. Both size cases hit the 4194304-byte cap, but only the first error names
// the body size, 4194305, one byte over.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestFaults,
    ::testing::Values(
        ManifestFault{"not_found", SocReply{404, "{}"}, "manifeste indisponible (HTTP 404 Not Found)"},
        ManifestFault{"array", SocReply{200, "[\"sig\"]"}, "manifeste sans champ signature"},
        ManifestFault{"number", SocReply{200, "{\"signature\":5}"}, "manifeste sans champ signature"},
        ManifestFault{"null", SocReply{200, "{\"signature\":null}"}, "manifeste sans champ signature"},
        ManifestFault{"trailing_text", SocReply{200, "{\"signature\":\"s\"} x"}, "lecture du manifeste"},
        ManifestFault{"declared_above_its_cap", test::filler_reply((4 << 20) + 1, false),
                      "lecture du manifeste",
                      "response body of 4194305 bytes exceeds the cap of 4194304 bytes"},
        ManifestFault{"streamed_above_its_cap", test::filler_reply(std::uint64_t{1} << 30, true),
                      "lecture du manifeste", "response body exceeds the cap of 4194304 bytes"}),
    test::CaseName{});

// A 500 reply on the Sigma route is reported under the Sigma fetch, with the fetch failure as its
// first cause.
TEST_F(RuleBase, FailedFetchNamesTheFamily) {
  soc_.on("GET", "/rules/sigma/macos", [](const test::SocRequest&) { return SocReply{500, ""}; });
  Result<RuleBaseOutcome> outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().what(), "recuperation des regles Sigma");
  EXPECT_EQ(outcome.error().causes().at(0), "Failed to fetch sigma rules");
}

}  // namespace
}  // namespace quorvi::rules
