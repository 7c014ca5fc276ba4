// A WebSocket client over TLS for the session tunnel. Beast, the TLS stream and the reader
// task stay in ws_tunnel.cpp (their compile cost is paid once).
//
// The connection has a receiving half (receive) and a sending half (send_binary,
// send_close) that may be used at the same time from one strand. A reader task of its own
// reads the connection continuously, so that control frames count as incoming messages and
// a receive can be abandoned (cancelled) without losing the connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/runtime.h"

namespace quorvi {

// One incoming event of the connection.
struct WsIncoming {
  enum class Kind { Binary, Text, Ping, Pong, Close, End, Failure };
  Kind kind = Kind::End;
  std::string payload;  // Binary, Text, Ping and Pong
  std::string error;    // Failure: the receive error's message
};

// The waits of a connection that a peer could otherwise stretch without end.
struct WsLimits {
  // The whole opening: name resolution, TCP connection, TLS and WebSocket handshakes.
  std::chrono::steady_clock::duration opening = std::chrono::seconds(30);
  // How long a close waits for the server's answering close frame.
  std::chrono::steady_clock::duration close_answer = std::chrono::seconds(5);
};

class WsTunnelClient {
 public:
  // Opens "wss://host[:port]/target": TCP (port 443 by default), TLS (with the system's
  // trusted authorities and the host name checked when `verify_tls`, anything accepted
  // otherwise), then the RFC 6455 client handshake with Host, Connection "Upgrade",
  // Upgrade "websocket", Sec-WebSocket-Version "13" and a fresh Sec-WebSocket-Key only.
  // Fails when the opening takes longer than `limits.opening`, leaving behind a name
  // resolution still in progress (it cannot be interrupted; it ends on its own).
  // Runs on the calling coroutine's executor (a strand), which the reader task shares.
  static asio::awaitable<Result<WsTunnelClient>> open(std::string url, bool verify_tls, WsLimits limits = {});

  WsTunnelClient(WsTunnelClient&&) noexcept = default;
  WsTunnelClient& operator=(WsTunnelClient&&) noexcept = default;
  // Ends the connection at once (no close frame) and stops the reader task.
  ~WsTunnelClient();

  // The next incoming event. After Close, End or Failure every later receive gives End.
  // Honours cancellation (the event is then not taken).
  asio::awaitable<WsIncoming> receive();
  // Sends one binary message and flushes it.
  asio::awaitable<Status> send_binary(std::string_view bytes);
  // Sends a close frame and waits (up to the limit given at opening) for the server's
  // answering close frame; errors are dropped.
  asio::awaitable<void> send_close();
  // Ends the connection at once, without a close frame.
  void abort();

  // The connection's state, shared with its reader task; opaque outside ws_tunnel.cpp.
  struct Impl;

 private:
  explicit WsTunnelClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvi
