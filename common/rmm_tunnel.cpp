#include "common/rmm_tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <variant>
#include <vector>

#include "common/logging.h"
#include "common/text.h"
#include "common/ws_tunnel.h"

namespace quorvi {

namespace {

using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kLocalReadBuffer = 65536;

TunnelOutcome no_operator() { return TunnelOutcome{TunnelOutcome::Kind::NoOperator, 0, 0}; }

// Waits for the first non-empty binary message; every other message renews the wait.
// Returns the block, or the outcome that ends the tunnel before any data.
asio::awaitable<Result<std::variant<std::string, TunnelOutcome>>> wait_for_first_block(
    WsTunnelClient& ws, std::chrono::steady_clock::duration wait) {
  using Out = std::variant<std::string, TunnelOutcome>;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer timer(executor, wait);
    std::variant<WsIncoming, std::monostate> got =
        co_await (ws.receive() || timer.async_wait(asio::use_awaitable));
    if (got.index() == 1) {
      log::info(kTunnelLogTarget, "aucun operateur connecte, fermeture");
      co_await ws.send_close();
      co_return Out(no_operator());
    }
    WsIncoming& message = std::get<0>(got);
    switch (message.kind) {
      case WsIncoming::Kind::End:
        log::debug(kTunnelLogTarget, "tunnel ferme par le serveur avant toute donnee");
        co_return Out(no_operator());
      case WsIncoming::Kind::Failure:
        co_return fail("lecture du tunnel: " + message.error);
      case WsIncoming::Kind::Close:
        co_return Out(no_operator());
      case WsIncoming::Kind::Binary:
        if (!message.payload.empty()) co_return Out(std::move(message.payload));
        break;
      case WsIncoming::Kind::Text:
      case WsIncoming::Kind::Ping:
      case WsIncoming::Kind::Pong:
        break;
    }
  }
}

// Tunnel to local service: every non-empty binary payload, as it comes. At the end the local
// service reads end of file.
asio::awaitable<std::uint64_t> relay_tunnel_to_local(WsTunnelClient& ws, tcp::socket& local) {
  std::uint64_t count = 0;
  for (;;) {
    WsIncoming message = co_await ws.receive();
    if (message.kind == WsIncoming::Kind::Close || message.kind == WsIncoming::Kind::End ||
        message.kind == WsIncoming::Kind::Failure) {
      break;
    }
    if (message.kind != WsIncoming::Kind::Binary || message.payload.empty()) continue;
    count += message.payload.size();
    auto [ec, written] =
        co_await asio::async_write(local, asio::buffer(message.payload), asio::as_tuple(asio::use_awaitable));
    static_cast<void>(written);
    if (ec) break;
  }
  error_code ignored;
  local.shutdown(tcp::socket::shutdown_send, ignored);
  co_return count;
}

// Local service to tunnel: each read becomes one binary message of exactly the bytes read,
// sent before the next read. At the end the tunnel gets a close frame.
asio::awaitable<std::uint64_t> relay_local_to_tunnel(WsTunnelClient& ws, tcp::socket& local) {
  std::uint64_t count = 0;
  std::vector<char> buffer(kLocalReadBuffer, 0);
  for (;;) {
    auto [ec, n] = co_await local.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    count += n;
    Status sent = co_await ws.send_binary(std::string_view(buffer.data(), n));
    if (!sent) break;
  }
  co_await ws.send_close();
  co_return count;
}

// Steps after the connection is open: first data, local connection, relay.
asio::awaitable<Result<TunnelOutcome>> run_session(WsTunnelClient& ws, const TunnelConfig& config,
                                                   TunnelTimings timings) {
  Result<std::variant<std::string, TunnelOutcome>> first =
      co_await wait_for_first_block(ws, timings.first_data_wait);
  if (!first) co_return propagate(first);
  if (first->index() == 1) co_return std::get<1>(*first);
  const std::string& block = std::get<0>(*first);

  auto executor = co_await asio::this_coro::executor;
  tcp::socket local(executor);
  const std::string address = "127.0.0.1:" + std::to_string(config.local_port);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), config.local_port);
  auto [connect_ec] = co_await local.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) {
    co_return fail(Error::from_error_code(connect_ec)
                       .context("connexion au service d'affichage local " + address + " — est-il demarre ?"));
  }
  error_code ignored;
  local.set_option(tcp::no_delay(true), ignored);
  auto [write_ec, written] =
      co_await asio::async_write(local, asio::buffer(block), asio::as_tuple(asio::use_awaitable));
  static_cast<void>(written);
  if (write_ec) {
    co_return fail(
        Error::from_error_code(write_ec).context("ecriture du premier bloc vers le service local"));
  }

  std::tuple<std::uint64_t, std::uint64_t> counts =
      co_await (relay_tunnel_to_local(ws, local) && relay_local_to_tunnel(ws, local));
  TunnelOutcome ended{TunnelOutcome::Kind::SessionEnded, std::get<1>(counts),
                      block.size() + std::get<0>(counts)};
  log::info(kTunnelLogTarget, "session de prise de main terminee",
            {{"bytes_in", std::to_string(ended.bytes_in)}, {"bytes_out", std::to_string(ended.bytes_out)}});
  co_return ended;
}

}  // namespace

