// The session-tunnel endpoint of the fake SOC: a WSS server on 127.0.0.1, with the fake SOC's
// certificate, whose operator side a test scripts per connection: send binary blocks, text
// frames and pings, close, drop the connection, or stay silent, and read what the agent
// relays. Beast and the TLS stream stay in fake_soc_tunnel.cpp.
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

#include "tests/support/fake_soc.h"

namespace quorvi::test {

// What one tunnel connection showed.
struct TunnelSession {
  std::string target;  // path and query of the upgrade request
  std::vector<std::pair<std::string, std::string>> headers;
  bool agent_closed = false;  // a close frame came from the agent
  std::uint64_t bytes_from_agent = 0;
  bool finished = false;  // the operator's script has returned
};

// The operator's side of one connection. Calls block; errors end the connection quietly.
class TunnelOperator {
 public:
  virtual ~TunnelOperator() = default;
  virtual void send_binary(std::string_view bytes) = 0;
  virtual void send_text(std::string_view text) = 0;
  virtual void ping() = 0;
  // A close frame, then the agent's answer is awaited.
  virtual void close() = 0;
  // Ends the connection without a close frame.
  virtual void drop() = 0;
  // The next binary message of the agent; nullopt once it closed the tunnel or the
  // connection ended.
  virtual std::optional<std::string> receive() = 0;
  // Waits, sending nothing, until the agent closes the tunnel or the connection ends.
  void stay_silent() {
    while (receive()) {
    }
  }
};

class FakeSocTunnel {
 public:
  using Script = std::function<void(TunnelOperator&)>;

  // Listens at once on 127.0.0.1, on a port chosen by the system, and runs `script` on every
  // accepted connection once its WebSocket handshake is done.
  FakeSocTunnel(const FakeSoc& soc, Script script);
  // Ends every connection and joins the threads.
  ~FakeSocTunnel();
  FakeSocTunnel(const FakeSocTunnel&) = delete;
  FakeSocTunnel& operator=(const FakeSocTunnel&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT": the server address whose tunnel this is.
  std::string base_url() const;

  std::vector<TunnelSession> sessions() const;
  // True once n connections have finished their script; false when the timeout passed first.
  bool wait_for_finished(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace quorvi::test
