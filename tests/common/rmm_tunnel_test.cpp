/*
 * Tests the RMM tunnel in two ways: tunnel_url and masked_tunnel_url are checked directly, and
 * run_tunnel is driven end to end. For the end-to-end tests, a scripted operator on the fake SOC's
 * tunnel plays one side, and a LocalService thread on loopback stands in for the local service the
 * tunnel relays to. Each fixture test sets up both peers, then blocks on run() until run_tunnel
 * returns. It then checks the outcome's byte counts, the session the fake SOC recorded, and the
 * captured logs. Further tests cover the opening deadline, the bounded wait for the server's close
 * answer, and heap growth over repeated sessions.
 */
#include "common/rmm_tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "tests/support/case_name.h"
#include "tests/support/fake_soc_tunnel.h"
#include "tests/support/gate.h"
#include "tests/support/heap_usage.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"

namespace quorvi {
namespace {

using test::PrintTo;
using namespace std::chrono_literals;

// ---- the URL ----

struct UrlCase {
  const char* name;
  const char* server_url;
  const char* api_key;
  const char* uuid;
  const char* url;    // "" when refused
  const char* error;  // "" when accepted
};

// Each case sets exactly one of url and error. Scheme https becomes wss, and any path after the
// host is dropped while the port is kept. Surrounding blanks and trailing slashes are trimmed. An
// upper-case scheme is refused. In the encoded case, "a+b/c=" becomes a%2Bb%2Fc%3D and spaces in
// the uuid become %20.
const UrlCase kUrlCases[] = {
    {"PathDropped", "https://soc.example:8443/base/path", "k", "u-1",
     "wss://soc.example:8443/api/rmm/agent-tunnel/u-1?api_key=k", ""},
    {"BlanksAndSlashes", "  https://soc.example///  ", "k", "u",
     "wss://soc.example/api/rmm/agent-tunnel/u?api_key=k", ""},
    {"SchemeAlone", "https://", "k", "u", "", "server_url sans schema reconnu: https:"},
    {"CapitalScheme", " HTTPS://soc.example", "k", "u", "",
     "server_url sans schema reconnu: HTTPS://soc.example"},
    {"Empty", "", "k", "u", "", "server_url sans schema reconnu: "},
    {"PlainHttp", "http://soc.example", "k", "u", "",
     "server_url en http:// — le tunnel de prise de main exige TLS"},
    {"EmptyKey", "https://soc.example", "", "unknown",
     "wss://soc.example/api/rmm/agent-tunnel/unknown?api_key=", ""},
    {"KeyEncoded", "https://soc.example", "a+b/c=", "id with space",
     "wss://soc.example/api/rmm/agent-tunnel/id%20with%20space?api_key=a%2Bb%2Fc%3D", ""},
};

class TunnelUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(TunnelUrl, IsBuiltFromTheServerAddress) {
  const UrlCase& c = GetParam();
  // Only the first three fields vary per case; the path prefix, port 5900 and the verify flag are
  // the same for every case.
  TunnelConfig config{c.server_url, c.api_key, c.uuid, "/api/rmm/agent-tunnel", 5900, true};
  Result<std::string> url = tunnel_url(config);
  // An empty expected error selects the accepted branch; url.error() is only streamed when the
  // assertion fails.
  if (std::string_view(c.error).empty()) {
    ASSERT_TRUE(url) << url.error().what();
    EXPECT_EQ(*url, c.url);
  } else {
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().what(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TunnelUrl, testing::ValuesIn(kUrlCases), test::CaseName{});

TEST(TunnelUrl, LoggedFormHidesTheKey) {
  // Everything after "api_key=" is replaced, including the following "&x=1" parameter, not just
  // the key's value.
  EXPECT_EQ(masked_tunnel_url("wss://h/api/rmm/agent-tunnel/u?api_key=secret&x=1"),
            "wss://h/api/rmm/agent-tunnel/u?api_key=***");
}

// ---- against the fake SOC's tunnel ----

// A local service on 127.0.0.1: accepts one connection and runs `body` on its descriptor.
class LocalService {
 public:
  // listen_on_loopback fills port_ before the thread starts. The thread accepts a single
  // connection; if accept fails (for example once the destructor has shut the listener), body is
  // skipped.
  explicit LocalService(std::function<void(int)> body) {
    listener_ = test::listen_on_loopback(port_);
    thread_ = std::thread([this, body = std::move(body)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      body(fd);
      ::close(fd);
    });
  }
  // shutdown wakes an accept still blocked because nobody connected, so join cannot hang. The
  // listener is closed only after join, so the thread never uses a closed descriptor.
  ~LocalService() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

  // Reads exactly n bytes (fewer when the peer ends first).
  static std::string read_n(int fd, std::size_t n) {
    std::string out;
    char buffer[4096];
    while (out.size() < n) {
      const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, n - out.size()));
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }
  // True when the peer has shut its sending side.
  static bool reads_end(int fd) {
    char c;
    return ::read(fd, &c, 1) == 0;
  }
  // Loops over partial writes; on an error or a zero-length write it returns silently with bytes
  // unsent.
  static void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class Tunnel : public testing::Test {
 protected:
  // The trailing "/" on base_url exercises the URL trimming, and "k+y" must reach the server as
  // k%2By. The first timing is the wait for first data and the second the session limit.
  // verify_tls defaults to false because the fake SOC's certificate fails verification (see the
  // verifying test below).
  Result<TunnelOutcome> run(const test::FakeSocTunnel& soc, std::uint16_t local_port,
                            TunnelTimings timings = {5s, 30s}, bool verify_tls = false) {
    TunnelConfig config{soc.base_url() + "/",    "k+y",      "uuid-1",
                        "/api/rmm/agent-tunnel", local_port, verify_tls};
    return runtime_.block_on(run_tunnel(config, timings));
  }

  test::FakeSoc soc_;
  Runtime runtime_;
};

// The text frame, ping and empty binary frame come before any data and count for nothing. Only
// 10+100 bytes reach the local side (bytes_out 110), and the local reply of 300 bytes makes
// bytes_in 300. The local service reads all 110 bytes before replying, which fixes the order.
TEST_F(Tunnel, IgnoresFramesBeforeDataThenRelaysWithCounts) {
  test::LogCapture logs;
  std::string local_got;
  bool local_saw_end = false;
  LocalService local([&](int fd) {
    local_got = LocalService::read_n(fd, 110);
    LocalService::write_all(fd, std::string(300, 'L'));
    ::shutdown(fd, SHUT_WR);
    local_saw_end = LocalService::reads_end(fd);
  });
  std::string operator_got;
  test::FakeSocTunnel tunnel(soc_, [&](test::TunnelOperator& op) {
    op.send_text("hello");
    op.ping();
    op.send_binary("");
    op.send_binary(std::string(10, 'f'));
    op.send_binary(std::string(100, 'g'));
    while (auto block = op.receive()) operator_got += *block;
  });

  Result<TunnelOutcome> outcome = run(tunnel, local.port());
  ASSERT_TRUE(outcome) << outcome.error().report();
  EXPECT_EQ(outcome->debug_text(), "SessionEnded { bytes_in: 300, bytes_out: 110 }");
  EXPECT_EQ(local_got, std::string(10, 'f') + std::string(100, 'g'));
  // The operator's thread can still be running when run() returns; waiting for one finished
  // session makes operator_got and sessions() complete.
  ASSERT_TRUE(tunnel.wait_for_finished(1, 5s));
  EXPECT_EQ(operator_got, std::string(300, 'L'));
  const test::TunnelSession session = tunnel.sessions().at(0);
  EXPECT_TRUE(session.agent_closed);
  EXPECT_EQ(session.target, "/api/rmm/agent-tunnel/uuid-1?api_key=k%2By");
  // Exactly the handshake's own headers, nothing else (no User-Agent, no extensions).
  std::map<std::string, std::string> headers(session.headers.begin(), session.headers.end());
  // The count is taken on the raw list, so a duplicated header would fail here even though the map
  // keeps one. A 24-character key is the base64 form of the 16 random bytes RFC 6455 requires.
  EXPECT_EQ(session.headers.size(), 5u);
  EXPECT_EQ(headers["Host"], "127.0.0.1:" + std::to_string(tunnel.port()));
  EXPECT_EQ(headers["Connection"], "Upgrade");
  EXPECT_EQ(headers["Upgrade"], "websocket");
  EXPECT_EQ(headers["Sec-WebSocket-Version"], "13");
  EXPECT_EQ(headers["Sec-WebSocket-Key"].size(), 24u);
  auto opened = logs.find("tunnel de prise de main ouvert");
  ASSERT_TRUE(opened);
  // The opening log carries the URL with the key masked.
  EXPECT_EQ(test::field(*opened, "url"),
            "wss://127.0.0.1:" + std::to_string(tunnel.port()) + "/api/rmm/agent-tunnel/uuid-1?api_key=***");
  EXPECT_TRUE(logs.find("session de prise de main terminee"));
  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            "verify_tls=false : le certificat du SOC n'est pas verifie pour ce tunnel"));
}

// script drives the operator, log is the one end-of-session message expected, and agent_closes
// says whether the agent sent the close frame.
struct EndCase {
  const char* name;
  std::function<void(test::TunnelOperator&)> script;
  const char* log;  // expected message, "" for none beyond the opening
  bool agent_closes;
};

// Operator close yields no extra log and no agent close. Silence outlasts the 300 ms first-data
// wait, logs once and makes the agent close. A dropped connection without a close logs the
// early-close message.
const EndCase kEndCases[] = {
    {"CloseBeforeData", [](test::TunnelOperator& op) { op.close(); }, "", false},
    {"Silence", [](test::TunnelOperator& op) { op.stay_silent(); }, "aucun operateur connecte, fermeture",
     true},
    {"DroppedBeforeData", [](test::TunnelOperator& op) { op.drop(); },
     "tunnel ferme par le serveur avant toute donnee", false},
};

class TunnelWithoutOperator : public Tunnel, public testing::WithParamInterface<EndCase> {};

TEST_P(TunnelWithoutOperator, EndsWithNoOperator) {
  test::LogCapture logs;
  test::FakeSocTunnel tunnel(soc_, GetParam().script);
  // Port 1 has no local service, so these cases succeed only if run_tunnel does not connect
  // locally before the first data.
  Result<TunnelOutcome> outcome = run(tunnel, 1, {300ms, 30s});
  ASSERT_TRUE(outcome) << outcome.error().report();
  EXPECT_EQ(outcome->debug_text(), "NoOperator");
  for (const char* message :
       {"aucun operateur connecte, fermeture", "tunnel ferme par le serveur avant toute donnee"}) {
    // Each of the two messages must appear exactly once when it is the case's log and never
    // otherwise; CloseBeforeData expects both at zero.
    EXPECT_EQ(logs.count(message), std::string_view(GetParam().log) == message ? 1u : 0u) << message;
  }
  ASSERT_TRUE(tunnel.wait_for_finished(1, 5s));
  EXPECT_EQ(tunnel.sessions().at(0).agent_closed, GetParam().agent_closes);
}

INSTANTIATE_TEST_SUITE_P(Cases, TunnelWithoutOperator, testing::ValuesIn(kEndCases), test::CaseName{});

// After relaying the 4 bytes, the operator's close must make the agent end the local connection,
// which the local service sees as end of stream.
TEST_F(Tunnel, ServerCloseEndsTheLocalSideToo) {
  bool local_saw_end = false;
  LocalService local([&](int fd) {
    LocalService::read_n(fd, 4);
    local_saw_end = LocalService::reads_end(fd);
  });
  test::FakeSocTunnel tunnel(soc_, [](test::TunnelOperator& op) {
    op.send_binary("data");
    op.close();
  });
  Result<TunnelOutcome> outcome = run(tunnel, local.port());
  ASSERT_TRUE(outcome) << outcome.error().report();
  // TunnelOutcome fields are kind, bytes_in and bytes_out: nothing came from the local side, and 4
  // bytes went to it.
  EXPECT_EQ(*outcome, (TunnelOutcome{TunnelOutcome::Kind::SessionEnded, 0, 4}));
  EXPECT_TRUE(local_saw_end);
}

// The local service returns after writing, and LocalService then closes its descriptor. That local
// end must make the agent send a close frame (agent_closed) after relaying the 5 bytes.
TEST_F(Tunnel, LocalCloseSendsACloseFrame) {
  LocalService local([](int fd) {
    LocalService::read_n(fd, 3);
    LocalService::write_all(fd, "bye!!");
  });
  std::string operator_got;
  test::FakeSocTunnel tunnel(soc_, [&](test::TunnelOperator& op) {
    op.send_binary("abc");
    while (auto block = op.receive()) operator_got += *block;
  });
  Result<TunnelOutcome> outcome = run(tunnel, local.port());
  ASSERT_TRUE(outcome) << outcome.error().report();
  EXPECT_EQ(*outcome, (TunnelOutcome{TunnelOutcome::Kind::SessionEnded, 5, 3}));
  ASSERT_TRUE(tunnel.wait_for_finished(1, 5s));
  EXPECT_EQ(operator_got, "bye!!");
  EXPECT_TRUE(tunnel.sessions().at(0).agent_closed);
}

TEST_F(Tunnel, SessionLimitEndsATunnelKeptAliveByPings) {
  test::LogCapture logs;
  test::FakeSocTunnel tunnel(soc_, [](test::TunnelOperator& op) {
    // Pings well within each first-data wait, for longer than the session limit.
    for (int i = 0; i < 40; ++i) {
      op.ping();
      std::this_thread::sleep_for(25ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  Result<TunnelOutcome> outcome = run(tunnel, 1, {200ms, 600ms});
  ASSERT_TRUE(outcome) << outcome.error().report();
  EXPECT_EQ(*outcome, (TunnelOutcome{TunnelOutcome::Kind::SessionEnded, 0, 0}));
  // Elapsed time at or above 600 ms shows the session ended at the limit. The missing no-operator
  // log shows the first-data wait never fired.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "duree maximale atteinte, fermeture du tunnel"));
  EXPECT_EQ(logs.count("aucun operateur connecte, fermeture"), 0u);
}

TEST_F(Tunnel, NothingListeningLocallyIsAnError) {
  // A port that was just free.
  std::uint16_t free_port = 0;
  {
    // The connect lets the probe's single accept complete. When the block ends the listener is
    // closed, leaving nothing on free_port.
    LocalService probe([](int) {});
    free_port = probe.port();
    const int fd = test::connect_to_loopback(free_port);
    if (fd >= 0) ::close(fd);
  }
  test::FakeSocTunnel tunnel(soc_, [](test::TunnelOperator& op) {
    op.send_binary("x");
    op.stay_silent();
  });
  Result<TunnelOutcome> outcome = run(tunnel, free_port);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().what(), "connexion au service d'affichage local 127.0.0.1:" +
                                        std::to_string(free_port) + " — est-il demarre ?");
  // The one cause is the failed local connection, under the message naming the port.
  EXPECT_EQ(outcome.error().causes().size(), 1u);
}

TEST_F(Tunnel, FailedOpeningNamesTheMaskedUrl) {
  std::string url;
  {
    // A server that is gone by the time the tunnel opens.
    test::FakeSocTunnel gone(soc_, [](test::TunnelOperator&) {});
    url = gone.base_url();
  }
  TunnelConfig config{url, "secret-key", "u", "/api/rmm/agent-tunnel", 5900, false};
  Result<TunnelOutcome> outcome = runtime_.block_on(run_tunnel(config));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().what(),
            "ouverture du tunnel wss://" + url.substr(8) + "/api/rmm/agent-tunnel/u?api_key=***");
  // The key must appear nowhere in the whole error chain, not only in the top message.
  EXPECT_EQ(outcome.error().chain().find("secret-key"), std::string::npos);
}

TEST_F(Tunnel, UntrustedCertificateIsRefusedWhenVerifying) {
  test::FakeSocTunnel tunnel(soc_, [](test::TunnelOperator& op) { op.stay_silent(); });
  // Empty braces keep the default timings while turning verification on against the fake SOC's
  // certificate.
  Result<TunnelOutcome> outcome = run(tunnel, 1, {}, true);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().what().starts_with("ouverture du tunnel wss://")) << outcome.error().what();
}

// ---- the opening's deadline ----

struct SilentServerCase {
  const char* name;
  bool speaks_tls;  // false: accepts TCP and says nothing; true: TLS, but no answer to the upgrade
};

const SilentServerCase kSilentServerCases[] = {
    {"AcceptsTcpOnly", false},
    {"NeverAnswersTheUpgrade", true},
};

class TunnelOpeningDeadline : public Tunnel, public testing::WithParamInterface<SilentServerCase> {};

TEST_P(TunnelOpeningDeadline, EndsTheOpeningWithAnErrorNamingTheLimit) {
  auto gate = std::make_shared<test::Gate>();
  std::uint16_t port = 0;
  int listener = -1;
  if (GetParam().speaks_tls) {
    // The handler holds on the gate, so the upgrade request never gets an answer until the gate
    // opens after run_tunnel returns.
    soc_.on("GET", "/api/rmm/agent-tunnel/u", [gate](const test::SocRequest&) {
      gate->wait();
      return test::SocReply{503, ""};
    });
    port = soc_.port();
  } else {
    listener = test::listen_on_loopback(port);  // the kernel completes the handshake; nobody reads
  }
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  TunnelConfig config{"https://" + authority, "key", "u", "/api/rmm/agent-tunnel", 5900, false};
  TunnelTimings timings{5s, 30s};
  // Only the opening limit is shortened; both silent servers must hit it, not the 5 s first-data
  // wait.
  timings.opening_limit = 300ms;
  Result<TunnelOutcome> outcome = runtime_.block_on(run_tunnel(config, timings));
  // Opening the gate releases the handler thread, and closing the listener frees the port, once
  // the outcome is in hand.
  gate->open();
  if (listener >= 0) ::close(listener);

  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().what(),
            "ouverture du tunnel wss://" + authority + "/api/rmm/agent-tunnel/u?api_key=***");
  ASSERT_EQ(outcome.error().causes().size(), 1u) << outcome.error().report();
  EXPECT_EQ(outcome.error().causes()[0], "no answer within the opening limit of 300 ms");
}

INSTANTIATE_TEST_SUITE_P(Cases, TunnelOpeningDeadline, testing::ValuesIn(kSilentServerCases),
                         test::CaseName{});

// ---- closing ----

TEST_F(Tunnel, SilenceEndsWithoutWaitingLongForTheServersCloseAnswer) {
  // The operator blocks on the gate, so the agent's close frame gets no answer.
  auto gate = std::make_shared<test::Gate>();
  // Reads nothing, so the agent's close frame gets no answer until the gate opens.
  test::FakeSocTunnel tunnel(soc_, [gate](test::TunnelOperator&) { gate->wait(); });
  TunnelTimings timings{200ms, 30s};
  timings.close_answer_wait = 200ms;
  Result<TunnelOutcome> outcome = run(tunnel, 1, timings);
  // Sampled before open(), so opening the gate cannot change what is checked.
  const bool server_gave_up_first = gate->gave_up();
  gate->open();
  ASSERT_TRUE(outcome) << outcome.error().report();
  EXPECT_EQ(outcome->debug_text(), "NoOperator");
  EXPECT_FALSE(server_gave_up_first) << "the tunnel waited for the server's close answer beyond its bound";
}

// ---- memory ----

// The operator sends faster than the local service reads: the local service takes nothing
// until the operator's sends stall (every buffer on the way is full, and so is the inbox of
// received messages), then ends the session by closing its end. Whatever the session held
// (the connection, the queued messages, the task that reads the connection) must go with it.
TEST_F(Tunnel, SessionWithASlowLocalReaderReleasesItsMemoryWhenItEnds) {
  // Up to 400 messages of 64 KiB, about 25.6 MB, are more than the buffers on the way hold, so the
  // sends stall.
  constexpr std::size_t kMessageBytes = 64 * 1024;
  constexpr int kMaxMessages = 400;
  TunnelTimings timings{5s, 30s};
  timings.close_answer_wait = 200ms;  // the operator, busy sending, never answers the close

  auto one_session = [&] {
    std::atomic<int> sent{0};
    LocalService local([&](int) {
      int seen = -1;
      // Sleeps 300 ms at a time and stops once a whole sleep passes without sent moving (e.g. 37
      // then 37 again) or all 400 are sent. Returning closes the local end, which ends the
      // session.
      while (sent.load() != seen && sent.load() < kMaxMessages) {
        seen = sent.load();
        std::this_thread::sleep_for(300ms);
      }
    });
    test::FakeSocTunnel tunnel(soc_, [&](test::TunnelOperator& op) {
      const std::string message(kMessageBytes, 'm');
      for (int i = 0; i < kMaxMessages; ++i) {
        op.send_binary(message);
        ++sent;
      }
    });
    Result<TunnelOutcome> outcome = run(tunnel, local.port(), timings);
    EXPECT_TRUE(outcome) << outcome.error().report();
  };

  // A warm-up session, so that one-time allocations are not counted as growth.
  one_session();  // what is made once for the process (TLS tables, the runtime's services)
  const std::size_t before = test::live_heap_bytes();
  for (int i = 0; i < 10; ++i) one_session();
  // What a session leaves to finish on the runtime's threads gets a moment to do so.
  std::size_t after = test::live_heap_bytes();
  // Allows 1 MiB of growth and polls for up to 50 × 100 ms = 5 s before judging.
  for (int i = 0; i < 50 && after > before + (1u << 20); ++i) {
    std::this_thread::sleep_for(100ms);
    after = test::live_heap_bytes();
  }
  EXPECT_LE(after, before + (1u << 20)) << "held after ten sessions: " << (after - before) << " bytes";
}

}  // namespace
}  // namespace quorvi
