/*
 * Tests perform_request against FakeSoc, a local HTTPS server that answers with replies scripted
 * per method and path and records each request with its headers, body and connection. The tests
 * cover what is sent, TLS verification, transport and URL errors, connection reuse, redirects and
 * concurrent use. They also cover how a reply is read: stopping after the head, streaming into a
 * BodySink or a callback, the body cap, body parts and the body grace. The parameterised suites
 * take their case names from test::CaseName.
 */
#include "common/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/fake_soc.h"

namespace quorvi {
namespace {

using namespace std::chrono_literals;
using test::FakeSoc;
using test::PrintTo;
using test::SocReply;
using test::SocRequest;

// A loopback listener that accepts connections into its backlog and never answers.
class SilentListener {
 public:
  // Binding port 0 lets the system choose a free loopback port, which getsockname reads back. The
  // kernel completes connections into the backlog, but nothing is ever read or written, so a
  // client stalls until its timeout.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot open a loopback listener";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(); }
  // Closing frees the port, so later connections to it are refused; the transport test relies on
  // this.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Verification is off and the timeout is 20 s, since the fake server's authority is not in the
// system trust store.
HttpRequest post(const std::string& url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = std::move(body);
  request.timeout = 20s;
  request.verify_tls = false;
  return request;
}

// The body is built with an explicit length of 8 so its NUL byte does not end it. A tab, an empty
// value and non-ASCII bytes in headers must arrive unchanged, and the 100000-byte reply must come
// back whole.
TEST(HttpClientTest, PostsHeadersAndBodyAndReadsTheWholeReply) {
  FakeSoc soc;
  const std::string reply(100000, 'r');
  soc.on("POST", "/upload", [&](const SocRequest&) { return SocReply{200, reply, "text/plain"}; });
  HttpRequest request = post(soc.base_url() + "/upload", std::string("bin\0ary\xff", 8));
  request.headers = {{"X-EDR-API-Key", "k\tey"}, {"X-Empty", ""}, {"X-Utf8", "\xc3\xa9"}};

  auto response = perform_request(request);
  ASSERT_TRUE(response.has_value()) << response.error().report();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, reply);

  auto seen = soc.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, std::string("bin\0ary\xff", 8));
  EXPECT_EQ(seen[0].header("X-EDR-API-Key"), "k\tey");
  EXPECT_EQ(seen[0].header("X-Empty"), "");
  EXPECT_EQ(seen[0].header("X-Utf8"), "\xc3\xa9");
  EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt) << "no content type of the client's own";
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
}

// A 503 comes back as a response with its body, not as an error.
TEST(HttpClientTest, ErrorStatusIsAResponseNotAnError) {
  FakeSoc soc;
  soc.script_heartbeat(SocReply{503, "down", "text/plain"});
  auto response = perform_request(post(soc.base_url() + "/heartbeat", "{}"));
  ASSERT_TRUE(response.has_value()) << response.error().report();
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, "down");
}

// With verification on, the handshake fails before any request reaches the server, so no heartbeat
// is recorded. The same request with verification off succeeds.
TEST(HttpClientTest, CertificateIsVerifiedUnlessTurnedOff) {
  FakeSoc soc;  // its authority is not in the system trust store
  HttpRequest request = post(soc.base_url() + "/heartbeat", "{}");
  request.verify_tls = true;
  auto refused = perform_request(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().what().find("certificate"), std::string::npos) << refused.error().what();
  EXPECT_TRUE(soc.heartbeats().empty());

  request.verify_tls = false;
  auto accepted = perform_request(request);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().report();
  EXPECT_EQ(accepted->status, 200);
}

// The stalled case must fail after its 300 ms timeout, with an error naming the URL. The closed
// port gives a connect error; "onnect" matches the word whatever its first letter's case.
TEST(HttpClientTest, TransportFailuresCarryTheClientText) {
  SilentListener silent;
  HttpRequest stalled = post("https://127.0.0.1:" + std::to_string(silent.port()) + "/heartbeat", "{}");
  stalled.timeout = 300ms;
  auto timed_out = perform_request(stalled);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_NE(timed_out.error().what().find("timed out"), std::string::npos) << timed_out.error().what();
  EXPECT_NE(timed_out.error().what().find(stalled.url), std::string::npos) << "the error names the URL";

  SilentListener closed;
  closed.close();
  auto refused =
      perform_request(post("https://127.0.0.1:" + std::to_string(closed.port()) + "/heartbeat", "{}"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().what().find("onnect"), std::string::npos) << refused.error().what();
}

// Each value holds a line feed, a carriage return, a control byte, DEL or NUL. The request must be
// refused before anything is sent, and the error names the header but never repeats its value.
TEST(HttpClientTest, InvalidHeaderValuesAreRefusedBeforeSending) {
  FakeSoc soc;
  const std::string bad_values[] = {
      std::string("a\nb"), std::string("a\rb"), std::string("\x01"),
      std::string("\x1f"), std::string("\x7f"), std::string("a\0b", 3),
  };
  for (const auto& value : bad_values) {
    HttpRequest request = post(soc.base_url() + "/heartbeat", "{}");
    request.headers = {{"Content-Type", "application/json"}, {"X-EDR-API-Key", value}};
    auto result = perform_request(request);
    ASSERT_FALSE(result.has_value()) << "value of " << value.size() << " bytes was sent";
    EXPECT_NE(result.error().what().find("failed to parse header value"), std::string::npos);
    EXPECT_NE(result.error().what().find("X-EDR-API-Key"), std::string::npos) << "the error names the header";
    EXPECT_EQ(result.error().what().find(value), std::string::npos) << "the value itself may be a secret";
  }
  EXPECT_TRUE(soc.requests().empty());
}

// Anything without an http or https scheme is refused with these exact messages. A host and port
// without a scheme counts as a relative URL.
TEST(HttpClientTest, UrlsThatAreNotAbsoluteHttpAreRefused) {
  struct Case {
    std::string url;
    std::string message;
  } cases[] = {
      {"/heartbeat", "builder error: relative URL without a base: \"/heartbeat\""},
      {"", "builder error: relative URL without a base: \"\""},
      {"heartbeat", "builder error: relative URL without a base: \"heartbeat\""},
      {"127.0.0.1:8443/heartbeat",
       "builder error: relative URL without a base: \"127.0.0.1:8443/heartbeat\""},
      {"file:///etc/passwd", "builder error: URL scheme is not allowed: \"file:///etc/passwd\""},
  };
  for (const auto& c : cases) {
    auto result = perform_request(post(c.url, "{}"));
    ASSERT_FALSE(result.has_value()) << c.url;
    EXPECT_EQ(result.error().what(), c.message);
  }
}

// The second request has its method and headers unset, so it goes as a GET with an empty body. It
// must reuse the first request's connection yet carry none of its headers.
TEST(HttpClientTest, RequestsReuseTheConnectionButKeepTheirOwnSettings) {
  FakeSoc soc;
  soc.on("GET", "/page", [](const SocRequest&) { return SocReply{200, "page", "text/plain"}; });
  HttpRequest first = post(soc.base_url() + "/heartbeat", "{}");
  first.headers = {{"X-Only-First", "1"}, {"Content-Type", "application/json"}};
  HttpRequest second;
  second.url = soc.base_url() + "/page";
  second.verify_tls = false;

  auto first_response = perform_request(first);
  auto second_response = perform_request(second);
  ASSERT_TRUE(first_response.has_value()) << first_response.error().report();
  ASSERT_TRUE(second_response.has_value()) << second_response.error().report();
  EXPECT_EQ(second_response->body, "page");

  auto seen = soc.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].connection, seen[0].connection) << "the connection of the first request is kept";
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("X-Only-First"), std::nullopt) << "headers do not leak into the next request";
  EXPECT_EQ(seen[1].header("Content-Type"), std::nullopt);
}

// A verifying request after a trusting one on the same server must not reuse that connection or
// TLS session; it must fail on the certificate. Only the first heartbeat arrives.
TEST(HttpClientTest, NothingMadeWithoutVerificationServesAVerifyingRequest) {
  FakeSoc soc;  // its authority is not in the system trust store
  HttpRequest request = post(soc.base_url() + "/heartbeat", "{}");
  auto trusting = perform_request(request);
  ASSERT_TRUE(trusting.has_value()) << trusting.error().report();

  request.verify_tls = true;
  auto verifying = perform_request(request);
  ASSERT_FALSE(verifying.has_value()) << "a connection or session made without verification was reused";
  EXPECT_NE(verifying.error().what().find("certificate"), std::string::npos) << verifying.error().what();
  EXPECT_EQ(soc.heartbeats().size(), 1u);
}

// The 302 comes back with its status, and the server sees just one request because Location is not
// followed.
TEST(HttpClientTest, RedirectsAreNotFollowed) {
  FakeSoc soc;
  soc.on("POST", "/moved", [&](const SocRequest&) {
    return SocReply{302, "", "", 0ms, {{"Location", soc.base_url() + "/heartbeat"}}};
  });
  auto response = perform_request(post(soc.base_url() + "/moved", "{}"));
  ASSERT_TRUE(response.has_value()) << response.error().report();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(soc.requests().size(), 1u);
}

// Six threads send four requests each, 24 in all. Each id "thread-index" goes out as both the
// header and the body, and the server echoes the header back.
TEST(HttpClientTest, ConcurrentRequestsEachSendTheirOwnHeadersAndBody) {
  FakeSoc soc;
  soc.on("POST", "/echo", [](const SocRequest& request) {
    return SocReply{200, request.header("X-Request").value_or("?"), "text/plain"};
  });
  constexpr std::size_t kThreads = 6;
  constexpr int kRequestsEach = 4;
  // Each thread writes only its own slot, so no lock is needed; the slots are checked after every
  // thread is joined.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequestsEach; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        HttpRequest request = post(soc.base_url() + "/echo", id);
        request.headers = {{"X-Request", id}};
        auto response = perform_request(request);
        if (!response) {
          failures[t] += response.error().what() + "\n";
        } else if (response->body != id) {
          failures[t] += "sent " + id + ", answered for " + response->body + "\n";
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  auto seen = soc.requests();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRequestsEach));
  // Header and body match on every recorded request, so no request took another's header or body.
  for (const auto& request : seen) EXPECT_EQ(request.header("X-Request"), request.body);
}

struct HeadCase {
  std::string name;
  SocReply reply;
  bool stop_after_head;
  std::chrono::milliseconds timeout;
  int status;        // expected; 0: the request fails
  std::string body;  // expected body, or a part of the expected error text
};

class StopAfterHead : public ::testing::TestWithParam<HeadCase> {};

// With stop_after_head, a 2xx returns as soon as its head is in, with an empty body. A non-2xx
// body is still read within the timeout. The follow-up request must then read a whole reply, so an
// early stop leaves nothing behind on the handle.
TEST_P(StopAfterHead, EndsTheExchangeOnlyAfterASuccessHead) {
  const HeadCase& c = GetParam();
  FakeSoc soc;
  soc.on("POST", "/ack", [&](const SocRequest&) { return c.reply; });
  HttpRequest request = post(soc.base_url() + "/ack", "{}");
  request.stop_after_head = c.stop_after_head;
  request.timeout = c.timeout;

  auto response = perform_request(request);
  if (c.status == 0) {
    ASSERT_FALSE(response.has_value()) << "status " << response->status;
    EXPECT_NE(response.error().what().find(c.body), std::string::npos) << response.error().what();
  } else {
    ASSERT_TRUE(response.has_value()) << response.error().report();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
  }

  // The next request on the same handle reads its whole reply again.
  soc.on("POST", "/ack", [](const SocRequest&) { return SocReply{200, "whole", "text/plain"}; });
  auto next = perform_request(post(soc.base_url() + "/ack", "{}"));
  ASSERT_TRUE(next.has_value()) << next.error().report();
  EXPECT_EQ(next->body, "whole");
}

