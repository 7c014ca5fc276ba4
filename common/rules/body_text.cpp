#include "common/rules/body_text.h"

#include <unicode/ucnv.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "common/text.h"

namespace quorvi::rules {
namespace {

struct LabelSet {
  std::string_view encoding;
  std::vector<std::string_view> labels;
};

// The labels of the standard for the encodings a rules server may plausibly name.
const std::vector<LabelSet>& label_table() {
  static const std::vector<LabelSet> table = {
      {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"UTF-16BE", {"unicodefffe", "utf-16be"}},
      {"windows-1252",
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
        "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
        "x-cp1252"}},
      {"ISO-8859-2",
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "l2", "latin2"}},
      {"ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595"}},
      {"ISO-8859-7", {"greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7", "iso88597", "iso_8859-7"}},
      {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254", {"cp1254", "windows-1254", "x-cp1254", "iso-8859-9", "latin5", "l5"}},
      {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", {"koi8-ru", "koi8-u"}},
      {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
      {"GBK", {"chinese", "csgb2312", "gb2312", "gbk", "x-gbk"}},
      {"gb18030", {"gb18030"}},
      {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
      {"Shift_JIS",
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
      {"EUC-KR", {"cseuckr", "euc-kr", "korean", "ks_c_5601-1987", "windows-949"}},
  };
  return table;
}

// The upper half of windows-1252 from 0x80 to 0x9F; the rest maps to the same code point.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void append_windows_1252(std::string& out, std::string_view bytes) {
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    const char32_t cp = (b >= 0x80 && b <= 0x9F) ? kWindows1252High[b - 0x80] : b;
    text::append_utf8(out, cp);
  }
}

// Where the bytes of an unfinished UTF-8 character begin at the end of `bytes`, so that they
// wait for the next piece; bytes.size() when the last character is whole (or already wrong).
// Any byte that is not a continuation byte starts a character of its own, so cutting there
// decodes exactly as the whole text would.
std::size_t utf8_unfinished_tail(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return length > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

std::string_view trim_ascii_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string encoding_for_label(std::string_view label) {
  const std::string wanted = text::ascii_lower(trim_ascii_ws(label));
  for (const auto& set : label_table()) {
    for (std::string_view l : set.labels) {
      if (l == wanted) return std::string(set.encoding);
    }
  }
  return {};
}

std::string content_type_charset(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    const std::size_t end = rest.find(';');
    std::string_view param = trim_ascii_ws(rest.substr(0, end));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && text::ascii_iequals(trim_ascii_ws(param.substr(0, eq)), "charset")) {
      std::string_view value = trim_ascii_ws(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    at = end == std::string_view::npos ? std::string_view::npos : at + 1 + end;
  }
  return {};
}

std::string decode_body(std::string_view body, std::string_view content_type) {
  BodyDecoder decoder(content_type);
  decoder.feed(body);
  return decoder.finish();
}

// A legacy multi-byte or single-byte encoding through ICU, whose converter keeps the state
// of a character cut between two pieces; invalid input becomes U+FFFD.
struct BodyDecoder::Converter {
  std::unique_ptr<UConverter, ConverterCloser> handle;
  bool failed = false;  // fall back to lossy UTF-8, as for an encoding ICU does not know
};

BodyDecoder::BodyDecoder(std::string_view content_type)
    : label_encoding_(encoding_for_label(content_type_charset(content_type))) {}

BodyDecoder::~BodyDecoder() = default;

void BodyDecoder::feed(std::string_view piece) {
  if (encoding_.empty()) {
    pending_.append(piece);
    // Three bytes tell whether the body begins with a byte-order mark.
    if (pending_.size() < 3) return;
    decide(false);
    return;
  }
  if (pending_.empty()) {
    decode(piece, false);
  } else {
    pending_.append(piece);
    std::string bytes = std::move(pending_);
    pending_.clear();
    decode(bytes, false);
  }
}

std::string BodyDecoder::finish() {
  if (encoding_.empty()) {
    decide(true);
  } else {
    std::string bytes = std::move(pending_);
    pending_.clear();
    decode(bytes, true);
  }
  return std::move(text_);
}

void BodyDecoder::decide(bool at_end) {
  std::string_view body = pending_;
  std::size_t mark = 0;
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
  if (encoding_ != "UTF-8" && encoding_ != "UTF-16LE" && encoding_ != "UTF-16BE" &&
      encoding_ != "windows-1252") {
    converter_ = std::make_unique<Converter>();
    UErrorCode status = U_ZERO_ERROR;
    converter_->handle.reset(ucnv_open(encoding_.c_str(), &status));
    converter_->failed = U_FAILURE(status);
    if (!converter_->failed) {
      // Best effort: a converter that keeps its own substitute still decodes.
      const UChar kReplacement[] = {0xFFFD};
      UErrorCode ignored = U_ZERO_ERROR;
      ucnv_setSubstString(converter_->handle.get(), kReplacement, 1, &ignored);
    }
  }
  std::string bytes = pending_.substr(mark);
  pending_.clear();
  decode(bytes, at_end);
}

void BodyDecoder::decode(std::string_view bytes, bool at_end) {
  if (converter_) {
    if (converter_->failed) {
      encoding_ = "UTF-8";  // from here on as an unknown label
      converter_.reset();
    } else {
      const char* source = bytes.data();
      const char* const source_end = source + bytes.size();
      UChar units[4096];
      for (;;) {
        UChar* target = units;
        UErrorCode status = U_ZERO_ERROR;
        ucnv_toUnicode(converter_->handle.get(), &target, units + std::size(units), &source, source_end,
                       nullptr, at_end, &status);
        for (UChar* u = units; u != target; ++u) utf16_unit(static_cast<char16_t>(*u));
        if (status == U_BUFFER_OVERFLOW_ERROR) continue;
        if (U_FAILURE(status))
          text_ += text::utf8_lossy(std::string_view(source, static_cast<std::size_t>(source_end - source)));
        break;
      }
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
  if (encoding_ == "windows-1252") {
    append_windows_1252(text_, bytes);
    return;
  }
  const std::size_t whole = at_end ? bytes.size() : utf8_unfinished_tail(bytes);
  text_ += text::utf8_lossy(bytes.substr(0, whole));
  pending_.assign(bytes.substr(whole));
}

void BodyDecoder::utf16_units(std::string_view bytes, bool at_end) {
  const bool big_endian = encoding_ == "UTF-16BE";
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    utf16_unit(static_cast<char16_t>(big_endian ? (a << 8 | b) : (b << 8 | a)));
  }
  if (!at_end) {
    pending_.assign(bytes.substr(i));  // an odd byte waits for its partner
    return;
  }
  if (high_surrogate_) {
    text::append_utf8(text_, 0xFFFD);
    high_surrogate_.reset();
  }
  if (i < bytes.size()) text::append_utf8(text_, 0xFFFD);  // an odd byte at the end
}

void BodyDecoder::utf16_unit(char16_t u) {
  if (high_surrogate_) {
    const char16_t high = *high_surrogate_;
    high_surrogate_.reset();
    if (u >= 0xDC00 && u <= 0xDFFF) {
      text::append_utf8(text_, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (u - 0xDC00));
      return;
    }
    text::append_utf8(text_, 0xFFFD);
  }
  if (u >= 0xD800 && u <= 0xDBFF) {
    high_surrogate_ = u;
  } else if (u >= 0xDC00 && u <= 0xDFFF) {
    text::append_utf8(text_, 0xFFFD);
  } else {
    text::append_utf8(text_, u);
  }
}

}  // namespace quorvi::rules
