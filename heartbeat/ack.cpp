#include "heartbeat/ack.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "common/http_client.h"
#include "common/json.h"
#include "common/logging.h"

namespace quorvi::heartbeat {

namespace {

constexpr std::string_view kLogTarget = "quorvi_heartbeat";
constexpr std::chrono::seconds kAckTimeout{10};
// The most of an answer's body read. Read to its end, a body leaves the connection ready for
// the next request of the pass; what it says is not used.
constexpr std::uint64_t kMaxAckAnswerBytes = std::uint64_t{64} << 10;
// How long after the head the body is waited for: a body that comes promptly keeps the
// connection; one that trickles in is not worth holding the pass for, command after command.
constexpr std::chrono::seconds kAckBodyGrace{1};

}  // namespace

std::string ack_payload_json(const AckPayload& payload) {
  Json body = Json::object();
  body["command_id"] = payload.command_id;
  body["hostname"] = payload.hostname;
  body["status"] = payload.status;
  body["message"] = payload.message;
  return json::dump_compact(body);
}

std::string ack_url(std::string_view server_url) { return server_endpoint(server_url, "/heartbeat/ack"); }

AckOutcome classify_ack_status(int status) {
  if (status >= 200 && status <= 299) return AckOutcome::sent();
  // These answers say nothing about the command itself: they count as a failed delivery.
  const bool transient = status == 401 || status == 403 || status == 408 || status == 429;
  if (status >= 400 && status <= 499 && !transient) return AckOutcome::rejected(status);
  return AckOutcome::failed("Ack failed: " + status_text(status));
}

AckOutcome send_ack(std::string_view server_url, std::string_view api_key, const AckPayload& payload,
                    bool verify_tls) {
  HttpRequest request = server_json_post(server_url, "/heartbeat/ack", api_key, ack_payload_json(payload),
                                         kAckTimeout, verify_tls);
  // The body is read, up to its cap and for a short grace after the head, so that libcurl
  // can keep the connection for the next acknowledgement; a body that breaks off, runs past
  // the cap or past the grace ends the connection but not the delivery: a 2xx head is enough.
  request.max_body_bytes = kMaxAckAnswerBytes;
  request.body_grace = kAckBodyGrace;
  request.report_body_errors = true;

  Result<HttpResponse> response = perform_request(request);
  if (!response) return AckOutcome::failed(response.error().what());
  AckOutcome outcome = classify_ack_status(response->status);
  if (outcome.kind() == AckOutcome::Kind::Sent) {
    log::info(kLogTarget, "Ack sent", {{"cmd_id", payload.command_id}, {"status", payload.status}});
  }
  return outcome;
}

Status send_command_ack(std::string_view server_url, std::string_view api_key, const AckPayload& payload,
                        bool verify_tls) {
  AckOutcome outcome = send_ack(server_url, api_key, payload, verify_tls);
  switch (outcome.kind()) {
    case AckOutcome::Kind::Sent:
      return ok();
    case AckOutcome::Kind::Rejected:
      return fail("Ack failed: " + std::to_string(outcome.status()));
    case AckOutcome::Kind::Failed:
      return fail("Ack failed: " + outcome.text());
  }
  return fail("Ack failed: " + outcome.text());
}

}  // namespace quorvi::heartbeat