// A 200 whose body lags 60 s still succeeds within the 5 s timeout with an empty body. A 503
// lagging 100 ms is read whole. A 500 lagging 60 s fails at 300 ms, and so does a lagging 200 when
// the option is off.
INSTANTIATE_TEST_SUITE_P(
    Replies, StopAfterHead,
    ::testing::Values(
        HeadCase{"SuccessHeadWithStalledBody", SocReply{200, "late", "text/plain", 60s}, true, 5s, 200, ""},
        HeadCase{"EmptySuccess", SocReply{204, "", ""}, true, 5s, 204, ""},
        HeadCase{"ErrorHeadIsReadWhole", SocReply{503, "down", "text/plain", 100ms}, true, 5s, 503, "down"},
        HeadCase{"StalledErrorBodyTimesOut", SocReply{500, "late", "text/plain", 60s}, true, 300ms, 0,
                 "timed out"},
        HeadCase{"WithoutTheOptionTheBodyIsAwaited", SocReply{200, "late", "text/plain", 60s}, false, 300ms,
                 0, "timed out"}),
    test::CaseName{});

// status_text joins the code and its reason phrase, and unknown codes get "<unknown status code>".
// reason_phrase gives the phrase alone.
TEST(HttpClientTest, StatusTexts) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
  EXPECT_EQ(reason_phrase(408), "Request Timeout");
}

// A body sink that records what it is given and can refuse at a chosen byte count.
class RecordingSink final : public BodySink {
 public:
  // The default of SIZE_MAX means the sink never refuses.
  explicit RecordingSink(std::size_t refuse_beyond = SIZE_MAX) : refuse_beyond_(refuse_beyond) {}
  Status begin(std::optional<std::uint64_t> declared) override {
    began = true;
    declared_length = declared;
    return ok();
  }
  // The piece is appended before the check, so the piece that crosses the limit is kept, and the
  // error gives the total size.
  Status write(std::string_view piece) override {
    body.append(piece);
    if (body.size() > refuse_beyond_) return fail("too much: " + std::to_string(body.size()));
    return ok();
  }
  bool began = false;
  std::optional<std::uint64_t> declared_length;
  std::string body;

 private:
  std::size_t refuse_beyond_;
};

struct SinkCase {
  const char* name;
  int status;
  bool chunked;
  std::size_t refuse_beyond;
  bool began;
  std::optional<std::uint64_t> declared;
  const char* error;  // "" when the request succeeds
};

// A 300000-byte declared length reaches begin, while a chunked reply has none. A 404 body never
// reaches the sink, and begin is not called. A refusal past 1000 bytes comes back as the request's
// error.
const SinkCase kSinkCases[] = {
    {"DeclaredLength", 200, false, SIZE_MAX, true, 300000, ""},
    {"Chunked", 200, true, SIZE_MAX, true, std::nullopt, ""},
    {"ErrorStatusBodyDropped", 404, false, SIZE_MAX, false, std::nullopt, ""},
    {"SinkRefusalReturnedAsIs", 200, true, 1000, true, std::nullopt, "too much: "},
};

class PerformRequestIntoSink : public testing::TestWithParam<SinkCase> {};

