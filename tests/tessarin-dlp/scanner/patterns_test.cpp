#include "tessarin-dlp/scanner/patterns.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bench/dlp_corpus.h"
#include "common/text.h"
#include "tessarin-dlp/scanner/char_classes.h"
#include "tessarin-dlp/scanner/iban.h"
#include "tests/support/case_name.h"
#include "tests/tessarin-dlp/scanner/reference_matcher.h"

namespace quorvi::dlp {
namespace {

using quorvi::test::PrintTo;

std::vector<std::string> matched_texts(DetectorId id, std::string_view text) {
  const auto table = build_detector_table();
  std::vector<std::string> out;
  for (const Match& m : (*table)[static_cast<std::size_t>(id)].pattern.find_all(text)) {
    out.emplace_back(text.substr(m.begin, m.end - m.begin));
  }
  return out;
}

struct MatchCase {
  const char* name;
  DetectorId detector;
  std::string text;
  std::vector<std::string> matches;
};

class DetectorMatchTest : public testing::TestWithParam<MatchCase> {};

TEST_P(DetectorMatchTest, FindsExactlyTheseMatches) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(matched_texts(c.detector, c.text), c.matches);
}

const std::string kAzure86 = std::string(40, 'A') + std::string(40, 'b') + "+/1234";

const MatchCase kMatchCases[] = {
    {"card_four_groups", DetectorId::kCreditCard, "card 4539 1488 0343 6467 ok", {"4539 1488 0343 6467"}},
    {"card_hyphens", DetectorId::kCreditCard, "4539-1488-0343-6467.", {"4539-1488-0343-6467"}},
    {"card_two_blanks_split", DetectorId::kCreditCard, "4539 1488  0343 6467", {}},
    {"card_twelve_digits", DetectorId::kCreditCard, "453914880343", {}},
    {"card_twenty_digits", DetectorId::kCreditCard, "45391488034364671234", {}},
    {"card_accented_neighbour", DetectorId::kCreditCard, "é4539148803436467", {}},
    {"card_nbsp_neighbours", DetectorId::kCreditCard, "\u00A04539148803436467\u00A0", {"4539148803436467"}},
    {"card_arabic_indic_digits",
     DetectorId::kCreditCard,
     "\u0664\u0665\u0663\u0669\u0661\u0664\u0668\u0668\u0660\u0663"
     "\u0664\u0663\u0666\u0664\u0666\u0667",
     {"\u0664\u0665\u0663\u0669\u0661\u0664\u0668\u0668\u0660\u0663\u0664\u0663\u0666\u0664\u0666\u0667"}},
    {"card_combining_mark_after", DetectorId::kCreditCard, "4539148803436467\u0301", {}},
    {"card_shorter_when_followed_by_separator",
     DetectorId::kCreditCard,
     "1234567890123456789 0123",
     {"1234567890123456789"}},
    {"iban_groups",
     DetectorId::kIban,
     "IBAN FR76 3000 6000 0112 3456 7890 189.",
     {"FR76 3000 6000 0112 3456 7890 189"}},
    {"iban_lower_case", DetectorId::kIban, "fr76 3000 6000 0112 3456 7890 189", {}},
    {"iban_takes_following_caps",
     DetectorId::kIban,
     "FR7630006000011234567890189 XYZ",
     {"FR7630006000011234567890189 XYZ"}},
    {"nir_with_spaces", DetectorId::kFrenchNir, "NIR 1 85 05 78006 084 36 fin", {"1 85 05 78006 084 36"}},
    {"nir_thin_space",
     DetectorId::kFrenchNir,
     "2\u200985\u200905\u200978006\u200908436",
     {"2\u200985\u200905\u200978006\u200908436"}},
    {"nir_sixteen_digits", DetectorId::kFrenchNir, "1234567890123456", {}},
    {"email_three_times", DetectorId::kEmail, "a@b.fr a@b.fr, a@b.fr", {"a@b.fr", "a@b.fr", "a@b.fr"}},
    {"email_accented_tld_end", DetectorId::kEmail, "jean@exemple.comé", {}},
    {"email_starts_at_dot", DetectorId::kEmail, "x@a.com.y@b.com", {"x@a.com", ".y@b.com"}},
    {"email_last_dot_wins", DetectorId::kEmail, "me@mail.example.org1", {"me@mail.example"}},
    {"phone_dots", DetectorId::kPhoneFr, "tel 01.23.45.67.89.", {"01.23.45.67.89"}},
    {"phone_mixed_separators", DetectorId::kPhoneFr, "06 12-34.5678", {"06 12-34.5678"}},
    {"phone_letter_after", DetectorId::kPhoneFr, "0612345678x", {}},
    {"aws_key", DetectorId::kAwsKey, "key=AKIAIOSFODNN7EXAMPLE;", {"AKIAIOSFODNN7EXAMPLE"}},
    {"aws_key_too_long", DetectorId::kAwsKey, "AKIAIOSFODNN7EXAMPLEX", {}},
    {"gcp_key_hyphen_then_blank", DetectorId::kGcpKey, "AIza" + std::string(34, 'x') + "- ", {}},
    {"gcp_key", DetectorId::kGcpKey, "k: AIza" + std::string(35, 'Q') + " ", {"AIza" + std::string(35, 'Q')}},
    {"azure_needs_word_after", DetectorId::kAzureKey, kAzure86 + "==x", {kAzure86 + "=="}},
    {"azure_at_end", DetectorId::kAzureKey, kAzure86 + "==", {}},
    {"azure_before_blank", DetectorId::kAzureKey, kAzure86 + "== ", {}},
    {"jwt",
     DetectorId::kJwt,
     "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NSJ9.SflKxwRJSMeKKF2QT4fw ok",
     {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NSJ9.SflKxwRJSMeKKF2QT4fw"}},
    {"jwt_third_part_backs_off_to_boundary",
     DetectorId::kJwt,
     "eyJaaaaaaaaaaaa.eyJbbbbbbbbbbbb.cccccccccccc-dddé",
     {"eyJaaaaaaaaaaaa.eyJbbbbbbbbbbbb.cccccccccccc-"}},
    {"pem_rsa",
     DetectorId::kPrivateKeyBlock,
     "x-----BEGIN RSA PRIVATE KEY-----\nMII",
     {"-----BEGIN RSA PRIVATE KEY-----"}},
    {"pem_plain",
     DetectorId::kPrivateKeyBlock,
     "-----BEGIN PRIVATE KEY-----",
     {"-----BEGIN PRIVATE KEY-----"}},
    {"pem_closing_only", DetectorId::kPrivateKeyBlock, "-----END PRIVATE KEY-----", {}},
    {"pem_lower_type", DetectorId::kPrivateKeyBlock, "-----BEGIN rsa PRIVATE KEY-----", {}},
    {"pem_label_goes_on", DetectorId::kPrivateKeyBlock, "-----BEGIN PRIVATE KEY BLOB-----", {}},
    {"api_key_quoted",
     DetectorId::kGenericApiKey,
     "API-KEY = \"abcdefghij0123456789\"",
     {"API-KEY = \"abcdefghij0123456789\""}},
    {"api_key_short_value", DetectorId::kGenericApiKey, "api_key=abcdefghij012345678", {}},
    {"bearer_colon",
     DetectorId::kGenericApiKey,
     "Bearer: abcdefghij0123456789xyz",
     {"Bearer: abcdefghij0123456789xyz"}},
    {"secret_kelvin_sign",
     DetectorId::kGenericApiKey,
     "secret_\u212Aey:abcdefghij0123456789",
     {"secret_\u212Aey:abcdefghij0123456789"}},
    {"access_token_nbsp",
     DetectorId::kGenericApiKey,
     "access_token\u00A0=\u00A0abcdefghij0123456789",
     {"access_token\u00A0=\u00A0abcdefghij0123456789"}},
    {"api_key_word_inside_word", DetectorId::kGenericApiKey, "myapi_key=abcdefghij0123456789", {}},
    {"api_key_with_aws_value",
     DetectorId::kGenericApiKey,
     "api_key=AKIAIOSFODNN7EXAMPLE",
     {"api_key=AKIAIOSFODNN7EXAMPLE"}},
};
INSTANTIATE_TEST_SUITE_P(Cases, DetectorMatchTest, testing::ValuesIn(kMatchCases), quorvi::test::CaseName{});

TEST(DetectorTable, HasTheElevenDetectorsInOrder) {
  const auto table = build_detector_table();
  std::vector<std::string_view> names;
  for (const auto& d : *table) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"CREDIT_CARD", "IBAN", "FRENCH_NIR", "EMAIL", "PHONE_FR",
                                                  "AWS_KEY", "GCP_KEY", "AZURE_KEY", "JWT",
                                                  "PRIVATE_KEY_BLOCK", "GENERIC_API_KEY"}));
  for (std::size_t k = 0; k < table->size(); ++k)
    EXPECT_EQ(static_cast<std::size_t>((*table)[k].pattern.id()), k);
}

