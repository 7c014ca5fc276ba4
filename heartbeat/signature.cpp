/*
 * Loads the server's signing keys and decides whether a signed command may run. load_soc_keys
 * reads the key file through one checked descriptor and fills a PubKeyRegistry.
 * verify_signed_command then calls failed_check, which looks up the key, rebuilds the canonical
 * text with canonical_command_json, verifies the signature and checks the dates, the target and
 * the nonce. Only when all of these pass does it record the nonce in the cache.
 * whole_seconds_between supplies the skew and expiry counts, and SignedCommandError::message turns
 * each refusal into its text.
 */
#include "heartbeat/signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"

namespace quorvi::heartbeat {

namespace {

// Merges several lambdas into one callable, so that std::visit in message can pick a text for each
// refusal kind.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Keeps the permission, set-id and sticky bits as four octal digits: a st_mode of 0100664 prints
// as 0664.
std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Reads the key file through one descriptor, so the checks and the read see the same file.
// nullopt when there is no file.
Result<std::optional<std::string>> read_key_file(const std::filesystem::path& path, uid_t expected_owner) {
  const std::string name = path.string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file counts as having no keys; any other open error, such as a permission
  // refusal, stops the load.
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(Error("cannot open signing key file " + name + ": " + Error::from_errno(errno).what()));
  }
  // Every refusal after a successful open goes through here, so the descriptor is closed on each
  // early return.
  auto refuse = [&](std::string fault) {
    ::close(fd);
    return fail(Error("refusing signing key file " + name + ": " + std::move(fault)));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(Error::from_errno(errno).what());
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  // A key file that others could write would let them add a key that gets accepted, so any group
  // or other write bit refuses it.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse("writable by group or others (mode " + mode_text(st.st_mode) + ")");
  }
  if (st.st_uid != expected_owner) {
    return refuse("owned by uid " + std::to_string(st.st_uid) + ", expected uid " +
                  std::to_string(expected_owner));
  }
  Result<std::string> text = files::read_all(fd);
  if (!text) return refuse(text.error().what());
  ::close(fd);
  return std::optional<std::string>(std::move(*text));
}

bool bytes_less(std::string_view a, std::string_view b) {
  // Bytes compare as unsigned, so a key that starts with a byte of 0x80 or more sorts after every
  // ASCII key; compared as a possibly signed char, it would sort before them.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace

void PubKeyRegistry::insert(std::string key_id, const crypto::Ed25519PublicKey& key) {
  // A second key under the same id replaces the first.
  keys_.insert_or_assign(std::move(key_id), key);
}

const crypto::Ed25519PublicKey* PubKeyRegistry::find(std::string_view key_id) const {
  // The transparent comparator lets a string_view look up a key without building a std::string.
  auto it = keys_.find(key_id);
  return it == keys_.end() ? nullptr : &it->second;
}

Result<PubKeyRegistry> load_soc_keys(const std::filesystem::path& path, uid_t expected_owner) {
  Result<std::optional<std::string>> text = read_key_file(path, expected_owner);
  if (!text) return propagate(text);
  PubKeyRegistry registry;
  // A missing file yields the empty registry, and with it failed_check refuses every command as
  // UnknownKeyId.
  if (!*text) return registry;

  const std::string name = path.string();
  auto malformed = [&](const std::string& fault) {
    return fail(Error("malformed signing key file " + name + ": " + fault));
  };
  Result<Json> doc = json::parse_strict(**text);
  if (!doc) return malformed(doc.error().what());
  if (!doc->is_object()) {
    return malformed("expected an object from key id to public key, found " + json::describe(*doc));
  }
  // The loop stops at the first bad entry, so one malformed key discards the whole file rather
  // than loading the rest.
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string& key_id = it.key();
    const Json& value = it.value();
    auto bad_key = [&](const std::string& why) { return malformed("key `" + key_id + "`: " + why); };
    if (!value.is_string()) {
      return bad_key("expected 64 hexadecimal digits, found " + json::describe(value));
    }
    const std::string& hex = value.get_ref<const std::string&>();
    // The length is checked before decoding, so a successful decode yields exactly the key's bytes
    // and the copy below fills the key without overrunning it.
    if (hex.size() != 2 * crypto::kEd25519PublicKeySize) {
      return bad_key("expected 64 hexadecimal digits, found " + std::to_string(hex.size()) + " characters");
    }
    Result<std::vector<std::uint8_t>> bytes = text::hex_decode(hex);
    if (!bytes) return bad_key(bytes.error().what());
    crypto::Ed25519PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    registry.insert(key_id, key);
  }
  return registry;
}

std::string SignedCommandError::message() const {
  return std::visit(
      Overloaded{
          [](const UnknownKeyId& e) { return "unknown SOC key_id: " + e.key_id; },
          [](const SignatureDecode& e) { return "signature decode failed: " + e.reason; },
          [](const InvalidSignature&) { return std::string("invalid signature"); },
          [](const NonceTooShort& e) {
            return "nonce too short (" + std::to_string(e.length) + " chars, minimum " +
                   std::to_string(e.minimum) + ")";
          },
          [](const ExpiresBeforeIssued&) {
            return std::string("expires_at is before issued_at \u2014 malformed payload");
          },
          [](const Expired& e) { return "command expired (" + std::to_string(e.seconds_ago) + "s ago)"; },
          [](const IssuedInFuture& e) {
            return "command issued in the future (" + std::to_string(e.seconds_ahead) + "s ahead, max skew " +
                   std::to_string(e.max_skew) + "s)";
          },
          [](const AgentMismatch& e) { return "command targets agent " + e.target + " but we are " + e.own; },
          [](const NonceReplayed& e) { return "nonce " + e.nonce + " already seen \u2014 replay rejected"; },
          [](const CanonicalEncoding& e) { return "canonical encoding failed: " + e.reason; },
      },
      reason);
}

Result<std::string> canonical_command_json(const CommandPayload& payload) {
  // Every text must be valid UTF-8: a replaced character would sign another text.
  auto check = [](std::string_view field, std::string_view value) -> Status {
    if (text::is_valid_utf8(value)) return ok();
    return fail("invalid UTF-8 in " + std::string(field));
  };
  // The four free texts of the payload are checked in this order; the first invalid one names its
  // field in the error.
  for (auto [field, value] : {std::pair<std::string_view, std::string_view>{"id", payload.id},
                              {"action", payload.action},
                              {"agent_id", payload.agent_id},
                              {"nonce", payload.nonce}}) {
    if (Status s = check(field, value); !s) return propagate(s);
  }

  // Parameters stand sorted by the bytes of their keys, so that signer and agent build the
  // same text whatever order the map holds them in.
  std::vector<const std::pair<const std::string, std::string>*> params;
  // Pointers into the map avoid copying each key and value just to sort them.
  params.reserve(payload.params.size());
  for (const auto& entry : payload.params) {
    // Keys and values are both checked, and each is reported under the one field name params.
    if (Status s = check("params", entry.first); !s) return propagate(s);
    if (Status s = check("params", entry.second); !s) return propagate(s);
    params.push_back(&entry);
  }
  std::sort(params.begin(), params.end(),
            [](const auto* a, const auto* b) { return bytes_less(a->first, b->first); });

  std::string out;
  // Fields are written in a fixed order with no spaces; with no parameters the text holds
  // "params":{}.
  out += "{\"id\":" + json::escape_string(payload.id);
  out += ",\"action\":" + json::escape_string(payload.action);
  out += ",\"params\":{";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ',';
    out += json::escape_string(params[i]->first);
    out += ':';
    out += json::escape_string(params[i]->second);
  }
  // The times are written as formatted, between quotes, rather than passed through escape_string.
  out += "},\"issued_at\":\"" + format_rfc3339(payload.issued_at) + '"';
  out += ",\"expires_at\":\"" + format_rfc3339(payload.expires_at) + '"';
  out += ",\"agent_id\":" + json::escape_string(payload.agent_id);
  out += ",\"nonce\":" + json::escape_string(payload.nonce);
  out += '}';
  return out;
}

