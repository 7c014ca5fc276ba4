#include "tessarin-dlp/scanner/patterns.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <type_traits>

#include "tessarin-dlp/scanner/byte_classes.h"
#include "tessarin-dlp/scanner/char_classes.h"
#include "tessarin-dlp/scanner/iban.h"

namespace quorvi::dlp {
namespace {

using chars::boundary;
using chars::word_before;

constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

bool ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char32_t c) { return ascii_upper(c) || ascii_lower(c) || ascii_digit(c); }

// The classes of the patterns, one function each.
bool is_one_or_two(char32_t c) { return c == '1' || c == '2'; }
bool is_zero(char32_t c) { return c == '0'; }
bool is_one_to_nine(char32_t c) { return c >= '1' && c <= '9'; }
bool is_phone_separator(char32_t c) { return c == ' ' || c == '.' || c == '-'; }
bool is_iban_body(char32_t c) { return ascii_upper(c) || ascii_digit(c) || c == ' '; }
bool is_aws_body(char32_t c) { return ascii_upper(c) || ascii_digit(c); }
bool is_base64url(char32_t c) { return ascii_alnum(c) || c == '_' || c == '-'; }
bool is_base64(char32_t c) { return ascii_alnum(c) || c == '+' || c == '/'; }
bool is_equals(char32_t c) { return c == '='; }
bool is_email_local(char32_t c) {
  return ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_email_domain(char32_t c) { return ascii_alnum(c) || c == '.' || c == '-'; }
// [A-Za-z0-9_\-] under simple case folding: also the long s (folds to s) and the Kelvin sign
// (folds to k).
bool is_api_value(char32_t c) { return is_base64url(c) || c == 0x017F || c == 0x212A; }
// A character of the generic key words under simple case folding, as its lower-case ASCII
// letter; 0 for anything else.
char fold_key_char(char32_t c) {
  if (ascii_upper(c)) return static_cast<char>(c - 'A' + 'a');
  if (ascii_lower(c) || c == '_' || c == '-') return static_cast<char>(c);
  if (c == 0x017F) return 's';
  if (c == 0x212A) return 'k';
  return 0;
}

// One step of a pattern made of classes with counted repetition: `min` to `max` characters of
// `cls`, greedy.
struct Piece {
  bool (*cls)(char32_t);
  std::uint8_t min;
  std::uint8_t max;
};
constexpr std::size_t kMaxRepeat = 86;

// Matches the pieces at `pos`, greedy with backtracking, followed by "\b". The pieces of each
// pattern bound the characters looked at, so one attempt costs a constant.
std::optional<std::size_t> match_pieces(std::string_view t, const Piece* pieces, std::size_t count,
                                        std::size_t pos) {
  if (count == 0) {
    if (boundary(t, pos)) return pos;
    return std::nullopt;
  }
  const Piece& piece = pieces[0];
  std::array<std::size_t, kMaxRepeat + 1> ends;  // only the first taken + 1 are written and read
  ends[0] = pos;
  std::size_t taken = 0, at = pos;
  while (taken < piece.max && at < t.size()) {
    const chars::CodePoint cp = chars::at(t, at);
    if (!piece.cls(cp.value)) break;
    at += cp.length;
    ends[++taken] = at;
  }
  for (std::size_t k = taken + 1; k-- > piece.min;) {
    if (auto end = match_pieces(t, pieces + 1, count - 1, ends[k])) return end;
  }
  return std::nullopt;
}

template <std::size_t N>
std::optional<std::size_t> match_pieces(std::string_view t, const std::array<Piece, N>& pieces,
                                        std::size_t pos) {
  return match_pieces(t, pieces.data(), N, pos);
}

constexpr std::array<Piece, 3> kIban{{{ascii_upper, 2, 2}, {chars::is_digit, 2, 2}, {is_iban_body, 11, 30}}};
constexpr std::array<Piece, 11> kFrenchNir{{{is_one_or_two, 1, 1},
                                            {chars::is_space, 0, 1},
                                            {chars::is_digit, 2, 2},
                                            {chars::is_space, 0, 1},
                                            {chars::is_digit, 2, 2},
                                            {chars::is_space, 0, 1},
                                            {chars::is_digit, 2, 5},
                                            {chars::is_space, 0, 1},
                                            {chars::is_digit, 3, 3},
                                            {chars::is_space, 0, 1},
                                            {chars::is_digit, 2, 2}}};
constexpr std::array<Piece, 10> kPhoneFr{{{is_zero, 1, 1},
                                          {is_one_to_nine, 1, 1},
                                          {is_phone_separator, 0, 1},
                                          {chars::is_digit, 2, 2},
                                          {is_phone_separator, 0, 1},
                                          {chars::is_digit, 2, 2},
                                          {is_phone_separator, 0, 1},
                                          {chars::is_digit, 2, 2},
                                          {is_phone_separator, 0, 1},
                                          {chars::is_digit, 2, 2}}};
constexpr std::array<Piece, 1> kAwsBody{{{is_aws_body, 16, 16}}};
constexpr std::array<Piece, 1> kGcpBody{{{is_base64url, 35, 35}}};
constexpr std::array<Piece, 2> kAzure{{{is_base64, 86, 86}, {is_equals, 2, 2}}};

constexpr std::string_view kPemOpening = "-----BEGIN ";
constexpr std::string_view kPemLabel = "PRIVATE KEY-----";
constexpr std::array<std::string_view, 5> kPemTypes{"RSA ", "EC ", "DSA ", "OPENSSH ", "PGP "};
constexpr std::array<std::string_view, 10> kApiKeyWords{
    "apikey",     "api_key",     "api-key",      "secretkey",    "secret_key",
    "secret-key", "accesstoken", "access_token", "access-token", "bearer"};
constexpr std::size_t kLongestApiKeyWord = 12;

// What a byte may start or anchor.
enum Trigger : std::uint8_t {
  kNone,
  kAsciiDigit,
  kNonAsciiLead,  // a multi-byte character: may be a digit of another script
  kAt,            // EMAIL, anchored on its "@"
  kColon,         // GENERIC_API_KEY, anchored on its ":" or "="
  kEquals,        // GENERIC_API_KEY, and AZURE_KEY's closing "=="
  kLetterJ,       // JWT's "eyJ"
  kLetterK,       // AWS_KEY's prefix
  kLetterZ,       // GCP_KEY's prefix
  kLetterB,       // PRIVATE_KEY_BLOCK's "-----BEGIN "
};

constexpr std::array<Trigger, 256> make_triggers() {
  std::array<Trigger, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = kAsciiDigit;
  for (int c = 0xC2; c <= 0xF4; ++c) t[static_cast<std::size_t>(c)] = kNonAsciiLead;
  t['@'] = kAt;
  t[':'] = kColon;
  t['='] = kEquals;
  t['J'] = kLetterJ;
  t['K'] = kLetterK;
  t['z'] = kLetterZ;
  t['B'] = kLetterB;
  return t;
}
constexpr std::array<Trigger, 256> kTriggers = make_triggers();

// The candidates of 64 bytes at a time are worked out from the classes of their bytes
// (byte_classes.h) by shifts of whole words: an anchor character where the byte before it
// allows a match ("J" after "y", "K" after "A", "z" after "I", "B" after "-", ":" or "=" after
// a key word's last letter or white space, "=="), the first byte of a multi-byte character that
// can be a digit, and digits that do not follow a digit or a lower-case letter (after which no
// number can start, and no IBAN has its first digit). Of those digits, few can start a match:
// see Scanner::digit_candidates for how most are set aside by bit tests alone. The bits may
// mark more bytes than can start a match (each is looked at again), never fewer.
using classes::ByteClasses;

// The bits of `word` moved up by `k` (1 to 63) bytes, the top bits of `before` coming in: for
// each byte, the bit of the byte `k` before it.
std::uint64_t back(std::uint64_t word, std::uint64_t before, unsigned k) {
  return (word << k) | (before >> (64 - k));
}
// For each byte, the bit of the byte after it.
std::uint64_t ahead(std::uint64_t word, std::uint64_t after) { return (word >> 1) | (after << 63); }
// The 64 bits of the pair of words (word, after) from bit `at` (< 64) on.
std::uint64_t bits_from(std::uint64_t word, std::uint64_t after, unsigned at) {
  return at == 0 ? word : (word >> at) | (after << (64 - at));
}
// The bytes of `word` from which `kCount` (at most 64) bytes in a row are set, `after` going on,
// given that `kHave` bytes in a row are set from each of the bytes set.
template <unsigned kCount, unsigned kHave = 1>
std::uint64_t runs_of(std::uint64_t word, std::uint64_t after) {
  if constexpr (kHave >= kCount) {
    return word;
  } else {
    // Runs of `kHave` from each byte and from `kStep` bytes on make runs of `kHave + kStep`.
    constexpr unsigned kStep = std::min(kHave, kCount - kHave);
    return runs_of<kCount, kHave + kStep>(word & bits_from(word, after, kStep), after & (after >> kStep));
  }
}
// The set bits of `bits`, without the processor's instruction (which not every processor of
// the architecture has).
unsigned count_bits(std::uint64_t bits) {
  bits -= (bits >> 1) & 0x5555555555555555ULL;
  bits = (bits & 0x3333333333333333ULL) + ((bits >> 2) & 0x3333333333333333ULL);
  bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<unsigned>((bits * 0x0101010101010101ULL) >> 56);
}
// The `count` low bits (at most 64).
std::uint64_t low_bits(unsigned count) {
  return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

// The bytes through which a run of digits goes on, with `separators` the separators a detector
// takes between digits: a digit, a byte above 0x7F (which may be part of another script's
// digit or white space), or a separator right after either.
std::uint64_t joined(const ByteClasses& before, const ByteClasses& word, std::uint64_t separators) {
  const std::uint64_t digit_or_high = word.digit | word.high;
  return digit_or_high | (separators & back(digit_or_high, before.digit | before.high, 1));
}
// A card number takes a blank or "-", a telephone number a blank, "-" or ".".
std::uint64_t number_separators(const ByteClasses& c) { return c.space | c.dash_dot; }
// A NIR takes white space (of which the multi-byte kinds are above 0x7F).
std::uint64_t nir_separators(const ByteClasses& c) { return c.space | c.control; }
// What a ":" or "=" of GENERIC_API_KEY may follow: a key word's last letter or white space.
std::uint64_t before_assignment(const ByteClasses& c) { return c.key_end | c.space | c.control | c.high; }
// What no number and no IBAN's first digit can follow.
std::uint64_t number_blocking(const ByteClasses& c) { return c.digit | c.lower; }

// The end of the run of `cls` characters (all ASCII) starting at a position. Queries come in
// increasing order, so remembering the last run measured keeps the total work linear.
class RunCache {
 public:
  explicit RunCache(bool (*cls)(char32_t)) : cls_(cls) {}
  std::size_t end_from(std::string_view t, std::size_t pos) {
    if (from_ != kNoPosition && pos >= from_ && pos <= end_) return end_;
    std::size_t e = pos;
    while (e < t.size() && cls_(static_cast<unsigned char>(t[e]))) ++e;
    from_ = pos;
    end_ = e;
    return e;
  }

 private:
  bool (*cls_)(char32_t);
  std::size_t from_ = kNoPosition, end_ = 0;
};

class Scanner {
 public:
  Scanner(std::string_view text, DetectorSet wanted, const std::function<void(DetectorId, Match)>& on_match)
      : t_(text), wanted_(wanted), on_match_(on_match) {}

  void run(CandidateSearch search) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(t_.data());
    const std::size_t n = t_.size();
    std::size_t done = 0;
    if (search != CandidateSearch::kByteByByte) {
      if (const classes::Classifier classify =
              classes::classifier(search == CandidateSearch::kNarrowBlocks)) {
        done = scan_chunks(bytes, n, classify);
      }
    }
    for (std::size_t at = done; at < n; ++at) handle(bytes, at);
  }

 private:
  static constexpr std::size_t kChunk = 256;
  static constexpr std::size_t kWords = kChunk / 64;

  // Looks at the bytes the classes of a chunk mark, a chunk at a time (the classes of a chunk
  // and of the word after it are found before any byte is handled); returns where the bytes
  // left to look at one by one begin. `next` keeps a multi-byte character from being looked
  // at again.
  std::size_t scan_chunks(const unsigned char* bytes, std::size_t n, classes::Classifier classify) {
    if (n < kChunk + 64) return 0;
    // words[0] is the word before the chunk, words[1 .. kWords] the chunk's, then the word
    // after. Before the text, line feeds stand in.
    std::array<ByteClasses, kWords + 2> words;
    words[0].control = ~std::uint64_t{0};
    classify(bytes, 1, &words[1]);
    std::size_t chunk = 0, next = 0;
    for (; chunk + kChunk + 64 <= n; chunk += kChunk) {
      classify(bytes + chunk + 64, kWords, &words[2]);
      std::array<std::uint64_t, kWords> marks;
      mark_chunk(words, bytes + chunk, marks);
      for (std::size_t w = 0; w < kWords; ++w) {
        for (std::uint64_t bits = marks[w]; bits != 0; bits &= bits - 1) {
          std::size_t at = chunk + 64 * w + static_cast<std::size_t>(std::countr_zero(bits));
          if (at < next) continue;
          handle(bytes, at);
          next = at + 1;
        }
      }
      words[0] = words[kWords];
      words[1] = words[kWords + 1];
    }
    return std::max(chunk, next);
  }

  // The bytes of each word of a chunk that are to be handled.
  static void mark_chunk(const std::array<ByteClasses, kWords + 2>& words, const unsigned char* chunk_bytes,
                         std::array<std::uint64_t, kWords>& marks) {
    std::array<std::uint64_t, kWords + 2> numbers{}, nirs{};
    for (std::size_t k = 1; k < words.size(); ++k) {
      numbers[k] = joined(words[k - 1], words[k], number_separators(words[k]));
      nirs[k] = joined(words[k - 1], words[k], nir_separators(words[k]));
    }
    for (std::size_t w = 0; w < kWords; ++w) {
      const ByteClasses &before = words[w], &word = words[w + 1], &after = words[w + 2];
      const std::uint64_t assignment =
          ((word.colon | word.equals) & back(before_assignment(word), before_assignment(before), 1)) |
          (word.equals & ahead(word.equals, after.equals));
      const std::uint64_t hit =
          word.anchor | assignment | (word.prefix_letter & back(word.prefix_before, before.prefix_before, 1));
      const std::uint64_t blocking = number_blocking(word), blocking_before = number_blocking(before);
      const std::uint64_t digits = word.digit & ~back(blocking, blocking_before, 1);
      // Digits that may be the first of an IBAN: after two upper-case letters that follow no
      // ASCII word character, and before a digit or a byte above 0x7F.
      const std::uint64_t iban = digits & back(word.upper, before.upper, 1) &
                                 back(word.upper, before.upper, 2) & ~back(blocking, blocking_before, 3) &
                                 ahead(word.digit | word.high, after.digit | after.high);
      const Runs runs{numbers[w + 1], numbers[w + 2], nirs[w + 1], nirs[w + 2],
                      word.digit,     after.digit,    word.high,   after.high};
      marks[w] = hit | iban | digit_candidates(digits & ~iban, runs, chunk_bytes + 64 * w);
    }
  }

  // The bits of a word and of the word after it that tell how far runs of digits go.
  struct Runs {
    std::uint64_t numbers, numbers_after;  // joined by a card's or telephone number's separators
    std::uint64_t nirs, nirs_after;        // joined by white space
    std::uint64_t digit, digit_after;
    std::uint64_t high, high_after;
  };

  // The digits of a word (at `word_bytes`, followed by the next word) from which a card number
  // (13 to 19 digits, single blanks or "-" between them), a NIR (1 or 2, then 11 to 14 digits,
  // single white space between groups) or a telephone number (0, 1 to 9, then 8 digits, single
  // blanks, "." or "-" between pairs) may follow. Most are set aside for the whole word at
  // once by asking for ten or twelve joined bytes; the few left are counted.
  static std::uint64_t digit_candidates(std::uint64_t digits, const Runs& r,
                                        const unsigned char* word_bytes) {
    if (digits == 0) return 0;
    digits &= runs_of<10>(r.numbers, r.numbers_after) | runs_of<12>(r.nirs, r.nirs_after);
    std::uint64_t keep = 0;
    for (std::uint64_t left = digits; left != 0; left &= left - 1) {
      const auto at = static_cast<unsigned>(std::countr_zero(left));
      if (may_start_number(r, word_bytes, at)) keep |= left & (~left + 1);
    }
    return keep;
  }

  // Whether the digit at byte `at` of a word may start a card number, a NIR or a telephone
  // number, by the digits in its runs (a byte above 0x7F in a run may be anything).
  static bool may_start_number(const Runs& r, const unsigned char* word_bytes, unsigned at) {
    const std::uint64_t digit = bits_from(r.digit, r.digit_after, at),
                        high = bits_from(r.high, r.high_after, at);
    // At least `count` digits in the run of at least as many bytes from `at` in `run_bits`.
    auto enough = [&](std::uint64_t run_bits, unsigned count) {
      const auto run = static_cast<unsigned>(std::countr_one(run_bits));
      if (run < count) return false;
      const std::uint64_t within = low_bits(run);
      return (high & within) != 0 || count_bits(digit & within) >= count;
    };
    const std::uint64_t numbers = bits_from(r.numbers, r.numbers_after, at);
    if (enough(numbers, 13)) return true;
    const unsigned char first = word_bytes[at], second = word_bytes[at + 1];
    if (first == '0' && second >= '1' && second <= '9' && enough(numbers, 10)) return true;
    return (first == '1' || first == '2') && enough(bits_from(r.nirs, r.nirs_after, at), 12);
  }

  // The byte at `i` as a trigger; a multi-byte character moves `i` to its last byte.
  void handle(const unsigned char* bytes, std::size_t& i) {
    switch (kTriggers[bytes[i]]) {
      case kNone:
        break;
      case kAsciiDigit:
        on_digit(i, bytes[i]);
        break;
      case kNonAsciiLead: {
        const chars::CodePoint cp = chars::at(t_, i);
        if (chars::is_digit(cp.value)) on_digit(i, cp.value);
        i += cp.length - 1;
        break;
      }
      case kAt:
        email(i);
        break;
      case kEquals:
        if (i + 1 < t_.size() && bytes[i + 1] == '=') azure_key(i);
        generic_api_key(i);
        break;
      case kColon:
        generic_api_key(i);
        break;
      case kLetterJ:
        if (i >= 2) jwt(i - 2);
        break;
      case kLetterK:
        if (i >= 1) fixed_prefix_key(DetectorId::kAwsKey, i - 1, "AKIA", kAwsBody);
        break;
      case kLetterZ:
        if (i >= 2) fixed_prefix_key(DetectorId::kGcpKey, i - 2, "AIza", kGcpBody);
        break;
      case kLetterB:
        if (i >= 5) private_key_block(i - 5);
        break;
    }
  }

  // Whether detector `id` is run and may start a match at `start` (after its previous match).
  bool open(DetectorId id, std::size_t start) const {
    return (wanted_ & detector_bit(id)) != 0 && start >= next_[static_cast<std::size_t>(id)];
  }
  void emit(DetectorId id, std::size_t begin, std::size_t end) {
    next_[static_cast<std::size_t>(id)] = end;
    on_match_(id, Match{begin, end});
  }

  // A digit at `i`: the start of a card number, a NIR or a telephone number, or the first
  // digit of an IBAN two letters further left. All need "\b" before their first character,
  // which is a word character, so a word character before `i` rules them out.
  void on_digit(std::size_t i, char32_t digit) {
    // Most digits follow a digit or a lower-case letter: nothing can start there.
    if (i > 0) {
      const auto prev = static_cast<unsigned char>(t_[i - 1]);
      if (prev < 0x80 && chars::is_word(prev) && !ascii_upper(prev)) return;
    }
    if (i >= 2 && ascii_upper(static_cast<unsigned char>(t_[i - 2])) &&
        ascii_upper(static_cast<unsigned char>(t_[i - 1])) && open(DetectorId::kIban, i - 2) &&
        !word_before(t_, i - 2)) {
      if (auto end = match_pieces(t_, kIban, i - 2)) emit(DetectorId::kIban, i - 2, *end);
    }
    const DetectorSet starting = detector_bit(DetectorId::kCreditCard) |
                                 detector_bit(DetectorId::kFrenchNir) | detector_bit(DetectorId::kPhoneFr);
    if ((wanted_ & starting) == 0 || word_before(t_, i) || !ten_digits_ahead(i)) return;
    if (open(DetectorId::kCreditCard, i)) card(i);
    if (is_one_or_two(digit) && open(DetectorId::kFrenchNir, i)) {
      if (auto end = match_pieces(t_, kFrenchNir, i)) emit(DetectorId::kFrenchNir, i, *end);
    }
    if (digit == '0' && open(DetectorId::kPhoneFr, i)) {
      if (auto end = match_pieces(t_, kPhoneFr, i)) emit(DetectorId::kPhoneFr, i, *end);
    }
  }

  // Whether at least ten digits follow from `i` in groups joined by single separators: card
  // numbers, NIRs and telephone numbers all need that many. A cheap byte test that says yes
  // whenever it meets a multi-byte character (another script's digit or white space).
  bool ten_digits_ahead(std::size_t i) const {
    std::size_t digits = 0;
    bool after_digit = false;
    for (; i < t_.size() && digits < 10; ++i) {
      const auto b = static_cast<unsigned char>(t_[i]);
      if (b >= 0x80) return true;
      if (b >= '0' && b <= '9') {
        ++digits;
        after_digit = true;
      } else if (after_digit && (b == ' ' || b == '-' || b == '.' || (b >= 0x09 && b <= 0x0D))) {
        after_digit = false;
      } else {
        break;
      }
    }
    return digits >= 10;
  }

  // \b(?:\d[ -]?){12,18}\d\b. A blank or hyphen can only be taken when a digit follows it,
  // so the j-th digit sits at one place; the greedy match ends after the most digits (at most
  // 19) that are followed by a non-word character.
  void card(std::size_t s) {
    std::array<std::size_t, 20> digit_end{};
    std::size_t digits = 0, at = s;
    while (digits < 19) {
      const chars::CodePoint cp = chars::at(t_, at);
      if (!chars::is_digit(cp.value)) break;
      at += cp.length;
      digit_end[++digits] = at;
      if (at >= t_.size() || digits == 19) break;
      const char next = t_[at];
      if ((next == ' ' || next == '-') && at + 1 < t_.size() && chars::is_digit(chars::at(t_, at + 1).value))
        ++at;
      if (at >= t_.size()) break;
    }
    for (std::size_t j = digits; j >= 13; --j) {
      if (!chars::word_at(t_, digit_end[j])) {
        emit(DetectorId::kCreditCard, s, digit_end[j]);
        return;
      }
    }
  }

  // \b[local]+@[domain]+\.[A-Za-z]{2,}\b, anchored on the "@" at `a`. The local part runs up
  // to the "@" (the class has no "@"), so the match starts at the leftmost position of the run
  // before it that has a word boundary; the domain part is the same for every start.
  void email(std::size_t a) {
    if ((wanted_ & detector_bit(DetectorId::kEmail)) == 0) return;
    const std::size_t floor = next_[static_cast<std::size_t>(DetectorId::kEmail)];
    std::size_t run = a;
    while (run > floor && is_email_local(static_cast<unsigned char>(t_[run - 1]))) --run;
    if (run == a) return;
    const std::size_t end = email_domain_end(a + 1);
    if (end == kNoPosition) return;
    for (std::size_t s = run; s < a; ++s) {
      if (boundary(t_, s)) {
        emit(DetectorId::kEmail, s, end);
        return;
      }
    }
  }

  // [A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b from `from`: greedy, so the last point of the domain run
  // that has at least one character before it and two or more letters after it, those letters
  // followed by a non-word character.
  std::size_t email_domain_end(std::size_t from) const {
    std::size_t best = kNoPosition;
    std::size_t i = from;
    while (i < t_.size() && is_email_domain(static_cast<unsigned char>(t_[i]))) {
      if (t_[i] == '.' && i > from) {
        std::size_t letters_end = i + 1;
        while (letters_end < t_.size() && (ascii_upper(static_cast<unsigned char>(t_[letters_end])) ||
                                           ascii_lower(static_cast<unsigned char>(t_[letters_end])))) {
          ++letters_end;
        }
        if (letters_end - (i + 1) >= 2 && !chars::word_at(t_, letters_end)) best = letters_end;
        i = letters_end;
        continue;
      }
      ++i;
    }
    return best;
  }

  // (?i)\b(?:api[_\-]?key|secret[_\-]?key|access[_\-]?token|bearer)\s*[:=]\s*['"]?
  // [A-Za-z0-9_\-]{20,}['"]?, anchored on its ":" or "=" at `c`: white space and the key word
  // are read backwards from there (no key word is the end of another, so at most one fits),
  // then the value forwards.
  void generic_api_key(std::size_t c) {
    if ((wanted_ & detector_bit(DetectorId::kGenericApiKey)) == 0) return;
    std::size_t w = c;
    while (w > 0) {
      const chars::CodePoint cp = chars::before(t_, w);
      if (!chars::is_space(cp.value)) break;
      w -= cp.length;
    }
    // Every key word ends in y, n or r (key, token, bearer), in either case.
    if (w == 0) return;
    const char last = static_cast<char>(t_[w - 1] | 0x20);
    if (last != 'y' && last != 'n' && last != 'r') return;
    const std::size_t s = api_key_word_start(w);
    if (s == kNoPosition || !open(DetectorId::kGenericApiKey, s) || word_before(t_, s)) return;
    std::size_t at = c + 1;
    while (at < t_.size()) {
      const chars::CodePoint cp = chars::at(t_, at);
      if (!chars::is_space(cp.value)) break;
      at += cp.length;
    }
    auto is_quote = [&](std::size_t i) { return i < t_.size() && (t_[i] == '\'' || t_[i] == '"'); };
    if (is_quote(at)) ++at;
    std::size_t value_chars = 0;
    while (at < t_.size()) {
      const chars::CodePoint cp = chars::at(t_, at);
      if (!is_api_value(cp.value)) break;
      at += cp.length;
      ++value_chars;
    }
    if (value_chars < 20) return;
    if (is_quote(at)) ++at;
    emit(DetectorId::kGenericApiKey, s, at);
  }

  // The start of the key word that ends at `end`, or kNoPosition.
  std::size_t api_key_word_start(std::size_t end) const {
    std::array<char, kLongestApiKeyWord> folded{};  // backwards
    std::array<std::size_t, kLongestApiKeyWord> starts{};
    std::size_t count = 0, at = end;
    while (count < kLongestApiKeyWord && at > 0) {
      const chars::CodePoint cp = chars::before(t_, at);
      const char f = fold_key_char(cp.value);
      if (f == 0) break;
      at -= cp.length;
      folded[count] = f;
      starts[count] = at;
      ++count;
    }
    for (std::string_view word : kApiKeyWords) {
      if (word.size() > count) continue;
      bool same = true;
      for (std::size_t k = 0; k < word.size() && same; ++k) same = folded[k] == word[word.size() - 1 - k];
      if (same) return starts[word.size() - 1];
    }
    return kNoPosition;
  }

  // \b[A-Za-z0-9+/]{86}==\b, anchored on the "==" at `q`: the start is 86 bytes before it.
  void azure_key(std::size_t q) {
    if (q < 86) return;
    const std::size_t s = q - 86;
    if (!open(DetectorId::kAzureKey, s) || !boundary(t_, s)) return;
    if (auto end = match_pieces(t_, kAzure, s)) emit(DetectorId::kAzureKey, s, *end);
  }

  // \bAKIA[0-9A-Z]{16}\b and \bAIza[0-9A-Za-z_\-]{35}\b.
  template <std::size_t N>
  void fixed_prefix_key(DetectorId id, std::size_t s, std::string_view prefix,
                        const std::array<Piece, N>& body) {
    if (!open(id, s) || t_.compare(s, prefix.size(), prefix) != 0 || word_before(t_, s)) return;
    if (auto end = match_pieces(t_, body, s + prefix.size())) emit(id, s, *end);
  }

  // The opening boundary of a PEM private key, no word boundaries.
  void private_key_block(std::size_t s) {
    if (!open(DetectorId::kPrivateKeyBlock, s) || t_.compare(s, kPemOpening.size(), kPemOpening) != 0) return;
    const std::string_view rest = t_.substr(s + kPemOpening.size());
    for (std::string_view type : kPemTypes) {
      if (rest.starts_with(type) && rest.substr(type.size()).starts_with(kPemLabel)) {
        emit(DetectorId::kPrivateKeyBlock, s, s + kPemOpening.size() + type.size() + kPemLabel.size());
        return;
      }
    }
    if (rest.starts_with(kPemLabel)) {
      emit(DetectorId::kPrivateKeyBlock, s, s + kPemOpening.size() + kPemLabel.size());
    }
  }

  // \beyJ[B]{10,}\.eyJ[B]{10,}\.[B]{10,}\b with B = [A-Za-z0-9_\-]. B has no ".", so the first
  // two parts end at the end of their runs; what follows the first part's run is the same for
  // every start inside that run and is worked out once.
  void jwt(std::size_t s) {
    if (!open(DetectorId::kJwt, s) || t_.compare(s, 3, "eyJ") != 0 || word_before(t_, s)) return;
    const std::size_t first_end = first_part_.end_from(t_, s + 3);
    if (first_end - (s + 3) < 10 || first_end >= t_.size() || t_[first_end] != '.') return;
    if (tail_for_ != first_end) {
      tail_for_ = first_end;
      tail_end_ = jwt_tail(first_end + 1);
    }
    if (tail_end_ != kNoPosition) emit(DetectorId::kJwt, s, tail_end_);
  }

  std::size_t jwt_tail(std::size_t p) {
    if (t_.compare(p, 3, "eyJ") != 0) return kNoPosition;
    const std::size_t second_end = second_part_.end_from(t_, p + 3);
    if (second_end - (p + 3) < 10 || second_end >= t_.size() || t_[second_end] != '.') return kNoPosition;
    const std::size_t third = second_end + 1;
    const std::size_t third_end = third_part_.end_from(t_, third);
    for (std::size_t g = third_end; g >= third + 10; --g) {
      if (boundary(t_, g)) return g;
    }
    return kNoPosition;
  }

  std::string_view t_;
  DetectorSet wanted_;
  const std::function<void(DetectorId, Match)>& on_match_;
  std::array<std::size_t, kDetectorCount> next_{};
  RunCache first_part_{is_base64url}, second_part_{is_base64url}, third_part_{is_base64url};
  std::size_t tail_for_ = kNoPosition, tail_end_ = kNoPosition;
};

}  // namespace

std::vector<Match> DetectorPattern::find_all(std::string_view text) const {
  std::vector<Match> found;
  for_each_match(text, detector_bit(id_), [&](DetectorId, Match m) { found.push_back(m); });
  return found;
}

void for_each_match(std::string_view text, DetectorSet wanted,
                    const std::function<void(DetectorId, Match)>& on_match, CandidateSearch search) {
  Scanner(text, wanted, on_match).run(search);
}

std::shared_ptr<const DetectorTable> build_detector_table() {
  using S = DlpSeverity;
  using D = DetectorId;
  return std::make_shared<const DetectorTable>(DetectorTable{
      {"CREDIT_CARD", {D::kCreditCard, R"(\b(?:\d[ -]?){12,18}\d\b)"}, S::kCritical},
      {"IBAN", {D::kIban, R"(\b[A-Z]{2}\d{2}[A-Z0-9 ]{11,30}\b)"}, S::kCritical},
      {"FRENCH_NIR", {D::kFrenchNir, R"(\b[12]\s?\d{2}\s?\d{2}\s?\d{2,5}\s?\d{3}\s?\d{2}\b)"}, S::kHigh},
      {"EMAIL", {D::kEmail, R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)"}, S::kMedium},
      {"PHONE_FR", {D::kPhoneFr, R"(\b0[1-9](?:[ .\-]?\d{2}){4}\b)"}, S::kMedium},
      {"AWS_KEY", {D::kAwsKey, R"(\bAKIA[0-9A-Z]{16}\b)"}, S::kCritical},
      {"GCP_KEY", {D::kGcpKey, R"(\bAIza[0-9A-Za-z_\-]{35}\b)"}, S::kCritical},
      {"AZURE_KEY", {D::kAzureKey, R"(\b[A-Za-z0-9+/]{86}==\b)"}, S::kCritical},
      {"JWT",
       {D::kJwt, R"(\beyJ[A-Za-z0-9_\-]{10,}\.eyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}\b)"},
       S::kHigh},
      {"PRIVATE_KEY_BLOCK",
       {D::kPrivateKeyBlock, "-----BEGIN (?:(?:RSA|EC|DSA|OPENSSH|PGP) )?PRIVATE KEY-----"},
       S::kCritical},
      {"GENERIC_API_KEY",
       {D::kGenericApiKey,
        R"((?i)\b(?:api[_\-]?key|secret[_\-]?key|access[_\-]?token|bearer)\s*[:=]\s*['"]?[A-Za-z0-9_\-]{20,}['"]?)"},
       S::kHigh},
  });
}

bool luhn_valid(std::string_view candidate) {
  std::array<int, 19> digits{};
  std::size_t count = 0;
  for (char c : candidate) {
    if (c < '0' || c > '9') continue;
    if (count == digits.size()) return false;
    digits[count++] = c - '0';
  }
  if (count < 13) return false;
  int sum = 0;
  for (std::size_t k = 0; k < count; ++k) {
    int d = digits[count - 1 - k];
    if (k % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return sum % 10 == 0;
}

bool validate_match(std::string_view detector_name, std::string_view matched) {
  if (detector_name == "CREDIT_CARD") return luhn_valid(matched);
  if (detector_name == "IBAN") return iban_valid(matched);
  return true;
}

std::array<std::uint64_t, kDetectorCount> count_accepted_matches(const DetectorTable& table,
                                                                 std::string_view text) {
  std::array<std::uint64_t, kDetectorCount> counts{};
  for_each_match(text, kAllDetectors, [&](DetectorId id, Match m) {
    const auto index = static_cast<std::size_t>(id);
    if (validate_match(table[index].name, text.substr(m.begin, m.end - m.begin))) ++counts[index];
  });
  return counts;
}

}  // namespace quorvi::dlp
