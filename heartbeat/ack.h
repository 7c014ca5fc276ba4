// Acknowledgements: one POST to "{server}/heartbeat/ack" per command, telling the server how
// the command ended.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quorvi::heartbeat {

// The acknowledgement record; serialised compact, keys in this order.
struct AckPayload {
  std::string command_id;
  std::string hostname;
  std::string status;  // "completed", "failed" or "in_progress"
  std::string message;

  friend bool operator==(const AckPayload&, const AckPayload&) = default;
};

// How sending an acknowledgement ended.
class AckOutcome {
 public:
  enum class Kind { Sent, Rejected, Failed };

  // The server answered 2xx.
  static AckOutcome sent() { return AckOutcome(Kind::Sent, 0, {}); }
  // The server answered 4xx other than 401, 403, 408 and 429.
  static AckOutcome rejected(int status) { return AckOutcome(Kind::Rejected, status, {}); }
  // No answer (the client's error text) or any other status ("Ack failed: 503 Service
  // Unavailable").
  static AckOutcome failed(std::string text) { return AckOutcome(Kind::Failed, 0, std::move(text)); }

  Kind kind() const { return kind_; }
  // The status of a rejection.
  int status() const { return status_; }
  // The text of a failure.
  const std::string& text() const { return text_; }

  friend bool operator==(const AckOutcome&, const AckOutcome&) = default;

 private:
  AckOutcome(Kind kind, int status, std::string text)
      : kind_(kind), status_(status), text_(std::move(text)) {}
  Kind kind_;
  int status_;
  std::string text_;
};

// {"command_id":...,"hostname":...,"status":...,"message":...}
std::string ack_payload_json(const AckPayload& payload);

// "{server_url without any trailing '/'}/heartbeat/ack".
std::string ack_url(std::string_view server_url);

// The outcome that an HTTP status stands for.
AckOutcome classify_ack_status(int status);

// Posts the acknowledgement (10 s limit; any certificate accepted when `verify_tls` is false)
// and classifies the answer: a 2xx head is enough, its body (read up to 64 KiB for at most
// about 1 s after the head, and dropped, so that the connection serves the next request) can
// break off, run past the cap or drag on without undoing that; logs
// "Ack sent" when it is delivered. Never fails: every failure is the failed outcome. Blocking:
// run it on the blocking pool.
AckOutcome send_ack(std::string_view server_url, std::string_view api_key, const AckPayload& payload,
                    bool verify_tls);

// send_ack with the two undelivered outcomes turned into errors: "Ack failed: 404" for a
// rejection, "Ack failed: <failure text>" for a failure. Blocking.
Status send_command_ack(std::string_view server_url, std::string_view api_key, const AckPayload& payload,
                        bool verify_tls);

}  // namespace quorvi::heartbeat
