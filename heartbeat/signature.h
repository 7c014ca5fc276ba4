// Verification of signed commands: the registry of the server's signing keys, the canonical
// text that a signature covers, and the checks a command must pass before it runs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "common/crypto.h"
#include "common/error.h"
#include "common/host/identity.h"
#include "common/security/nonce_cache.h"
#include "common/time.h"
#include "heartbeat/wire.h"

namespace quorvi::heartbeat {

// Name of the key file in the state directory.
inline constexpr std::string_view kSocKeysFileName = "soc_keys.json";
// Shortest nonce accepted, in bytes.
inline constexpr std::size_t kMinNonceLength = 32;
// How far in the future a command's issue time may lie, in whole seconds.
inline constexpr std::int64_t kMaxClockSkewSeconds = 60;

// Verifying keys by key id (compared byte for byte).
class PubKeyRegistry {
 public:
  PubKeyRegistry() = default;
  static PubKeyRegistry empty() { return PubKeyRegistry(); }

  // Adds or replaces the key of `key_id`.
  void insert(std::string key_id, const crypto::Ed25519PublicKey& key);
  const crypto::Ed25519PublicKey* find(std::string_view key_id) const;
  bool is_empty() const { return keys_.empty(); }
  std::size_t size() const { return keys_.size(); }

 private:
  std::map<std::string, crypto::Ed25519PublicKey, std::less<>> keys_;
};

// Reads the signing keys from `path`: a JSON object from key id to the public key as 64
// hexadecimal digits. No file gives the empty registry. A file that is not a regular file,
// is writable by group or others, is not owned by `expected_owner`, or does not hold such an
// object is refused with an error naming the file and the fault.
Result<PubKeyRegistry> load_soc_keys(const std::filesystem::path& path, uid_t expected_owner = 0);

// Why a signed command was refused.
struct SignedCommandError {
  struct UnknownKeyId {
    std::string key_id;
    friend bool operator==(const UnknownKeyId&, const UnknownKeyId&) = default;
  };
  struct SignatureDecode {
    std::string reason;
    friend bool operator==(const SignatureDecode&, const SignatureDecode&) = default;
  };
  struct InvalidSignature {
    friend bool operator==(const InvalidSignature&, const InvalidSignature&) = default;
  };
  struct NonceTooShort {
    std::size_t length = 0;  // in bytes
    std::size_t minimum = kMinNonceLength;
    friend bool operator==(const NonceTooShort&, const NonceTooShort&) = default;
  };
  struct ExpiresBeforeIssued {
    friend bool operator==(const ExpiresBeforeIssued&, const ExpiresBeforeIssued&) = default;
  };
  struct Expired {
    std::int64_t seconds_ago = 0;
    friend bool operator==(const Expired&, const Expired&) = default;
  };
  struct IssuedInFuture {
    std::int64_t seconds_ahead = 0;
    std::int64_t max_skew = kMaxClockSkewSeconds;
    friend bool operator==(const IssuedInFuture&, const IssuedInFuture&) = default;
  };
  struct AgentMismatch {
    std::string target;  // the payload's agent_id
    std::string own;     // this host's system_uuid
    friend bool operator==(const AgentMismatch&, const AgentMismatch&) = default;
  };
  struct NonceReplayed {
    std::string nonce;
    friend bool operator==(const NonceReplayed&, const NonceReplayed&) = default;
  };
  struct CanonicalEncoding {
    std::string reason;
    friend bool operator==(const CanonicalEncoding&, const CanonicalEncoding&) = default;
  };

  using Reason =
      std::variant<UnknownKeyId, SignatureDecode, InvalidSignature, NonceTooShort, ExpiresBeforeIssued,
                   Expired, IssuedInFuture, AgentMismatch, NonceReplayed, CanonicalEncoding>;
  Reason reason;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(reason);
  }
  // The text sent back to the server and written to the audit log.
  std::string message() const;

  friend bool operator==(const SignedCommandError&, const SignedCommandError&) = default;
};

// The bytes a command's signature covers: compact JSON of id, action, params (entries sorted
// by the UTF-8 bytes of their keys), issued_at, expires_at (RFC 3339, UTC, "Z"), agent_id and
// nonce, in this order. Rebuilt from the decoded payload, never taken from the received text.
Result<std::string> canonical_command_json(const CommandPayload& payload);

// Checks a signed command, the first failing check deciding: key id, signature text,
// canonical text, signature, date order, issue time at most 60 s ahead, expiry, target agent
// (a host whose own id is "unknown" accepts no command), nonce length, and last the replay
// check, which records the nonce durably. Returns a copy of the payload when every check
// passes. Called for each command just before it runs, so that a command that never started
// (the process ended during an earlier one) leaves no trace and can be sent again.
std::expected<CommandPayload, SignedCommandError> verify_signed_command(const SignedCommand& cmd,
                                                                        const PubKeyRegistry& registry,
                                                                        security::NonceCache& nonces,
                                                                        const HostIdentity& identity,
                                                                        const Clock& clock);

using VerifiedCommand = std::expected<CommandPayload, SignedCommandError>;

// Whole seconds of `later - earlier`, the fraction dropped toward zero; exact over the whole
// range of UtcTime.
std::int64_t whole_seconds_between(UtcTime later, UtcTime earlier);

}  // namespace quorvi::heartbeat
