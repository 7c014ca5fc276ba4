/*
 * Tests for the fake SOC's own helpers and routes: RFC 3339 timestamps, JSON string escaping, the
 * canonical text a command is signed over, the signing itself, and the HTTPS answers to
 * heartbeats, acks and added routes. Signatures are checked with OpenSSL directly, not through the
 * fake. The route tests send real requests through perform_request over TLS with verification off,
 * then read back what the fake recorded.
 */
#include "tests/support/fake_soc.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>

#include "common/http_client.h"

namespace quorvi::test {
namespace {

using namespace std::chrono_literals;

// Turns the hex text into bytes two digits at a time, so a trailing odd digit is dropped. It then
// checks them as an Ed25519 signature over message with the raw 32-byte public key. A key or
// context that cannot be built gives false, as does a signature that does not match.
bool verifies(const std::vector<unsigned char>& public_key, const std::string& message,
              const std::string& hex) {
  std::vector<unsigned char> signature;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    signature.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 takes no digest, so the init passes none and the whole message goes to the one-shot
  // EVP_DigestVerify.
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// A nanosecond-precise instant `offset` into `day`, e.g. 2030-01-01 plus 500ms.
std::chrono::sys_time<std::chrono::nanoseconds> at(std::chrono::sys_days day,
                                                   std::chrono::nanoseconds offset) {
  return std::chrono::sys_time<std::chrono::nanoseconds>(day) + offset;
}

TEST(FakeSocTest, Rfc3339UsesTheFewestExactFractionDigits) {
  using namespace std::chrono;
  const sys_days day = 2030y / January / 1;
  // Fractions come in groups of three digits: 500ms prints as .500 rather than .5, 250us as
  // .000250, and 7ns needs all nine. A whole second prints no fraction at all.
  struct Case {
    nanoseconds offset;
    const char* text;
  } cases[] = {
      {0ns, "2030-01-01T00:00:00Z"},
      {500ms, "2030-01-01T00:00:00.500Z"},
      {250us, "2030-01-01T00:00:00.000250Z"},
      {7ns, "2030-01-01T00:00:00.000000007Z"},
      {hours(23) + minutes(59) + seconds(59) + 123456789ns, "2030-01-01T23:59:59.123456789Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FakeSoc::rfc3339(at(day, c.offset)), c.text);
  // A date in another century with a whole-second offset: no fraction appears.
  EXPECT_EQ(FakeSoc::rfc3339(sys_days(1999y / December / 31) + 120s), "1999-12-31T00:02:00Z");
}

TEST(FakeSocTest, JsonStringEscapesOnlyWhatTheRulesSay) {
  EXPECT_EQ(FakeSoc::json_string(std::string("a\"b\\c\b\t\n\f\r\x01\x1f/\xc3\xa9\x7f", 16)),
            "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f/\xc3\xa9\x7f\"");
}

TEST(FakeSocTest, SignedCommandVerifiesOverTheCanonicalText) {
  using namespace std::chrono;
  FakeSoc soc;
  // In the expected text the fields keep the spec's order. issued_at keeps its .500 fraction,
  // while expires_at falls on the whole hour and has none.
  CommandSpec order{"cmd-1",
                    "block_ip",
                    {{"ip", "10.0.0.1"}, {"Zone", "z"}, {"\xc3\xa9t\xc3\xa9", "summer"}, {"comment", "a\"b"}},
                    at(2030y / January / 1, 500ms),
                    at(2030y / January / 1, hours(1)),
                    "agent-uuid",
                    std::string(32, 'n')};
  // Written by hand: params sorted by UTF-8 bytes (upper case before lower, non-ASCII last).
  const std::string expected =
      "{\"id\":\"cmd-1\",\"action\":\"block_ip\",\"params\":{\"Zone\":\"z\",\"comment\":\"a\\\"b\",\"ip\":"
      "\"10.0.0.1\",\"\xc3\xa9t\xc3\xa9\":\"summer\"},\"issued_at\":\"2030-01-01T00:00:00.500Z\",\"expires_"
      "at\":"
      "\"2030-01-01T01:00:00Z\",\"agent_id\":\"agent-uuid\",\"nonce\":\"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\"}";
  EXPECT_EQ(FakeSoc::canonical_text(order), expected);

  Json signed_command = soc.sign_command(order);
  EXPECT_EQ(signed_command["key_id"], soc.key_id());
  EXPECT_EQ(signed_command["command"]["issued_at"], "2030-01-01T00:00:00.500Z");
  const std::string signature = signed_command["signature"];
  // A 64-byte signature and a 32-byte key, written in hex, give 128 and 64 characters.
  EXPECT_EQ(signature.size(), 128u);
  EXPECT_EQ(soc.public_key_hex().size(), 64u);
  EXPECT_TRUE(verifies(soc.public_key(), expected, signature));
  // A single extra byte must fail verification, which shows the check can fail at all.
  EXPECT_FALSE(verifies(soc.public_key(), expected + " ", signature));

  // Each Tamper field overrides the matching part of the signed output, as the three checks below
  // show.
  Tamper tamper;
  tamper.signature = "00";
  tamper.key_id = "other";
  tamper.agent_id = "someone-else";
  Json tampered = soc.sign_command(order, tamper);
  EXPECT_EQ(tampered["signature"], "00");
  EXPECT_EQ(tampered["key_id"], "other");
  EXPECT_EQ(tampered["command"]["agent_id"], "someone-else");
}

TEST(FakeSocTest, HeartbeatsAndAcksAreRecordedAndAnsweredFromTheScript) {
  FakeSoc soc;
  soc.script_heartbeat(Json{{"status", "ok"}, {"commands", Json::array()}});
  soc.script_heartbeat(SocReply{503, "busy", "text/plain"});
  soc.script_ack(404);

  auto post = [&](const std::string& path, const std::string& body) {
    return perform_request(
        HttpRequest{.method = "POST",
                    .url = soc.base_url() + path,
                    .headers = {{"X-EDR-API-Key", "key-1"}, {"Content-Type", "application/json"}},
                    .body = body,
                    .timeout = 20s,
                    .verify_tls = false});
  };
  // The first scripted heartbeat reply is serialized compactly as the response body.
  auto first = post("/heartbeat", R"({"hostname":"mac-1"})");
  ASSERT_TRUE(first.has_value()) << first.error().report();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, R"({"status":"ok","commands":[]})");
  auto second = post("/heartbeat", "not json");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 503);
  // The two scripted heartbeat replies are used up, so this third request gets the default.
  auto third = post("/heartbeat", "{}");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->status, 200);
  EXPECT_EQ(third->body, "{}") << "an empty script answers the empty reply";

  auto ack = [&](const char* id) {
    return post("/heartbeat/ack", std::string(R"({"command_id":")") + id +
                                      R"(","hostname":"mac-1","status":"completed","message":"done"})");
  };
  EXPECT_EQ(ack("c1")->status, 404);
  // The single scripted ack status is used up, so the second ack gets 200.
  EXPECT_EQ(ack("c2")->status, 200);

