#include "tessarin-dlp/scanner/patterns.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <type_traits>

#include "common/byte_blocks.h"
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

// A block of bytes at a time (16, or 32 where the processor has AVX2) is tested for bytes that
// may be triggers: an anchor character where the byte before it allows a match ("J" after "y",
// "K" after "A", "z" after "I", "B" after "-", ":" or "=" after a key word or white space, "=="),
// the first byte of a multi-byte character that can be a digit, and digits that do not follow a
// digit, a lower-case letter or "_" (after which no number can start, and no IBAN has its first
// digit). Digits are most of what is left, and few of them can start a match: see
// Scanner::digit_triggers for how most are set aside by bit tests alone.

// The lead bytes of the characters below U+10000 that are decimal digits: U+0660, U+06F0,
// U+07C0; U+0800 to U+1FFF (Indic, South-East Asian, Mongolian ...); U+A000 to U+AFFF;
// U+F000 to U+FFFF (fullwidth). Every four-byte lead counts. Where the character tables know a
// digit elsewhere (a newer Unicode), every lead byte counts instead (`every_lead`).
constexpr std::array<unsigned char, 7> kDigitLeads{0xD9, 0xDB, 0xDF, 0xE0, 0xE1, 0xEA, 0xEF};

bool digit_leads_are_listed() {
  for (char32_t c = 0x80; c < 0x10000; ++c) {
    if (!chars::is_digit(c)) continue;
    const auto lead = static_cast<unsigned char>(c < 0x800 ? 0xC0 | (c >> 6) : 0xE0 | (c >> 12));
    if (std::find(kDigitLeads.begin(), kDigitLeads.end(), lead) == kDigitLeads.end()) return false;
  }
  return true;
}

// What a block holds, one bit per byte (bit k for byte k).
struct BlockBits {
  std::uint32_t hit = 0;    // triggers other than ASCII digits
  std::uint32_t digit = 0;  // ASCII digits that may be triggers (see above)
  // Bytes a run of digits can go on through: a digit, a separator (blank, "-", ".", other
  // ASCII white space) right after a digit, or a byte above 0x7F (which may be part of
  // another script's digit or white space).
  std::uint32_t joined = 0;
  // Digits that may be the first digit of an IBAN: after two upper-case letters that follow
  // no ASCII word character, and before a digit or a byte above 0x7F.
  std::uint32_t iban = 0;
};

