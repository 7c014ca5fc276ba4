/*
 * Runs the tunnel endpoint. One thread accepts on loopback and starts a thread per connection.
 * That thread does the TLS handshake, reads the HTTP upgrade request, records its target and
 * headers, accepts the WebSocket, and runs the test's script on an Operator over it. One mutex in
 * Impl guards the session records, the open descriptors and the stopping flag, and `changed` is
 * signalled whenever a session finishes. The destructor sets stopping, shuts every socket down so
 * blocked calls return, then joins all threads.
 */
#include "tests/support/fake_soc_tunnel.h"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "tests/support/loopback.h"

namespace quorvi::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using WsStream = websocket::stream<ssl::stream<tcp::socket>>;

}  // namespace

struct FakeSocTunnel::Impl {
  Script script;
  ssl::context tls{ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accepting;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  // A list so each connection thread's reference to its session stays valid as later sessions are
  // added.
  std::list<TunnelSession> sessions;
  // Native descriptors of live connections, kept so the destructor can shut them down.
  std::vector<int> open_sockets;
  std::list<std::thread> connections;

  void serve(tcp::socket socket, TunnelSession& session);
  void forget_socket(int fd) {
    std::lock_guard lock(mutex);
    std::erase(open_sockets, fd);
  }
};

namespace {

class Operator final : public TunnelOperator {
 public:
  Operator(WsStream& ws, TunnelSession& session, std::mutex& mutex)
      : ws_(ws), session_(session), mutex_(mutex) {}

  void send_binary(std::string_view bytes) override {
    error_code ec;
    // Beast's frame type persists on the stream, so each send sets it before writing; write errors
    // are discarded.
    ws_.binary(true);
    ws_.write(asio::buffer(bytes.data(), bytes.size()), ec);
  }
  void send_text(std::string_view text) override {
    error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text.data(), text.size()), ec);
    // Sets binary back after the text frame so later writes default to binary again.
    ws_.binary(true);
  }
  void ping() override {
    error_code ec;
    ws_.ping({}, ec);
  }
  void close() override {
    error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  void drop() override {
    error_code ec;
    // Shuts down the TCP socket beneath TLS, so neither close_notify nor a close frame is sent.
    // The descriptor is closed later, when serve's stream is destroyed.
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
  }
  std::optional<std::string> receive() override {
    for (;;) {
      beast::flat_buffer buffer;
      error_code ec;
      ws_.read(buffer, ec);
      if (ec) {
        // A close frame from the agent surfaces as error::closed from read. Any other error just
        // ends the session without setting agent_closed.
        if (ec == websocket::error::closed) {
          std::lock_guard lock(mutex_);
          session_.agent_closed = true;
        }
        return std::nullopt;
      }
      // Text frames from the agent are skipped, not counted.
      if (ws_.got_text()) continue;
      std::string payload = beast::buffers_to_string(buffer.data());
      std::lock_guard lock(mutex_);
      session_.bytes_from_agent += payload.size();
      return payload;
    }
  }

 private:
  WsStream& ws_;
  TunnelSession& session_;
  std::mutex& mutex_;
};

}  // namespace

// Any failed step falls through to the bookkeeping at the end. So every accepted connection ends
// marked finished, whether or not the script ran.
void FakeSocTunnel::Impl::serve(tcp::socket socket, TunnelSession& session) {
  // Taken before the socket moves into the stream; it is the same number the accept thread stored.
  const int fd = socket.native_handle();
  error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  WsStream ws(std::move(socket), tls);
  error_code ec;
  ws.next_layer().handshake(ssl::stream_base::server, ec);
  if (!ec) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(ws.next_layer(), buffer, request, ec);
    if (!ec && websocket::is_upgrade(request)) {
      {
        std::lock_guard lock(mutex);
        session.target = std::string(request.target());
        // Recorded under the mutex because sessions() may copy the records at any moment.
        for (const auto& field : request) session.headers.emplace_back(field.name_string(), field.value());
      }
      ws.accept(request, ec);
      if (!ec) {
        Operator op(ws, session, mutex);
        script(op);
      }
    }
  }
  // Removed while ws still holds the descriptor open. This way the destructor never shuts down a
  // number that has already been closed and possibly reused.
  forget_socket(fd);
  {
    std::lock_guard lock(mutex);
    session.finished = true;
  }
  changed.notify_all();
}

FakeSocTunnel::FakeSocTunnel(const FakeSoc& soc, Script script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->tls.use_certificate_chain(asio::buffer(soc.server_certificate_pem()));
  impl_->tls.use_private_key(asio::buffer(soc.server_key_pem()), ssl::context::pem);
  port_ = listen_on_loopback(impl_->acceptor);

  impl_->accepting = std::thread([impl = impl_.get()] {
    for (;;) {
      error_code ec;
      tcp::socket socket = impl->acceptor.accept(ec);
      // With the lock held across the stopping check and the registration, the destructor either
      // finds this socket in open_sockets or this thread sees stopping and returns, dropping the
      // socket.
      std::lock_guard lock(impl->mutex);
      if (ec || impl->stopping) return;
      impl->open_sockets.push_back(socket.native_handle());
      TunnelSession& session = impl->sessions.emplace_back();
      // The session reference stays valid because sessions is a list. serve's own locking waits
      // until this iteration releases the mutex.
      impl->connections.emplace_back(
          [impl, &session, s = std::move(socket)]() mutable { impl->serve(std::move(s), session); });
    }
  });
}

FakeSocTunnel::~FakeSocTunnel() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Wakes the blocked accept and every blocked read or write; the descriptors are closed by
    // their owners.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  // The accept thread is joined first, so `connections` no longer grows while it is walked.
  impl_->accepting.join();
  for (auto& connection : impl_->connections) connection.join();
}

std::string FakeSocTunnel::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<TunnelSession> FakeSocTunnel::sessions() const {
  std::lock_guard lock(impl_->mutex);
  // A copy taken under the lock, so the caller holds a snapshot.
  return {impl_->sessions.begin(), impl_->sessions.end()};
}

bool FakeSocTunnel::wait_for_finished(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts finished sessions again on each wake; serve notifies after setting finished.
  return impl_->changed.wait_for(lock, timeout, [&] {
    std::size_t done = 0;
    for (const auto& session : impl_->sessions) done += session.finished ? 1 : 0;
    return done >= n;
  });
}

}  // namespace quorvi::test
