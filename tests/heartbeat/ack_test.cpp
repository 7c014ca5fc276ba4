/*
 * Tests the acknowledgement client of the heartbeat service. It covers classify_ack_status's
 * mapping from HTTP status to AckOutcome, the compact JSON payload, the ack URL, and
 * send_command_ack and send_ack against a FakeSoc scripted per case. Parameterised suites vary the
 * status of the answer, whether the SOC keeps its connections, a body that is huge or trickles in;
 * the last two tests need no answer at all: no server, and a key that cannot be a header.
 */
#include "heartbeat/ack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/case_name.h"
#include "tests/support/fake_soc.h"
#include "tests/support/log_capture.h"

namespace quorvi::heartbeat {
namespace {

using test::PrintTo;

// 2xx is sent. Most 4xx are rejected and keep their code, but 401, 403, 408 and 429 are failures,
// as are 5xx and 3xx; a failure carries "Ack failed: " with the code and its reason phrase, as in
// 503 giving "Ack failed: 503 Service Unavailable".
TEST(ClassifyAckStatus, Table) {
  struct Row {
    int status;
    AckOutcome expected;
  };
  const Row rows[] = {
      {200, AckOutcome::sent()},
      {204, AckOutcome::sent()},
      {299, AckOutcome::sent()},
      {400, AckOutcome::rejected(400)},
      {404, AckOutcome::rejected(404)},
      {409, AckOutcome::rejected(409)},
      {422, AckOutcome::rejected(422)},
      {499, AckOutcome::rejected(499)},
      {401, AckOutcome::failed("Ack failed: 401 Unauthorized")},
      {403, AckOutcome::failed("Ack failed: 403 Forbidden")},
      {408, AckOutcome::failed("Ack failed: 408 Request Timeout")},
      {429, AckOutcome::failed("Ack failed: 429 Too Many Requests")},
      {500, AckOutcome::failed("Ack failed: 500 Internal Server Error")},
      {503, AckOutcome::failed("Ack failed: 503 Service Unavailable")},
      {302, AckOutcome::failed("Ack failed: 302 Found")},
  };
  // The status is streamed into each failure so the failing row names itself.
  for (const Row& r : rows) EXPECT_EQ(classify_ack_status(r.status), r.expected) << r.status;
}

TEST(AckPayloadJson, CompactKeysInOrder) {
  // The hostname holds a non-ASCII character and the message holds quotes and a newline: the
  // expected text keeps the character as raw UTF-8, escapes the quotes and the newline, has no
  // spaces, and keeps the keys in the order command_id, hostname, status, message.
  AckPayload p{"c-1", "h\u00e9", "failed", "line \"1\"\n"};
  EXPECT_EQ(ack_payload_json(p),
            "{\"command_id\":\"c-1\",\"hostname\":\"h\u00e9\",\"status\":\"failed\","
            "\"message\":\"line \\\"1\\\"\\n\"}");
}

TEST(AckUrl, TrailingSlashesRemoved) {
  // Any run of trailing slashes is dropped before /heartbeat/ack is appended; a path already in
  // the server address is kept.
  for (const char* server : {"https://soc.example", "https://soc.example/", "https://soc.example///"}) {
    EXPECT_EQ(ack_url(server), "https://soc.example/heartbeat/ack") << server;
  }
  EXPECT_EQ(ack_url("https://soc.example/api/"), "https://soc.example/api/heartbeat/ack");
}

struct Delivery {
  const char* name;
  int status;
  std::string error;  // empty: delivered
};

class SendCommandAck : public ::testing::TestWithParam<Delivery> {};

// Every case checks the request as well as the result: one POST to /heartbeat/ack with the API key
// header and the exact payload JSON. The "Ack sent" info record appears only on delivery.
TEST_P(SendCommandAck, PostsPayloadAndFoldsOutcome) {
  test::FakeSoc soc;
  soc.script_ack(GetParam().status);
  test::LogCapture logs;
  const AckPayload payload{"cmd-7", "host-1", "completed", "done"};

  // The base URL gets "//" appended so this path also has to trim trailing slashes to reach
  // /heartbeat/ack.
  Status s = send_command_ack(soc.base_url() + "//", "key-123", payload, false);

  if (GetParam().error.empty()) {
    EXPECT_TRUE(s) << s.error().what();
  } else {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().what(), GetParam().error);
  }
  const std::vector<test::AckRecord> acks = soc.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].request.method, "POST");
  EXPECT_EQ(acks[0].request.target, "/heartbeat/ack");
  EXPECT_EQ(acks[0].request.header("X-EDR-API-Key"), "key-123");
  EXPECT_EQ(acks[0].request.header("Content-Type"), "application/json");
  EXPECT_EQ(acks[0].request.body, ack_payload_json(payload));

  std::optional<log::Record> sent = logs.find("Ack sent");
  EXPECT_EQ(sent.has_value(), GetParam().error.empty());
  if (sent) {
    EXPECT_EQ(sent->level, log::Level::Info);
    EXPECT_EQ(sent->target, "quorvi_heartbeat");
    EXPECT_EQ(test::field(*sent, "cmd_id"), "cmd-7");
    EXPECT_EQ(test::field(*sent, "status"), "completed");
  }
}

