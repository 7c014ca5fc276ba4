// RON: structs "(a: 1)" with optional names, tuples, maps "{k: v}", lists, strings (raw ones
// too), chars, numbers, booleans, Some(x) and None, unit, comments and trailing commas.
#include <limits>

#include "common/config/formats/reader.h"
#include "common/text.h"

namespace quorvi {
namespace {

using namespace config_readers;

// Reads RON by recursive descent on the shared Cursor. Structs and maps become tables, tuples and
// lists become lists, unit values and None become Null, Some(x) becomes x, and a char becomes a
// one-character string.
class RonReader : public Cursor<RonReader> {
 public:
  using Cursor::Cursor;

 private:
  friend class Cursor<RonReader>;

  // Identifiers are ASCII only, unlike the JSON5 reader's, so a non-ASCII byte ends one.
  static bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
  static bool is_ident_part(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

  void skip_space() {
    while (!eof()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else if (starts_with("//")) {
        while (!eof() && peek() != '\n') ++i_;
      } else if (starts_with("/*")) {
        // Block comments nest.
        const std::size_t start = i_;
        int open = 0;
        do {
          if (eof()) fail_at(start, "unterminated comment");
          if (starts_with("/*")) {
            ++open;
            i_ += 2;
          } else if (starts_with("*/")) {
            --open;
            i_ += 2;
          } else {
            ++i_;
          }
        } while (open > 0);
      } else {
        return;
      }
    }
  }

  // "r#type" is a raw identifier giving "type". With no identifier the cursor is put back and an
  // empty string returned, so callers can test for one without consuming anything.
  std::string identifier() {
    const std::size_t start = i_;
    if (starts_with("r#") && is_ident_start(peek(2))) i_ += 2;  // raw identifier
    const std::size_t name_at = i_;
    if (!is_ident_start(peek())) {
      i_ = start;
      return {};
    }
    while (is_ident_part(peek()) && !eof()) ++i_;
    return std::string(s_.substr(name_at, i_ - name_at));
  }

  ConfigValue value(int depth) {
    const char c = peek();
    if (c == '[') return list(depth);
    if (c == '{') return map(depth);
    if (c == '(') return parenthesised(depth);
    // 'r' opens a raw string when a quote, or a '#' not followed by an identifier start, comes
    // next; this tells r#"x"# from the raw identifier r#x.
    if (c == '"' || (c == 'r' && (peek(1) == '"' || (peek(1) == '#' && !is_ident_start(peek(2)))))) {
      return ConfigValue(string());
    }
    if (c == '\'') return ConfigValue(character());
    if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) return number();
    const std::string word = identifier();
    if (word.empty()) fail("expected a value" + found());
    if (word == "true") return ConfigValue(true);
    if (word == "false") return ConfigValue(false);
    if (word == "inf") return ConfigValue(std::numeric_limits<double>::infinity());
    if (word == "NaN") return ConfigValue(std::numeric_limits<double>::quiet_NaN());
    if (word == "None") return ConfigValue(ConfigValue::Null{});
    // Space after a word is skipped first, so "Some (1)" and "Point (x: 1)" are read. Some takes
    // one level of nesting, one value and an optional trailing comma, and yields that value
    // itself.
    skip_space();
    if (word == "Some") {
      enter(depth);
      expect('(');
      skip_space();
      ConfigValue inner = value(depth);
      skip_space();
      if (peek() == ',') {
        ++i_;
        skip_space();
      }
      expect(')');
      return inner;
    }
    // A named struct, tuple struct or unit struct: the name itself carries no data.
    if (peek() == '(') return parenthesised(depth);
    return ConfigValue(ConfigValue::Null{});
  }

  // "()" unit, "(a: 1, b: 2)" struct, "(1, 2)" tuple.
  ConfigValue parenthesised(int depth) {
    // A name followed by a single ':' marks a struct, while "::" does not; i_ is then reset so
    // both branches read from the first element. Struct fields must be identifiers and a repeated
    // one replaces the earlier value; otherwise the contents are a tuple, "(1, "a")" giving [1,
    // "a"].
    enter(depth);
    expect('(');
    skip_space();
    if (peek() == ')') {
      ++i_;
      return ConfigValue(ConfigValue::Null{});
    }
    const std::size_t start = i_;
    const std::string name = identifier();
    skip_space();
    const bool is_struct = !name.empty() && peek() == ':' && peek(1) != ':';
    i_ = start;
    if (!is_struct) {
      ConfigValue::List items;
      sequence(')', [&] { items.push_back(value(depth)); });
      return ConfigValue(std::move(items));
    }
    ConfigValue::Table table;
    TableFiller filler(table);
    sequence(')', [&] {
      std::string key = identifier();
      if (key.empty()) fail("expected a field name" + found());
      skip_space();
      expect(':');
      skip_space();
      filler.put(std::move(key), value(depth));
    });
    return ConfigValue(std::move(table));
  }

