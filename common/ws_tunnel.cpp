#include "common/ws_tunnel.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <variant>

namespace quorvi {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

using WsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;
using Inbox = asio::experimental::channel<void(error_code, WsIncoming)>;

// Events the reader may hold before the tunnel takes them: enough to keep the connection
// streaming while one message is written to the local service.
constexpr std::size_t kInboxCapacity = 16;
constexpr std::size_t kMaskBufferBytes = 65536;

struct ParsedUrl {
  std::string host;       // without brackets for an IPv6 literal
  std::string port;       // "443" when absent
  std::string authority;  // as written: the Host header
  std::string target;     // path and query, at least "/"
};

Result<ParsedUrl> parse_wss_url(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  if (!url.starts_with(kScheme)) return fail("not a wss URL");
  url.remove_prefix(kScheme.size());
  const auto slash = url.find_first_of("/?");
  ParsedUrl parsed;
  parsed.authority = std::string(url.substr(0, slash));
  parsed.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (!parsed.target.starts_with('/')) parsed.target.insert(0, "/");
  std::string_view authority = parsed.authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address in URL");
    parsed.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else {
    const auto colon = authority.rfind(':');
    parsed.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (parsed.host.empty()) return fail("empty host");
  parsed.port = port.empty() ? "443" : std::string(port);
  return parsed;
}

// What the reader makes of a failed read.
WsIncoming incoming_from_error(const error_code& ec) {
  if (ec == websocket::error::closed) return {WsIncoming::Kind::Close, {}, {}};
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == beast::error::timeout) {
    return {WsIncoming::Kind::End, {}, {}};
  }
  return {WsIncoming::Kind::Failure, {}, ec.message()};
}

bool ends_stream(WsIncoming::Kind kind) {
  return kind == WsIncoming::Kind::Close || kind == WsIncoming::Kind::End ||
         kind == WsIncoming::Kind::Failure;
}

}  // namespace

struct WsTunnelClient::Impl {
  Impl(asio::any_io_executor executor, ssl::context context)
      : tls(std::move(context)), ws(executor, tls), inbox(executor, kInboxCapacity) {}

  ssl::context tls;
  WsStream ws;
  Inbox inbox;
  bool finished = false;  // the reader passed on the end of the stream
  bool aborted = false;
};

namespace {

// Reads the connection until it ends, passing each event on; control frames too, so that
// they count as activity for the tunnel.
asio::awaitable<void> read_connection(std::shared_ptr<WsTunnelClient::Impl> impl) {
  impl->ws.control_callback([raw = impl.get()](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;  // the read itself reports it
    const WsIncoming::Kind event =
        kind == websocket::frame_type::ping ? WsIncoming::Kind::Ping : WsIncoming::Kind::Pong;
    // Dropped when the inbox is full: a control frame is only a sign of life.
    raw->inbox.try_send(error_code{}, WsIncoming{event, std::string(payload), {}});
  });
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, size] = co_await impl->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    WsIncoming event;
    if (ec) {
      event = incoming_from_error(ec);
    } else {
      event.kind = impl->ws.got_text() ? WsIncoming::Kind::Text : WsIncoming::Kind::Binary;
      event.payload = beast::buffers_to_string(buffer.data());
    }
    static_cast<void>(size);
    const bool last = ends_stream(event.kind);
    auto [sent] =
        co_await impl->inbox.async_send(error_code{}, std::move(event), asio::as_tuple(asio::use_awaitable));
    if (sent || last) break;
  }
  impl->ws.control_callback();
}

// The opening's state beside the connection: the resolver and where the steps report.
struct Opening {
  explicit Opening(const asio::any_io_executor& executor) : resolver(executor), done(executor, 1) {}
  tcp::resolver resolver;
  asio::experimental::channel<void(error_code, Status)> done;
};

// Resolution, TCP connection, TLS and WebSocket handshakes.
asio::awaitable<Status> opening_steps(WsTunnelClient::Impl& impl, tcp::resolver& resolver,
                                      const ParsedUrl& parsed) {
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(parsed.host, parsed.port, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) co_return fail(Error::from_error_code(resolve_ec).context("resolve " + parsed.host));
  auto& tcp_layer = beast::get_lowest_layer(impl.ws);
  auto [connect_ec, endpoint] =
      co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  static_cast<void>(endpoint);
  if (connect_ec) co_return fail(Error::from_error_code(connect_ec).context("connect " + parsed.authority));
  // Each relayed block goes out at once: Nagle's algorithm would hold a block's last segment
  // back until the previous one is acknowledged (tens of milliseconds with delayed ACKs).
  error_code nodelay_ec;
  tcp_layer.socket().set_option(tcp::no_delay(true), nodelay_ec);
  auto [tls_ec] = co_await impl.ws.next_layer().async_handshake(ssl::stream_base::client,
                                                                asio::as_tuple(asio::use_awaitable));
  if (tls_ec)
    co_return fail(Error::from_error_code(tls_ec).context("TLS handshake with " + parsed.authority));
  impl.ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set(beast::http::field::connection, "Upgrade"); }));
  auto [ws_ec] =
      co_await impl.ws.async_handshake(parsed.authority, parsed.target, asio::as_tuple(asio::use_awaitable));
  if (ws_ec) co_return fail(Error::from_error_code(ws_ec).context("WebSocket handshake"));
  co_return ok();
}