struct ValidationCase {
  const char* name;
  std::string_view detector;
  std::string_view text;
  bool valid;
};

class ValidationTest : public testing::TestWithParam<ValidationCase> {};

TEST_P(ValidationTest, ChecksTheCandidate) {
  EXPECT_EQ(validate_match(GetParam().detector, GetParam().text), GetParam().valid);
}

const ValidationCase kValidationCases[] = {
    {"luhn_valid_groups", "CREDIT_CARD", "4539 1488 0343 6467", true},
    {"luhn_one_digit_changed", "CREDIT_CARD", "4539 1488 0343 6468", false},
    {"luhn_thirteen_digits", "CREDIT_CARD", "4222222222222", true},
    {"luhn_twelve_digits", "CREDIT_CARD", "422222222222", false},
    {"luhn_other_script_digits", "CREDIT_CARD",
     "\u0664\u0665\u0663\u0669\u0661\u0664\u0668\u0668\u0660\u0663\u0664"
     "\u0663\u0666\u0664\u0666\u0667",
     false},
    {"iban_french", "IBAN", "FR76 3000 6000 0112 3456 7890 189", true},
    {"iban_german", "IBAN", "DE89370400440532013000", true},
    {"iban_check_digits_wrong", "IBAN", "DE88370400440532013000", false},
    {"iban_lower_case_accepted", "IBAN", "de89370400440532013000", true},
    {"iban_too_short", "IBAN", "DE8937040044053", false},
    {"iban_with_trailing_caps", "IBAN", "FR7630006000011234567890189 XYZ", false},
    {"iban_other_script_digits", "IBAN", "FR\u0667\u0666 3000 6000 0112 3456 7890 189", false},
    {"iban_digit_first", "IBAN", "1R7630006000011234567890189", false},
    {"email_unchecked", "EMAIL", "anything", true},
};
INSTANTIATE_TEST_SUITE_P(Cases, ValidationTest, testing::ValuesIn(kValidationCases),
                         quorvi::test::CaseName{});

