/*
 * Tests the checking of signed commands. A command carries an Ed25519 signature over a canonical
 * JSON text of its payload, and is then checked for its time window, target agent, nonce length
 * and replay against a NonceCache kept on disk. The signer's side is rebuilt by hand here
 * (json_text, signer_canonical), so the agent's canonical_command_json is checked against a layout
 * it does not produce itself. A fake SOC signer checks the same path again through a parsed
 * heartbeat reply. The parameterised cases pin which error wins when several apply, and show that
 * a command refused before the replay check leaves its nonce unrecorded. The file also covers the
 * exact canonical bytes, whole_seconds_between, and load_soc_keys with its file mode and owner
 * rules.
 */
#include "heartbeat/signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_soc.h"
#include "tests/support/temp_dir.h"

namespace quorvi::heartbeat {
namespace {

using test::PrintTo;
using namespace std::chrono_literals;
using test::ManualClock;
using test::TempDir;

// Dereferences without a check, so it is only used on literal times the test knows to be valid.
UtcTime at(std::string_view text) { return *parse_rfc3339(text); }

// The signer's side, written apart from the agent's code: the canonical text laid out by
// hand, parameters sorted by key, dates given as their canonical text.
std::string json_text(std::string_view s) {
  // Escapes only the quote and the backslash. The shown scenarios put no control characters in
  // signed fields, and the agent's escaping of those is checked in
  // CanonicalCommandJson.ExactBytes.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The defaults describe a command that verifies. Each case changes one or two fields.
struct Scenario {
  std::string id = "cmd-1";
  std::string action = "kill_process";
  // In the order the received map holds them.
  std::vector<std::pair<std::string, std::string>> params = {{"pid", "42"}};
  std::string issued = "2030-01-01T00:00:00Z";
  std::string expires = "2030-01-01T00:05:00Z";
  std::string agent = "AGENT-1";
  // 32 characters, exactly the shortest nonce the verifier accepts.
  std::string nonce = std::string(32, 'n');
  std::string key_id = "k1";
  // When set, rewrites the hex signature after signing, to give the decoder bad text or a
  // signature that no longer matches.
  std::function<std::string(std::string)> edit_signature;
  std::string own_uuid = "AGENT-1";
  std::chrono::nanoseconds now_from_issue{0};  // now = issued + this
  int runs = 1;                                // the expectation holds for the last run
  bool reload_between_runs = false;
};

// std::sort orders the pairs by key, comparing bytes, so "B" sorts before "a". The dates go in as
// the scenario's text, which must already be in canonical form.
std::string signer_canonical(const Scenario& s) {
  std::vector<std::pair<std::string, std::string>> sorted = s.params;
  std::sort(sorted.begin(), sorted.end());
  std::string params;
  for (const auto& [k, v] : sorted) {
    if (!params.empty()) params += ",";
    params += json_text(k) + ":" + json_text(v);
  }
  // The key order is fixed: id, action, params, issued_at, expires_at, agent_id, nonce. The agent
  // must produce these same bytes for the signature to verify.
  return "{\"id\":" + json_text(s.id) + ",\"action\":" + json_text(s.action) + ",\"params\":{" + params +
         "},\"issued_at\":" + json_text(s.issued) + ",\"expires_at\":" + json_text(s.expires) +
         ",\"agent_id\":" + json_text(s.agent) + ",\"nonce\":" + json_text(s.nonce) + "}";
}

// Views the string's bytes without copying. In build, the temporary from signer_canonical lasts
// until sign returns, because it ends with the full expression.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class SignedCommandTest : public ::testing::Test {
 protected:
  // A fixed seed (1, 8, 15, … from i * 7 + 1) makes every run sign with the same key. Its public
  // half is registered under "k1".
  void SetUp() override {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Result<crypto::Ed25519KeyPair> key = crypto::Ed25519KeyPair::from_secret_key(seed);
    ASSERT_TRUE(key);
    key_ = *key;
    registry_.insert("k1", key_.public_key);
  }

  // Copies the scenario into the payload but signs the hand-built canonical text. An accepted
  // command therefore shows that both sides lay out the same bytes.
  SignedCommand build(const Scenario& s) const {
    SignedCommand cmd;
    cmd.key_id = s.key_id;
    CommandPayload& p = cmd.command;
    p.id = s.id;
    p.action = s.action;
    for (const auto& [k, v] : s.params) p.params[k] = v;
    p.issued_at = at(s.issued);
    p.expires_at = at(s.expires);
    p.agent_id = s.agent;
    p.nonce = s.nonce;
    Result<crypto::Ed25519Signature> sig = key_.sign(bytes_of(signer_canonical(s)));
    EXPECT_TRUE(sig);
    // A 64-byte signature gives 128 hex digits. The edits count on that: substr(0, 126) leaves 63
    // bytes.
    cmd.signature = text::hex_encode(*sig);
    if (s.edit_signature) cmd.signature = s.edit_signature(cmd.signature);
    return cmd;
  }

  crypto::Ed25519KeyPair key_{};
  PubKeyRegistry registry_;
};

struct Case {
  const char* name;
  std::function<void(Scenario&)> setup;
  std::string rejection;  // empty: accepted
};

class VerifySignedCommand : public SignedCommandTest, public ::testing::WithParamInterface<Case> {};

// Runs the verifier s.runs times against one cache, so a second run sees the nonce from the first.
// With reload_between_runs, the cache is loaded again from the directory, which shows the nonce
// was written to disk.
TEST_P(VerifySignedCommand, ChecksInOrder) {
  Scenario s;
  if (GetParam().setup) GetParam().setup(s);
  const SignedCommand cmd = build(s);
  HostIdentity identity{"host", "00:11:22:33:44:55", s.own_uuid, "10.0.0.1", "macos"};
  ManualClock clock(at(s.issued) + s.now_from_issue);
  TempDir dir;
  // The cache takes a shared clock, so a second ManualClock is made at the same instant as the one
  // the verifier reads.
  auto shared_clock = std::make_shared<ManualClock>(clock.now_utc());
  Result<security::NonceCache> nonces = security::NonceCache::load(dir.path(), shared_clock);
  ASSERT_TRUE(nonces);

  std::expected<CommandPayload, SignedCommandError> result;
  for (int run = 0; run < s.runs; ++run) {
    if (run > 0 && s.reload_between_runs) {
      nonces = security::NonceCache::load(dir.path(), shared_clock);
      ASSERT_TRUE(nonces) << nonces.error().report();
    }
    result = verify_signed_command(cmd, registry_, *nonces, identity, clock);
  }

  if (GetParam().rejection.empty()) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, cmd.command);
    // An accepted command leaves its nonce in the cache.
    EXPECT_TRUE(nonces->seen().contains(s.nonce));
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), GetParam().rejection);
    // A command refused before the replay check leaves no trace in the cache.
    if (s.runs == 1) {
      EXPECT_FALSE(nonces->seen().contains(s.nonce));
    }
  }
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string flip_last_digit(std::string s) {
  // Changes the last hex digit, so the text still decodes to 64 bytes but the signature no longer
  // matches.
  s.back() = s.back() == '0' ? '1' : '0';
  return s;
}