// The opening as a task of its own, so that its deadline never has to wait for it.
asio::awaitable<void> run_opening(std::shared_ptr<WsTunnelClient::Impl> impl,
                                  std::shared_ptr<Opening> opening, ParsedUrl parsed) {
  Status opened = co_await opening_steps(*impl, opening->resolver, parsed);
  static_cast<void>(opening->done.try_send(error_code{}, std::move(opened)));
}

// "30 s", or "250 ms" for a limit that is not whole seconds.
std::string duration_text(std::chrono::steady_clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

ssl::context make_tls_context(bool verify_tls) {
  ssl::context context(ssl::context::tls_client);
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (verify_tls) {
    context.set_default_verify_paths();
    context.set_verify_mode(ssl::verify_peer);
  } else {
    context.set_verify_mode(ssl::verify_none);
  }
  return context;
}

}  // namespace

asio::awaitable<Result<WsTunnelClient>> WsTunnelClient::open(std::string url, bool verify_tls,
                                                             WsLimits limits) {
  Result<ParsedUrl> parsed = parse_wss_url(url);
  if (!parsed) co_return fail(parsed.error().context("invalid tunnel URL"));
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(executor, make_tls_context(verify_tls));
  SSL* native = impl->ws.next_layer().native_handle();

  error_code addr_ec;
  static_cast<void>(asio::ip::make_address(parsed->host, addr_ec));  // a literal address has no name to send
  if (addr_ec) {
    // Server name indication and the name the certificate must carry.
    // SSL_set_tlsext_host_name without its C cast.
    if (SSL_ctrl(native, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, parsed->host.data()) != 1) {
      co_return fail("cannot set the TLS server name");
    }
  }
  if (verify_tls) {
    const bool named = addr_ec
                           ? SSL_set1_host(native, parsed->host.c_str()) == 1
                           : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), parsed->host.c_str()) == 1;
    if (!named) co_return fail("cannot set the TLS host check");
  }

  auto opening = std::make_shared<Opening>(executor);
  asio::co_spawn(executor, run_opening(impl, opening, std::move(*parsed)), asio::detached);
  asio::steady_timer deadline(executor, limits.opening);
  std::variant<Status, std::monostate> finished =
      co_await (opening->done.async_receive(asio::use_awaitable) || deadline.async_wait(asio::use_awaitable));
  if (finished.index() == 1) {
    // The steps are left behind: the closed socket fails the one in progress at once; a name
    // resolution ends on its own and finds nothing left to do.
    opening->resolver.cancel();
    beast::get_lowest_layer(impl->ws).close();
    co_return fail("no answer within the opening limit of " + duration_text(limits.opening));
  }
  if (Status& opened = std::get<0>(finished); !opened) co_return fail(std::move(opened.error()));

  // From here the opening is over: only the closing handshake has a limit.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limits.close_answer;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  impl->ws.set_option(timeouts);
  impl->ws.binary(true);
  // A client masks what it sends: mask a whole relayed block at a time, not 4 KiB pieces.
  impl->ws.write_buffer_bytes(kMaskBufferBytes);

  asio::co_spawn(executor, read_connection(impl), asio::detached);
  co_return WsTunnelClient(std::move(impl));
}

WsTunnelClient::~WsTunnelClient() {
  if (impl_) abort();
}

void WsTunnelClient::abort() {
  if (impl_->aborted) return;
  impl_->aborted = true;
  error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(impl_->ws).close();
  // A reader waiting to hand over an event to a full inbox gives up: close() alone completes
  // only waiting receives, and would leave it (and the connection it holds) suspended for good.
  impl_->inbox.cancel();
  impl_->inbox.close();
}

asio::awaitable<WsIncoming> WsTunnelClient::receive() {
  if (impl_->finished) co_return WsIncoming{};
  auto [ec, event] = co_await impl_->inbox.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) {
    throw boost::system::system_error(ec);  // cancelled: nothing was taken
  }
  if (ec) {
    impl_->finished = true;
    co_return WsIncoming{};
  }
  if (ends_stream(event.kind)) impl_->finished = true;
  co_return event;
}

asio::awaitable<Status> WsTunnelClient::send_binary(std::string_view bytes) {
  auto [ec, written] = co_await impl_->ws.async_write(asio::buffer(bytes.data(), bytes.size()),
                                                      asio::as_tuple(asio::use_awaitable));
  static_cast<void>(written);
  if (ec) co_return fail(Error::from_error_code(ec));
  co_return ok();
}

asio::awaitable<void> WsTunnelClient::send_close() {
  if (impl_->aborted || !impl_->ws.is_open()) co_return;
  auto [ec] =
      co_await impl_->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  static_cast<void>(ec);
}

}  // namespace quorvi