TEST(CountAcceptedMatches, CountsEachDetectorOnItsOwn) {
  const auto table = build_detector_table();
  const std::string text =
      "pay 4539 1488 0343 6467 and 4539 1488 0343 6468, api_key=AKIAIOSFODNN7EXAMPLE, mail a@b.fr a@b.fr";
  const auto counts = count_accepted_matches(*table, text);
  EXPECT_EQ(counts[static_cast<std::size_t>(DetectorId::kCreditCard)], 1U);
  EXPECT_EQ(counts[static_cast<std::size_t>(DetectorId::kAwsKey)], 1U);
  EXPECT_EQ(counts[static_cast<std::size_t>(DetectorId::kGenericApiKey)], 1U);
  EXPECT_EQ(counts[static_cast<std::size_t>(DetectorId::kEmail)], 2U);
  EXPECT_EQ(counts[static_cast<std::size_t>(DetectorId::kIban)], 0U);
}

TEST(CountAcceptedMatches, NirAndCardOverlap) {
  const auto table = build_detector_table();
  // 13 digits starting with 1, Luhn-valid: both detectors count it; 16 digits are no NIR.
  const auto counts = count_accepted_matches(*table, "1000000000009 1234567890123452");
  EXPECT_EQ(counts[static_cast<std::size_t>(DetectorId::kFrenchNir)], 1U);
  EXPECT_EQ(counts[static_cast<std::size_t>(DetectorId::kCreditCard)], 2U);
}

