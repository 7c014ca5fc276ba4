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

std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    const char32_t cp = (b >= 0x80 && b <= 0x9F) ? kWindows1252High[b - 0x80] : b;
    text::append_utf8(out, cp);
  }
  return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 < bytes.size()) {
        const char16_t low = unit(i + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
          i += 2;
          continue;
        }
      }
      text::append_utf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      text::append_utf8(out, 0xFFFD);
    } else {
      text::append_utf8(out, u);
    }
  }
  if (i < bytes.size()) text::append_utf8(out, 0xFFFD);  // an odd byte at the end
  return out;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// A legacy multi-byte or single-byte encoding through ICU; invalid input becomes U+FFFD.
std::string decode_with_icu(std::string_view bytes, const std::string& encoding) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(encoding.c_str(), &status));
  if (U_FAILURE(status)) return text::utf8_lossy(bytes);
  const UChar kReplacement[] = {0xFFFD};
  ucnv_setSubstString(conv.get(), kReplacement, 1, &status);
  status = U_ZERO_ERROR;
  std::u16string units(bytes.size() * 2 + 16, u'\0');
  const int32_t n = ucnv_toUChars(conv.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                  static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return text::utf8_lossy(bytes);
  units.resize(static_cast<std::size_t>(n));
  std::string le;
  le.reserve(units.size() * 2);
  for (char16_t u : units) {
    le.push_back(static_cast<char>(u & 0xFF));
    le.push_back(static_cast<char>(u >> 8));
  }
  return decode_utf16(le, false);
}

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
  std::string encoding;
  if (body.starts_with("\xEF\xBB\xBF")) {
    encoding = "UTF-8";
    body.remove_prefix(3);
  } else if (body.starts_with("\xFE\xFF")) {
    encoding = "UTF-16BE";
    body.remove_prefix(2);
  } else if (body.starts_with("\xFF\xFE")) {
    encoding = "UTF-16LE";
    body.remove_prefix(2);
  } else {
    encoding = encoding_for_label(content_type_charset(content_type));
  }
  if (encoding.empty() || encoding == "UTF-8") return text::utf8_lossy(body);
  if (encoding == "UTF-16LE") return decode_utf16(body, false);
  if (encoding == "UTF-16BE") return decode_utf16(body, true);
  if (encoding == "windows-1252") return decode_windows_1252(body);
  return decode_with_icu(body, encoding);
}

}  // namespace quorvi::rules