// On success, the response body is empty because every byte went to the sink.
TEST_P(PerformRequestIntoSink, StreamsOnlyASuccessfulBody) {
  const SinkCase& c = GetParam();
  FakeSoc soc;
  const std::string body(300000, 'b');
  soc.on("GET", "/big", [&](const test::SocRequest&) {
    test::SocReply reply{c.status, body, "application/octet-stream"};
    reply.chunked = c.chunked;
    return reply;
  });
  HttpRequest request;
  request.url = soc.base_url() + "/big";
  request.verify_tls = false;
  RecordingSink sink(c.refuse_beyond);
  Result<HttpResponse> response = perform_request(request, sink);
  EXPECT_EQ(sink.began, c.began);
  if (std::string_view(c.error).empty()) {
    ASSERT_TRUE(response) << response.error().report();
    EXPECT_EQ(response->status, c.status);
    EXPECT_TRUE(response->body.empty());
    EXPECT_EQ(sink.declared_length, c.declared);
    EXPECT_EQ(sink.body.size(), c.status == 200 ? body.size() : 0u);
  } else {
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().what().starts_with(c.error)) << response.error().what();
    // No causes are attached, so the sink's own error is returned unwrapped.
    EXPECT_TRUE(response.error().causes().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PerformRequestIntoSink, testing::ValuesIn(kSinkCases), test::CaseName{});

// Streaming a body: the head's figures come first, then the pieces; a body that breaks off
// after the head is reported in the response when asked for.
struct StreamCase {
  const char* name;
  test::SocReply reply;
  std::optional<std::uint64_t> declared;
  bool broken;
};

class StreamedBody : public ::testing::TestWithParam<StreamCase> {};

// on_head is called first with the status and declared length, then the pieces go to body_sink.
// With report_body_errors set, a body that breaks off still yields a response carrying body_error.
TEST_P(StreamedBody, ReachesTheSinkAfterTheHead) {
  FakeSoc soc;
  soc.on("GET", "/pkg", [](const test::SocRequest&) { return GetParam().reply; });
  std::vector<std::string> events;
  std::string received;
  HttpRequest request;
  request.url = soc.base_url() + "/pkg";
  request.verify_tls = false;
  request.report_body_errors = true;
  request.on_head = [&](int status, std::optional<std::uint64_t> length, std::string_view) {
    events.push_back("head " + std::to_string(status) + " " + (length ? std::to_string(*length) : "none"));
  };
  request.body_sink = [&](std::string_view piece) {
    // The "body" event is recorded when the first bytes arrive, and it must come after the head
    // event.
    if (received.empty()) events.push_back("body");
    received.append(piece);
    return true;
  };
  Result<HttpResponse> response = perform_request(request);
  ASSERT_TRUE(response) << response.error().report();
  EXPECT_EQ(response->status, 200);
  // The content type comes through whole, including its parameter.
  EXPECT_EQ(response->content_type, "application/octet-stream; charset=latin1");
  EXPECT_EQ(response->content_length, GetParam().declared);
  EXPECT_TRUE(response->body.empty());
  EXPECT_EQ(response->body_error.has_value(), GetParam().broken);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], "head 200 " + (GetParam().declared ? std::to_string(*GetParam().declared) : "none"));
  if (!GetParam().broken) {
    EXPECT_EQ(received, std::string(200000, 'z'));
  }
}

// Every stream reply is 200000 bytes; the cut_short case passes cut_after 5000 while still
// declaring 200000.
test::SocReply stream_reply(bool chunked, std::optional<std::size_t> cut) {
  test::SocReply reply{200, std::string(200000, 'z'), "application/octet-stream; charset=latin1"};
  reply.chunked = chunked;
  reply.cut_after = cut;
  return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamedBody,
    ::testing::Values(StreamCase{"with_length", stream_reply(false, std::nullopt), 200000, false},
                      StreamCase{"chunked", stream_reply(true, std::nullopt), std::nullopt, false},
                      StreamCase{"cut_short", stream_reply(false, 5000), 200000, true}),
    test::CaseName{});

// The body cap. A 2xx body is refused on its declared length before any of it is read, and
// as it streams once it passes the cap, with an error naming the cap; an error page is cut at
// the cap and keeps its status. A gigabyte is offered each time the cap should stop it.
struct CapCase {
  const char* name;
  int status;
  std::uint64_t bytes;  // body offered
  bool chunked;         // else with a Content-Length
  bool report_body_errors;
  bool to_sink;
  std::string error;       // the request's error; "" for a response
  std::string body_error;  // the response's body error; "" for none
  std::size_t kept;        // body bytes in the response or the sink (at most, when refused)
};

// The cap applied to every BodyCap request.
constexpr std::uint64_t kCap = 100000;
// 2^30 is 1073741824, the figure named in kDeclaredOver.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
const std::string kDeclaredOver = "response body of 1073741824 bytes exceeds the cap of 100000 bytes";
const std::string kStreamedOver = "response body exceeds the cap of 100000 bytes";

