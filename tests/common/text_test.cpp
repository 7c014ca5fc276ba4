#include "common/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace quorvi::text {
namespace {

using quorvi::test::PrintTo;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Utf8Test, ValidityAndLossyDecoding) {
  struct Case {
    std::string input;
    bool valid;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // A lone continuation byte and a truncated sequence each become one replacement.
      {"a\x80z", false, "a\xEF\xBF\xBDz"},
      {"a\xE2\x82z", false, "a\xEF\xBF\xBDz"},
      // Overlong form: C0 is never valid, and each of its two bytes is replaced.
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Surrogate half encoded in UTF-8: ED A0 is refused at the second byte.
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Truncated four-byte sequence at the end: one replacement for the maximal subpart.
      {"x\xF0\x9F\x98", false, "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
    EXPECT_EQ(utf8_lossy(c.input), c.lossy) << c.input;
  }
}

// Lossy decoding one step at a time, the way the decoder is defined: what the block-wise
// decoding must give for every input.
std::string stepwise_lossy(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Decoded d = decode_utf8(bytes, i);
    if (d.code_point) {
      out.append(bytes.substr(i, d.length));
    } else {
      append_utf8(out, 0xFFFD);
    }
    i += d.length;
  }
  return out;
}

// Texts of valid runs (ASCII, other scripts) with ill-formed pieces anywhere, in particular
// across the 16- and 32-byte blocks of the validation: block-wise and in-place decoding give
// the step-by-step result, whatever room the string has for growth.
TEST(Utf8Test, BlockwiseDecodingEqualsStepwise) {
  const std::vector<std::string> pieces{"a",
                                        "plain text ",
                                        "0123456789abcdef0123456789abcdef",
                                        "\xC3\xA9",
                                        "\xE2\x82\xAC",
                                        "\xF0\x9F\x98\x80",
                                        "\x80",
                                        "\xE2\x82",
                                        "\xC0\xAF",
                                        "\xED\xA0\x80",
                                        "\xF4\x90\x80\x80",
                                        "\xFF",
                                        "\xF0\x9F\x98",
                                        "\xC3",
                                        "\xE0\x80",
                                        "\xEF\xBF\xBD"};
  std::mt19937 rng(21);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), count(0, 60);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t n = count(rng);
    for (std::size_t k = 0; k < n; ++k) text += pieces[pick(rng)];
    const std::string expected = stepwise_lossy(text);
    ASSERT_EQ(utf8_lossy(text), expected) << testing::PrintToString(text);
    ASSERT_EQ(is_valid_utf8(text), expected == text) << testing::PrintToString(text);
    for (std::size_t room : {std::size_t{0}, std::size_t{1}, text.size(), 3 * text.size()}) {
      std::string in_place = text;
      in_place.reserve(text.size() + room);
      utf8_lossy_in_place(in_place);
      ASSERT_EQ(in_place, expected) << "room " << room << ": " << testing::PrintToString(text);
    }
  }
}

// Text that is mostly ill-formed, with more subparts than the in-place decode lists, with room
// to spare or without: the same text as the decode into a new string.
TEST(Utf8LossyTest, InPlaceDecodeOfMostlyIllFormedText) {
  for (std::size_t subparts : {std::size_t{65535}, std::size_t{65536}, std::size_t{70000}}) {
    std::string text;
    for (std::size_t k = 0; k < subparts; ++k) text += k % 7 == 0 ? "a\xE0\x80" : "\xFF";
    for (std::size_t room : {std::size_t{0}, 3 * text.size()}) {
      std::string in_place = text;
      in_place.reserve(text.size() + room);
      utf8_lossy_in_place(in_place);
      ASSERT_EQ(in_place, utf8_lossy(text)) << subparts << " subparts, room " << room;
    }
  }
}

// Many ill-formed subparts, around the number the in-place decode lists at once and far past
// it, spread through valid text or back to back (where one piece of the list ends right where
// the next begins): the step-by-step result, in the string's own buffer when it has the room,
// in a larger one when it has not.
struct ManySubpartsCase {
  const char* name;
  std::size_t subparts;
  bool back_to_back;
  bool spare_room;
};