// Random texts built from pieces that provoke each detector, compared with the reference.
struct Alphabet {
  const char* name;
  DetectorId detector;
  std::vector<std::string> pieces;
};

class DifferentialTest : public testing::TestWithParam<Alphabet> {};

TEST_P(DifferentialTest, AgreesWithTheReferenceMatcher) {
  const Alphabet& a = GetParam();
  const auto table = build_detector_table();
  std::mt19937 rng(1234);
  // Up to about 400 bytes: texts beyond the 256-byte chunks of the candidate search too.
  std::uniform_int_distribution<std::size_t> pick(0, a.pieces.size() - 1), length(1, 120);
  for (int round = 0; round < 1000; ++round) {
    std::string text;
    const std::size_t n = length(rng);
    for (std::size_t k = 0; k < n; ++k) text += a.pieces[pick(rng)];
    const auto real = (*table)[static_cast<std::size_t>(a.detector)].pattern.find_all(text);
    const auto expected = test::reference_find_all(a.detector, text);
    ASSERT_EQ(real, expected) << "text: " << text;
  }
}

const std::vector<std::string> kUnicodeNeighbours{"é", "\u0663", "\u00A0", "\u0301", "\u2003", "_"};

std::vector<std::string> with_neighbours(std::vector<std::string> pieces) {
  pieces.insert(pieces.end(), kUnicodeNeighbours.begin(), kUnicodeNeighbours.end());
  return pieces;
}

const Alphabet kAlphabets[] = {
    {"card", DetectorId::kCreditCard,
     with_neighbours({"1", "4", "7", "9", "0", "12", "3456", " ", "-", "a", "  "})},
    {"iban", DetectorId::kIban,
     with_neighbours({"FR", "7", "6", "A", "Z", "12", " ", "3000", "b", "DE89", "X"})},
    {"nir", DetectorId::kFrenchNir, with_neighbours({"1", "2", "3", "85", "056", " ", "\u2009", "\t", "a"})},
    {"email", DetectorId::kEmail,
     with_neighbours({"a", "B", "1", ".", "_", "%", "+", "-", "@", "com", "fr", " ", "x.y"})},
    {"phone", DetectorId::kPhoneFr, with_neighbours({"0", "1", "6", "12", "34", " ", ".", "-", "x", "00"})},
    {"aws", DetectorId::kAwsKey,
     with_neighbours({"AKIA", "ABCDEFGH", "01234567", "ABCDEFGH01234567", "Z", "9", "a", " ", "-"})},
    {"gcp", DetectorId::kGcpKey,
     with_neighbours({"AIza", "abcdefghij", "ABCDEFGHIJKLMNO", "0123456789abcdefghijABCDEFGHIJKLMNO", "-",
                      "_", "0", " ", "z", "AI"})},
    {"azure", DetectorId::kAzureKey,
     with_neighbours({"ABCDEFGHIJ0123456789abcdefghij", "+", "/", "==", "=", "x", " ", "Q"})},
    {"jwt", DetectorId::kJwt,
     with_neighbours({"eyJ", "abcde", "ABCDE12345", ".", "-", "_", " ", "J", "eyJhbGciOi."})},
    {"pem", DetectorId::kPrivateKeyBlock,
     with_neighbours(
         {"-----BEGIN ", "RSA ", "EC ", "PGP ", "PRIVATE KEY-----", "-", "PRIVATE ", "KEY", "x"})},
    {"api_key", DetectorId::kGenericApiKey,
     with_neighbours({"api", "API", "_", "-", "key", "\u212Aey", "secret", "\u017Fecret", "bearer", "access",
                      "token", ":", "=", " ", "\"", "'", "abcdefghij", "0123456789", "x"})},
};
INSTANTIATE_TEST_SUITE_P(Alphabets, DifferentialTest, testing::ValuesIn(kAlphabets),
                         quorvi::test::CaseName{});

}  // namespace
}  // namespace quorvi::dlp

