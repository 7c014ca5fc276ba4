#include "heartbeat/ack.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvi::heartbeat {
namespace {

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
  for (const Row& r : rows) EXPECT_EQ(classify_ack_status(r.status), r.expected) << r.status;
}

TEST(AckPayloadJson, CompactKeysInOrder) {
  AckPayload p{"c-1", "h\u00e9", "failed", "line \"1\"\n"};
  EXPECT_EQ(ack_payload_json(p),
            "{\"command_id\":\"c-1\",\"hostname\":\"h\u00e9\",\"status\":\"failed\","
            "\"message\":\"line \\\"1\\\"\\n\"}");
}

TEST(AckUrl, TrailingSlashesRemoved) {
  for (const char* server : {"https://soc.example", "https://soc.example/", "https://soc.example///"}) {
    EXPECT_EQ(ack_url(server), "https://soc.example/heartbeat/ack") << server;
  }
  EXPECT_EQ(ack_url("https://soc.example/api/"), "https://soc.example/api/heartbeat/ack");
}

}  // namespace
}  // namespace quorvi::heartbeat
