// The session tunnel: one remote session carried between the SOC, over a WebSocket over TLS,
// and a service listening on the host's loopback interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/runtime.h"

namespace quorvi {

inline constexpr std::string_view kTunnelLogTarget = "rmm_tunnel";

struct TunnelConfig {
  std::string server_url;
  std::string api_key;  // may be empty
  std::string system_uuid;
  std::string endpoint;  // "/api/rmm/agent-tunnel" or "/api/rmm/agent-shell-tunnel"
  std::uint16_t local_port = 0;
  bool verify_tls = true;
};

// How a tunnel that did not fail ended.
struct TunnelOutcome {
  enum class Kind { SessionEnded, NoOperator };
  Kind kind = Kind::NoOperator;
  std::uint64_t bytes_in = 0;   // read from the local service, sent into the tunnel
  std::uint64_t bytes_out = 0;  // received from the tunnel, written to the local service

  // "NoOperator", or "SessionEnded { bytes_in: 300, bytes_out: 110 }".
  std::string debug_text() const;
  friend bool operator==(const TunnelOutcome&, const TunnelOutcome&) = default;
};

// The waits of a tunnel: for the operator's first data (each wait, renewed by every incoming
// message), for the whole session once the connection is open, for the opening itself
// (resolution, connection, TLS and WebSocket handshakes) and for the server's answer to the
// tunnel's close frame.
struct TunnelTimings {
  std::chrono::steady_clock::duration first_data_wait = std::chrono::seconds(300);
  std::chrono::steady_clock::duration session_limit = std::chrono::seconds(14400);
  std::chrono::steady_clock::duration opening_limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration close_answer_wait = std::chrono::seconds(5);
};

// Every byte outside A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hexadecimal).
std::string percent_encode_query_value(std::string_view text);

// "wss://<authority><endpoint>/<uuid>?api_key=<key>", both values percent-encoded; refuses
// an http:// address and any address without the https:// scheme.
Result<std::string> tunnel_url(const TunnelConfig& config);

// The URL as it may be logged: everything up to the first "?", then "?api_key=***".
std::string masked_tunnel_url(std::string_view url);

// Opens the tunnel, waits for the operator's first data, connects to 127.0.0.1:<local_port>
// and relays both ways until both directions end or the session limit passes.
asio::awaitable<Result<TunnelOutcome>> run_tunnel(const TunnelConfig& config, TunnelTimings timings = {});

}  // namespace quorvi