const std::string kNonce = std::string(32, 'n');

// Where two problems meet, the cases pin which one is reported. An odd length is reported before a
// bad character ("zz" plus 125 digits). The signature is checked before the time window, and the
// issue-before-expiry order before expiry. The gap is truncated to whole seconds before it is
// compared with the 60 s skew: -60900ms becomes 60 and passes, while -61s gives 61 and is refused.
// Expiry is inclusive. 5min + 500ms after issue is half a second past expiry and reports "0s ago",
// and 5min + 90s + 1ns reports 90s.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifySignedCommand,
    ::testing::Values(
        Case{"Accepted", nullptr, ""},
        Case{"UnknownKeyId", [](Scenario& s) { s.key_id = "k2"; }, "unknown SOC key_id: k2"},
        Case{"OddLengthBeforeBadCharacters",
             [](Scenario& s) { s.edit_signature = [](std::string x) { return "zz" + x.substr(0, 125); }; },
             "signature decode failed: Odd number of digits"},
        Case{"BadCharacter",
             [](Scenario& s) {
               // Position 1 falls inside the first byte pair, and the length stays at 128, so the
               // character error is the one reported.
               s.edit_signature = [](std::string x) {
                 x[1] = 'g';
                 return x;
               };
             },
             "signature decode failed: Invalid character 'g' at position 1"},
        Case{"WrongLength",
             [](Scenario& s) { s.edit_signature = [](std::string x) { return x.substr(0, 126); }; },
             "signature decode failed: expected 64 bytes, got 63"},
        Case{"UpperCaseHexAccepted", [](Scenario& s) { s.edit_signature = upper; }, ""},
        Case{"BadSignature", [](Scenario& s) { s.edit_signature = flip_last_digit; }, "invalid signature"},
        Case{"BadSignatureBeforeExpiry",
             [](Scenario& s) {
               // One hour after issue, the five-minute command has also expired, yet the signature
               // error is the one reported.
               s.edit_signature = flip_last_digit;
               s.now_from_issue = 1h;
             },
             "invalid signature"},
        Case{"ExpiresBeforeIssuedEvenWhenExpired",
             [](Scenario& s) {
               // One nanosecond before issue, written with nine fraction digits. The ordering
               // error is reported even though now is also past expiry.
               s.expires = "2029-12-31T23:59:59.999999999Z";
               s.now_from_issue = 1h;
             },
             "expires_at is before issued_at \u2014 malformed payload"},
        Case{"ExpiryEqualToIssueAndNow", [](Scenario& s) { s.expires = s.issued; }, ""},
        Case{"IssuedExactly60sAhead", [](Scenario& s) { s.now_from_issue = -60s; }, ""},
        Case{"Issued60Point9sAhead", [](Scenario& s) { s.now_from_issue = -60900ms; }, ""},
        Case{"Issued61sAhead", [](Scenario& s) { s.now_from_issue = -61s; },
             "command issued in the future (61s ahead, max skew 60s)"},
        Case{"ExpiredHalfASecondAgo", [](Scenario& s) { s.now_from_issue = 5min + 500ms; },
             "command expired (0s ago)"},
        Case{"ExpiredLongAgo", [](Scenario& s) { s.now_from_issue = 5min + 90s + 1ns; },
             "command expired (90s ago)"},
        Case{"OtherAgent", [](Scenario& s) { s.agent = "agent-1"; },
             "command targets agent agent-1 but we are AGENT-1"},
        Case{"UnknownOwnIdAcceptsNothing",
             [](Scenario& s) {
               // An own id of "unknown" is refused even for a command addressed to "unknown".
               s.own_uuid = "unknown";
               s.agent = "unknown";
             },
             "command targets agent unknown but we are unknown"},
        Case{"Nonce31AsciiRefused", [](Scenario& s) { s.nonce = std::string(31, 'x'); },
             "nonce too short (31 chars, minimum 32)"},
        Case{"Nonce16TwoByteCharactersPass",
             [](Scenario& s) {
               // Sixteen two-byte characters make 32 bytes and pass, so the minimum is measured in
               // bytes, not characters.
               s.nonce.clear();
               for (int i = 0; i < 16; ++i) s.nonce += "\u00e9";
             },
             ""},
        Case{"ReplayInOneSequence", [](Scenario& s) { s.runs = 2; },
             "nonce " + kNonce + " already seen \u2014 replay rejected"},
        Case{"ReplayAfterReload",
             [](Scenario& s) {
               // The second run uses a cache read back from the directory.
               s.runs = 2;
               s.reload_between_runs = true;
             },
             "nonce " + kNonce + " already seen \u2014 replay rejected"},
        Case{"TwoParamsInMapOrder",
             [](Scenario& s) {
               s.params = {{"a", "1"}, {"b", "2"}};
             },
             ""},
        Case{"TwoParamsInReverseMapOrder",
             [](Scenario& s) {
               // Listed out of sorted order, with "B", which sorts before "a" bytewise. Acceptance
               // shows the agent orders keys as the signer does.
               s.params = {{"b", "2"}, {"a", "1"}, {"B", "3"}};
             },
             ""},
        Case{"NoParams", [](Scenario& s) { s.params.clear(); }, ""}),
    test::CaseName{});