std::int64_t whole_seconds_between(UtcTime later, UtcTime earlier) {
  // Seconds and nanoseconds apart: the nanosecond difference of two instants centuries
  // apart does not fit in 64 bits.
  std::int64_t secs = later.seconds_since_epoch() - earlier.seconds_since_epoch();
  const std::int64_t nanos = later.subsecond_nanos() - earlier.subsecond_nanos();
  // A second is borrowed when the nanosecond parts pull against the seconds. With later at 10 s +
  // 0.2 s and earlier at 8 s + 0.7 s, secs is 2 and nanos is −0.5 s, so 1 is returned for the true
  // 1.5 s. Swapped, −2 with +0.5 s becomes −1.
  if (secs > 0 && nanos < 0) secs -= 1;
  if (secs < 0 && nanos > 0) secs += 1;
  return secs;
}

namespace {

// The checks of a signed command that come before the replay check, in their order; the
// first that fails decides.
std::optional<SignedCommandError> failed_check(const SignedCommand& cmd, const PubKeyRegistry& registry,
                                               const HostIdentity& identity, const Clock& clock) {
  using E = SignedCommandError;
  // Wraps one refusal kind into the optional result, so each check below can return as soon as it
  // fails.
  auto reject = [](E::Reason reason) { return std::optional<E>(E{std::move(reason)}); };
  const CommandPayload& p = cmd.command;

  const crypto::Ed25519PublicKey* key = registry.find(cmd.key_id);
  if (key == nullptr) return reject(E::UnknownKeyId{cmd.key_id});

  Result<std::vector<std::uint8_t>> sig = text::hex_decode(cmd.signature);
  if (!sig) return reject(E::SignatureDecode{sig.error().what()});
  // The fixed-extent span built below covers 64 bytes, so any other decoded length is refused here
  // first.
  if (sig->size() != crypto::kEd25519SignatureSize) {
    return reject(E::SignatureDecode{"expected 64 bytes, got " + std::to_string(sig->size())});
  }

  Result<std::string> canonical = canonical_command_json(p);
  if (!canonical) return reject(E::CanonicalEncoding{canonical.error().what()});

  // The message verified is the rebuilt canonical text, so any field that changed after signing
  // fails verification.
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(canonical->data()),
                                              canonical->size());
  const std::span<const std::uint8_t, crypto::kEd25519SignatureSize> signature(sig->data(),
                                                                               crypto::kEd25519SignatureSize);
  if (!crypto::ed25519_verify(*key, message, signature)) return reject(E::InvalidSignature{});

