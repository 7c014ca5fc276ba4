/*
 * A test HTTPS server. A coroutine accept loop, run on an io_context by two threads, spawns one
 * coroutine per connection on its own strand. Each connection coroutine does the TLS handshake and
 * reads requests in a loop. It turns each request into a SocRequest for the handler and writes the
 * SocReply back. Reply fields choose the way the reply is written: generated filler, a body cut
 * short under its full Content-Length, a byte-by-byte drip, a delayed body, chunked framing or a
 * forced close. Connections are numbered from 1 in accept order, and connections() counts
 * completed handshakes.
 */
#include "tests/support/https_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loopback.h"

namespace quorvi::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct HttpsServer::Impl {
  explicit Impl(Handler on_request) : handler(std::move(on_request)) {}

  ssl::context tls{ssl::context::tls_server};
  Handler handler;
  // Declared after everything the connections use, so that pending connections are
  // destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  // Atomic because connections on both io threads increment it.
  std::atomic<std::size_t> handshakes{0};
};

namespace {

// Splits the target at its first '?': "/api/rules?page=2" gives path "/api/rules" and query
// "page=2", and a target without '?' leaves query empty. The body is moved out, and a body that is
// not JSON parses to a discarded value instead of throwing.
SocRequest to_soc_request(http::request<http::string_body>& req) {
  SocRequest request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  const auto q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  for (const auto& field : req) request.headers.emplace_back(field.name_string(), field.value());
  request.body = std::move(req.body());
  request.json = Json::parse(request.body, nullptr, false);
  return request;
}

// A body of reply.filler_bytes bytes of reply.filler, made block by block as it is written.
template <class Stream>
asio::awaitable<void> send_filler(Stream& stream, const SocReply& reply, unsigned version) {
  http::response<http::empty_body> head{static_cast<http::status>(reply.status), version};
  head.set(http::field::server, "fake-soc");
  if (!reply.content_type.empty()) head.set(http::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) head.set(name, value);
  // The connection always ends after a filler body.
  head.keep_alive(false);
  if (reply.chunked) {
    head.chunked(true);
  } else {
    head.content_length(*reply.filler_bytes);
  }
  http::response_serializer<http::empty_body> serializer{head};
  co_await http::async_write_header(stream, serializer, asio::use_awaitable);
  std::string block;
  // Repeats the filler (a space if empty) until the block holds at least 64 KiB. A 3-byte filler
  // reaches 65538 bytes.
  while (block.size() < (std::size_t{64} << 10))
    block += reply.filler.empty() ? std::string(" ") : reply.filler;
  // No deadline while the body streams, so a slow reader is not cut off by a timer.
  beast::get_lowest_layer(stream).expires_never();
  for (std::uint64_t left = *reply.filler_bytes; left > 0;) {
    // The last write may be a partial block. For 100000 bytes with a 65536-byte block, 65536 bytes
    // go first, then 34464.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    if (reply.chunked) {
      co_await asio::async_write(stream, http::make_chunk(asio::buffer(block.data(), n)),
                                 asio::use_awaitable);
    } else {
      co_await asio::async_write(stream, asio::buffer(block.data(), n), asio::use_awaitable);
    }
    left -= n;
  }
  if (reply.chunked) co_await asio::async_write(stream, http::make_chunk_last(), asio::use_awaitable);
}