class InPlaceManySubpartsTest : public testing::TestWithParam<ManySubpartsCase> {};

TEST_P(InPlaceManySubpartsTest, DecodesInItsOwnBufferLikeTheStepwiseDecode) {
  const ManySubpartsCase& c = GetParam();
  // Each piece is one maximal ill-formed subpart of one, two or three bytes, also when the
  // next piece follows it directly.
  const std::vector<std::string> ill_formed{"\xE2\x82", "\xFF", "\xF0\x9F\x98", "\xC3"};
  std::string text;
  for (std::size_t k = 0; k < c.subparts; ++k) {
    if (!c.back_to_back) text += k % 3 == 0 ? "a\xC3\xA9 " : "xy";
    text += ill_formed[k % ill_formed.size()];
  }
  const std::string expected = stepwise_lossy(text);
  std::size_t replacements = 0;
  for (std::size_t at = 0; (at = expected.find("\xEF\xBF\xBD", at)) != std::string::npos; at += 3)
    ++replacements;
  ASSERT_EQ(replacements, c.subparts);

  std::string in_place = text;
  in_place.shrink_to_fit();
  if (c.spare_room) in_place.reserve(expected.size());
  const char* const buffer = in_place.data();
  const std::size_t capacity = in_place.capacity();
  ASSERT_EQ(c.spare_room, capacity >= expected.size());
  utf8_lossy_in_place(in_place);
  ASSERT_TRUE(in_place == expected);
  if (c.spare_room) {
    EXPECT_EQ(in_place.data(), buffer);
    EXPECT_EQ(in_place.capacity(), capacity);
  }
}