// The commands of one reply, each checked when its turn comes: each keeps its own outcome, a
// nonce repeated within the reply or known from an earlier one is a replay, and the nonce of
// an accepted command is on disk when its check returns, before it could run, while the
// nonces of the commands after it are not recorded yet: a process that ends during a
// command leaves those after it free to be sent again.
TEST_F(SignedCommandTest, EachCommandRecordsItsNonceWhenItsTurnComes) {
  // Each letter gives a distinct 32-character nonce, so the nonces on disk can be named by letter.
  auto nonce = [](char c) { return std::string(32, c); };
  auto command = [&](std::string id, std::string n, std::function<std::string(std::string)> edit = nullptr) {
    Scenario s;
    s.id = std::move(id);
    s.nonce = std::move(n);
    s.edit_signature = std::move(edit);
    return build(s);
  };
  const HostIdentity identity{"host", "00:11:22:33:44:55", "AGENT-1", "10.0.0.1", "macos"};
  // Ten seconds after the default issue time, inside each command's five-minute window.
  auto clock = std::make_shared<ManualClock>(at("2030-01-01T00:00:10Z"));
  TempDir dir;
  Result<security::NonceCache> nonces = security::NonceCache::load(dir.path(), clock);
  ASSERT_TRUE(nonces);
  // What a restart would find on disk right now, loaded from a copy of the files so that the
  // running cache's journal stays as it is.
  auto on_disk = [&] {
    TempDir copy;
    // Only files that already exist are copied, since the cache may not have written either one
    // yet.
    for (const char* name : {"command_nonces.json", "command_nonces.journal"}) {
      if (std::filesystem::exists(dir.path() / name))
        std::filesystem::copy_file(dir.path() / name, copy.path() / name);
    }
    Result<security::NonceCache> reloaded = security::NonceCache::load(copy.path(), clock);
    EXPECT_TRUE(reloaded) << reloaded.error().report();
    // A failed reload gives an empty map, so the recorded-nonce check below fails visibly instead
    // of dereferencing an error.
    return reloaded ? reloaded->seen() : security::NonceCache::Map{};
  };

  // An earlier reply recorded 'e'.
  ASSERT_TRUE(verify_signed_command(command("e", nonce('e')), registry_, *nonces, identity, *clock));

  // The order matters. The bad signature sits between two accepted commands, and "a-again" comes
  // after "a" has been accepted within the same reply.
  const std::vector<SignedCommand> reply = {
      command("a", nonce('a')),       command("bad-signature", nonce('b'), flip_last_digit),
      command("a-again", nonce('a')), command("c", nonce('c')),
      command("e-again", nonce('e')),
  };
  struct Expected {
    const char* id;
    std::string rejection;  // empty: accepted
    std::string recorded;   // the nonces on disk once this command's check returned
  };
  // recorded lists, in "abce" order, the letters whose nonces are on disk.
  const Expected expected[] = {
      {"a", "", "ae"},
      {"bad-signature", "invalid signature", "ae"},  // refused before the replay check
      {"a-again", "nonce " + nonce('a') + " already seen \u2014 replay rejected", "ae"},
      {"c", "", "ace"},
      {"e-again", "nonce " + nonce('e') + " already seen \u2014 replay rejected", "ace"},
  };
  for (std::size_t i = 0; i < reply.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    const VerifiedCommand result = verify_signed_command(reply[i], registry_, *nonces, identity, *clock);
    if (expected[i].rejection.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, reply[i].command);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), expected[i].rejection);
    }
    // Reading the disk after every check shows that a nonce is written when its own check returns,
    // not when the reply ends.
    const security::NonceCache::Map disk = on_disk();
    std::string recorded;
    for (char c : std::string("abce")) {
      if (disk.contains(nonce(c))) recorded += c;
    }
    EXPECT_EQ(recorded, expected[i].recorded);
  }

  // After a restart, the accepted commands cannot be replayed.
  Result<security::NonceCache> reloaded = security::NonceCache::load(dir.path(), clock);
  ASSERT_TRUE(reloaded) << reloaded.error().report();
  // A restarted cache refuses both accepted commands with the NonceReplayed kind itself, not only
  // by message text.
  for (const SignedCommand& replayed : {command("a", nonce('a')), command("c", nonce('c'))}) {
    const VerifiedCommand r = verify_signed_command(replayed, registry_, *reloaded, identity, *clock);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<SignedCommandError::NonceReplayed>());
  }
}