  ASSERT_TRUE(soc.wait_for_heartbeats(3, 10s));
  ASSERT_TRUE(soc.wait_for_acks(2, 10s));
  auto heartbeats = soc.heartbeats();
  // The header was sent as X-EDR-API-Key and is looked up in lower case, so header() matches names
  // without regard to case.
  EXPECT_EQ(heartbeats[0].header("x-edr-api-key"), "key-1");
  EXPECT_EQ(heartbeats[0].json["hostname"], "mac-1");
  // The "not json" body is still recorded, with its json left discarded.
  EXPECT_TRUE(heartbeats[1].json.is_discarded());
  auto acks = soc.acks();
  EXPECT_EQ(acks[0].command_id, "c1");
  EXPECT_EQ(acks[1].command_id, "c2");
  EXPECT_EQ(acks[1].status, "completed");
  EXPECT_EQ(acks[1].message, "done");
}

TEST(FakeSocTest, ExtraRoutesAnswerAndUnknownRoutesAre404) {
  FakeSoc soc;
  soc.on("GET", "/api/rules", [](const SocRequest& request) {
    // The handler receives the query without its '?', so "/api/rules?page=2" answers "page
    // page=2".
    return SocReply{200, "page " + request.query, "text/plain"};
  });
  auto get = [&](const std::string& path) {
    HttpRequest request;
    request.url = soc.base_url() + path;
    request.verify_tls = false;
    return perform_request(request);
  };
  auto page = get("/api/rules?page=2");
  ASSERT_TRUE(page.has_value()) << page.error().report();
  EXPECT_EQ(page->body, "page page=2");
  auto missing = get("/nowhere");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
}

}  // namespace
}  // namespace quorvi::test