  // This runs only after the signature is verified, so the dates compared here are the ones the
  // signer covered.
  if (p.expires_at < p.issued_at) return reject(E::ExpiresBeforeIssued{});

  const UtcTime now = clock.now_utc();
  // The count is positive when the issue time lies ahead of this clock: a command issued 61.5 s
  // ahead counts 61 and is refused, while one issued 60.9 s ahead counts 60 and passes.
  const std::int64_t ahead = whole_seconds_between(p.issued_at, now);
  if (ahead > kMaxClockSkewSeconds) return reject(E::IssuedInFuture{ahead, kMaxClockSkewSeconds});
  // The comparison is strict: a command checked at exactly its expiry time still passes.
  if (now > p.expires_at) return reject(E::Expired{whole_seconds_between(now, p.expires_at)});

  // "unknown" is what every host without a readable system UUID calls itself: a command
  // naming it would run on all of them, so such a host accepts none.
  if (identity.system_uuid == kUnknown || p.agent_id != identity.system_uuid) {
    return reject(E::AgentMismatch{p.agent_id, identity.system_uuid});
  }

  // The length counts the bytes of the nonce text, not its characters.
  if (p.nonce.size() < kMinNonceLength) {
    return reject(E::NonceTooShort{p.nonce.size(), kMinNonceLength});
  }
  return std::nullopt;
}

}  // namespace

std::expected<CommandPayload, SignedCommandError> verify_signed_command(const SignedCommand& cmd,
                                                                        const PubKeyRegistry& registry,
                                                                        security::NonceCache& nonces,
                                                                        const HostIdentity& identity,
                                                                        const Clock& clock) {
  if (std::optional<SignedCommandError> failed = failed_check(cmd, registry, identity, clock)) {
    return std::unexpected(std::move(*failed));  // a refused command leaves no trace in the cache
  }
  // Last: the nonce is recorded, and on disk, only for a command that is about to run.
  if (!nonces.check_and_record(cmd.command.nonce, cmd.command.expires_at)) {
    // A nonce already in the cache refuses the command even though every earlier check passed.
    return std::unexpected(SignedCommandError{SignedCommandError::NonceReplayed{cmd.command.nonce}});
  }
  return cmd.command;
}

}  // namespace quorvi::heartbeat