// A declared length over the cap is refused before any byte is read, even into a sink. A chunked
// body is refused as it passes the cap, and a sink may have received up to kCap by then. With
// report_body_errors, either error becomes body_error on a response. Exactly kCap is accepted. A
// 503 declared over the cap keeps its status with an empty body, while a streamed 503 is cut at
// kCap.
const CapCase kCapCases[] = {
    {"DeclaredOverCapIsRefusedBeforeReading", 200, kGiB, false, false, false, kDeclaredOver, "", 0},
    {"DeclaredOverCapNeverReachesTheSink", 200, kGiB, false, false, true, kDeclaredOver, "", 0},
    {"StreamedOverCapIsRefused", 200, kGiB, true, false, false, kStreamedOver, "", 0},
    {"StreamedOverCapIntoASink", 200, kGiB, true, false, true, kStreamedOver, "", kCap},
    {"OverCapAsABodyError", 200, kGiB, false, true, false, "", kDeclaredOver, 0},
    {"StreamedOverCapAsABodyError", 200, kGiB, true, true, false, "", kStreamedOver, kCap},
    {"ExactlyTheCapIsRead", 200, kCap, false, false, false, "", "", kCap},
    {"ExactlyTheCapStreamedIsRead", 200, kCap, true, false, true, "", "", kCap},
    {"ErrorPageDeclaredOverCapKeepsItsStatus", 503, kGiB, false, false, false, "", "", 0},
    {"ErrorPageStreamedOverCapIsCut", 503, kGiB, true, false, false, "", "", kCap},
};

class BodyCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(BodyCap, HoldsOnTheDeclaredLengthAndWhileStreaming) {
  const CapCase& c = GetParam();
  FakeSoc soc;
  soc.on("GET", "/big",
         [&c](const test::SocRequest&) { return test::filler_reply(c.bytes, c.chunked, c.status); });
  HttpRequest request;
  request.url = soc.base_url() + "/big";
  request.verify_tls = false;
  request.timeout = 20s;
  request.max_body_bytes = kCap;
  request.report_body_errors = c.report_body_errors;
  std::uint64_t sunk = 0;
  if (c.to_sink) {
    request.body_sink = [&sunk](std::string_view piece) {
      sunk += piece.size();
      return true;
    };
  }
  Result<HttpResponse> response = perform_request(request);
  if (!c.error.empty()) {
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().what(), c.error);
    // A refused stream may stop before kCap, so the sink's count is only bounded.
    EXPECT_LE(sunk, c.kept);
    return;
  }
  ASSERT_TRUE(response) << response.error().report();
  EXPECT_EQ(response->status, c.status);
  EXPECT_EQ(response->body_error.value_or(""), c.body_error);
  const std::uint64_t kept = c.to_sink ? sunk : response->body.size();
  // With a body error the stream may stop early, so the kept count is only an upper bound.
  if (c.body_error.empty()) {
    EXPECT_EQ(kept, c.kept);
  } else {
    EXPECT_LE(kept, c.kept);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BodyCap, testing::ValuesIn(kCapCases), test::CaseName{});

// A body given in parts arrives as the one body they make, with its whole length declared.
struct PartsCase {
  const char* name;
  std::vector<std::string> parts;
};

class BodyParts : public ::testing::TestWithParam<PartsCase> {};

// The parts are sent as one body, in order, with a Content-Length of their joined size. Empty
// parts add nothing, only empty parts give a Content-Length of 0, and the middle part of 3 << 20
// bytes is 3 MiB.
TEST_P(BodyParts, ArriveJoined) {
  FakeSoc soc;
  soc.on("POST", "/parts", [](const SocRequest&) { return SocReply{200, "{}"}; });
  // The body string is left empty so body_parts alone carry the data.
  HttpRequest request = post(soc.base_url() + "/parts", "");
  std::string joined;
  for (const auto& part : GetParam().parts) {
    request.body_parts.push_back(std::make_shared<const std::string>(part));
    joined += part;
  }
  auto response = perform_request(request);
  ASSERT_TRUE(response) << response.error().report();
  EXPECT_EQ(response->status, 200);
  const auto seen = soc.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body.size(), joined.size());
  // Comparing with == keeps a failure from printing the multi-megabyte body.
  EXPECT_TRUE(seen[0].body == joined);
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(joined.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, BodyParts,
                         ::testing::Values(PartsCase{"ThreeParts", {R"({"a":)", "1", "}"}},
                                           PartsCase{"EmptyPartsAreSkipped", {"", "ab", "", "", "c", ""}},
                                           PartsCase{"OnlyEmptyParts", {"", ""}},
                                           PartsCase{"LargeMiddlePart",
                                                     {"[", std::string(3 << 20, 'x'), "]"}}),
                         test::CaseName{});