TEST(CanonicalCommandJson, ExactBytes) {
  CommandPayload p;
  p.id = "a\"b\\c";
  p.action = "run/\u00e9";
  p.params["z"] = "\x01\x1f\b\t\n\f\r";
  p.params["\u00e9"] = "";  // 0xC3 sorts after every ASCII key
  p.params["A"] = "1";
  p.issued_at = at("2030-01-01T00:00:00.5Z");
  p.expires_at = at("2030-01-01T00:00:00.000000007Z");
  p.agent_id = "";
  p.nonce = "n";
  Result<std::string> text = canonical_command_json(p);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"id\":\"a\\\"b\\\\c\",\"action\":\"run/\u00e9\","
            "\"params\":{\"A\":\"1\",\"z\":\"\\u0001\\u001f\\b\\t\\n\\f\\r\",\"\u00e9\":\"\"},"
            "\"issued_at\":\"2030-01-01T00:00:00.500Z\","
            "\"expires_at\":\"2030-01-01T00:00:00.000000007Z\",\"agent_id\":\"\",\"nonce\":\"n\"}");
}

TEST(CanonicalCommandJson, IgnoresReceivedLayoutUnknownKeysAndOffsets) {
  const std::string plain =
      R"({"id":"c","action":"a","params":{"k":"v"},"issued_at":"2030-01-01T00:00:00.000250Z",)"
      R"("expires_at":"2030-01-01T00:00:00Z","agent_id":"A","nonce":"n"})";
  const std::string dressed =
      "{ \"extra\": {\"x\": [1]}, \"nonce\": \"\\u006e\", \"agent_id\": \"A\",\n"
      "  \"expires_at\": \"2030-01-01T01:00:00+01:00\", \"issued_at\": \"2030-01-01T00:00:00.00025+00:00\",\n"
      "  \"params\": {\"k\": \"\\/v\"}, \"action\": \"a\", \"id\": \"c\" }";
  Result<CommandPayload> a = json::read_document<CommandPayload>(plain);
  Result<CommandPayload> b = json::read_document<CommandPayload>(dressed);
  ASSERT_TRUE(a && b);
  b->params["k"] = "v";  // the escaped solidus decodes to "/v": put back the plain value
  EXPECT_EQ(*canonical_command_json(*a), plain);
  EXPECT_EQ(*canonical_command_json(*b), plain);
}

