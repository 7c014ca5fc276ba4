/*
 * A strict JSON text reader, a writer and helpers that turn parsed values into typed ones with
 * errors that name where they failed. parse_strict and parse_document build a Parser and call
 * run(). The Parser walks the text by recursive descent with one shared cursor and throws
 * SyntaxError at the first fault. run() catches it and turns it into a failed Result carrying a
 * line and column. write_value and format_float lay a Json back out as compact or indented text.
 * The Reader specializations check a value's type and range and report faults through read_error,
 * which appends the Path's text.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "common/text.h"

namespace quorvi::json {

namespace {

// --- parser -----------------------------------------------------------------------------

struct SyntaxError {
  // The fault alone, without its place; run() appends the line and column.
  std::string message;
  // Byte offset into the text where the fault was found.
  std::size_t pos;
};

// Holds a non-owning view of the text and a cursor pos_ that every parse_ method advances past
// what it consumed. Errors leave only as SyntaxError, so a parse never returns a partial value.
class Parser {
 public:
  using Each = std::function<void(Json&&)>;

  // keep_duplicates true keeps a repeated object key as a separate member; false makes any repeat
  // a syntax error.
  Parser(std::string_view text, bool keep_duplicates) : s_(text), keep_duplicates_(keep_duplicates) {}
  // The elements of the array `member` of the top-level object go to `each`, not into it.
  Parser(std::string_view text, std::string_view member, const Each& each)
      : s_(text), keep_duplicates_(false), streamed_member_(member), each_(&each) {}

  Result<Json> run() {
    try {
      Json value = parse_value(0);
      skip_ws();
      if (pos_ < s_.size()) throw SyntaxError{"trailing characters", pos_};
      return value;
    } catch (const SyntaxError& e) {
      return fail(e.message + position_text(e.pos));
    }
  }

 private:
  std::string position_text(std::size_t pos) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < pos && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(pos - line_start + 1);
  }

  bool eof() const { return pos_ >= s_.size(); }

  // Only the four JSON whitespace bytes are skipped; anything else, such as a form feed, ends the
  // run.
  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // depth counts the containers open around the value: the top value is at 0 and a top-level
  // array's elements are at 1. The limit is checked before a container is entered, so no container
  // opens past kMaxDepth.
  Json parse_value(std::size_t depth) {
    skip_ws();
    if (eof()) throw SyntaxError{"EOF while parsing a value", pos_};
    const char c = s_[pos_];
    switch (c) {
      case '{':
      case '[':
        if (depth + 1 > kMaxDepth) throw SyntaxError{"recursion limit exceeded", pos_};
        return c == '{' ? parse_object(depth + 1) : parse_array(depth + 1);
      case '"':
        return Json(parse_string());
      case 't':
        literal("true");
        return Json(true);
      case 'f':
        literal("false");
        return Json(false);
      case 'n':
        literal("null");
        return Json(nullptr);
      default:
        // A leading '+', '.' or any other byte is not a value here.
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        throw SyntaxError{"expected value", pos_};
    }
  }

  // Matches the word byte by byte and reports the offset of the first byte that differs or is
  // missing. A following letter, as in "truex", is left for the caller to refuse.
  void literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) throw SyntaxError{"EOF while parsing a value", pos_ + i};
      if (s_[pos_ + i] != word[i]) throw SyntaxError{"invalid literal", pos_ + i};
    }
    pos_ += word.size();
  }

  // `each`, when given, takes the elements instead of the array returned.
  Json parse_array(std::size_t depth, const Each* each = nullptr) {
    // The caller has already seen '['; the cursor still points at it.
    ++pos_;  // '['
    Json out = Json::array();
    skip_ws();
    // The empty array is taken here, so the loop below can always expect a value first.
    if (!eof() && s_[pos_] == ']') {
      ++pos_;
      return out;
    }
    while (true) {
      // When streaming, each element goes to the callback and `out` stays an empty array. That
      // empty array is what the object keeps for the member.
      if (each != nullptr) {
        (*each)(parse_value(depth));
      } else {
        out.push_back(parse_value(depth));
      }
      skip_ws();
      if (eof()) throw SyntaxError{"EOF while parsing a list", pos_};
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        // "[1,]" is refused at the ']'.
        if (!eof() && s_[pos_] == ']') throw SyntaxError{"trailing comma", pos_};
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return out;
      }
      throw SyntaxError{"expected `,` or `]`", pos_};
    }
  }

  Json parse_object(std::size_t depth) {
    ++pos_;  // '{'
    Json out = Json::object();
    // A reference into out's own object storage, filled below by appending, so no key lookup is
    // done per member.
    auto& members = out.get_ref<Json::object_t&>();
    // The ordered map's own insert is linear; a set keeps large objects linear overall.
    std::unordered_set<std::string> keys;
    skip_ws();
    if (!eof() && s_[pos_] == '}') {
      ++pos_;
      return out;
    }
    while (true) {
      skip_ws();
      if (eof()) throw SyntaxError{"EOF while parsing an object", pos_};
      if (s_[pos_] != '"') throw SyntaxError{"key must be a string", pos_};
      // Kept so a duplicate-key error points at the opening quote of the repeated key.
      const std::size_t key_pos = pos_;
      std::string key = parse_string();
      skip_ws();
      if (eof()) throw SyntaxError{"EOF while parsing an object", pos_};
      if (s_[pos_] != ':') throw SyntaxError{"expected `:`", pos_};
      ++pos_;
      // Only a member of the top-level object (depth 1) with the streamed name is streamed. The
      // same name in a deeper object parses normally.
      Json value = depth == 1 && each_ != nullptr && key == streamed_member_ ? parse_streamed(depth)
                                                                             : parse_value(depth);
      // The key is recorded even when repeats are allowed; the set only detects repeats and does
      // not decide order.
      const bool fresh = keys.insert(key).second;
      if (!fresh && !keep_duplicates_) {
        throw SyntaxError{"duplicate field `" + key + "`", key_pos};
      }
      // Appending to the underlying vector keeps a repeated key as its own member.
      static_cast<std::vector<Json::object_t::value_type>&>(members).emplace_back(std::move(key),
                                                                                  std::move(value));
      skip_ws();
      if (eof()) throw SyntaxError{"EOF while parsing an object", pos_};
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        // A comma directly before '}' is refused, as in arrays.
        if (!eof() && s_[pos_] == '}') throw SyntaxError{"trailing comma", pos_};
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return out;
      }
      throw SyntaxError{"expected `,` or `}`", pos_};
    }
  }

  // The value of the streamed member: an array's elements go to each_ as they are parsed;
  // any other value is parsed as usual.
  Json parse_streamed(std::size_t depth) {
    // When the member's value is not an array, it parses as usual and the callback is never
    // called.
    skip_ws();
    if (eof() || s_[pos_] != '[') return parse_value(depth);
    // The same depth check parse_value makes, since this path enters the array without going
    // through it.
    if (depth + 1 > kMaxDepth) throw SyntaxError{"recursion limit exceeded", pos_};
    return parse_array(depth + 1, each_);
  }

  // Reads exactly four hex digits into a number. For example, "00e9" gives 0xE9 (233).
  std::uint32_t hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) throw SyntaxError{"EOF while parsing a string", pos_};
      const char c = s_[pos_];
      const int digit = text::hex_digit_value(c);
      if (digit < 0) throw SyntaxError{"invalid escape", pos_};
      value = value * 16 + static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    return value;
  }

  // Plain text is copied byte for byte one UTF-8 sequence at a time, and escapes are decoded. A
  // raw byte below 0x20, a raw tab or newline included, is refused.
  std::string parse_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (eof()) throw SyntaxError{"EOF while parsing a string", pos_};
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) {
        throw SyntaxError{"control character (\\u0000-\\u001F) found while parsing a string", pos_};
      }
      if (c == '\\') {
        parse_escape(out);
        continue;
      }
      // An empty code_point marks an invalid sequence; the error points at its first byte.
      const text::Utf8Decoded step = text::decode_utf8(s_, pos_);
      if (!step.code_point) throw SyntaxError{"invalid UTF-8 in string", pos_};
      out.append(s_.substr(pos_, step.length));
      pos_ += step.length;
    }
  }

  // start is the offset of the backslash, so surrogate errors point at the whole escape.
  void parse_escape(std::string& out) {
    const std::size_t start = pos_;
    ++pos_;  // backslash
    if (eof()) throw SyntaxError{"EOF while parsing a string", pos_};
    const char e = s_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case '/':
        out += '/';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'u':
        break;
      default:
        // pos_ - 1 is the offending escape letter.
        throw SyntaxError{"invalid escape", pos_ - 1};
    }
    std::uint32_t cp = hex4();
    // A low surrogate may only come second in a pair.
    if (cp >= 0xDC00 && cp <= 0xDFFF) throw SyntaxError{"lone trailing surrogate in hex escape", start};
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
        throw SyntaxError{"lone leading surrogate in hex escape", start};
      }
      pos_ += 2;
      const std::uint32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) {
        throw SyntaxError{"lone leading surrogate in hex escape", start};
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    text::append_utf8(out, cp);
  }

  // Bounds-checked, so the number scanner may look one byte past the end.
  bool digit_at(std::size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }

  // Checks the JSON number grammar by hand before any conversion. "01", "1.", ".5", "1e" and "-"
  // are all refused here. The integer/float choice depends on whether a fraction or exponent was
  // written.
  Json parse_number() {
    const std::size_t start = pos_;
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (!digit_at(pos_)) throw SyntaxError{"invalid number", pos_};
    // A leading zero may not be followed by more digits.
    if (s_[pos_] == '0') {
      ++pos_;
      if (digit_at(pos_)) throw SyntaxError{"invalid number", pos_};
    } else {
      while (digit_at(pos_)) ++pos_;
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (!digit_at(pos_)) throw SyntaxError{"invalid number", pos_};
      while (digit_at(pos_)) ++pos_;
    }
    std::int64_t exponent = 0;
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      bool exp_negative = false;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
        exp_negative = s_[pos_] == '-';
        ++pos_;
      }
      if (!digit_at(pos_)) throw SyntaxError{"invalid number", pos_};
      while (digit_at(pos_)) {
        // The exponent value stops growing near one billion, so a long exponent cannot overflow.
        // Only its size matters to overflows().
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (s_[pos_] - '0');
        ++pos_;
      }
      if (exp_negative) exponent = -exponent;
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    // "-0" is a float (negative zero): no integer reader, signed or not, takes it.
    if (!is_float && !(negative && text == "-0")) {
      // Negative integers go to int64 and the rest to uint64. So 18446744073709551615 stays an
      // integer, while a value beyond either range fails from_chars and falls through to double.
      if (negative) {
        std::int64_t v = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc()) return Json(v);
      } else {
        std::uint64_t v = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc()) return Json(v);
      }
      // An integer beyond 64 bits is kept as a float.
    }
    double v = 0;
    // from_chars reports out of range both for values too large and for values too small, and
    // overflows() tells them apart.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc()) return Json(v);
    // For example, "1e400" is refused, while "1e-400" becomes 0.0 below.
    if (overflows(text, exponent)) throw SyntaxError{"number out of range", start};
    return Json(negative ? -0.0 : 0.0);  // below the smallest subnormal
  }

  // For a number that did not convert: true when it is too large (rather than too small).
  static bool overflows(std::string_view text, std::int64_t exponent) {
    // Finds the decimal power of the first non-zero digit. Because conversion failed, a power of
    // zero or more means the value is at least 1 and so too large.
    std::size_t i = text[0] == '-' ? 1 : 0;
    std::int64_t int_digits = 0;
    std::int64_t first_significant = 0;  // power of ten of the first non-zero digit
    bool found = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (!found && text[i] != '0') {
        found = true;
        first_significant = int_digits;  // fixed below once the count is known
      }
      ++int_digits;
    }
    // int_digits - 1 - first_significant is the power of the leading digit. For "12.5e400" that is
    // 2 - 1 - 0 + 400 = 401, so it overflows.
    if (found) return int_digits - 1 - first_significant + exponent >= 0;
    if (i < text.size() && text[i] == '.') {
      std::int64_t place = -1;
      for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, --place) {
        // place is the power of the current fraction digit. For "0.001e-400" the '1' sits at -3,
        // and -3 - 400 < 0 means too small.
        if (text[i] != '0') return place + exponent >= 0;
      }
    }
    // No non-zero digit at all counts as too small.
    return false;
  }

  // A view only: the parsed text must outlive the Parser.
  std::string_view s_;
  std::size_t pos_ = 0;
  bool keep_duplicates_;
  std::string_view streamed_member_;
  // Points at the caller's callback; null unless the streaming constructor was used.
  const Each* each_ = nullptr;
};

// --- writer -----------------------------------------------------------------------------

void write_escaped(std::string& out, std::string_view s) { text::append_json_quoted(out, s); }

// indent is the column at which the current container's own line starts. In pretty mode every
// element goes on its own line two spaces deeper. {"a":[1]} pretty gives "{\n  \"a\": [\n    1\n
// ]\n}".
void write_value(std::string& out, const Json& v, int indent, bool pretty) {
  switch (v.type()) {
    // Kinds with no JSON text of their own are written as null.
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:  // never built by this code base
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += format_f64(v.get<double>());
      return;
    case Json::value_t::string:
      write_escaped(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      // Empty containers stay on one line even in pretty mode.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) {
          out += '\n';
          out.append(static_cast<std::size_t>(indent + 2), ' ');
        }
        write_value(out, item, indent + 2, pretty);
      }
      if (pretty) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent), ' ');
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // Members are written in stored order, so repeated keys kept by parse_document are each
      // written.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) {
          out += '\n';
          out.append(static_cast<std::size_t>(indent + 2), ' ');
        }
        write_escaped(out, it.key());
        out += pretty ? ": " : ":";
        write_value(out, it.value(), indent + 2, pretty);
      }
      if (pretty) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent), ' ');
      }
      out += '}';
      return;
    }
  }
}

// Lays out the shortest digits that std::to_chars finds. `plain_limit` is the power of ten
// from which exponent form is used (16 for double, 13 for float).
template <class F>
std::string format_float(F v, int plain_limit) {
  // NaN and infinities have no JSON form and are written as null.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back to v. The sign,
  // the digit string without its dot and the exponent are then taken apart.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-1.25e+02"
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e_pos; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exp10 = 0;
  // The '+' of a positive exponent is skipped because from_chars does not take a leading '+'.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int n = static_cast<int>(digits.size());
  // For 125: digits "125", exp10 2, kk 3, k 0, giving "125.0". For 12.5: kk 2, k -1, giving
  // "12.5". For 0.00125: kk -2, giving "0.00125".
  const int kk = exp10 + 1;  // the value is 0.DIGITS x 10^kk
  const int k = kk - n;      // power of ten of the last digit
  // Whole values up to plain_limit digits are padded with zeros. For the double limit, 1e15 (kk
  // 16) prints as "1000000000000000.0", but 1e16 (kk 17) goes to exponent form.
  if (k >= 0 && kk <= plain_limit) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= plain_limit) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // The exponent has no '+' and the mantissa no forced ".0". For example, 1.5e-7 gives "1.5e-7"
    // and 1e16 gives "1e16".
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Folds keys repeated in one object (as kept by parse_document): the first position, the
// last value.
Json fold_repeats(const Json& v) {
  // Rebuilds the whole tree, so repeats nested at any depth are folded too.
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) out.push_back(fold_repeats(item));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    detail::KeepLastFiller<Json::object_t> filler(out.get_ref<Json::object_t&>(), v.size());
    for (auto it = v.begin(); it != v.end(); ++it) filler.put(it.key(), fold_repeats(it.value()));
    return out;
  }
  return v;
}

}  // namespace

// Repeated keys are errors.
Result<Json> parse_strict(std::string_view text) { return Parser(text, false).run(); }

// The returned document holds an empty array in place of the streamed member's array.
Result<Json> parse_strict(std::string_view text, std::string_view member,
                          const std::function<void(Json&&)>& each) {
  return Parser(text, member, each).run();
}

namespace detail {

// Keeps repeated keys as separate members; Reader<Json> folds them later.
Result<Json> parse_document(std::string_view text) { return Parser(text, true).run(); }

std::string struct_expected(std::string_view name) { return "struct " + std::string(name); }

// For example, got 2, name "Foo" and 3 fields give "invalid length 2, expected struct Foo with 3
// elements".
Error invalid_length(std::size_t got, std::string_view name, std::size_t fields, const Path& at) {
  return read_error("invalid length " + std::to_string(got) + ", expected struct " + std::string(name) +
                        " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements"),
                    at);
}

}  // namespace detail

std::string dump_compact(const Json& value) {
  std::string out;
  write_value(out, value, 0, false);
  return out;
}

std::string dump_pretty(const Json& value) {
  std::string out;
  write_value(out, value, 0, true);
  return out;
}

std::string escape_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  write_escaped(out, s);
  return out;
}

std::string format_f64(double v) { return format_float(v, 16); }
std::string format_f32(float v) { return format_float(v, 13); }

// The shortest float digits are read back as a double. So 0.1f is stored as 0.1 and not as
// 0.10000000149011612.
Json json_f32(float v) {
  // Non-finite values have no digits to reparse and are widened as they are.
  if (!std::isfinite(v)) return Json(static_cast<double>(v));
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return Json(d);
}

Json json_f64(double v) { return Json(v); }

// --- reading ----------------------------------------------------------------------------

std::string Path::text() const {
  // The root gives "". Names are joined by '.', and indices follow in brackets with no dot: root,
  // "items", 2, "name" gives "items[2].name".
  if (parent_ == nullptr) return {};
  std::string out = parent_->text();
  if (is_index_) {
    out += '[' + std::to_string(index_) + ']';
  } else {
    if (!out.empty()) out += '.';
    out += name_;
  }
  return out;
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_f64(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + escape_string(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
  }
  return "value";
}

Error read_error(std::string message, const Path& at) {
  // An error at the root gets no location suffix.
  if (!at.is_root()) message += " at " + at.text();
  return Error(std::move(message));
}

Error invalid_type(const Json& value, std::string_view expected, const Path& at) {
  return read_error("invalid type: " + describe(value) + ", expected " + std::string(expected), at);
}

Error invalid_value(const Json& value, std::string_view expected, const Path& at) {
  return read_error("invalid value: " + describe(value) + ", expected " + std::string(expected), at);
}

namespace {

// Integers of either signedness, checked against [lo, hi].
template <class T>
Result<T> read_integer(const Json& v, const Path& at, std::string_view expected) {
  // Values of either stored signedness are checked against T's range; a float is a type error. For
  // u32, -1 and 4294967296 are invalid values, and 1.0 is an invalid type.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return fail(invalid_value(v, expected, at));
    }
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // For a signed T every int64 fits, so only an unsigned T needs the sign and range check.
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) {
        return fail(invalid_value(v, expected, at));
      }
    }
    return static_cast<T>(i);
  }
  return fail(invalid_type(v, expected, at));
}

}  // namespace

Result<bool> Reader<bool>::read(const Json& v, const Path& at) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean", at));
  return v.get<bool>();
}

Result<std::uint32_t> Reader<std::uint32_t>::read(const Json& v, const Path& at) {
  return read_integer<std::uint32_t>(v, at, "u32");
}

Result<std::uint64_t> Reader<std::uint64_t>::read(const Json& v, const Path& at) {
  return read_integer<std::uint64_t>(v, at, "u64");
}

Result<std::int64_t> Reader<std::int64_t>::read(const Json& v, const Path& at) {
  return read_integer<std::int64_t>(v, at, "i64");
}

Result<double> Reader<double>::read(const Json& v, const Path& at) {
  // Integers are accepted too and converted to double.
  if (!v.is_number()) return fail(invalid_type(v, "f64", at));
  return v.get<double>();
}

Result<float> Reader<float>::read(const Json& v, const Path& at) {
  if (!v.is_number()) return fail(invalid_type(v, "f32", at));
  return static_cast<float>(v.get<double>());
}

Result<std::string> Reader<std::string>::read(const Json& v, const Path& at) {
  if (!v.is_string()) return fail(invalid_type(v, "a string", at));
  return v.get<std::string>();
}

// The string must be one that parse_rfc3339 accepts; any other string is an invalid value, not an
// invalid type.
Result<UtcTime> Reader<UtcTime>::read(const Json& v, const Path& at) {
  static constexpr std::string_view kExpected = "an RFC 3339 date-time";
  if (!v.is_string()) return fail(invalid_type(v, kExpected, at));
  Result<UtcTime> t = parse_rfc3339(v.get_ref<const std::string&>());
  if (!t) return fail(invalid_value(v, kExpected, at));
  return *t;
}

// Repeated keys kept by parse_document are folded here, keeping the first position and the last
// value.
Result<Json> Reader<Json>::read(const Json& v, const Path&) { return fold_repeats(v); }

// Keeps the value as it stands, repeats included, for reading later.
Result<Unread> Reader<Unread>::read(const Json& v, const Path&) { return Unread{v}; }

}  // namespace quorvi::json
