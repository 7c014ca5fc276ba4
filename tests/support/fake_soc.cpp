#include "tests/support/fake_soc.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "tests/support/https_server.h"

namespace quorvi::test {

namespace {

// These deleters let unique_ptr free OpenSSL objects on every path, including when
// `openssl_failure` throws partway through construction.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Each OpenSSL step that fails ends here and throws an exception naming that step.
[[noreturn]] void openssl_failure(const char* what) {
  throw std::runtime_error(std::string("FakeSoc: OpenSSL failed: ") + what);
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  // The value uses config syntax, for example "critical,CA:TRUE". `X509_add_ext` adds a copy to
  // the certificate, so the local extension is freed right after.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) openssl_failure(value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, issued by `issuer` (self-signed when null).
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert cert(X509_new());
  if (!cert) openssl_failure("X509_new");
  X509_set_version(cert.get(), X509_VERSION_3);
  std::uint64_t serial = 0;
  // The random serial is shifted right by one bit, which keeps it below 2^63.
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);
  // The certificate is valid from one hour before now until seven days after now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  // A self-signed certificate names itself as issuer; otherwise the issuer's subject name is used.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the issuer certificate that the authority key identifier is read from.
  // For the authority, the certificate acts as its own issuer.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (ca) {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // The certificate is signed with the issuer's key; for the authority that is its own key.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) openssl_failure("X509_sign");
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // `BIO_get_mem_data` points into the BIO's buffer, so the bytes are copied into a string before
  // the caller frees the BIO.
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) openssl_failure("PEM_write_bio_X509");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // The key is written unencrypted, with no cipher and no passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    openssl_failure("PEM_write_bio_PrivateKey");
  }
  return bio_text(bio.get());
}

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high nibble comes first and the digits are lower case, so byte 0xA3 becomes "a3" and the
    // output is twice the input length.
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only ASCII A-Z are folded, so "Content-Type" equals "content-type"; all other bytes
           // must match exactly.
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Returns an empty string when the body is not an object, the key is absent or the value is not a
// string, so building an ack record never throws on a malformed body.
std::string json_text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// Scans headers in the order they were sent, so the first of any repeated header wins.
std::optional<std::string> SocRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

struct FakeSoc::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<SocReply> heartbeat_script;
  std::deque<int> ack_script;
  std::string ack_body;
  std::string ack_content_type;
  std::chrono::milliseconds ack_drip{0};
  bool close_connections = false;
  // Routes are keyed by exact method and path, without the query. Calling `on` again for the same
  // pair replaces the handler.
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<SocRequest> requests;
  std::vector<SocRequest> heartbeats;
  std::vector<AckRecord> acks;

  Pkey signing_key;
  // Last, so that it stops serving before anything its handler uses goes away.
  std::unique_ptr<HttpsServer> server;
};

FakeSoc::FakeSoc() : impl_(std::make_unique<Impl>()) {
  // Server certificate issued by a throw-away authority.
  Pkey ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Pkey server_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!ca_key || !server_key) openssl_failure("EC key generation");
  Cert ca = make_certificate(ca_key.get(), "Fake SOC test authority", nullptr, ca_key.get(), true);
  Cert server = make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
  ca_pem_ = cert_pem(ca.get());
  const std::string server_pem = cert_pem(server.get());
  const std::string server_key_pem = key_pem(server_key.get());
  server_pem_ = server_pem;
  server_key_pem_ = server_key_pem;

  // Command signing key.
  impl_->signing_key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!impl_->signing_key) openssl_failure("Ed25519 key generation");
  // An Ed25519 public key is 32 raw bytes. The length is checked after the call to confirm it
  // filled the buffer exactly.
  public_key_.resize(32);
  std::size_t length = public_key_.size();
  if (EVP_PKEY_get_raw_public_key(impl_->signing_key.get(), public_key_.data(), &length) != 1 ||
      length != 32) {
    openssl_failure("EVP_PKEY_get_raw_public_key");
  }
  // The key id is "fake-soc-" followed by the first 16 hex digits, which are the first 8 bytes of
  // the public key.
  key_id_ = "fake-soc-" + public_key_hex().substr(0, 16);

  // The server starts last, after every member `dispatch` reads has been set. `port_` is read once
  // the server is listening.
  impl_->server = std::make_unique<HttpsServer>(
      server_pem, server_key_pem, [this](const SocRequest& request) { return dispatch(request); });
  port_ = impl_->server->port();
}

FakeSoc::~FakeSoc() {
  // Stop serving first: handlers may read this object's members.
  impl_->server.reset();
}

SocReply filler_reply(std::uint64_t bytes, bool chunked, int status) {
  // The body stays empty; the server sends `filler_bytes` of the default filler in its place.
  SocReply reply{status, "", "application/json"};
  reply.filler_bytes = bytes;
  reply.chunked = chunked;
  return reply;
}

std::string FakeSoc::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::filesystem::path FakeSoc::write_ca_file(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << ca_pem_;
  // Closing flushes the stream, so the check that follows also catches a write that failed during
  // the flush.
  out.close();
  if (!out) throw std::runtime_error("FakeSoc: cannot write " + path.string());
  return path;
}