const ManySubpartsCase kManySubpartsCases[] = {
    {"spread_65535_room", 65535, false, true},
    {"spread_65535_no_room", 65535, false, false},
    {"spread_65536_room", 65536, false, true},
    {"spread_65536_no_room", 65536, false, false},
    {"spread_65537_room", 65537, false, true},
    {"spread_65537_no_room", 65537, false, false},
    {"spread_1000000_room", 1000000, false, true},
    {"spread_1000000_no_room", 1000000, false, false},
    {"back_to_back_65535_room", 65535, true, true},
    {"back_to_back_65536_room", 65536, true, true},
    {"back_to_back_65537_room", 65537, true, true},
    {"back_to_back_65537_no_room", 65537, true, false},
    {"back_to_back_131073_room", 131073, true, true},
    {"back_to_back_1000000_room", 1000000, true, true},
    {"back_to_back_1000000_no_room", 1000000, true, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, InPlaceManySubpartsTest, testing::ValuesIn(kManySubpartsCases),
                         test::CaseName{});

// Texts for the in-place decode, around and past pieces of 65,536 bytes.
constexpr std::size_t kPiece = 65536;

// Prose saved as ISO-8859-1: about one accented letter (a lone byte of 0x80 or more, each its
// own ill-formed subpart) in 45 bytes, cut to `size`.
std::string latin1_prose(std::size_t size) {
  const std::string_view unit =
      "Le comit\xE9 a examin\xE9 la proposition et d\xE9"
      "cid\xE9 de reporter la r\xE9union. The report shows steady growth in all regions, "
      "with costs kept under control. Die Lieferung verz\xF6gert sich um zwei Wochen. ";
  std::string out;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// `unit` again and again, cut to `size`.
std::string repeated(std::string_view unit, std::size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// Latin-1 prose of `pieces` pieces whose last bytes are `before` and whose next piece begins
// with `after`, so that a sequence is cut, or runs on, at each border.
std::string with_borders(std::size_t pieces, std::string_view before, std::string_view after) {
  std::string out = latin1_prose(pieces * kPiece + 100);
  for (std::size_t p = 1; p <= pieces; ++p) {
    out.replace(p * kPiece - before.size(), before.size(), before);
    out.replace(p * kPiece, after.size(), after);
  }
  return out;
}

struct InPlaceTextCase {
  const char* name;
  std::string (*text)();
};

// The in-place decode of each text gives the text the decode into a buffer gives, in a string
// with no room after its text, one byte too little for the decoded text, exactly enough, the
// room a scan reserves (a sixteenth), or far more: in its own buffer whenever the decoded text
// fits in its capacity, in a larger one when it does not.
class InPlaceAgreesWithIntoTest : public testing::TestWithParam<InPlaceTextCase> {};

TEST_P(InPlaceAgreesWithIntoTest, InEveryRoom) {
  const std::string text = GetParam().text();
  std::string expected;
  utf8_lossy_into(text, expected);
  ASSERT_TRUE(expected == stepwise_lossy(text));
  ASSERT_NE(expected, text);
  const struct {
    const char* name;
    std::size_t capacity;
  } rooms[] = {
      {"none", text.size()},           {"one byte short", std::max(text.size(), expected.size() - 1)},
      {"exact", expected.size()},      {"a sixteenth", text.size() + text.size() / 16 + 64},
      {"ample", 3 * text.size() + 64},
  };
  for (const auto& room : rooms) {
    SCOPED_TRACE(room.name);
    std::string in_place;
    in_place.reserve(room.capacity);
    in_place.assign(text);
    const char* const buffer = in_place.data();
    const std::size_t capacity = in_place.capacity();
    utf8_lossy_in_place(in_place);
    ASSERT_TRUE(in_place == expected) << "decoded " << in_place.size() << " bytes, " << expected.size()
                                      << " expected, capacity " << capacity;
    const bool fits = expected.size() <= capacity;
    EXPECT_EQ(in_place.data() == buffer, fits) << "capacity " << capacity;
    if (fits) {
      EXPECT_EQ(in_place.capacity(), capacity);
    }
  }
}

const InPlaceTextCase kInPlaceTextCases[] = {
    {"dense_latin1_just_past_one_piece", [] { return latin1_prose(kPiece + 1); }},
    {"dense_latin1_across_three_pieces", [] { return latin1_prose(3 * kPiece + 45); }},
    {"dense_latin1_of_a_million_bytes", [] { return latin1_prose(1 << 20); }},
    // Growth of twice the text: the shift is outgrown several times before the end.
    {"every_byte_ill_formed_past_one_piece", [] { return std::string(kPiece + 1, '\xFF'); }},
    // The first ill-formed byte a piece in: only what follows it moves.
    {"valid_piece_then_ill_formed_piece",
     [] { return repeated("plain text ", kPiece) + std::string(kPiece, '\x80'); }},
    // Sequences cut at each border, a two-byte and a three-byte maximal subpart, and a valid
    // four-byte character across each border.
    {"truncated_three_byte_at_piece_borders", [] { return with_borders(3, "\xE2\x82", "x"); }},
    {"truncated_four_byte_at_piece_borders", [] { return with_borders(3, "\xF0\x9F\x98", "x"); }},
    {"four_byte_across_piece_borders", [] { return with_borders(3, "\xF0\x9F", "\x98\x80"); }},
    {"stray_continuations_after_piece_borders", [] { return with_borders(3, "\xC3\xA9", "\x80\xBF"); }},
    // An encoded surrogate is three one-byte subparts; U+D7FF beside it is valid.
    {"dense_surrogates",
     [] { return repeated("ab\xED\xA0\x80 cd \xED\x9F\xBF\xED\xBF\xBF efgh ", 3 * kPiece); }},
    {"dense_overlongs",
     [] {
       return repeated("a\xC0\xAF b\xC1\xBF c\xE0\x80\xAF d\xF0\x80\x80\xAF e\xE0\x9F\xBF  ", 2 * kPiece + 7);
     }},
    // Valid four-byte characters beside ones above U+10FFFF (four subparts), cut ones (one
    // subpart of three bytes, which grows nothing) and lone lead bytes.
    {"four_byte_sequences",
     [] {
       return repeated(
           "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xF4\x90\x80\x80 \xF0\x9F\x98x \xF5\x80\x80\x80 \xF8 ",
           2 * kPiece + 3);
     }},
    // Subparts of three bytes only: the decoded text is as long as the text, so it needs no
    // room at all.
    {"subparts_that_do_not_grow",
     [] {
       const std::string_view unit = "text \xF0\x9F\x98 and \xF4\x8F\xBF.";
       return repeated(unit, unit.size() * 4000);
     }},
    // Other scripts right beside ill-formed bytes: well-formed characters copied while the
    // writing is close behind the reading.
    {"other_scripts_beside_ill_formed",
     [] {
       return repeated(
           "\xD0\x9E\xFF\xE4\xBD\xA0\x80\xF0\x9F\x98\x80\xC3z\xE2\x82\xAC\xC3\x80\xE2\x80\x94\xBF",
           kPiece + 9);
     }},
    {"ill_formed_at_both_ends", [] { return "\xFF" + latin1_prose(kPiece) + "\xF0\x9F\x98"; }},
    {"short_text", [] { return std::string("a\xFFz\xE2\x82"); }},
};
INSTANTIATE_TEST_SUITE_P(Cases, InPlaceAgreesWithIntoTest, testing::ValuesIn(kInPlaceTextCases),
                         test::CaseName{});

// Decoding into a buffer used before: only the decoded text, in that buffer when it is large
// enough.
TEST(Utf8LossyTest, IntoABufferUsedBefore) {
  std::string out(1000, 'z');
  const char* const buffer = out.data();
  utf8_lossy_into(
      "a\xFF\xE2\x82"
      "b",
      out);
  EXPECT_EQ(out,
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(out.data(), buffer);
  utf8_lossy_into("valid \xC3\xA9", out);
  EXPECT_EQ(out, "valid \xC3\xA9");
  utf8_lossy_into("", out);
  EXPECT_EQ(out, "");
  const std::string many(5000, '\x80');
  utf8_lossy_into(many, out);
  EXPECT_EQ(out, stepwise_lossy(many));
}

TEST(JsonQuotedTest, EscapesAndUtf8Handling) {
  struct Case {
    std::string name;
    std::string input;
    JsonEscaping escaping;
    std::string expected;
  };
  const JsonEscaping keep_bytes{.escape_delete = true, .replace_invalid_utf8 = false};
  const std::vector<Case> cases = {
      {"named escapes", "q\"b\\\b\t\n\f\r/", {}, "\"q\\\"b\\\\\\b\\t\\n\\f\\r/\""},
      {"other controls as u00XX", std::string("\0\x01\x1f", 3), {}, "\"\\u0000\\u0001\\u001f\""},
      {"DEL kept in JSON", "a\x7f", {}, "\"a\x7f\""},
      {"DEL escaped on request", "a\x7f", keep_bytes, "\"a\\u007f\""},
      {"valid UTF-8 kept", "é😀", {}, "\"é😀\""},
      {"invalid subparts replaced",
       "a\xff\xe2\x82"
       "b",
       {},
       "\"a\uFFFD\uFFFDb\""},
      {"invalid bytes kept on request",
       "a\xff\xe2\x82"
       "b",
       keep_bytes,
       "\"a\xff\xe2\x82"
       "b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix:";
    append_json_quoted(out, c.input, c.escaping);
    EXPECT_EQ(out, "prefix:" + c.expected);
  }
}

TEST(TrimTest, UnicodeWhiteSpaceAtEitherEnd) {
  // U+00A0 no-break space, U+3000 ideographic space, U+2028 line separator, U+0085 next line.
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", lsep = "\xE2\x80\xA8", nel = "\xC2\x85";
  const std::string s = " \t\n" + nbsp + ideo + "a b" + lsep + nel + "\r\v\f";
  EXPECT_EQ(trim(s), "a b");
  EXPECT_EQ(trim_start(s), "a b" + lsep + nel + "\r\v\f");
  EXPECT_EQ(trim_end(s), " \t\n" + nbsp + ideo + "a b");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(trim(""), "");
  // Not White_Space: zero width space U+200B and the byte-order mark U+FEFF stay.
  EXPECT_EQ(trim("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
  // A multi-byte character whose last byte looks like white space elsewhere is kept whole.
  EXPECT_EQ(trim_end("x\xC3\xA0"), "x\xC3\xA0");
  // Invalid bytes are no white space and stop the trimming.
  EXPECT_EQ(trim(" \x80 "), "\x80");
}

TEST(CaseTest, AsciiAndUnicode) {
  EXPECT_EQ(ascii_lower("AbC-\xC3\x89"), "abc-\xC3\x89");
  EXPECT_EQ(ascii_upper("aBc-\xC3\xA9"), "ABC-\xC3\xA9");
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));

  EXPECT_EQ(unicode_lower("CHROME.EXE"), "chrome.exe");
  EXPECT_EQ(unicode_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ -> été
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),         // ΟΔΟΣ: final sigma
            "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  EXPECT_EQ(unicode_lower("I"), "i");  // root locale, not Turkish
  EXPECT_EQ(unicode_upper("stra\xC3\x9F"
                          "e"),
            "STRASSE");  // ß grows to SS
  EXPECT_EQ(unicode_upper("web1-\xC3\xA9"), "WEB1-\xC3\x89");
  EXPECT_EQ(unicode_lower(""), "");
  // Invalid bytes pass through unchanged around mapped letters.
  EXPECT_EQ(unicode_lower("A\xFF"
                          "B"),
            "a\xFF"
            "b");
  // A long text that grows beyond the first buffer guess.
  const std::string many_eszett = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xC3\x9F";
    return s;
  }();
  EXPECT_EQ(unicode_upper(many_eszett), std::string(400, 'S'));
}

TEST(HexTest, EncodesLowerCaseAndRoundTrips) {
  const std::vector<std::uint8_t> data = {0x00, 0x01, 0xAB, 0xFF};
  EXPECT_EQ(hex_encode(data), "0001abff");
  EXPECT_EQ(hex_encode(std::string_view("\x10z")), "107a");
  EXPECT_EQ(hex_decode("0001abff").value(), data);
  EXPECT_EQ(hex_decode("0001ABFF").value(), data);
  EXPECT_TRUE(hex_decode("").value().empty());
}

TEST(HexTest, DecodeErrorTexts) {
  struct Case {
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Odd length wins over invalid characters.
      {"abc", "Odd number of digits"},
      {"zzz", "Odd number of digits"},
      {"ag", "Invalid character 'g' at position 1"},
      {"00g0", "Invalid character 'g' at position 2"},
      {"0 ", "Invalid character ' ' at position 1"},
      {"0'", "Invalid character '\\'' at position 1"},
      {"0\\", "Invalid character '\\\\' at position 1"},
      {"0\n", "Invalid character '\\n' at position 1"},
      {std::string("0\x01", 2), "Invalid character '\\u{1}' at position 1"},
      {std::string("0\0", 2), "Invalid character '\\0' at position 1"},
      // A non-ASCII byte is shown as the character with that code, position in bytes.
      {"\xC3\xA9", "Invalid character '\xC3\x83' at position 0"},
      {"0\x80", "Invalid character '\\u{80}' at position 1"},
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().what(), c.error);
  }
}

TEST(Base64Test, EncodesStandardAlphabetWithPadding) {
  // RFC 4648 section 10.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded).value(), bytes_of(plain)) << encoded;
  }
  const std::vector<std::uint8_t> high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64_decode("+/+/").value(), high);
}

TEST(Base64Test, StrictDecodingRefuses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zg=", "Invalid input length."},
      {"Zg", "Invalid input length."},
      {" Zm9v", "Invalid input length."},
      {"Zm9v ", "Invalid input length."},
      {"Zm-v", "Invalid symbol 45, offset 2."},  // URL-safe alphabet
      {"Zm9\n", "Invalid symbol 10, offset 3."},
      {"Zg==Zm9v", "Invalid padding"},  // padding before the end
      {"Z===", "Invalid padding"},
      {"Zm=v", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // non-zero trailing bits
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& [input, error] : cases) {
    auto r = base64_decode(input);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().what(), error) << input;
  }
}

TEST(PercentEncodeTest, KeepsOnlyUnreserved) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a b/c?d=e&f%"), "a%20b%2Fc%3Fd%3De%26f%25");
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode(""), "");
}

}  // namespace
}  // namespace quorvi::text
