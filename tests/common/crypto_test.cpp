/*
 * Tests the crypto module against fixed expected outputs: SHA-256 by one call, by pieces and over
 * files; Ed25519 verification, signing from a seed and fresh key pairs; random bytes; and
 * AES-256-GCM sealing and opening. Hex literals become byte vectors or fixed-size arrays through
 * unhex and unhex_array, which the signature tests use to build keys and signatures. Failing calls
 * are checked through the error's message and its list of causes.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "tests/support/temp_dir.h"

namespace quorvi::crypto {
namespace {

// Takes the decoded bytes with value(), so every literal passed in is meant to be valid hex.
std::vector<std::uint8_t> unhex(std::string_view hex) { return text::hex_decode(hex).value(); }

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view hex) {
  auto bytes = unhex(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  // Copying min(N, size) bytes keeps the write inside out when the hex is too long. A short input
  // leaves a zero-filled tail, and the EXPECT_EQ above reports the wrong length without stopping
  // the test.
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(text::hex_encode(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Test, IncrementalMatchesOneShot) {
  const std::string data = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 hasher;
  // The 56-byte string is fed in eight 7-byte pieces (offsets 0, 7, …, 49). The result must equal
  // the digest of the whole string at once.
  for (std::size_t i = 0; i < data.size(); i += 7) hasher.update(std::string_view(data).substr(i, 7));
  EXPECT_EQ(hasher.finish_hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256Test, FileLargerThanOneReadBuffer) {
  test::TempDir dir;
  // One million 'a': spans many read blocks and ends in a partial one.
  const auto path = dir.write("big.bin", std::string(1'000'000, 'a'));
  auto digest = sha256_file_hex(path);
  ASSERT_TRUE(digest) << digest.error().report();
  EXPECT_EQ(*digest, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  // An empty file must hash like the empty string in KnownDigests.
  EXPECT_EQ(sha256_file_hex(dir.write("empty", "")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256Test, UnreadableFileIsAnErrorNamingThePath) {
  test::TempDir dir;
  const auto missing = dir.path() / "missing.bin";
  auto r = sha256_file_hex(missing);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find(missing.string()), std::string::npos);
  // causes() lists the lower errors beneath the top message; here it is the single OS error text.
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
  // A directory opens but cannot be read.
  EXPECT_FALSE(sha256_file_hex(dir.path()));
}

struct Rfc8032Vector {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, tests 1 and 2.
const Rfc8032Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519Test, Rfc8032VectorsVerifyAndTamperingFails) {
  // Test 2's key is the wrong key for test 1's signature. The guard further down skips it for test
  // 2, where it would be the right key.
  const auto other_key = unhex_array<32>(kVectors[1].public_key);
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.public_key);
    const auto key = unhex_array<32>(v.public_key);
    auto message = unhex(v.message);
    const auto signature = unhex_array<64>(v.signature);
    EXPECT_TRUE(ed25519_verify(key, message, signature));

    // Any flipped bit in the signature, in the key or in the message fails.
    for (std::size_t byte : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
      auto bad = signature;
      bad[byte] ^= 0x01;
      EXPECT_FALSE(ed25519_verify(key, message, bad)) << "signature byte " << byte;
    }
    auto bad_key = key;
    // Flips the top bit of byte 5 of the public key.
    bad_key[5] ^= 0x80;
    EXPECT_FALSE(ed25519_verify(bad_key, message, signature));
    auto longer = message;
    longer.push_back(0x00);
    // A message that differs only by one trailing zero byte must not verify.
    EXPECT_FALSE(ed25519_verify(key, longer, signature));
    if (v.public_key != std::string_view(kVectors[1].public_key)) {
      EXPECT_FALSE(ed25519_verify(other_key, message, signature));
    }
  }
  // Signature of test 2 with the key of test 1.
  EXPECT_FALSE(ed25519_verify(unhex_array<32>(kVectors[0].public_key), unhex(kVectors[1].message),
                              unhex_array<64>(kVectors[1].signature)));
}

TEST(Ed25519Test, SigningFromSeedReproducesVectors) {
  for (const auto& v : kVectors) {
    // The public key derived from the 32-byte seed must match the vector's. Because Ed25519
    // signing is deterministic, the signature must then match byte for byte.
    auto pair = Ed25519KeyPair::from_secret_key(unhex_array<32>(v.secret));
    ASSERT_TRUE(pair) << pair.error().report();
    EXPECT_EQ(text::hex_encode(pair->public_key), v.public_key);
    auto signature = pair->sign(unhex(v.message));
    ASSERT_TRUE(signature);
    EXPECT_EQ(text::hex_encode(*signature), v.signature);
  }
}

TEST(Ed25519Test, GeneratedKeysSignAndVerify) {
  auto a = Ed25519KeyPair::generate();
  auto b = Ed25519KeyPair::generate();
  ASSERT_TRUE(a && b);
  // Two generated pairs must have different public keys.
  EXPECT_NE(a->public_key, b->public_key);
  const std::string text = R"({"id":"c1","action":"block_ip"})";
  // A byte view over the string's characters; text must outlive message.
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
  auto signature = a->sign(message);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(ed25519_verify(a->public_key, message, *signature));
  EXPECT_FALSE(ed25519_verify(b->public_key, message, *signature));
}

TEST(RandomTest, ReturnsRequestedLengthAndVaries) {
  // A zero length gives an empty vector and no error.
  EXPECT_TRUE(random_bytes(0).value().empty());
  auto x = random_bytes(32).value();
  auto y = random_bytes(32).value();
  EXPECT_EQ(x.size(), 32u);
  // Two 32-byte draws would be equal only by chance.
  EXPECT_NE(x, y);
}

// The published zero-key AES-GCM test vectors (cases 13 and 14), then a round trip
// and a tampered tag.
TEST(Aes256Gcm, KnownVectorsRoundTripAndTamper) {
  const Aes256Key key{};
  const AesGcmNonce nonce{};
  std::vector<std::uint8_t> sealed;
  // With an empty plaintext, sealed holds only the 16-byte tag, shown as 32 hex characters.
  ASSERT_TRUE(aes256_gcm_encrypt(key, nonce, "", sealed));
  EXPECT_EQ(text::hex_encode(sealed), "530f8afbc74536b9a963b4f1c4cb738b");
  // Sixteen plaintext bytes seal to 32 bytes: ciphertext, then tag. The expected value is exact,
  // so sealed is overwritten rather than appended to.
  ASSERT_TRUE(aes256_gcm_encrypt(key, nonce, std::string(16, '\0'), sealed));
  EXPECT_EQ(text::hex_encode(sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  // A sealer built once from the key must produce output that the one-call decrypt accepts.
  Result<Aes256GcmSealer> sealer = Aes256GcmSealer::create(key);
  ASSERT_TRUE(sealer);
  AesGcmNonce other{};
  other[11] = 1;
  ASSERT_TRUE(sealer->seal(other, "rule text", sealed));
  EXPECT_EQ(aes256_gcm_decrypt(key, other, sealed), "rule text");
  // The same bytes opened with a different nonce fail authentication.
  EXPECT_FALSE(aes256_gcm_decrypt(key, nonce, sealed));
  sealed.back() ^= 1;
  // Flipping the last byte, which lies in the tag, makes decryption fail.
  EXPECT_FALSE(aes256_gcm_decrypt(key, other, sealed));
}

}  // namespace
}  // namespace quorvi::crypto