void FakeSoc::script_heartbeat(SocReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->heartbeat_script.push_back(std::move(reply));
}

void FakeSoc::script_heartbeat(const Json& reply) {
  script_heartbeat(SocReply{200, reply.dump(), "application/json"});
}

void FakeSoc::script_ack(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->ack_script.push_back(status);
}

void FakeSoc::answer_acks_with(std::string body, std::string content_type) {
  std::lock_guard lock(impl_->mutex);
  impl_->ack_body = std::move(body);
  impl_->ack_content_type = std::move(content_type);
}

void FakeSoc::drip_ack_answers(std::chrono::milliseconds every) {
  std::lock_guard lock(impl_->mutex);
  impl_->ack_drip = every;
}

void FakeSoc::close_connections(bool close) {
  std::lock_guard lock(impl_->mutex);
  impl_->close_connections = close;
}

std::size_t FakeSoc::connections() const { return impl_->server->connections(); }

void FakeSoc::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<SocRequest> FakeSoc::heartbeats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->heartbeats;
}

std::vector<AckRecord> FakeSoc::acks() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->acks;
}

std::vector<SocRequest> FakeSoc::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool FakeSoc::wait_for_heartbeats(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate is checked under the mutex before waiting and after each wake-up; `dispatch`
  // notifies after it records a request.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->heartbeats.size() >= n; });
}

bool FakeSoc::wait_for_acks(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->acks.size() >= n; });
}

SocReply FakeSoc::dispatch(const SocRequest& request) {
  Handler custom;
  bool close = false;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.push_back(request);
    auto it = impl_->routes.find({request.method, request.path});
    // The handler and the close flag are copied under the lock. The custom handler then runs
    // unlocked, so it may call back into FakeSoc, for example `requests()` or `on`, without
    // deadlock.
    if (it != impl_->routes.end()) custom = it->second;
    close = impl_->close_connections;
  }
  if (custom) {
    SocReply reply = custom(request);
    // `close_connections` can force a close but cannot cancel a close the handler asked for.
    reply.close = reply.close || close;
    impl_->changed.notify_all();
    return reply;
  }

  std::lock_guard lock(impl_->mutex);
  SocReply reply{404, "not found", "text/plain"};
  // Every heartbeat is recorded, scripted or not. Each heartbeat consumes one scripted reply; once
  // the script is empty the answer is {} with status 200.
  if (request.method == "POST" && request.path == "/heartbeat") {
    impl_->heartbeats.push_back(request);
    reply = SocReply{200, "{}", "application/json"};
    if (!impl_->heartbeat_script.empty()) {
      reply = std::move(impl_->heartbeat_script.front());
      impl_->heartbeat_script.pop_front();
    }
  } else if (request.method == "POST" && request.path == "/heartbeat/ack") {
    impl_->acks.push_back(AckRecord{
        json_text_member(request.json, "command_id"), json_text_member(request.json, "hostname"),
        json_text_member(request.json, "status"), json_text_member(request.json, "message"), request});
    // When no ack body is set, the content type is left empty too.
    reply = SocReply{200, impl_->ack_body, impl_->ack_body.empty() ? "" : impl_->ack_content_type};
    reply.drip_every = impl_->ack_drip;
    // A scripted status replaces only the status, so the configured body and drip still apply. For
    // example, `script_ack(500)` then `script_ack(503)` gives 500, 503 and then 200.
    if (!impl_->ack_script.empty()) {
      reply.status = impl_->ack_script.front();
      impl_->ack_script.pop_front();
    }
  }
  reply.close = reply.close || impl_->close_connections;
  impl_->changed.notify_all();
  return reply;
}

// ---- signing ----

std::string FakeSoc::public_key_hex() const { return to_hex(public_key_.data(), public_key_.size()); }

std::string FakeSoc::sign_hex(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // Ed25519 signs the message itself, so no digest is passed and the one-shot `EVP_DigestSign` is
  // used. The signature is 64 bytes.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->signing_key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    openssl_failure("EVP_DigestSign");
  }
  return to_hex(signature, length);
}

Json FakeSoc::sign_command(const CommandSpec& order, const Tamper& tamper) const {
  Json params = Json::object();
  // Params are copied from the std::map in key order, the same order the canonical text uses.
  for (const auto& [key, value] : order.params) params[key] = value;
  Json command = Json::object();
  command["id"] = order.id;
  command["action"] = order.action;
  command["params"] = std::move(params);
  command["issued_at"] = tamper.issued_at.value_or(rfc3339(order.issued_at));
  command["expires_at"] = tamper.expires_at.value_or(rfc3339(order.expires_at));
  command["agent_id"] = tamper.agent_id.value_or(order.agent_id);
  command["nonce"] = tamper.nonce.value_or(order.nonce);
  Json signed_command = Json::object();
  signed_command["command"] = std::move(command);
  // The signature always covers the untampered order, so any tampered field makes the sent command
  // differ from the signed text.
  signed_command["signature"] = tamper.signature.value_or(sign_hex(canonical_text(order)));
  signed_command["key_id"] = tamper.key_id.value_or(key_id_);
  return signed_command;
}

}  // namespace quorvi::test
