// A small blocking HTTPS client over libcurl: one request per call, safe to call from many
// threads at once. Run it on the blocking pool.
//
// Requests reuse what earlier ones built: idle connections, TLS sessions, resolved names and
// the CA store loaded from the system CA bundle (the only source of trust; rebuilt daily)
// are kept process-wide, apart for requests that verify certificates and requests that do
// not, so nothing made without verification ever serves a verifying request. Every other setting (method,
// headers, body, time limit) is the request's own. Redirects are never followed; only http and https URLs are
// sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quorvi {

// The body cap of a request that sets none.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = std::uint64_t{1} << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When not empty, the body is these texts sent one after another, in place of `body`,
  // without being joined first: a large text its owner keeps goes out from where it lies.
  std::vector<std::shared_ptr<const std::string>> body_parts = {};
  // Whole exchange: connection, TLS, request and the response body (or head, see below).
  std::chrono::milliseconds timeout{30000};
  // False accepts any server certificate.
  bool verify_tls = true;
  // True ends the exchange once a 2xx head has arrived: the body is not waited for (and the
  // response's body is then empty). Other statuses are read whole as usual.
  bool stop_after_head = false;
  // When set, the body of a 2xx response is handed to this function piece by piece as it
  // arrives instead of being kept in the response; returning false ends the exchange (as a
  // body error, see below). Other statuses keep their body as usual.
  std::function<bool(std::string_view)> body_sink = nullptr;
  // With body_sink: the body of any other status is dropped unread instead of kept, so that
  // its size cannot matter.
  bool drop_other_bodies = false;
  // Called once the final response head has arrived, with its status, the body length it
  // declares (nullopt when it declares none) and its Content-Type ("" when none), before any
  // of the body.
  std::function<void(int, std::optional<std::uint64_t>, std::string_view)> on_head = nullptr;
  // The most bytes of a body the client reads. A 2xx body (kept or given to body_sink) that
  // declares a greater length is refused before any of it is read, and one that grows past
  // the cap is refused as it arrives: either fails the exchange with "response body ...
  // exceeds the cap of N bytes" (see report_body_errors). The body of any other status is
  // kept up to the cap and the exchange then ends with that status: nothing needs more of an
  // error page.
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  // True reports a transport failure that happens after a complete response head (the body
  // broke off, the time limit ran out, the body sink refused a piece, the body grace ran out)
  // in the response's body_error instead of as the request's error.
  bool report_body_errors = false;
  // When set, the body is read only this long after the final head has arrived: one that
  // has not ended by then (a peer that sends it a byte at a time) ends the exchange and its
  // connection. A 2xx body cut short so is a failure "response body not complete within N ms
  // of its head" (see report_body_errors); the body of any other status is kept as far as
  // it came and the exchange ends with that status. Watched about once a second, so the
  // exchange may run up to a second past the grace.
  std::optional<std::chrono::milliseconds> body_grace = std::nullopt;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  // The Content-Type header of the response; "" when it had none.
  std::string content_type = {};
  // The exact body length the response declared (Content-Length); nullopt when it declared none.
  std::optional<std::uint64_t> content_length = std::nullopt;
  // With report_body_errors: the transport error that broke off the body.
  std::optional<std::string> body_error = std::nullopt;
};

// Sends the request and reads the whole response (or only its head, see stop_after_head). A status outside
// 2xx is a response, not an error; errors are requests refused before sending and transport failures
// (libcurl's text).
Result<HttpResponse> perform_request(const HttpRequest& request);

// Takes the body of a 2xx response as it arrives, in place of HttpResponse::body, so that a
// large download never sits whole in memory. Bodies of other statuses are dropped unread.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once the 2xx head has arrived, before any of the body: `declared_length` is its
  // Content-Length when it gave one. An error ends the exchange with that error.
  virtual Status begin(std::optional<std::uint64_t> declared_length) = 0;
  // Each piece of the body, in order. An error ends the exchange with that error.
  virtual Status write(std::string_view piece) = 0;
};

// perform_request with the body of a 2xx response given to `sink` (the request's own
// body_sink and drop_other_bodies are replaced). The sink holds the cap of a 2xx body: it
// sees the declared length in begin() and every piece in write(). An error of the sink is
// returned as it is; transport failures as in perform_request.
Result<HttpResponse> perform_request(const HttpRequest& request, BodySink& sink);

// "{server_url without its trailing slashes}{path}": the address of an endpoint of the SOC.
std::string server_endpoint(std::string_view server_url, std::string_view path);

// A POST of a JSON body to an endpoint of the SOC, carrying the agent's API key.
HttpRequest server_json_post(std::string_view server_url, std::string_view path, std::string_view api_key,
                             std::string body, std::chrono::milliseconds timeout, bool verify_tls);

// The standard reason phrase of a status code; "<unknown status code>" when it has none.
std::string reason_phrase(int status);
// The code, a blank and its reason phrase: "503 Service Unavailable".
std::string status_text(int status);

}  // namespace quorvi
