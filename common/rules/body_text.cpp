/*
 * Turns the bytes of an HTTP body into UTF-8 text, either whole through decode_body or piece by
 * piece through BodyDecoder. The constructor maps the Content-Type charset through the label table
 * to an encoding name. feed holds the first bytes in pending_ until three are there. decide then
 * chooses the encoding (a byte-order mark first, then the label, else UTF-8), opens an ICU
 * converter when the table names one, and decodes what was held. Later pieces go straight to
 * decode, which sends bytes to ICU, to the UTF-16 unit loop, to the replacement rule, to the
 * single-byte tables or to lossy UTF-8. pending_ and high_surrogate_ carry a cut character from
 * one piece to the next, and finish flushes them.
 */
#include "common/rules/body_text.h"

#include <unicode/ucnv.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "common/text.h"

namespace quorvi::rules {
namespace {

// One row of the table. Labels are written in lowercase and find_label compares them exactly after
// lowering its input, so a new label has to be added in lowercase.
struct LabelSet {
  std::string_view encoding;
  std::string_view icu_converter;
  std::vector<std::string_view> labels;
};

// Every encoding of the Encoding Standard with all of its labels, and the ICU converter that
// decodes it ("" where this file decodes it itself).
const std::vector<LabelSet>& label_table() {
  // The table is a function-local static, built once on first use. Lookups scan it row by row.
  static const std::vector<LabelSet> table = {
      {"UTF-8",
       "",
       {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"IBM866", "ibm-866_P100-1995", {"866", "cp866", "csibm866", "ibm866"}},
      {"ISO-8859-2",
       "ibm-912_P100-1995",
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987",
        "l2", "latin2"}},
      {"ISO-8859-3",
       "ibm-913_P100-2000",
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988",
        "l3", "latin3"}},
      {"ISO-8859-4",
       "ibm-914_P100-1995",
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988",
        "l4", "latin4"}},
      {"ISO-8859-5",
       "ibm-915_P100-1995",
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
        "iso_8859-5:1988"}},
      {"ISO-8859-6",
       "ibm-1089_P100-1995",
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
        "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6",
        "iso_8859-6:1987"}},
      {"ISO-8859-7",
       "ibm-9005_X110-2007",
       {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
        "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"ISO-8859-8",
       "ibm-5012_P100-1999",
       {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
        "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
      {"ISO-8859-8-I", "ibm-5012_P100-1999", {"csiso88598i", "iso-8859-8-i", "logical"}},
      {"ISO-8859-10",
       "iso-8859_10-1998",
       {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"ISO-8859-13", "ibm-921_P100-1995", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"ISO-8859-14", "iso-8859_14-1998", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"ISO-8859-15",
       "ibm-923_P100-1998",
       {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"ISO-8859-16", "", {"iso-8859-16"}},
      {"KOI8-R", "ibm-878_P100-1996", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", "ibm-1168_P100-2002", {"koi8-ru", "koi8-u"}},
      {"macintosh", "macos-0_2-10.2", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"windows-874",
       "windows-874-2000",
       {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"windows-1250", "ibm-5346_P100-1998", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", "ibm-5347_P100-1998", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1252",
       "",
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
        "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
        "x-cp1252"}},
      {"windows-1253", "ibm-5349_P100-1998", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254",
       "ibm-5350_P100-1998",
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
        "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"windows-1255", "ibm-9447_P100-2002", {"cp1255", "windows-1255", "x-cp1255"}},
      {"windows-1256", "ibm-9448_X100-2005", {"cp1256", "windows-1256", "x-cp1256"}},
      {"windows-1257", "ibm-9449_P100-2002", {"cp1257", "windows-1257", "x-cp1257"}},
      {"windows-1258", "ibm-5354_P100-1998", {"cp1258", "windows-1258", "x-cp1258"}},
      {"x-mac-cyrillic", "macos-7_3-10.2", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      // The standard decodes GBK with the gb18030 decoder.
      {"GBK",
       "gb18030",
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58",
        "x-gbk"}},
      {"gb18030", "gb18030", {"gb18030"}},
      {"Big5", "ibm-1375_P100-2008", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", "euc-jp-2007", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", "ISO_2022,locale=ja,version=0", {"csiso2022jp", "iso-2022-jp"}},
      {"Shift_JIS",
       "ibm-943_P15A-2003",
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
      {"EUC-KR",
       "windows-949-2000",
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
        "ksc5601", "ksc_5601", "windows-949"}},
      // Encodings the standard refuses to decode: the whole body reads as one U+FFFD.
      {"replacement",
       "",
       {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
      {"UTF-16BE", "", {"unicodefffe", "utf-16be"}},
      {"UTF-16LE",
       "",
       {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"x-user-defined", "", {"x-user-defined"}},
  };
  return table;
}

// The upper half of windows-1252 from 0x80 to 0x9F; the rest maps to the same code point.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The upper half of ISO-8859-16 from 0xA0 to 0xFF; the lower half is ASCII and C1.
constexpr std::array<char16_t, 96> kIso885916High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

// A single-byte encoding whose bytes from 0x00 to 0x7F are ASCII: `high(b)` gives the code
// point of a byte from 0x80 up.
template <class High>
void append_single_byte(std::string& out, std::string_view bytes, High high) {
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // Bytes below 0x80 pass through unchanged. For example 0x41 gives U+0041, while 0xE9 goes to
    // `high`.
    text::append_utf8(out, b < 0x80 ? char32_t{b} : high(b));
  }
}

// The single-byte encodings decoded here rather than through ICU; false for any other.
bool append_own_single_byte(std::string& out, std::string_view encoding, std::string_view bytes) {
  if (encoding == "windows-1252") {
    append_single_byte(out, bytes, [](unsigned char b) -> char32_t {
      // Only 0x80 to 0x9F use the table, at index b - 0x80 (0x85 reads entry 5). Bytes from 0xA0
      // up are their own code points.
      return b <= 0x9F ? kWindows1252High[b - 0x80] : char32_t{b};
    });
  } else if (encoding == "ISO-8859-16") {
    append_single_byte(out, bytes, [](unsigned char b) -> char32_t {
      // Bytes 0x80 to 0x9F map to themselves. 0xA0 reads entry 0 and 0xFF reads entry 95.
      return b < 0xA0 ? char32_t{b} : kIso885916High[b - 0xA0];
    });
  } else if (encoding == "x-user-defined") {
    // Linear shift: 0x80 gives 0xF780 and 0xFF gives 0xF7FF.
    append_single_byte(out, bytes, [](unsigned char b) -> char32_t { return 0xF780 + b - 0x80; });
  } else {
    return false;
  }
  return true;
}

// Where the bytes of an unfinished UTF-8 character begin at the end of `bytes`, so that they
// wait for the next piece; bytes.size() when the last character is whole (or already wrong).
// Any byte that is not a continuation byte starts a character of its own, so cutting there
// decodes exactly as the whole text would.
std::size_t utf8_unfinished_tail(std::string_view bytes) {
  // Only the last three bytes are looked at, because an unfinished character has at most three
  // bytes. Trace for a tail E2 82: at back=1, 0x82 is a continuation byte; at back=2, 0xE2 needs 3
  // bytes, which is more than 2, so the result is size-2 and both bytes wait.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A lead byte whose length fits within the bytes behind it ends a whole (or invalid)
    // character, so nothing is held back. An ASCII byte at back=1 gives length 1, which is not
    // more than 1.
    return length > back ? bytes.size() - back : bytes.size();
  }
  // When the last bytes are all continuation bytes, nothing waits and the lossy decoder handles
  // them now.
  return bytes.size();
}

// Deleter that lets the unique_ptr in Converter close the ICU converter when the converter is
// destroyed.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

std::string_view trim_ascii_ws(std::string_view s) {
  // The ASCII white space set: space, tab, LF, CR and FF.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

const LabelSet* find_label(std::string_view label) {
  // For example " Latin1 " becomes "latin1", which is found in the windows-1252 row. The first row
  // that lists a label wins.
  const std::string wanted = text::ascii_lower(trim_ascii_ws(label));
  for (const auto& set : label_table()) {
    for (std::string_view l : set.labels) {
      if (l == wanted) return &set;
    }
  }
  return nullptr;
}

// An exact, case-sensitive match against the names in the table, as used for the names that decide
// sets.
const LabelSet* find_encoding(std::string_view name) {
  for (const auto& set : label_table()) {
    if (set.encoding == name) return &set;
  }
  return nullptr;
}

}  // namespace

std::string encoding_for_label(std::string_view label) {
  const LabelSet* set = find_label(label);
  // A label that is absent or unknown gives "", and decide later reads that as UTF-8.
  return set == nullptr ? std::string() : std::string(set->encoding);
}

std::string content_type_charset(std::string_view content_type) {
  // Parameters are read only after the first ';', so the media type itself is ignored.
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    const std::size_t end = rest.find(';');
    // Trace for `text/html; Charset="UTF-8"; x=1`: the first parameter is `Charset="UTF-8"`, its
    // name matches without regard to case, and the quotes are stripped, giving UTF-8. The first
    // charset parameter found wins.
    std::string_view param = trim_ascii_ws(rest.substr(0, end));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && text::ascii_iequals(trim_ascii_ws(param.substr(0, eq)), "charset")) {
      std::string_view value = trim_ascii_ws(param.substr(eq + 1));
      // Quotes are stripped only when the value both starts and ends with one. A lone `"` stays in
      // the value.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    // `end` is relative to `rest`, so the next ';' in the whole string is at at + 1 + end.
    at = end == std::string_view::npos ? std::string_view::npos : at + 1 + end;
  }
  return {};
}

std::string decode_body(std::string_view body, std::string_view content_type) {
  // One feed followed by finish is the streaming path with a single piece, so both ways give the
  // same text.
  BodyDecoder decoder(content_type);
  decoder.feed(body);
  return decoder.finish();
}

// A legacy multi-byte or single-byte encoding through ICU, whose converter keeps the state
// of a character cut between two pieces; invalid input becomes U+FFFD.
struct BodyDecoder::Converter {
  std::unique_ptr<UConverter, ConverterCloser> handle;
  // When ICU cannot open the named converter, this is set, and decode then drops the converter for
  // the UTF-8 path.
  bool failed = false;  // fall back to lossy UTF-8, as for an encoding ICU does not know
};

BodyDecoder::BodyDecoder(std::string_view content_type)
    : label_encoding_(encoding_for_label(content_type_charset(content_type))) {}

BodyDecoder::~BodyDecoder() = default;

void BodyDecoder::feed(std::string_view piece) {
  // An empty encoding_ means nothing has been decided yet. decide always sets it, so this branch
  // runs only until the first three bytes are there.
  if (encoding_.empty()) {
    pending_.append(piece);
    // Three bytes tell whether the body begins with a byte-order mark.
    if (pending_.size() < 3) return;
    decide(false);
    return;
  }
  // When nothing is held, the piece is decoded in place without being copied.
  if (pending_.empty()) {
    decode(piece, false);
  } else {
    pending_.append(piece);
    // pending_ is moved out before decode because decode may store a new tail in it. The clear
    // gives the moved-from string a known empty state.
    std::string bytes = std::move(pending_);
    pending_.clear();
    decode(bytes, false);
  }
}

std::string BodyDecoder::finish() {
  if (encoding_.empty()) {
    // A body shorter than three bytes is decided only here. For example the bytes FE FF alone
    // choose UTF-16BE and give empty text.
    decide(true);
  } else {
    std::string bytes = std::move(pending_);
    pending_.clear();
    // With at_end set, every held byte is flushed: cut characters become U+FFFD or lossy text
    // instead of waiting.
    decode(bytes, true);
  }
  // text_ is handed over by move, which leaves the decoder's own copy in a moved-from state.
  return std::move(text_);
}

void BodyDecoder::decide(bool at_end) {
  std::string_view body = pending_;
  std::size_t mark = 0;
  // A mark overrides the Content-Type label. `mark` counts the mark's bytes so that they are not
  // decoded as text.
  if (body.starts_with("\xEF\xBB\xBF")) {
    encoding_ = "UTF-8";
    mark = 3;
  } else if (body.starts_with("\xFE\xFF")) {
    encoding_ = "UTF-16BE";
    mark = 2;
  } else if (body.starts_with("\xFF\xFE")) {
    encoding_ = "UTF-16LE";
    mark = 2;
  } else {
    encoding_ = label_encoding_.empty() ? "UTF-8" : label_encoding_;
  }
  // Encodings this file decodes itself have no ICU converter; a name the table does not know
  // reads as UTF-8.
  const LabelSet* set = find_encoding(encoding_);
  if (set == nullptr) {
    encoding_ = "UTF-8";
  } else if (!set->icu_converter.empty()) {
    // A converter is created only for rows that name one. Rows with an empty name go through the
    // paths in decode that this file implements.
    converter_ = std::make_unique<Converter>();
    UErrorCode status = U_ZERO_ERROR;
    converter_->handle.reset(ucnv_open(std::string(set->icu_converter).c_str(), &status));
    // An open failure is recorded rather than reported, so decoding still goes on through the
    // fallback.
    converter_->failed = U_FAILURE(status);
    if (!converter_->failed) {
      // Best effort: a converter that keeps its own substitute still decodes.
      const UChar kReplacement[] = {0xFFFD};
      UErrorCode ignored = U_ZERO_ERROR;
      // The result is ignored. If the substitute cannot be set, the converter keeps its own.
      ucnv_setSubstString(converter_->handle.get(), kReplacement, 1, &ignored);
    }
  }
  // starts_with guarantees that pending_ holds at least `mark` bytes.
  std::string bytes = pending_.substr(mark);
  pending_.clear();
  decode(bytes, at_end);
}

void BodyDecoder::decode(std::string_view bytes, bool at_end) {
  if (converter_) {
    if (converter_->failed) {
      // Resetting the converter sends this piece and every later one down the UTF-8 path below,
      // because converter_ is then null.
      encoding_ = "UTF-8";  // from here on as an unknown label
      converter_.reset();
    } else {
      const char* source = bytes.data();
      const char* const source_end = source + bytes.size();
      // A fixed stack buffer of 4096 UTF-16 units is filled and drained repeatedly. ucnv_toUnicode
      // advances both `source` and `target`, and reports U_BUFFER_OVERFLOW_ERROR when the buffer
      // fills before the input is used up.
      UChar units[4096];
      for (;;) {
        UChar* target = units;
        UErrorCode status = U_ZERO_ERROR;
        // With flush false, ICU keeps the bytes of a cut character inside the converter for the
        // next piece. With at_end true, it finishes them.
        ucnv_toUnicode(converter_->handle.get(), &target, units + std::size(units), &source, source_end,
                       nullptr, at_end, &status);
        // Units pass one at a time through utf16_unit, so a surrogate pair split across two buffer
        // rounds or two pieces still joins through high_surrogate_.
        for (UChar* u = units; u != target; ++u) utf16_unit(static_cast<char16_t>(*u));
        if (status == U_BUFFER_OVERFLOW_ERROR) continue;
        if (U_FAILURE(status))
          text_ += text::utf8_lossy(std::string_view(source, static_cast<std::size_t>(source_end - source)));
        break;
      }
      // A high surrogate still waiting after the final flush has no partner and becomes U+FFFD.
      if (at_end && high_surrogate_) {
        text::append_utf8(text_, 0xFFFD);
        high_surrogate_.reset();
      }
      return;
    }
  }
  if (encoding_ == "UTF-16LE" || encoding_ == "UTF-16BE") {
    utf16_units(bytes, at_end);
    return;
  }
  if (encoding_ == "replacement") {
    // An encoding that is never decoded: a body with any bytes reads as one U+FFFD.
    if (!bytes.empty() && text_.empty()) text::append_utf8(text_, 0xFFFD);
    return;
  }
  // Single-byte decoding needs no state between pieces, so nothing is held in pending_.
  if (append_own_single_byte(text_, encoding_, bytes)) return;
  // This is the UTF-8 path, also used as the fallback. Before the end, the tail of a cut character
  // is kept back in pending_ and feed puts it in front of the next piece. At the end, every byte
  // is decoded.
  const std::size_t whole = at_end ? bytes.size() : utf8_unfinished_tail(bytes);
  text_ += text::utf8_lossy(bytes.substr(0, whole));
  pending_.assign(bytes.substr(whole));
}

void BodyDecoder::utf16_units(std::string_view bytes, bool at_end) {
  const bool big_endian = encoding_ == "UTF-16BE";
  std::size_t i = 0;
  // Bytes are read in pairs. With 5 bytes, units start at offsets 0 and 2, and i stops at 4,
  // leaving one byte over.
  for (; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    // For UTF-16LE the bytes 41 00 give the unit 0x0041. For UTF-16BE the bytes 00 41 give the
    // same unit.
    utf16_unit(static_cast<char16_t>(big_endian ? (a << 8 | b) : (b << 8 | a)));
  }
  if (!at_end) {
    // high_surrogate_ also stays set across pieces, so a pair split between pieces still joins.
    pending_.assign(bytes.substr(i));  // an odd byte waits for its partner
    return;
  }
  if (high_surrogate_) {
    text::append_utf8(text_, 0xFFFD);
    high_surrogate_.reset();
  }
  // Both replacements can appear: one for an unpaired high surrogate, then one for a lone byte
  // left over.
  if (i < bytes.size()) text::append_utf8(text_, 0xFFFD);  // an odd byte at the end
}

void BodyDecoder::utf16_unit(char16_t u) {
  if (high_surrogate_) {
    const char16_t high = *high_surrogate_;
    high_surrogate_.reset();
    if (u >= 0xDC00 && u <= 0xDFFF) {
      // Trace for D83D followed by DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      text::append_utf8(text_, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (u - 0xDC00));
      return;
    }
    // A high surrogate that is not followed by a low one becomes U+FFFD. `u` is then handled on
    // its own and may itself be a new high surrogate.
    text::append_utf8(text_, 0xFFFD);
  }
  if (u >= 0xD800 && u <= 0xDBFF) {
    high_surrogate_ = u;
  } else if (u >= 0xDC00 && u <= 0xDFFF) {
    // A low surrogate without a high one before it.
    text::append_utf8(text_, 0xFFFD);
  } else {
    text::append_utf8(text_, u);
  }
}

}  // namespace quorvi::rules