// The error names the field that holds the bad bytes.
TEST(CanonicalCommandJson, RefusesInvalidUtf8) {
  CommandPayload p;
  p.nonce = "\xff";
  Result<std::string> text = canonical_command_json(p);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().what(), "invalid UTF-8 in nonce");
}

// The gap is truncated toward zero: 60.9 s gives 60, -60.9 s gives -60, 0.5 s gives 0, and 1 s
// minus 999999999 ns gives 0. The last two rows cover the full UtcTime range without overflow.
TEST(WholeSecondsBetween, TruncatesTowardZeroOverTheWholeRange) {
  struct Row {
    UtcTime later;
    UtcTime earlier;
    std::int64_t expected;
  };
  const UtcTime t = at("2030-01-01T00:00:00Z");
  const Row rows[] = {
      {t + 60900ms, t, 60},
      {t, t + 60900ms, -60},
      {t + 500ms, t, 0},
      {t + 1s, t + 999999999ns, 0},
      {t + 2s, t + 999999999ns, 1},
      {UtcTime::max(), UtcTime::min(), 315569519999},
      {UtcTime::min(), UtcTime::max(), -315569519999},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(whole_seconds_between(r.later, r.earlier), r.expected)
        << format_rfc3339(r.later) << " - " << format_rfc3339(r.earlier);
  }
}