  ConfigValue list(int depth) {
    enter(depth);
    expect('[');
    ConfigValue::List items;
    sequence(']', [&] { items.push_back(value(depth)); });
    return ConfigValue(std::move(items));
  }

  // Keys are read as whole values and turned into text, so {1: "a", true: "b", 'c': 3} has the
  // keys "1", "true" and "c"; 1 and "1" land on one entry, the later value replacing the earlier.
  ConfigValue map(int depth) {
    enter(depth);
    expect('{');
    ConfigValue::Table table;
    TableFiller filler(table);
    sequence('}', [&] {
      const std::size_t key_at = i_;
      ConfigValue key = value(depth);
      skip_space();
      expect(':');
      skip_space();
      filler.put(key_text(key, key_at), value(depth));
    });
    return ConfigValue(std::move(table));
  }

  // Floats use config_float_text, 2.5 giving "2.5"; Null, lists and tables are refused at the
  // key's start.
  std::string key_text(const ConfigValue& key, std::size_t at) const {
    if (auto* s = std::get_if<std::string>(&key.data)) return *s;
    if (auto* b = std::get_if<bool>(&key.data)) return *b ? "true" : "false";
    if (auto* i = std::get_if<std::int64_t>(&key.data)) return std::to_string(*i);
    if (auto* u = std::get_if<std::uint64_t>(&key.data)) return std::to_string(*u);
    if (auto* d = std::get_if<double>(&key.data)) return config_float_text(*d);
    fail_at(at, "map keys must be strings, chars, numbers or booleans");
  }

  // Elements separated by commas, a trailing comma allowed, up to `close` (consumed).
  template <class F>
  void sequence(char close, F element) {
    // After a comma the loop test meets `close` at once, which allows a trailing comma; at the end
    // of the text peek() gives '\0', so the eof test inside is what reports the missing close.
    skip_space();
    while (peek() != close || eof()) {
      if (eof()) fail(std::string("expected '") + close + "'" + found());
      element();
      skip_space();
      if (peek() == ',') {
        ++i_;
        skip_space();
        continue;
      }
      if (peek() != close || eof()) fail(std::string("expected ',' or '") + close + "'" + found());
    }
    ++i_;
  }

  void escape(std::string& out) {
    const std::size_t at = i_;
    ++i_;  // the backslash
    const char e = peek();
    if (eof()) fail_at(at, "unterminated escape");
    ++i_;
    switch (e) {
      case '\\':
        out += '\\';
        return;
      case '"':
        out += '"';
        return;
      case '\'':
        out += '\'';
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
      case '0':
        out += '\0';
        return;
      case 'x': {
        const int hi = text::hex_digit_value(peek()), lo = text::hex_digit_value(peek(1));
        // Exactly two digits, limited to 00 to 7F, so the result is always one ASCII byte.
        if (hi < 0 || lo < 0 || hi > 7) fail_at(at, "invalid \\x escape (00 to 7F)");
        i_ += 2;
        out += static_cast<char>(hi * 16 + lo);
        return;
      }
      case 'u': {
        char32_t cp = 0;
        if (peek() == '{') {
          ++i_;
          std::size_t n = 0;
          for (; peek() != '}' && n < 7; ++n) {
            const int d = text::hex_digit_value(peek());
            if (d < 0 || eof()) fail_at(at, "invalid Unicode escape");
            cp = cp * 16 + static_cast<char32_t>(d);
            ++i_;
          }
          if (peek() != '}' || n == 0 || n > 6) fail_at(at, "invalid Unicode escape");
          ++i_;
        } else {
          for (int k = 0; k < 4; ++k) {
            const int d = text::hex_digit_value(peek());
            if (d < 0 || eof()) fail_at(at, "invalid Unicode escape");
            cp = cp * 16 + static_cast<char32_t>(d);
            ++i_;
          }
        }
        if (!is_scalar_value(cp)) fail_at(at, "invalid Unicode escape: not a Unicode scalar value");
        text::append_utf8(out, cp);
        return;
      }
      case '\n':
        // A line continuation drops the line break and the next line's leading white space.
        while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++i_;
        return;
      default:
        // The message quotes the whole code point after the backslash, not only its first byte.
        fail_at(at, "invalid escape \\" + std::string(s_.substr(at + 1, utf8_length(at + 1))));
    }
  }