namespace quorvi::dlp {
namespace {

// Every decimal digit of every script can start a card number, wherever it falls in the text
// (the byte test that finds candidates must not miss one).
TEST(CardNumberCandidates, EveryDecimalDigitCanStartOne) {
  const auto table = build_detector_table();
  const DetectorPattern& card = (*table)[static_cast<std::size_t>(DetectorId::kCreditCard)].pattern;
  std::size_t digits_seen = 0;
  for (char32_t c = 0x80; c < 0x20000; ++c) {
    if (!chars::is_digit(c)) continue;
    ++digits_seen;
    std::string number;
    for (int k = 0; k < 16; ++k) text::append_utf8(number, c);
    // Inside the first block, across a block's end, and across the first 256-byte chunk's end.
    for (std::size_t offset : {std::size_t{1}, std::size_t{15}, std::size_t{250}, std::size_t{300}}) {
      const std::string text = std::string(offset, ' ') + number + " ";
      EXPECT_EQ(card.find_all(text), (std::vector<Match>{{offset, offset + number.size()}}))
          << "U+" << std::hex << static_cast<std::uint32_t>(c) << " at " << std::dec << offset;
    }
  }
  EXPECT_GT(digits_seen, 500U);
}

}  // namespace
}  // namespace quorvi::dlp

namespace quorvi::dlp {
namespace {

// `rounds` texts of `min_pieces` to `max_pieces` pieces drawn with `seed`, each through one pass
// of all eleven detectors: every detector's matches are those of the reference.
void expect_one_pass_agrees_with_reference(const std::vector<std::string>& pieces, unsigned seed, int rounds,
                                           std::size_t min_pieces, std::size_t max_pieces) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), length(min_pieces, max_pieces);
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    const std::size_t n = length(rng);
    for (std::size_t k = 0; k < n; ++k) text += pieces[pick(rng)];
    std::array<std::vector<Match>, kDetectorCount> real;
    for_each_match(text, kAllDetectors,
                   [&](DetectorId id, Match m) { real[static_cast<std::size_t>(id)].push_back(m); });
    for (std::size_t d = 0; d < kDetectorCount; ++d) {
      ASSERT_EQ(real[d], test::reference_find_all(static_cast<DetectorId>(d), text))
          << "detector " << d << ": " << text;
    }
  }
}

// All eleven run together in one pass over texts that mix every alphabet: each detector's
// matches are still those of the reference.
TEST(DifferentialAllDetectors, OnePassAgreesWithTheReferencePerDetector) {
  std::vector<std::string> pieces;
  for (const Alphabet& a : kAlphabets) pieces.insert(pieces.end(), a.pieces.begin(), a.pieces.end());
  expect_one_pass_agrees_with_reference(pieces, 99, 300, 1, 200);
}