// send_command_ack prefixes "Ack failed: " to the outcome: to the bare code for a rejection (404),
// and to the failed outcome's own text for 429 and 500, which already starts with the same words.
INSTANTIATE_TEST_SUITE_P(
    Statuses, SendCommandAck,
    ::testing::Values(Delivery{"204", 204, ""}, Delivery{"200", 200, ""},
                      Delivery{"404", 404, "Ack failed: 404"},
                      Delivery{"429", 429, "Ack failed: Ack failed: 429 Too Many Requests"},
                      Delivery{"500", 500, "Ack failed: Ack failed: 500 Internal Server Error"}),
    test::CaseName{});

TEST(SendAck, RejectionKeepsItsStatus) {
  test::FakeSoc soc;
  soc.script_ack(422);
  // A 422 comes back as rejected(422); the status survives into the outcome.
  EXPECT_EQ(send_ack(soc.base_url(), "k", {"c", "h", "failed", "m"}, false), AckOutcome::rejected(422));
}

TEST(SendAck, SuccessHeadCountsEvenWhenTheBodyNeverComes) {
  test::FakeSoc soc;
  // The body is held back far longer than the acknowledgement's limit.
  soc.on("POST", "/heartbeat/ack", [](const test::SocRequest&) {
    return test::SocReply{200, "{\"ok\":true}", "application/json", std::chrono::minutes(5)};
  });
  // A 200 head gives sent() even though the body is delayed by five minutes.
  EXPECT_EQ(send_ack(soc.base_url(), "k", {"c", "h", "completed", "m"}, false), AckOutcome::sent());
  // Exactly one request: the slow body does not lead to a second attempt.
  EXPECT_EQ(soc.requests().size(), 1u);
}

// Acknowledgements one after another against a SOC that keeps its connections share one;
// one that closes them costs a connection each. An answer's body, read to its end, does not
// cost the connection; a body past the cap, or none at all, does not undo the delivery.
struct ReuseCase {
  const char* name;
  std::string ack_body;
  bool soc_closes;
  // Expected number of TCP connections the fake SOC accepted.
  std::size_t connections;  // for kAcksInARow acknowledgements
};

constexpr std::size_t kAcksInARow = 5;

class AcksInARow : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(AcksInARow, ShareAConnectionWhereTheSocKeepsIt) {
  const ReuseCase& c = GetParam();
  test::FakeSoc soc;
  soc.answer_acks_with(c.ack_body);
  soc.close_connections(c.soc_closes);
  // Each acknowledgement has its own command id, so the five are distinct requests on whatever
  // connection the client reuses.
  for (std::size_t i = 0; i < kAcksInARow; ++i) {
    const AckPayload payload{"cmd-" + std::to_string(i), "h", "completed", "done"};
    EXPECT_EQ(send_ack(soc.base_url(), "k", payload, false), AckOutcome::sent()) << i;
  }
  EXPECT_EQ(soc.acks().size(), kAcksInARow);
  // A SOC that keeps connections sees 1 for all five; one that closes them sees 5.
  EXPECT_EQ(soc.connections(), c.connections);
}

// 64 << 10 is 65536 spaces, a body right at the cap that is still read to its end, so the
// connection is kept as with a short body.
INSTANTIATE_TEST_SUITE_P(
    Socs, AcksInARow,
    ::testing::Values(ReuseCase{"KeptWithABody", R"({"status":"received"})", false, 1},
                      ReuseCase{"KeptWithoutABody", "", false, 1},
                      ReuseCase{"KeptWithABodyAtTheCap", std::string(64 << 10, ' '), false, 1},
                      ReuseCase{"ClosedWithABody", R"({"status":"received"})", true, kAcksInARow},
                      ReuseCase{"ClosedWithoutABody", "", true, kAcksInARow}),
    test::CaseName{});

struct LargeAnswer {
  const char* name;
  bool chunked;
  int status;
  AckOutcome expected;
};

