/*
 * Implements SHA-256 hashing (one-shot, incremental, over a file or an open descriptor), Ed25519
 * key pairs, signing and verification, secure random bytes, and AES-256-GCM sealing and opening,
 * all through OpenSSL's EVP interface. OpenSSL objects are held in unique_ptr aliases with
 * matching deleters, so every early return frees them. Failures come back as Result or Status
 * values, and openssl_error turns OpenSSL's error queue into their text. Aes256GcmSealer keeps one
 * cipher context that already holds the key, so create must come before seal, and each seal only
 * sets a new nonce on it.
 */
#include "common/crypto.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

#include "common/text.h"

namespace quorvi::crypto {
namespace {

// The most recent OpenSSL error as text, for error values.
std::string openssl_error(std::string_view what) {
  std::string message(what);
  // Only one queued code is described; the ERR_clear_error below drops any others, so they cannot
  // show up in a later, unrelated message.
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    // ERR_error_string_n truncates to fit this buffer and always null-terminates it.
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    message += ": ";
    message += buf;
  }
  ERR_clear_error();
  return message;
}

// Deleters that let std::unique_ptr own OpenSSL objects, freeing them on every return path.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Closes the descriptor when the scope ends; a negative value means there is nothing to close.
// Copies are deleted so one descriptor is closed exactly once.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Read buffer size for sha256_fd_hex: memory stays at 64 KiB whatever the size of the file.
constexpr std::size_t kFileBlockSize = 64 * 1024;

}  // namespace

struct Sha256::State {
  // May be null if allocation fails; the constructor checks it before use.
  MdCtx ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // Only allocation can fail here; SHA-256 is always available in the default provider.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty span is skipped, so its possibly null data pointer never reaches OpenSSL.
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) { update(as_bytes(bytes)); }

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int len = 0;
  // The length is not checked, because SHA-256 always writes 32 bytes; the context is not
  // reinitialised, so no update may follow.
  EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &len);
  return digest;
}

std::string Sha256::finish_hex() {
  const Sha256Digest digest = finish();
  return text::hex_encode(digest);
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return text::hex_encode(sha256(bytes)); }
std::string sha256_hex(std::string_view bytes) { return sha256_hex(as_bytes(bytes)); }

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs this process executes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno).context("Failed to read " + path.string()));
  FdCloser closer(fd);
  // The closer is still alive here, so the descriptor is closed after hashing ends, whether it
  // succeeds or fails.
  return with_context(sha256_fd_hex(fd), "Failed to read " + path.string());
}

Result<std::string> sha256_fd_hex(int fd) {
  Sha256 hasher;
  std::vector<std::uint8_t> buffer(kFileBlockSize);
  for (;;) {
    // Reads from the current offset, so only what is left of the descriptor is hashed. EINTR
    // retries the read; any other error ends the hash with errno.
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hasher.finish_hex();
}

bool is_sha256_hex(std::string_view text) {
  // Upper-case digits are refused: a 64-character digest written as "ABC…" is not accepted.
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool ed25519_verify(std::span<const std::uint8_t, kEd25519PublicKeySize> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, kEd25519SignatureSize> signature) {
  // A key of 32 arbitrary bytes may be rejected here; the queue is cleared so the caller only ever
  // sees false.
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) {
    ERR_clear_error();
    return false;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, hence the null digest type.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  // Ed25519 is one-shot: the whole message goes through EVP_DigestVerify.
  const int rc =
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
  // Cleared on success and failure alike, so a bad signature leaves no error queued for later
  // calls.
  ERR_clear_error();
  return rc == 1;
}

Result<Ed25519KeyPair> Ed25519KeyPair::from_secret_key(
    std::span<const std::uint8_t, kEd25519SecretKeySize> secret_key) {
  // OpenSSL derives the public key from the 32-byte seed; the seed is copied into the pair before
  // that derivation is checked.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret_key.data(), secret_key.size()));
  if (!key) return fail(openssl_error("Ed25519 key could not be loaded"));
  Ed25519KeyPair pair{};
  std::copy(secret_key.begin(), secret_key.end(), pair.secret_key.begin());
  // In-out length: capacity going in, bytes written coming out, which must be exactly 32.
  std::size_t len = pair.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &len) != 1 ||
      len != pair.public_key.size()) {
    return fail(openssl_error("Ed25519 public key could not be derived"));
  }
  return pair;
}

Result<Ed25519KeyPair> Ed25519KeyPair::generate() {
  auto seed = random_bytes(kEd25519SecretKeySize);
  if (!seed) return propagate(seed);
  std::array<std::uint8_t, kEd25519SecretKeySize> secret{};
  std::copy(seed->begin(), seed->end(), secret.begin());
  auto pair = from_secret_key(secret);
  // Both local copies of the seed are wiped whether or not from_secret_key succeeded; the pair
  // itself still holds the secret.
  OPENSSL_cleanse(seed->data(), seed->size());
  OPENSSL_cleanse(secret.data(), secret.size());
  return pair;
}

Result<Ed25519Signature> Ed25519KeyPair::sign(std::span<const std::uint8_t> message) const {
  // The private key is rebuilt from secret_key on each call; nothing is cached between signatures.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret_key.data(), secret_key.size()));
  if (!key) return fail(openssl_error("Ed25519 key could not be loaded"));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail(openssl_error("Ed25519 signing could not start"));
  }
  Ed25519Signature signature{};
  // In-out length again: the signature must fill exactly 64 bytes or signing counts as failed.
  std::size_t len = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1 ||
      len != signature.size()) {
    return fail(openssl_error("Ed25519 signing failed"));
  }
  return signature;
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
  // A count of zero gives an empty vector without calling RAND_bytes.
  std::vector<std::uint8_t> out(count);
  // RAND_bytes takes an int length; fill in chunks so any size works.
  std::size_t done = 0;
  while (done < count) {
    // For example, INT_MAX + 10 bytes take two calls: INT_MAX bytes, then 10.
    const std::size_t chunk = std::min<std::size_t>(count - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      return fail(openssl_error("secure random source failed"));
    }
    done += chunk;
  }
  return out;
}

namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// GCM's limit on one message: 2^39 - 256 bits.
constexpr std::uint64_t kMaxGcmPlaintext = (std::uint64_t{1} << 36) - 32;

}  // namespace

struct Aes256GcmSealer::State {
  CipherCtx ctx;
};

// Private, so only create builds a sealer, with an initialised context; a moved-from sealer has no
// state and must not seal.
Aes256GcmSealer::Aes256GcmSealer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Aes256GcmSealer::~Aes256GcmSealer() = default;
Aes256GcmSealer::Aes256GcmSealer(Aes256GcmSealer&&) noexcept = default;
Aes256GcmSealer& Aes256GcmSealer::operator=(Aes256GcmSealer&&) noexcept = default;

Result<Aes256GcmSealer> Aes256GcmSealer::create(const Aes256Key& key) {
  auto state = std::make_unique<State>();
  state->ctx.reset(EVP_CIPHER_CTX_new());
  if (!state->ctx) return fail(openssl_error("AES-256-GCM context"));
  // Fixes cipher and key only; the nonce is left unset until each seal supplies one.
  if (EVP_EncryptInit_ex(state->ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    return fail(openssl_error("AES-256-GCM set-up failed"));
  }
  return Aes256GcmSealer(std::move(state));
}

Status Aes256GcmSealer::seal(const AesGcmNonce& nonce, std::string_view plaintext,
                             std::vector<std::uint8_t>& out) {
  // Checked before the context is touched, so an oversized text leaves it unchanged.
  if (plaintext.size() > kMaxGcmPlaintext) return fail("text too long for AES-256-GCM");
  EVP_CIPHER_CTX* ctx = state_->ctx.get();
  // A new nonce on the context that keeps its key schedule.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return fail(openssl_error("AES-256-GCM set-up failed"));
  }
  // A 100-byte text gives 116 bytes: ciphertext in 0..99, tag in 100..115.
  out.resize(plaintext.size() + kAesGcmTagSize);
  std::size_t done = 0;
  while (done < plaintext.size()) {
    // Chunks of at most INT_MAX / 2 keep the int lengths in range; GCM is a stream mode, so len
    // equals chunk and done ends at plaintext.size().
    const std::size_t chunk = std::min<std::size_t>(plaintext.size() - done, INT_MAX / 2);
    int len = 0;
    if (EVP_EncryptUpdate(ctx, out.data() + done, &len,
                          reinterpret_cast<const unsigned char*>(plaintext.data() + done),
                          static_cast<int>(chunk)) != 1) {
      return fail(openssl_error("AES-256-GCM encryption failed"));
    }
    done += static_cast<std::size_t>(len);
  }
  int final_len = 0;
  // For GCM the final step writes no bytes, so the tag is fetched afterwards into the last 16
  // bytes.
  if (EVP_EncryptFinal_ex(ctx, out.data() + done, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                          out.data() + plaintext.size()) != 1) {
    return fail(openssl_error("AES-256-GCM encryption failed"));
  }
  return ok();
}

Status aes256_gcm_encrypt(const Aes256Key& key, const AesGcmNonce& nonce, std::string_view plaintext,
                          std::vector<std::uint8_t>& out) {
  // A fresh sealer per call, so the key schedule is built each time.
  Result<Aes256GcmSealer> sealer = Aes256GcmSealer::create(key);
  if (!sealer) return propagate(sealer);
  return sealer->seal(nonce, plaintext, out);
}

Result<std::string> aes256_gcm_decrypt(const Aes256Key& key, const AesGcmNonce& nonce,
                                       std::span<const std::uint8_t> sealed) {
  // Too short to hold a tag: refused before any context is made.
  if (sealed.size() < kAesGcmTagSize) return fail("AES-256-GCM text shorter than its tag");
  // For example, 116 sealed bytes give a 100-byte text.
  const std::size_t text_size = sealed.size() - kAesGcmTagSize;
  if (text_size > kMaxGcmPlaintext) return fail("text too long for AES-256-GCM");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(openssl_error("AES-256-GCM context"));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return fail(openssl_error("AES-256-GCM set-up failed"));
  }
  std::string out(text_size, '\0');
  std::size_t done = 0;
  while (done < text_size) {
    const std::size_t chunk = std::min<std::size_t>(text_size - done, INT_MAX / 2);
    int len = 0;
    // Only ciphertext bytes are fed; the trailing 16 tag bytes are kept out of decryption.
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + done), &len,
                          sealed.data() + done, static_cast<int>(chunk)) != 1) {
      return fail(openssl_error("AES-256-GCM decryption failed"));
    }
    done += static_cast<std::size_t>(len);
  }
  std::array<std::uint8_t, kAesGcmTagSize> tag{};
  std::copy(sealed.end() - static_cast<std::ptrdiff_t>(kAesGcmTagSize), sealed.end(), tag.begin());
  int final_len = 0;
  // The expected tag must be set before DecryptFinal, which checks it; on mismatch the decrypted
  // bytes in out are discarded and never returned.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize), tag.data()) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + done), &final_len) != 1) {
    return fail("AES-256-GCM tag mismatch");
  }
  return out;
}

}  // namespace quorvi::crypto