asio::awaitable<void> serve_connection(tcp::socket socket, ssl::context& tls, std::size_t connection,
                                       HttpsServer::Handler handler, std::atomic<std::size_t>& handshakes) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
  try {
    // The TLS handshake must finish within 30 s.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
    handshakes.fetch_add(1);
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raises Beast's body limit to 1 GiB so large uploads are accepted.
      parser.body_limit(std::uint64_t{1} << 30);
      // Each request gets 60 s to arrive; a keep-alive connection left idle ends here through the
      // exception.
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
      co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      http::request<http::string_body> req = parser.release();

      SocRequest request = to_soc_request(req);
      request.connection = connection;
      SocReply reply = handler(request);
      if (reply.filler_bytes) {
        // Filler replies end the connection after their body.
        co_await send_filler(stream, reply, req.version());
        break;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::server, "fake-soc");
      if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      const std::size_t full_length = reply.body.size();
      // With cut_after, the body is truncated but Content-Length is set back to the full size
      // further down. A 10-byte body with cut_after 4 sends 4 bytes under Content-Length: 10 and
      // then closes. A cut_after at or beyond the length sends the whole body, but still closes.
      if (reply.cut_after && *reply.cut_after < full_length) reply.body.resize(*reply.cut_after);
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive() && !reply.cut_after && !reply.close);
      // prepare_payload sets the length from the possibly truncated body. The chunked flag and the
      // cut_after length are then applied after it, so they take effect.
      res.prepare_payload();
      if (reply.chunked) res.chunked(true);
      if (reply.cut_after) res.content_length(full_length);
      http::response_serializer<http::string_body> serializer{res};
      // Drip writes the head, then one byte per interval. It is skipped for chunked replies.
      if (reply.drip_every.count() > 0 && !reply.chunked) {
        co_await http::async_write_header(stream, serializer, asio::use_awaitable);
        beast::get_lowest_layer(stream).expires_never();
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer pause(executor);
        for (const char& byte : res.body()) {
          pause.expires_after(reply.drip_every);
          co_await pause.async_wait(asio::use_awaitable);
          co_await asio::async_write(stream, asio::buffer(&byte, 1), asio::use_awaitable);
        }
        if (!res.keep_alive()) break;
        // A dripped reply on a keep-alive connection goes on to read the next request.
        continue;
      }
      if (reply.body_delay.count() > 0) {
        // The head now, the body only after the delay: a client that waits for the body waits.
        co_await http::async_write_header(stream, serializer, asio::use_awaitable);
        beast::get_lowest_layer(stream).expires_never();
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer delay(executor, reply.body_delay);
        co_await delay.async_wait(asio::use_awaitable);
        // The 60 s deadline is set again for writing the body after the wait.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
      }
      co_await http::async_write(stream, serializer, asio::use_awaitable);
      if (!res.keep_alive()) break;
    }
    // Up to 5 s for the TLS close_notify exchange.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(asio::use_awaitable);
  } catch (const std::exception&) {
    // The client went away, timed out or spoke no TLS: the connection just ends.
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::io_context& io, ssl::context& tls,
                                  HttpsServer::Handler handler, std::atomic<std::size_t>& handshakes) {
  // Numbers start at 1 and go up with each accepted socket, whether or not its handshake succeeds.
  for (std::size_t connection = 1;; ++connection) {
    // Each connection on its own strand. Kept in a local: GCC 12 may destroy temporaries of a
    // co_await expression twice.
    auto strand = asio::make_strand(io);
    // The socket takes the strand as its executor, so its connection coroutine runs on that
    // strand.
    tcp::socket socket = co_await acceptor.async_accept(strand, asio::use_awaitable);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(socket), tls, connection, handler, handshakes),
                   asio::detached);
  }
}

}  // namespace

HttpsServer::HttpsServer(const std::string& certificate_chain_pem, const std::string& private_key_pem,
                         Handler handler)
    : impl_(std::make_unique<Impl>(std::move(handler))) {
  // Only TLS 1.2 and later are accepted.
  impl_->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  impl_->tls.use_certificate_chain(asio::buffer(certificate_chain_pem));
  impl_->tls.use_private_key(asio::buffer(private_key_pem), ssl::context::pem);

  port_ = listen_on_loopback(impl_->acceptor);

  asio::co_spawn(asio::make_strand(impl_->io),
                 accept_loop(impl_->acceptor, impl_->io, impl_->tls, impl_->handler, impl_->handshakes),
                 asio::detached);
  // Two threads run the io_context, so the handler can be called from two connections at once.
  for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

std::size_t HttpsServer::connections() const { return impl_->handshakes.load(); }

HttpsServer::~HttpsServer() {
  // Stops the coroutines where they are. They are destroyed with io when Impl goes away, after the
  // threads are joined.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

}  // namespace quorvi::test