// Issue time and now lie almost the whole span of a signed 64-bit nanosecond count apart, so their
// difference in nanoseconds would not fit in one. The verifier must still report Expired.
TEST_F(SignedCommandTest, FarPastDatesDoNotOverflow) {
  Scenario s;
  s.issued = "1678-01-01T00:00:00Z";
  s.expires = "1678-01-01T00:00:01Z";
  const SignedCommand cmd = build(s);
  HostIdentity identity{"h", "m", "AGENT-1", "i", "macos"};
  ManualClock clock(at("2262-01-01T00:00:00Z"));
  // A cache with no files, enough for a single check.
  security::NonceCache nonces = security::NonceCache::in_memory();
  auto r = verify_signed_command(cmd, registry_, nonces, identity, clock);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<SignedCommandError::Expired>());
}

// The server's own signer (written apart from the agent) and the reply reader together.
TEST(VerifyFakeSocCommand, ReplyFromTheServerSignerVerifies) {
  test::FakeSoc soc;
  PubKeyRegistry registry;
  crypto::Ed25519PublicKey key{};
  // Copies the fake SOC's public key bytes into the registry's key type under its key id.
  std::copy(soc.public_key().begin(), soc.public_key().end(), key.begin());
  registry.insert(soc.key_id(), key);

  // The second command is sent with a 40-character nonce other than the one it was signed with.
  test::Tamper another_nonce;
  another_nonce.nonce = std::string(40, 'r');
  // The fake SOC keeps its own time type.
  const std::chrono::sys_time<std::chrono::nanoseconds> now =
      std::chrono::sys_days(std::chrono::year(2030) / 1 / 1);
  // The params include "Z", which sorts before the lowercase keys, and the nonce is 40 characters,
  // above the minimum.
  test::CommandSpec order{
      "c-1",     "block_ip",          {{"ip", "10.0.0.9"}, {"duration", "60"}, {"Z", "z"}}, now, now + 5min,
      "AGENT-1", std::string(40, 'q')};
  test::Json reply = {{"signed_commands",
                       {soc.sign_command(order),
                        // carries another nonce than the one signed
                        soc.sign_command(order, another_nonce)}}};
  Result<HeartbeatResponse> r = parse_heartbeat_response(reply.dump());
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->signed_commands.size(), 2u);

  HostIdentity identity{"h", "m", "AGENT-1", "i", "macos"};
  ManualClock clock{UtcTime(now)};
  security::NonceCache nonces = security::NonceCache::in_memory();
  auto first = verify_signed_command(r->signed_commands[0], registry, nonces, identity, clock);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->params.at("ip"), "10.0.0.9");
  // The changed nonce is new to the cache, so the refusal comes from the signature check, not from
  // replay.
  auto second = verify_signed_command(r->signed_commands[1], registry, nonces, identity, clock);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "invalid signature");
}

TEST(VerifyFakeSocCommand, OffsetIssueTimeKeepsTheSignature) {
  test::FakeSoc soc;
  PubKeyRegistry registry;
  crypto::Ed25519PublicKey key{};
  std::copy(soc.public_key().begin(), soc.public_key().end(), key.begin());
  registry.insert(soc.key_id(), key);
  // The fake SOC keeps its own time type.
  const std::chrono::sys_time<std::chrono::nanoseconds> now =
      std::chrono::sys_days(std::chrono::year(2030) / 1 / 1);
  test::CommandSpec order{"c-2", "isolate", {}, now, now + 1min, "AGENT-1", std::string(32, 'p')};
  test::Tamper offset;
  // Names the signed instant with a +02:00 offset. The signature still holds because the canonical
  // text prints the instant in UTC form.
  offset.issued_at = "2030-01-01T02:00:00+02:00";
  test::Json reply = {{"signed_commands", {soc.sign_command(order, offset)}}};
  Result<HeartbeatResponse> r = parse_heartbeat_response(reply.dump());
  ASSERT_TRUE(r) << r.error().what();
  HostIdentity identity{"h", "m", "AGENT-1", "i", "macos"};
  ManualClock clock{UtcTime(now)};
  security::NonceCache nonces = security::NonceCache::in_memory();
  auto verified = verify_signed_command(r->signed_commands[0], registry, nonces, identity, clock);
  EXPECT_TRUE(verified) << verified.error().message();
}