class AckAnswerPastTheCap : public ::testing::TestWithParam<LargeAnswer> {};

// A gigabyte answer is not read whole: the status alone decides.
TEST_P(AckAnswerPastTheCap, IsNotReadAndTheStatusDecides) {
  const LargeAnswer& c = GetParam();
  test::FakeSoc soc;
  soc.on("POST", "/heartbeat/ack", [&c](const test::SocRequest&) {
    // 1 << 30 bytes, a gigabyte of filler, either with a declared length or chunked.
    return test::filler_reply(std::uint64_t{1} << 30, c.chunked, c.status);
  });
  EXPECT_EQ(send_ack(soc.base_url(), "k", {"c", "h", "completed", "m"}, false), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AckAnswerPastTheCap,
    ::testing::Values(LargeAnswer{"DeclaredSuccess", false, 200, AckOutcome::sent()},
                      LargeAnswer{"ChunkedSuccess", true, 200, AckOutcome::sent()},
                      LargeAnswer{"DeclaredRejection", false, 404, AckOutcome::rejected(404)},
                      LargeAnswer{"ChunkedFailure", true, 503,
                                  AckOutcome::failed("Ack failed: 503 Service Unavailable")}),
    test::CaseName{});

// A SOC that sends the head at once and then the body a byte at a time: the head decides,
// and each acknowledgement gives up on the body about a second after the head instead of
// holding the pass for the whole limit (the full body would take 20 s). Each costs its
// connection.
struct TrickleCase {
  const char* name;
  int status;
  AckOutcome expected;
};

class AckAnswerTricklingIn : public ::testing::TestWithParam<TrickleCase> {};

// 40 bytes dripped one every 500 ms would take 20 s in full; each acknowledgement must settle well
// before that, on the head alone.
TEST_P(AckAnswerTricklingIn, IsDecidedByTheHeadWithinTheGrace) {
  const TrickleCase& c = GetParam();
  test::FakeSoc soc;
  soc.on("POST", "/heartbeat/ack", [&c](const test::SocRequest&) {
    test::SocReply reply{c.status, std::string(40, ' ')};
    reply.drip_every = std::chrono::milliseconds(500);
    return reply;
  });
  // Two acknowledgements in a row show that the first one's abandoned connection is not reused:
  // the SOC counts two connections for two requests.
  constexpr std::size_t kAcks = 2;
  for (std::size_t i = 0; i < kAcks; ++i) {
    const auto started = std::chrono::steady_clock::now();
    // The outcome still follows the status: 200 is sent, 404 is rejected(404) and 503 failed, even
    // though the body never finished.
    EXPECT_EQ(send_ack(soc.base_url(), "k", {"cmd-" + std::to_string(i), "h", "completed", "m"}, false),
              c.expected)
        << i;
    // About the 1 s grace; the 10 s limit would show. Generous for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << i;
  }
  EXPECT_EQ(soc.requests().size(), kAcks);
  EXPECT_EQ(soc.connections(), kAcks);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AckAnswerTricklingIn,
    ::testing::Values(TrickleCase{"Success", 200, AckOutcome::sent()},
                      TrickleCase{"Rejection", 404, AckOutcome::rejected(404)},
                      TrickleCase{"Failure", 503, AckOutcome::failed("Ack failed: 503 Service Unavailable")}),
    test::CaseName{});

// The FakeSoc is destroyed at the end of the block, so its address is left with nothing serving it
// when the acknowledgement is sent.
TEST(SendAck, NoServerIsAFailureWithTheClientText) {
  std::string url;
  {
    test::FakeSoc gone;
    url = gone.base_url();
  }
  AckOutcome outcome = send_ack(url, "k", {"c", "h", "failed", "m"}, false);
  EXPECT_EQ(outcome.kind(), AckOutcome::Kind::Failed);
  // The client's own error text is carried in the failed outcome, so it is not empty.
  EXPECT_FALSE(outcome.text().empty());
}

TEST(SendAck, KeyThatIsNoHeaderValueFailsBeforeSending) {
  test::FakeSoc soc;
  // A CR LF in the key cannot be a header value: the outcome is a failure and no request reaches
  // the SOC.
  AckOutcome outcome = send_ack(soc.base_url(), "k\r\nX-Injected: 1", {"c", "h", "failed", "m"}, false);
  EXPECT_EQ(outcome.kind(), AckOutcome::Kind::Failed);
  EXPECT_TRUE(soc.requests().empty());
}

}  // namespace
}  // namespace quorvi::heartbeat
