// A fake SOC server for tests: HTTPS on 127.0.0.1 with a certificate made at start, scripted
// heartbeat replies, recorded heartbeats and acknowledgements, extra routes on demand, and an
// Ed25519 signer for commands whose canonical text is built here, independently of the agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvi::test {

using Json = nlohmann::ordered_json;

struct SocRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // after '?', empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Json json;                   // the parsed body; discarded (json.is_discarded()) when it is not JSON
  std::size_t connection = 0;  // which connection it came on: 1 for the first accepted, and so on

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

struct SocReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // The head is sent at once, the body only after this delay (to stall a client's read).
  std::chrono::milliseconds body_delay{0};
  // Further header fields, e.g. a Location.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Sends the body in chunks, without a Content-Length.
  bool chunked = false;
  // Declares the whole body's length but sends only this many bytes of it, then closes the
  // connection (a server that stops mid-download).
  std::optional<std::size_t> cut_after = std::nullopt;
  // Sends this many bytes of `filler` (repeated) as the body instead of `body`, made as they
  // are written so that a huge body costs the server no memory: with a Content-Length, or in
  // chunks when `chunked` is set. The connection closes afterwards.
  std::optional<std::uint64_t> filler_bytes = std::nullopt;
  std::string filler = " ";
  // Closes the connection after this answer ("Connection: close").
  bool close = false;
  // When set, the head is sent at once and the body (with its Content-Length) one byte at a
  // time, one every this long: a peer that trickles its answer in.
  std::chrono::milliseconds drip_every = std::chrono::milliseconds{0};
};

// A reply whose body is `bytes` filler bytes (spaces), with a Content-Length or in chunks.
SocReply filler_reply(std::uint64_t bytes, bool chunked, int status = 200);

struct AckRecord {
  std::string command_id;
  std::string hostname;
  std::string status;
  std::string message;
  SocRequest request;
};

// The signed part of a command. Params are kept sorted by key (byte order).
struct CommandSpec {
  std::string id;
  std::string action;
  std::map<std::string, std::string> params;
  std::chrono::sys_time<std::chrono::nanoseconds> issued_at;
  std::chrono::sys_time<std::chrono::nanoseconds> expires_at;
  std::string agent_id;
  std::string nonce;
};

// Values put into the sent command after signing, to build commands the agent must reject
// (or, for dates written with another offset, must still accept).
struct Tamper {
  std::optional<std::string> signature;  // replaces the hex text
  std::optional<std::string> key_id;
  std::optional<std::string> issued_at;  // raw texts
  std::optional<std::string> expires_at;
  std::optional<std::string> agent_id;
  std::optional<std::string> nonce;
};

class FakeSoc {
 public:
  using Handler = std::function<SocReply(const SocRequest&)>;

  // Starts listening at once on 127.0.0.1, on a port chosen by the system.
  FakeSoc();
  ~FakeSoc();
  FakeSoc(const FakeSoc&) = delete;
  FakeSoc& operator=(const FakeSoc&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string base_url() const;

  // The certificate of the authority that issued the server's certificate (PEM), for
  // clients that verify.
  const std::string& ca_pem() const { return ca_pem_; }
  std::filesystem::path write_ca_file(const std::filesystem::path& path) const;
  // The server's own certificate and key (PEM), for further fake endpoints of the same SOC.
  const std::string& server_certificate_pem() const { return server_pem_; }
  const std::string& server_key_pem() const { return server_key_pem_; }

  // POST /heartbeat answers the scripted replies in order, then `{}` with status 200.
  void script_heartbeat(SocReply reply);
  void script_heartbeat(const Json& reply);
  // POST /heartbeat/ack answers the scripted statuses in order, then 200.
  void script_ack(int status);
  // The body of every answer to POST /heartbeat/ack (none unless set), as a SOC that says
  // more than its status does.
  void answer_acks_with(std::string body, std::string content_type = "application/json");
  // When set, that body is sent a byte at a time, one every `every`, after a head sent at
  // once: a SOC that trickles its answers in.
  void drip_ack_answers(std::chrono::milliseconds every);
  // True closes the connection after every answer, routes of `on` included, as a SOC that
  // keeps no connection open; false (the default) keeps them while the client does.
  void close_connections(bool close);
  // TLS connections accepted so far.
  std::size_t connections() const;
  // Any other route; also overrides the two above. `path` excludes the query.
  void on(std::string method, std::string path, Handler handler);

  std::vector<SocRequest> heartbeats() const;
  std::vector<AckRecord> acks() const;
  std::vector<SocRequest> requests() const;  // every request, in arrival order
  // True once at least n were received; false when the timeout passed first.
  bool wait_for_heartbeats(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_acks(std::size_t n, std::chrono::milliseconds timeout) const;

  // Signing key of the commands.
  const std::string& key_id() const { return key_id_; }
  std::string public_key_hex() const;                                           // 64 hex digits
  const std::vector<unsigned char>& public_key() const { return public_key_; }  // 32 bytes
  std::string sign_hex(std::string_view message) const;                         // 128 hex digits, lower case

  // A signed command as a heartbeat reply carries it: {"command": {...}, "signature", "key_id"}.
  Json sign_command(const CommandSpec& order, const Tamper& tamper = {}) const;

  // The text the signature covers: compact JSON of id, action, params (sorted by key),
  // issued_at, expires_at, agent_id, nonce.
  static std::string canonical_text(const CommandSpec& order);
  // RFC 3339 in UTC with seconds, a fraction of 3, 6 or 9 digits only when not zero, then Z.
  static std::string rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> instant);
  // A JSON string: quote, backslash and the short control escapes, other controls as
  // \u00xx, everything else as its bytes.
  static std::string json_string(std::string_view text);

 private:
  struct Impl;
  SocReply dispatch(const SocRequest& request);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::string ca_pem_;
  std::string server_pem_;
  std::string server_key_pem_;
  std::string key_id_;
  std::vector<unsigned char> public_key_;
};

}  // namespace quorvi::test