  std::string string() {
    const std::size_t start = i_;
    // A raw string is r, any number of '#', a quote, then text up to a quote followed by as many
    // '#'. No escapes apply: r#"a"b"# gives a"b.
    if (peek() == 'r') {
      ++i_;
      std::size_t hashes = 0;
      while (peek() == '#') ++hashes, ++i_;
      expect('"');
      const std::string close = "\"" + std::string(hashes, '#');
      const auto end = s_.find(close, i_);
      if (end == std::string_view::npos) fail_at(start, "unterminated raw string");
      std::string out(s_.substr(i_, end - i_));
      i_ = end + close.size();
      return out;
    }
    // Bytes are copied one at a time, line breaks included; only backslashes are interpreted.
    ++i_;
    std::string out;
    for (;;) {
      if (eof()) fail_at(start, "unterminated string");
      const char c = peek();
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        escape(out);
      } else {
        out += c;
        ++i_;
      }
    }
  }

  // One code point or one escape between single quotes; '' and 'ab' are refused, with the error at
  // the opening quote.
  std::string character() {
    const std::size_t start = i_;
    ++i_;
    std::string out;
    if (peek() == '\\') {
      escape(out);
    } else if (!eof() && peek() != '\'') {
      const std::size_t n = utf8_length(i_);
      out.append(s_.substr(i_, n));
      i_ += n;
    } else {
      fail_at(start, "empty char");
    }
    if (peek() != '\'' || eof()) fail_at(start, "a char holds exactly one character");
    ++i_;
    return out;
  }

  // The sign is taken first and applied last. inf and NaN count only as whole words, so
  // "+infinity" falls through to the digits and fails as an invalid number.
  ConfigValue number() {
    const std::size_t start = i_;
    const bool negative = take_sign();
    if (starts_with("inf") && !is_ident_part(peek(3))) {
      i_ += 3;
      return ConfigValue(negative ? -std::numeric_limits<double>::infinity()
                                  : std::numeric_limits<double>::infinity());
    }
    if (starts_with("NaN") && !is_ident_part(peek(3))) {
      i_ += 3;
      return ConfigValue(std::numeric_limits<double>::quiet_NaN());
    }
    int base = 10;
    // 0x, 0o and 0b pick the base. Such numbers are integers only: a stray digit like the 2 in
    // "0b102" fails, and a value past 64 bits is refused instead of becoming a float.
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'o' || peek(1) == 'b')) {
      base = peek(1) == 'x' ? 16 : peek(1) == 'o' ? 8 : 2;
      i_ += 2;
    }
    std::string digits;
    bool is_float = false;
    // Takes digits below base b into `digits`, dropping '_' once a digit has been taken, so
    // "1_000" gives 1000. Returns how many digits were taken.
    auto take_digits = [&](int b) {
      std::size_t n = 0;
      while (!eof()) {
        const char c = peek();
        const int d = text::hex_digit_value(c);
        if (c == '_' && n > 0) {
          ++i_;
          continue;
        }
        if (d < 0 || d >= b) break;
        digits += c;
        ++i_;
        ++n;
      }
      return n;
    };
    const std::size_t int_digits = take_digits(base);
    if (base != 10) {
      if (int_digits == 0) fail_at(start, "invalid number");
      if (is_ident_part(peek())) fail_at(start, "invalid number" + found());
      if (auto m = digits_value(digits, base)) return integer_value(negative, *m);
      fail_at(start, "integer out of range");
    }
    std::size_t frac_digits = 0;
    // A point followed by another point is no fraction, so "1..2" yields the integer 1 with the
    // cursor on "..". `digits` gathers the point, 'e' and exponent sign, so "1_000.5e-3" reaches
    // float_from as "1000.5e-3", giving 1.0005.
    if (peek() == '.' && !(peek(1) == '.')) {
      is_float = true;
      digits += '.';
      ++i_;
      frac_digits = take_digits(10);
    }
    if (int_digits == 0 && frac_digits == 0) fail_at(start, "invalid number");
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      digits += 'e';
      ++i_;
      if (peek() == '+' || peek() == '-') digits += peek(), ++i_;
      if (take_digits(10) == 0) fail_at(start, "invalid exponent in a number");
    }
    if (is_ident_part(peek())) fail_at(start, "invalid number" + found());
    // Decimal integers go through integer_value, "-9223372036854775808" giving the smallest int64;
    // past 64 bits they are read as floats.
    if (!is_float) {
      if (auto m = digits_value(digits, 10)) return integer_value(negative, *m);
    }
    const double d = float_from(digits, start);
    return ConfigValue(negative ? -d : d);
  }
};

}  // namespace

// A ReadFailure thrown while reading comes back as an error value with its line and column.
Result<ConfigValue> parse_ron(std::string_view text) { return run_reader<RonReader>(text); }

}  // namespace quorvi