// Texts of a few KiB, made mostly of numbers as logs, CSV exports and base64 hold them, go
// through the block scan, where most digits are set aside by bit tests: every detector's
// matches are still those of the reference.
TEST(DifferentialAllDetectors, LongNumericTextsAgreeWithTheReference) {
  const std::vector<std::string> pieces{"2026-12-13", "T14:05:20.123Z",
                                        "1532.75",    ",",
                                        ";",          " ",
                                        "  ",         "-",
                                        ".",          "\t",
                                        "\n",         "4539 1488 0343 6467",
                                        "4539",       "1488",
                                        "0343",       "01 23 45 67 89",
                                        "0612345678", "1 85 05 78 006 084 36",
                                        "FR76",       "3000",
                                        "AB",         "Z",
                                        "x",          "_",
                                        "a1",         "QUJDREVG",
                                        "R0hJSktM",   "\u0663\u0664",
                                        "\uFF11",     "\u0967",
                                        "é",          "\u00A0",
                                        "\u2009",     "@",
                                        "=",          ":"};
  expect_one_pass_agrees_with_reference(pieces, 2121, 60, 100, 700);
}

}  // namespace
}  // namespace quorvi::dlp

namespace quorvi::dlp {
namespace {

// The block searches (the widest the processor runs, and 16-byte blocks) find exactly what
// looking at every byte finds, on texts long enough for many chunks of blocks: workstation text
// (prose, CSV, JSON logs, code, base64), texts made of the pieces of every detector, numbers
// of every kind, and random bytes.
struct SearchCase {
  const char* name;
  std::string (*make)(std::mt19937& rng);
  bool finds_some = true;  // some of the texts have matches
};

std::string from_pieces(std::mt19937& rng, const std::vector<std::string>& pieces, std::size_t bytes) {
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string text;
  while (text.size() < bytes) text += pieces[pick(rng)];
  return text;
}

std::string random_bytes(std::mt19937& rng, std::string_view alphabet, std::size_t bytes) {
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (std::size_t k = 0; k < bytes; ++k) text += alphabet[pick(rng)];
  return text::utf8_lossy(text);
}

std::size_t some_length(std::mt19937& rng) {
  return std::uniform_int_distribution<std::size_t>(300, 3000)(rng);
}

const SearchCase kSearchCases[] = {
    {"workstation_text",
     [](std::mt19937& rng) {
       std::string text = bench::mixed_corpus(20000, {.seed = rng()}).substr(rng() % 4000, some_length(rng));
       text.insert(rng() % text.size(), " tel 01 23 45 67 89, carte 4539 1488 0343 6467 ");
       return text::utf8_lossy(text);
     }},
    {"every_alphabet",
     [](std::mt19937& rng) {
       std::vector<std::string> pieces;
       for (const Alphabet& a : kAlphabets) pieces.insert(pieces.end(), a.pieces.begin(), a.pieces.end());
       return from_pieces(rng, pieces, some_length(rng));
     }},
    {"numbers",
     [](std::mt19937& rng) {
       return from_pieces(rng,
                          {"2026-12-13",
                           "14:05",
                           "1532.75",
                           ",",
                           " ",
                           "  ",
                           "-",
                           ".",
                           "\t",
                           "\n",
                           "\r\n",
                           "4539 1488 0343 6467",
                           "4539-1488-0343-6467",
                           "0612345678",
                           "06 12 34 56 78",
                           "06.12.34.56.78",
                           "1 85 05 78 006 084 36",
                           "2850578006084",
                           "FR76",
                           "3000",
                           "AB",
                           "x",
                           "_",
                           "a1",
                           "\u0663\u0664",
                           "\uFF11",
                           "\uFFFD",
                           "\uFFFD\uFF11",
                           "\u0967",
                           "\u00A0",
                           "\u2009",
                           "0",
                           "1",
                           "2",
                           "12",
                           "123",
                           "1234567",
                           "INV-",
                           "id=",
                           "@",
                           "=="},
                          some_length(rng));
     }},
    {"random_bytes",
     [](std::mt19937& rng) {
       return random_bytes(
           rng, "0123456789 -.\t\n:=@_AIKJBazyrnRE\"'\x80\xC2\xA0\xD9\xA3\xE0\xA5\xA6\xEF\xBC\x91\xBF\xF0",
           some_length(rng));
     }},
    {"random_ascii",
     [](std::mt19937& rng) {
       std::string all;
       for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
       return random_bytes(rng, all, some_length(rng));
     },
     false},
};

class BlockSearchTest : public testing::TestWithParam<SearchCase> {};

std::array<std::vector<Match>, kDetectorCount> matches_by(std::string_view text, CandidateSearch search) {
  std::array<std::vector<Match>, kDetectorCount> found;
  for_each_match(
      text, kAllDetectors, [&](DetectorId id, Match m) { found[static_cast<std::size_t>(id)].push_back(m); },
      search);
  return found;
}

TEST_P(BlockSearchTest, FindsWhatByteByByteFinds) {
  std::mt19937 rng(4711);
  std::size_t matches = 0;
  for (int round = 0; round < 60; ++round) {
    const std::string text = GetParam().make(rng);
    const auto expected = matches_by(text, CandidateSearch::kByteByByte);
    for (const auto& m : expected) matches += m.size();
    ASSERT_EQ(matches_by(text, CandidateSearch::kFastest), expected) << "text: " << text;
    ASSERT_EQ(matches_by(text, CandidateSearch::kNarrowBlocks), expected) << "text: " << text;
  }
  EXPECT_EQ(matches > 0, GetParam().finds_some);
}

// A number whose digits include another script's digit followed by a separator, where the
// block search looks for candidates (from the first chunk on, across a word's and a chunk's
// end): its run of digits goes on through the separator.
TEST(BlockSearch, RunsOfDigitsGoOnAfterAnotherScriptsDigit) {
  for (std::string number : {"1\u0967 234567890123", "1 8\u0665 05 78 006 084 36", "06 1\u0662 34 56 78"}) {
    for (std::size_t offset : {std::size_t{1}, std::size_t{60}, std::size_t{250}, std::size_t{700}}) {
      const std::string text = std::string(offset, ' ') + number + std::string(1000, ' ');
      const auto expected = matches_by(text, CandidateSearch::kByteByByte);
      std::size_t starting_there = 0;
      for (const auto& found : expected) {
        for (const Match& m : found) starting_there += m.begin == offset ? 1 : 0;
      }
      EXPECT_GT(starting_there, 0U) << number;
      EXPECT_EQ(matches_by(text, CandidateSearch::kFastest), expected) << number << " at " << offset;
      EXPECT_EQ(matches_by(text, CandidateSearch::kNarrowBlocks), expected) << number << " at " << offset;
    }
  }
}

// A number whose first digit is fullwidth (EF BC ..) right after U+FFFD (EF BF BD), which
// the block search passes over, or after a character ending in BF: its start is still found,
// wherever the number falls in a word.
TEST(BlockSearch, AFullwidthDigitAfterAReplacementCharacterStillStartsANumber) {
  for (std::string before : {"\uFFFD", "\uFFFD\uFFFD", "\u00BF", "\u00BF\uFFFD"}) {
    for (std::string number : {"\uFF14539 1488 0343 6467", "\uFF14\uFF15\uFF13\uFF19 1488 0343 6467"}) {
      for (std::size_t offset = 50; offset < 70; ++offset) {
        const std::string text =
            std::string(offset - before.size(), ' ') + before + number + std::string(1000, ' ');
        const auto expected = matches_by(text, CandidateSearch::kByteByByte);
        std::size_t starting_there = 0;
        for (const auto& found : expected) {
          for (const Match& m : found) starting_there += m.begin == offset ? 1 : 0;
        }
        EXPECT_GT(starting_there, 0U) << number << " at " << offset;
        EXPECT_EQ(matches_by(text, CandidateSearch::kFastest), expected) << number << " at " << offset;
        EXPECT_EQ(matches_by(text, CandidateSearch::kNarrowBlocks), expected) << number << " at " << offset;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, BlockSearchTest, testing::ValuesIn(kSearchCases), quorvi::test::CaseName{});

}  // namespace
}  // namespace quorvi::dlp
