// Cryptographic primitives over OpenSSL: SHA-256, Ed25519 and a secure random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quorvi::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
// Hashes a file by streaming it in fixed-size blocks (constant memory).
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// The same over what is left to read of an open descriptor (left open, at its end).
Result<std::string> sha256_fd_hex(int fd);
// Whether `text` is a digest as sha256_hex writes it: 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view text);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // Ends the hash; the object may not be updated afterwards.
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SecretKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// Pure Ed25519 (RFC 8032, no context). False for any invalid key or signature.
bool ed25519_verify(std::span<const std::uint8_t, kEd25519PublicKeySize> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, kEd25519SignatureSize> signature);

// A signing key (the 32-byte seed of RFC 8032) with its public key.
struct Ed25519KeyPair {
  std::array<std::uint8_t, kEd25519SecretKeySize> secret_key;
  Ed25519PublicKey public_key;

  // A fresh key from the secure random source.
  static Result<Ed25519KeyPair> generate();
  // The key pair of a given 32-byte seed.
  static Result<Ed25519KeyPair> from_secret_key(
      std::span<const std::uint8_t, kEd25519SecretKeySize> secret_key);

  Result<Ed25519Signature> sign(std::span<const std::uint8_t> message) const;
};

inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;
using Aes256Key = std::array<std::uint8_t, kAes256KeySize>;
using AesGcmNonce = std::array<std::uint8_t, kAesGcmNonceSize>;

// AES-256-GCM (NIST SP 800-38D) sealing under one key, for many texts in a row: the key
// schedule is made once. Each seal replaces `out` with the ciphertext followed by the 16-byte
// tag, without associated data. Fails for a text longer than GCM allows (2^36 - 32 bytes).
class Aes256GcmSealer {
 public:
  static Result<Aes256GcmSealer> create(const Aes256Key& key);
  ~Aes256GcmSealer();
  Aes256GcmSealer(Aes256GcmSealer&&) noexcept;
  Aes256GcmSealer& operator=(Aes256GcmSealer&&) noexcept;
  Aes256GcmSealer(const Aes256GcmSealer&) = delete;
  Aes256GcmSealer& operator=(const Aes256GcmSealer&) = delete;

  Status seal(const AesGcmNonce& nonce, std::string_view plaintext, std::vector<std::uint8_t>& out);

 private:
  struct State;
  explicit Aes256GcmSealer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One text sealed under `key` (see Aes256GcmSealer).
Status aes256_gcm_encrypt(const Aes256Key& key, const AesGcmNonce& nonce, std::string_view plaintext,
                          std::vector<std::uint8_t>& out);
// The reverse: `sealed` is the ciphertext followed by the tag. Fails when the tag does not match.
Result<std::string> aes256_gcm_decrypt(const Aes256Key& key, const AesGcmNonce& nonce,
                                       std::span<const std::uint8_t> sealed);

// `count` bytes from the operating system's secure random source.
Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);

}  // namespace quorvi::crypto