// A sink that returns false ends the exchange. Without report_body_errors this is the request's
// error; with it, the response carries body_error instead.
TEST(HttpClientTest, SinkRefusalEndsTheExchange) {
  FakeSoc soc;
  soc.on("GET", "/pkg", [](const test::SocRequest&) {
    return test::SocReply{200, std::string(200000, 'z')};
  });
  HttpRequest request;
  request.url = soc.base_url() + "/pkg";
  request.verify_tls = false;
  request.body_sink = [](std::string_view) { return false; };
  EXPECT_FALSE(perform_request(request));  // without report_body_errors: the request's error
  request.report_body_errors = true;
  Result<HttpResponse> reported = perform_request(request);
  ASSERT_TRUE(reported);
  EXPECT_TRUE(reported->body_error);
}

// A body read under a grace: one that comes within it is read whole and its connection serves
// the next request; one that trickles in past it ends the exchange and the connection, a 2xx
// as a body error, any other status with that status.
struct GraceCase {
  const char* name;
  int status;
  std::chrono::milliseconds drip_every;  // one byte of the body each
  std::chrono::milliseconds grace;
  bool report_body_errors;
  bool answered;  // a response rather than the request's error
  std::optional<std::string> body_error;
  bool connection_kept;
};

// One byte every 500 ms makes 20 s for the whole body, well past every grace used.
const std::string kGraceBody = "0123456789012345678901234567890123456789";  // 40 bytes
// The 1000 ms in the text matches the grace of the failing cases.
const std::string kLateText = "response body not complete within 1000 ms of its head";

// 40 bytes at 20 ms each take 800 ms, inside a 5000 ms grace, so the body is read whole. At 500 ms
// a byte the 1000 ms grace runs out: a 200 becomes a body error, or the request's error when not
// reported, and a 404 returns with its status.
const GraceCase kGraceCases[] = {
    {"PromptBodyKeepsTheConnection", 200, 0ms, 1000ms, true, true, std::nullopt, true},
    {"BodyEndingWithinTheGraceKeepsTheConnection", 200, 20ms, 5000ms, true, true, std::nullopt, true},
    {"TricklingSuccessIsABodyError", 200, 500ms, 1000ms, true, true, kLateText, false},
    {"TricklingSuccessFailsUnreported", 200, 500ms, 1000ms, false, false, std::nullopt, false},
    {"TricklingErrorPageEndsWithItsStatus", 404, 500ms, 1000ms, false, true, std::nullopt, false},
};

class BodyGrace : public ::testing::TestWithParam<GraceCase> {};

TEST_P(BodyGrace, ReadsOnlyABodyThatComesPromptly) {
  const GraceCase& c = GetParam();
  FakeSoc soc;
  soc.on("POST", "/slow", [&c](const SocRequest&) {
    SocReply reply{c.status, kGraceBody, "text/plain"};
    reply.drip_every = c.drip_every;
    return reply;
  });
  HttpRequest request = post(soc.base_url() + "/slow", "{}");
  request.timeout = 60s;  // the whole body at its pace would take 20 s
  request.body_grace = c.grace;
  request.report_body_errors = c.report_body_errors;

  const auto started = std::chrono::steady_clock::now();
  Result<HttpResponse> response = perform_request(request);
  const auto took = std::chrono::steady_clock::now() - started;
  // About the grace, not the body's pace nor the time limit; generous for a loaded machine.
  EXPECT_LT(took, c.grace + 4s);
  ASSERT_EQ(response.has_value(), c.answered) << (response ? "" : response.error().report());
  if (!response) {
    EXPECT_EQ(response.error().what(), kLateText);
  } else {
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body_error, c.body_error);
    if (c.connection_kept) {
      EXPECT_EQ(response->body, kGraceBody);
    }
  }

  // The next request: on the same connection only when the body was read to its end.
  ASSERT_TRUE(perform_request(post(soc.base_url() + "/heartbeat", "{}")));
  const auto seen = soc.requests();
  ASSERT_EQ(seen.size(), 2u);
  // A body cut off by the grace ends its connection, so the heartbeat arrives on a new one.
  EXPECT_EQ(seen[1].connection == seen[0].connection, c.connection_kept);
}

INSTANTIATE_TEST_SUITE_P(Cases, BodyGrace, ::testing::ValuesIn(kGraceCases), test::CaseName{});

}  // namespace
}  // namespace quorvi