// The bits of the `W` bytes at `p`; `before` points at the three bytes before them (as many
// before `p` as are used), and with `kTriggers` the byte after them is read too. Only `joined`
// is filled without `kTriggers`.
template <std::size_t W, bool kTriggers>
[[gnu::always_inline]] inline void block_bits(const unsigned char* p, const unsigned char* before,
                                              bool every_lead, BlockBits& out) {
  using Block = blocks::Block<W>;
  const Block zero = {};
  const Block c_digit0 = zero + '0', c_ten = zero + 10, c_high = zero + 0x80, c_tab = zero + '\t',
              c_five = zero + 5, c_space = zero + ' ', c_dash = zero + '-', c_dot = zero + '.';
  Block v, prev;
  std::memcpy(&v, p, W);
  std::memcpy(&prev, before + 2, W);
  const auto digit = (v - c_digit0) < c_ten;
  const auto prev_digit = (prev - c_digit0) < c_ten;
  const auto high = v >= c_high;
  const auto separator = (v == c_space) | (v == c_dash) | (v == c_dot) | ((v - c_tab) < c_five);
  out.joined = blocks::bits_of(digit | high | (separator & prev_digit));
  if constexpr (kTriggers) {
    const Block c_a = zero + 'a', c_26 = zero + 26, c_upper_a = zero + 'A', c_under = zero + '_';
    const Block c_at = zero + '@', c_colon = zero + ':', c_equals = zero + '=', c_y = zero + 'y',
                c_case = zero + 0x20, c_n = zero + 'n', c_r = zero + 'r';
    const auto prev_blocks = prev_digit | ((prev - c_a) < c_26) | (prev == c_under);
    // A ":" or "=" can only follow a key word (ending in y, n or r, any case) or white space (of
    // which the multi-byte kinds end in a byte above 0x7F); "==" also closes an Azure key.
    Block next;
    std::memcpy(&next, p + 1, W);
    const Block folded = prev | c_case;
    const auto after_word_or_space = (folded == c_y) | (folded == c_n) | (folded == c_r) | (prev == c_space) |
                                     ((prev - c_tab) < c_five) | (prev >= c_high);
    const auto assignment =
        (((v == c_colon) | (v == c_equals)) & after_word_or_space) | ((v == c_equals) & (next == c_equals));
    // The digit leads (D9 DB DF, with DD, which costs nothing to let through; E0 E1; EA; EF;
    // F0 and above).
    const auto digit_lead = ((v | (zero + 0x06)) == (zero + 0xDF)) | ((v & (zero + 0xFE)) == (zero + 0xE0)) |
                            (v == (zero + 0xEA)) | (v == (zero + 0xEF)) | (v >= (zero + 0xF0)) |
                            ((v >= (zero + 0xE0)) & (every_lead ? zero + 0xFF : zero));
    const auto prefix_letter =
        ((v == (zero + 'J')) & (prev == c_y)) | ((v == (zero + 'K')) & (prev == (zero + 'A'))) |
        ((v == (zero + 'z')) & (prev == (zero + 'I'))) | ((v == (zero + 'B')) & (prev == c_dash));
    out.hit = blocks::bits_of(digit_lead | (v == c_at) | assignment | prefix_letter);
    out.digit = blocks::bits_of(digit & ~prev_blocks);
    Block prev2, prev3;
    std::memcpy(&prev2, before + 1, W);
    std::memcpy(&prev3, before, W);
    const Block folded3 = prev3 | c_case;
    const auto word3 = ((prev3 - c_digit0) < c_ten) | ((folded3 - c_a) < c_26) | (prev3 == c_under);
    out.iban = blocks::bits_of(digit & ((prev - c_upper_a) < c_26) & ((prev2 - c_upper_a) < c_26) & ~word3 &
                               (((next - c_digit0) < c_ten) | (next >= c_high)));
  }
}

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

  void run() {
    const auto* bytes = reinterpret_cast<const unsigned char*>(t_.data());
    const std::size_t n = t_.size();
    std::size_t done = 0;
    if constexpr (std::endian::native == std::endian::little) {
#if defined(__x86_64__)
      done = blocks::wide_blocks() ? scan_blocks_wide(bytes, n) : scan_blocks<16>(bytes, n);
#else
      done = scan_blocks<16>(bytes, n);
#endif
    }
    for (std::size_t at = done; at < n; ++at) handle(bytes, at);
  }

 private:
  static constexpr std::size_t kChunk = 256;
  // How far past a chunk its digits are followed: a number of ten digits with single
  // separators between them takes at most 19 bytes.
  static constexpr std::size_t kLookahead = 64;

  // The bits of a chunk and of the bytes after it, a 64-bit word per 64 bytes.
  struct ChunkBits {
    std::array<std::uint64_t, kChunk / 64> hit{}, digit{}, iban{};
    std::array<std::uint64_t, (kChunk + kLookahead) / 64> joined{};
  };

  // The 64 bits of `words` from bit `at` on (the word after at / 64 exists).
  static std::uint64_t bits_from(const std::uint64_t* words, std::size_t at) {
    const std::size_t q = at / 64, r = at % 64;
    return r == 0 ? words[q] : (words[q] >> r) | (words[q + 1] << (64 - r));
  }

  // The digit triggers of a chunk that can start something: those that may begin an IBAN's
  // digits, and those where ten digits follow in groups joined by single separators (a card
  // number, a NIR, a telephone number), as ten_digits_ahead tells. Most digits are set aside
  // for the whole word at once by asking for ten joined bytes; the few left are counted.
  [[gnu::always_inline]] static void digit_triggers(ChunkBits& c, const unsigned char* chunk_bytes) {
    for (std::size_t w = 0; w < c.digit.size(); ++w) {
      const std::uint64_t digits = c.digit[w] & ~c.iban[w];
      if (digits == 0) continue;
      // Ten joined bytes from each position: runs of 2, 4, 8, then 8 and 2, each word pair
      // shifted as one (only the low bits of the next word matter).
      auto shifted = [](std::uint64_t lo, std::uint64_t hi, unsigned k) {
        return (lo >> k) | (hi << (64 - k));
      };
      const std::uint64_t x = c.joined[w], xh = c.joined[w + 1];
      const std::uint64_t x2 = x & shifted(x, xh, 1), x2h = xh & (xh >> 1);
      const std::uint64_t x4 = x2 & shifted(x2, x2h, 2), x4h = x2h & (x2h >> 2);
      const std::uint64_t x8 = x4 & shifted(x4, x4h, 4);
      const std::uint64_t ten_joined = x8 & shifted(x2, x2h, 8);
      std::uint64_t keep = c.iban[w];
      for (std::uint64_t left = digits & ten_joined; left != 0; left &= left - 1) {
        const std::size_t at = w * 64 + static_cast<std::size_t>(std::countr_zero(left));
        if (ten_digits_in_bits(c, chunk_bytes, at)) keep |= left & (~left + 1);
      }
      c.hit[w] |= keep;
    }
  }

  // ten_digits_ahead at byte `at` of a chunk (whose bytes are followed by the lookahead): the
  // run of joined bytes from there holds ten digits, or a byte above 0x7F.
  [[gnu::always_inline]] static bool ten_digits_in_bits(const ChunkBits& c, const unsigned char* chunk_bytes,
                                                        std::size_t at) {
    constexpr unsigned kLongest = 19;
    const auto run = static_cast<unsigned>(std::countr_one(bits_from(c.joined.data(), at)));
    if (run >= kLongest) return true;
    std::uint32_t digits = 0, high = 0;
    for (std::size_t half = 0; half < 2; ++half) {
      blocks::Block16 v;
      std::memcpy(&v, chunk_bytes + at + 16 * half, 16);
      const blocks::Block16 zero = {};
      digits |= blocks::bits_of((v - (zero + '0')) < (zero + 10)) << (16 * half);
      high |= blocks::bits_of(v >= (zero + 0x80)) << (16 * half);
    }
    const std::uint32_t within = (std::uint32_t{1} << run) - 1;
    return std::popcount(digits & within) >= 10 || (high & within) != 0;
  }

  // Looks at the bytes that whole blocks mark, a chunk of blocks at a time (the vector work
  // of a chunk is done before any byte is handled); returns where the bytes left to look at
  // one by one begin. `next` keeps a multi-byte character from being looked at again.
  template <std::size_t W>
  [[gnu::always_inline]] inline std::size_t scan_blocks(const unsigned char* bytes, std::size_t n) {
    static const bool every_lead = !digit_leads_are_listed();
    std::size_t chunk = 0, next = 0;
    for (; chunk + kChunk + kLookahead < n; chunk += kChunk) {  // a byte beyond the lookahead is read
      ChunkBits c;
      for (std::size_t block = 0; block < kChunk + kLookahead; block += W) {
        const unsigned char* p = bytes + chunk + block;
        BlockBits b;
        if (block >= kChunk) {
          block_bits<W, false>(p, p - 3, every_lead, b);
        } else if (p != bytes) {
          block_bits<W, true>(p, p - 3, every_lead, b);
        } else {
          // The first block has no bytes before it: line feeds stand in.
          std::array<unsigned char, W + 3> shifted;
          std::memset(shifted.data(), '\n', 3);
          std::memcpy(shifted.data() + 3, p, W);
          block_bits<W, true>(p, shifted.data(), every_lead, b);
        }
        const std::size_t word = block / 64, shift = block % 64;
        if (block < kChunk) {
          c.hit[word] |= std::uint64_t{b.hit} << shift;
          c.digit[word] |= std::uint64_t{b.digit} << shift;
          c.iban[word] |= std::uint64_t{b.iban} << shift;
        }
        c.joined[word] |= std::uint64_t{b.joined} << shift;
      }
      digit_triggers(c, bytes + chunk);
      for (std::size_t part = 0; part < c.hit.size(); ++part) {
        for (std::uint64_t w = c.hit[part]; w != 0; w &= w - 1) {
          std::size_t at = chunk + part * 64 + static_cast<std::size_t>(std::countr_zero(w));
          if (at < next) continue;
          handle(bytes, at);
          next = at + 1;
        }
      }
    }
    return std::max(chunk, next);
  }

#if defined(__x86_64__)
  [[gnu::target("avx2,popcnt,bmi,bmi2")]] std::size_t scan_blocks_wide(const unsigned char* bytes,
                                                                       std::size_t n) {
    return scan_blocks<32>(bytes, n);
  }
#endif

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
                    const std::function<void(DetectorId, Match)>& on_match) {
  Scanner(text, wanted, on_match).run();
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