// --- key file -------------------------------------------------------------------------

const std::string kHexKey(64, 'a');

struct KeyFileCase {
  const char* name;
  std::string content;
  // Applied with chmod after the file is written.
  mode_t mode;
  // When true, the expected owner is the current uid + 1, so the file appears owned by someone
  // else.
  bool other_owner;
  std::string fault;  // empty: loads; else a part of the error text
};

class LoadSocKeys : public ::testing::TestWithParam<KeyFileCase> {};

// load_soc_keys takes the uid that must own the file. Every error text must name both the path and
// the fault.
TEST_P(LoadSocKeys, AcceptsOnlyAProtectedWellFormedFile) {
  const KeyFileCase& c = GetParam();
  TempDir dir;
  const std::filesystem::path path = dir.write("soc_keys.json", c.content);
  ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
  const uid_t owner = c.other_owner ? ::getuid() + 1 : ::getuid();
  Result<PubKeyRegistry> keys = load_soc_keys(path, owner);
  if (c.fault.empty()) {
    ASSERT_TRUE(keys) << keys.error().what();
    ASSERT_EQ(keys->size(), 2u);
    ASSERT_NE(keys->find("k1"), nullptr);
    // "aa" decodes to 0xAA in k1's first byte, and k2 ends in 01. The lookup of "K1" shows that
    // key ids are case-sensitive.
    EXPECT_EQ((*keys->find("k1"))[0], 0xAA);
    EXPECT_EQ((*keys->find("k2"))[31], 0x01);
    EXPECT_EQ(keys->find("K1"), nullptr);
    return;
  }
  ASSERT_FALSE(keys);
  EXPECT_NE(keys.error().what().find(path.string()), std::string::npos) << keys.error().what();
  EXPECT_NE(keys.error().what().find(c.fault), std::string::npos) << keys.error().what();
}

// Two keys: 64 'a' digits, and 62 zeros followed by "01".
const std::string kGood = R"({"k1":")" + kHexKey + R"(","k2":")" + std::string(62, '0') + "01\"}";

// Read-only 0444 and upper-case hex load. Only group or other write bits are refused, and the mode
// is reported in octal. A repeated key id is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadSocKeys,
    ::testing::Values(
        KeyFileCase{"Valid", kGood, 0600, false, ""},
        KeyFileCase{"ValidUpperCaseReadOnly",
                    R"({"k1":")" + upper(kHexKey) + R"(","k2":")" + std::string(62, '0') + "01\"}", 0444,
                    false, ""},
        KeyFileCase{"GroupWritable", kGood, 0620, false, "writable by group or others (mode 0620)"},
        KeyFileCase{"OthersWritable", kGood, 0602, false, "writable by group or others"},
        KeyFileCase{"WrongOwner", kGood, 0600, true, "owned by uid"},
        KeyFileCase{"NotJson", "{", 0600, false, "malformed"},
        KeyFileCase{"NotAnObject", "[]", 0600, false, "expected an object"},
        KeyFileCase{"ShortKey", R"({"k1":"abcd"})", 0600, false, "key `k1`: expected 64 hexadecimal digits"},
        KeyFileCase{"NonHexKey", R"({"k1":")" + std::string(63, 'a') + "g\"}", 0600, false,
                    "key `k1`: Invalid character 'g' at position 63"},
        KeyFileCase{"NumberKey", R"({"k1":5})", 0600, false, "key `k1`: expected 64"},
        KeyFileCase{"RepeatedKeyId", R"({"k1":")" + kHexKey + R"(","k1":")" + kHexKey + "\"}", 0600, false,
                    "duplicate field `k1`"}),
    test::CaseName{});

// A missing file is not an error: it gives an empty registry. The call uses load_soc_keys without
// an owner argument.
TEST(LoadSocKeysFile, MissingFileGivesEmptyRegistry) {
  TempDir dir;
  Result<PubKeyRegistry> keys = load_soc_keys(dir.path() / "soc_keys.json");
  ASSERT_TRUE(keys) << keys.error().what();
  EXPECT_TRUE(keys->is_empty());
}

}  // namespace
}  // namespace quorvi::heartbeat