std::string TunnelOutcome::debug_text() const {
  switch (kind) {
    case Kind::NoOperator:
      return "NoOperator";
    case Kind::SessionEnded:
      return "SessionEnded { bytes_in: " + std::to_string(bytes_in) +
             ", bytes_out: " + std::to_string(bytes_out) + " }";
  }
  return {};
}

std::string percent_encode_query_value(std::string_view text) { return text::percent_encode(text); }

Result<std::string> tunnel_url(const TunnelConfig& config) {
  std::string_view address = text::is_valid_utf8(config.server_url) ? text::trim(config.server_url)
                                                                    : std::string_view(config.server_url);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  constexpr std::string_view kHttps = "https://";
  if (address.size() >= kHttps.size() + 1 && address.starts_with(kHttps)) {
    std::string_view authority = address.substr(kHttps.size());
    authority = authority.substr(0, authority.find('/'));
    return "wss://" + std::string(authority) + config.endpoint + "/" +
           percent_encode_query_value(config.system_uuid) +
           "?api_key=" + percent_encode_query_value(config.api_key);
  }
  if (address.starts_with("http://"))
    return fail("server_url en http:// — le tunnel de prise de main exige TLS");
  return fail("server_url sans schema reconnu: " + std::string(address));
}

std::string masked_tunnel_url(std::string_view url) {
  return std::string(url.substr(0, url.find('?'))) + "?api_key=***";
}

asio::awaitable<Result<TunnelOutcome>> run_tunnel(const TunnelConfig& config, TunnelTimings timings) {
  Result<std::string> url = tunnel_url(config);
  if (!url) co_return propagate(url);
  const std::string logged = masked_tunnel_url(*url);
  if (!config.verify_tls) {
    log::warn(kTunnelLogTarget, "verify_tls=false : le certificat du SOC n'est pas verifie pour ce tunnel");
  }
  const WsLimits limits{timings.opening_limit, timings.close_answer_wait};
  Result<WsTunnelClient> opened = co_await WsTunnelClient::open(*url, config.verify_tls, limits);
  if (!opened) co_return fail(opened.error().context("ouverture du tunnel " + logged));
  WsTunnelClient ws = std::move(*opened);
  log::info(kTunnelLogTarget, "tunnel de prise de main ouvert",
            {{"url", logged}, {"port", std::to_string(config.local_port)}});

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor, timings.session_limit);
  std::variant<Result<TunnelOutcome>, std::monostate> finished =
      co_await (run_session(ws, config, timings) || limit.async_wait(asio::use_awaitable));
  if (finished.index() == 1) {
    ws.abort();
    log::warn(kTunnelLogTarget, "duree maximale atteinte, fermeture du tunnel");
    co_return TunnelOutcome{TunnelOutcome::Kind::SessionEnded, 0, 0};
  }
  co_return std::move(std::get<0>(finished));
}

}  // namespace quorvi
