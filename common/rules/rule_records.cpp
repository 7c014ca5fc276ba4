/*
 * Reads a rules API reply from strict JSON into RulesResponse and RuleEntry values, with error
 * texts that end in " at line L column C". Reader walks the text byte by byte and holds the
 * position, which line and column are counted from. The typed readers (optional_string,
 * optional_unsigned, optional_string_list) each take one value, and each_element and each_member
 * walk arrays and objects with a callback per element or key. rule_entry and response_object use
 * flags to reject a key seen twice and skip unknown keys with skip_value, while a nesting depth
 * passed downward is held to kMaxRuleNesting. Both entry points accept only white space after the
 * value.
 */
#include "common/rules/rule_records.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "common/text.h"

namespace quorvi::rules {
namespace {

// A scalar value as read, for "invalid type" texts.
struct Scalar {
  // Unsigned is an integer that fits uint64_t and Negative one that fits int64_t. number files
  // integers outside those ranges under Float.
  enum class Kind { Null, Bool, String, Unsigned, Negative, Float } kind = Kind::Null;
  std::string text;  // the string's value, or the literal as written
  // Set only for Kind::Unsigned.
  std::uint64_t unsigned_value = 0;
};

// Builds the text used inside error messages. For example a string abc gives `string "abc"`, with
// the text not escaped again.
std::string describe(const Scalar& s) {
  switch (s.kind) {
    case Scalar::Kind::Null:
      return "null";
    case Scalar::Kind::Bool:
      return "boolean `" + s.text + "`";
    case Scalar::Kind::String:
      return "string \"" + s.text + "\"";
    case Scalar::Kind::Unsigned:
    case Scalar::Kind::Negative:
      return "integer `" + s.text + "`";
    case Scalar::Kind::Float:
      return "floating point `" + s.text + "`";
  }
  // Reached only for a kind value outside the enumerators.
  return "value";
}

// Reads one JSON text strictly and keeps the position for error texts.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // "<message> at line L column C" at the current position.
  Error error(std::string message) const {
    // The column is the count of bytes from the start of the line to pos_. For "{x", error_at_next
    // moves past 'x' and reports column 2, the wrong byte's own 1-based column.
    return Error(std::move(message) + " at line " + std::to_string(line_) + " column " +
                 std::to_string(pos_ - line_start_));
  }
  // The same, with the byte at the current position counted (the byte that is wrong).
  Error error_at_next(std::string message) {
    // At the end of the text there is no byte to count, so the column stays where it is.
    if (pos_ < text_.size()) advance();
    return error(std::move(message));
  }

  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      advance();
    }
  }
  // The next byte after white space, or '\0' at the end (a NUL byte is never valid JSON here).
  char peek() {
    skip_ws();
    // A real NUL byte also reads as '\0'. Callers that need to tell the two apart also check pos_
    // against the size.
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  bool at_end() {
    skip_ws();
    return pos_ >= text_.size();
  }
  void advance() {
    // Reads text_[pos_], so callers must make sure a byte remains. Each newline starts the next
    // line for column counting.
    if (text_[pos_] == '\n') {
      ++line_;
      line_start_ = pos_ + 1;
    }
    ++pos_;
  }
  Error eof_error() { return error("EOF while parsing a value"); }

  Status expect(char want, const char* message) {
    skip_ws();
    // Running out of text and finding a wrong byte give different messages.
    if (pos_ >= text_.size()) return fail(eof_error());
    if (text_[pos_] != want) return fail(error_at_next(message));
    advance();
    return ok();
  }

  Status finish() {
    if (!at_end()) return fail(error_at_next("trailing characters"));
    return ok();
  }

  // A string whose opening quote is next.
  Result<std::string> string() {
    advance();  // the quote
    std::string out;
    // Escapes only shorten a string: its raw length up to the closing quote is room enough,
    // so a long text is allocated once, at about its size.
    std::size_t end = pos_;
    // A first scan that steps over each escape pair, so that \" does not end it. A final backslash
    // can carry `end` one past the text, which std::min caps.
    while (end < text_.size() && text_[end] != '"')
      end += text_[end] == '\\' ? std::size_t{2} : std::size_t{1};
    out.reserve(std::min(end, text_.size()) - pos_);
    for (;;) {
      // Bytes at 0x80 and above are copied as they are; the reader does not check them as UTF-8.
      if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
      const char c = text_[pos_];
      if (c == '"') {
        advance();
        return out;
      }
      // Raw control bytes are invalid inside a string and must be escaped.
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail(error_at_next("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c != '\\') {
        out.push_back(c);
        advance();
        continue;
      }
      advance();
      if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
      const char e = text_[pos_];
      advance();
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          Result<char32_t> unit = hex4();
          if (!unit) return propagate(unit);
          char32_t cp = *unit;
          // A low surrogate may not come first.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return fail(error("unexpected end of hex escape"));
            }
            advance();
            advance();
            Result<char32_t> low = hex4();
            if (!low) return propagate(low);
            if (*low < 0xDC00 || *low > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          text::append_utf8(out, cp);
          break;
        }
        default:
          return fail(error("invalid escape"));
      }
    }
  }

  // Reads one scalar, chosen by its first byte.
  Result<Scalar> scalar() {
    const char c = peek();
    Scalar s;
    if (c == '"') {
      Result<std::string> str = string();
      if (!str) return propagate(str);
      s.kind = Scalar::Kind::String;
      s.text = std::move(*str);
      return s;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    // A word is checked byte by byte: "nul" at the end of the text is an EOF error, and "nux" is
    // "expected ident". Letters after a whole word, as in "nullx", are left for the caller to
    // reject.
    for (std::string_view word :
         {std::string_view("null"), std::string_view("true"), std::string_view("false")}) {
      if (c != word.front()) continue;
      for (char w : word) {
        if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
        if (text_[pos_] != w) return fail(error_at_next("expected ident"));
        advance();
      }
      s.kind = word == "null" ? Scalar::Kind::Null : Scalar::Kind::Bool;
      s.text = std::string(word);
      return s;
    }
    // Telling a real NUL byte apart from the end of the text.
    if (c == '\0' && pos_ >= text_.size()) return fail(eof_error());
    return fail(error_at_next("expected value"));
  }

  // Skips one value of any kind. Nested values are followed with an explicit stack, so that
  // a deep value cannot exhaust the call stack; `depth` is the nesting the value starts at
  // and `limited` applies kMaxRuleNesting to it.
  Status skip_value(int depth, bool limited) {
    // `open` holds the open brackets, so depth + open.size() is the nesting of the newest
    // container.
    std::vector<char> open;
    for (;;) {
      // A value is expected here.
      const char c = peek();
      if (c == '{' || c == '[') {
        advance();
        open.push_back(c);
        if (limited && depth + static_cast<int>(open.size()) > kMaxRuleNesting) {
          return fail(error("recursion limit exceeded"));
        }
        const char close = c == '{' ? '}' : ']';
        // An empty container closes at once, and control falls to the after-value loop below.
        if (peek() == close) {
          advance();
          open.pop_back();
        } else if (c == '{') {
          // After '{' a key and colon come first, then the loop reads the member's value. After
          // '[' the loop reads the first element directly.
          if (Status k = key_and_colon(); !k) return k;
          continue;
        } else {
          continue;
        }
      } else {
        Result<Scalar> s = scalar();
        if (!s) return propagate(s);
      }
      // After a value: close containers or move to the next member.
      for (;;) {
        // With no container open, the value is complete; a lone scalar at the top ends here at
        // once.
        if (open.empty()) return ok();
        const char top = open.back();
        const char n = peek();
        if (n == '\0' && pos_ >= text_.size()) return fail(eof_error());
        if (n == ',') {
          advance();
          const char after = peek();
          // A comma followed directly by the closing bracket is rejected, as it is in each_element
          // and each_member.
          if (after == (top == '{' ? '}' : ']')) return fail(error_at_next("trailing comma"));
          if (top == '{') {
            if (Status k = key_and_colon(); !k) return k;
          }
          break;
        }
        if ((top == '{' && n == '}') || (top == '[' && n == ']')) {
          advance();
          open.pop_back();
          continue;
        }
        return fail(error_at_next(top == '{' ? "expected `,` or `}`" : "expected `,` or `]`"));
      }
    }
  }

  // A member name and its colon, the name's opening quote being next (after white space).
  Result<std::string> key() {
    const char c = peek();
    if (c == '\0' && pos_ >= text_.size()) return fail(eof_error());
    if (c != '"') return fail(error_at_next("key must be a string"));
    return string();
  }
  Status key_and_colon() {
    Result<std::string> k = key();
    if (!k) return propagate(k);
    return expect(':', "expected `:`");
  }

  // The describing text of the value that starts next, for "invalid type" errors; the value
  // is consumed when it is a scalar, only its opening bracket when it is a container.
  Result<std::string> describe_next() {
    // After a container's opening bracket nothing more is read, because every caller fails right
    // after.
    const char c = peek();
    if (c == '[') {
      advance();
      return std::string("sequence");
    }
    if (c == '{') {
      advance();
      return std::string("map");
    }
    Result<Scalar> s = scalar();
    if (!s) return propagate(s);
    return describe(*s);
  }

  Error invalid_type(const std::string& found, std::string_view expected) {
    return error("invalid type: " + found + ", expected " + std::string(expected));
  }

 private:
  Result<char32_t> hex4() {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
      const int d = text::hex_digit_value(text_[pos_]);
      advance();
      if (d < 0) return fail(error("invalid escape"));
      value = value * 16 + static_cast<char32_t>(d);
    }
    return value;
  }

  // Grammar: an optional '-', then either a single '0' or a run of digits, an optional fraction
  // and an optional exponent. "01" and "-x" are rejected, as are "1." and "1e" with no digits
  // after them.
  Result<Scalar> number() {
    const std::size_t start = pos_;
    bool is_float = false;
    if (text_[pos_] == '-') advance();
    auto digits = [this] {
      std::size_t n = 0;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        advance();
        ++n;
      }
      return n;
    };
    // A '-' with nothing after it.
    if (pos_ >= text_.size()) return fail(eof_error());
    if (text_[pos_] == '0') {
      advance();
      if (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        return fail(error_at_next("invalid number"));
      }
    } else if (digits() == 0) {
      return fail(error_at_next("invalid number"));
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      is_float = true;
      advance();
      if (digits() == 0) {
        if (pos_ >= text_.size()) return fail(eof_error());
        return fail(error_at_next("invalid number"));
      }
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      advance();
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) advance();
      if (digits() == 0) {
        if (pos_ >= text_.size()) return fail(eof_error());
        return fail(error_at_next("invalid number"));
      }
    }
    Scalar s;
    s.text = std::string(text_.substr(start, pos_ - start));
    if (is_float) {
      s.kind = Scalar::Kind::Float;
      return s;
    }
    // Only integers reach here. "-5" is Negative and "42" is Unsigned, but "-9223372036854775809"
    // and "18446744073709551616" do not fit and become Float, so they are reported as floating
    // point.
    const bool negative = s.text.front() == '-';
    if (negative) {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(s.text.data(), s.text.data() + s.text.size(), v);
      s.kind = ec == std::errc() && p == s.text.data() + s.text.size() ? Scalar::Kind::Negative
                                                                       : Scalar::Kind::Float;
      return s;
    }
    auto [p, ec] = std::from_chars(s.text.data(), s.text.data() + s.text.size(), s.unsigned_value);
    s.kind = ec == std::errc() && p == s.text.data() + s.text.size() ? Scalar::Kind::Unsigned
                                                                     : Scalar::Kind::Float;
    return s;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// --- typed values -------------------------------------------------------------------------

bool next_is_null(Reader& r) { return r.peek() == 'n'; }

// A string gives its value, null gives an empty optional, and any other value gives an "invalid
// type ... expected a string" error.
Result<std::optional<std::string>> optional_string(Reader& r) {
  if (r.peek() == '"') {
    Result<std::string> s = r.string();
    if (!s) return propagate(s);
    return std::optional<std::string>(std::move(*s));
  }
  Result<std::string> found = r.describe_next();
  if (!found) return propagate(found);
  if (*found == "null") return std::optional<std::string>();
  return fail(r.invalid_type(*found, "a string"));
}

// Null gives an empty optional. An integer above `max` or below zero is an "invalid value" error;
// for example 4294967296 checked against u32 gives "invalid value: integer `4294967296`, expected
// u32". Booleans, strings and numbers with a fraction or exponent are "invalid type" errors.
Result<std::optional<std::uint64_t>> optional_unsigned(Reader& r, std::uint64_t max, std::string_view what) {
  const char c = r.peek();
  if (c == '{' || c == '[') {
    Result<std::string> found = r.describe_next();
    if (!found) return propagate(found);
    return fail(r.invalid_type(*found, what));
  }
  Result<Scalar> s = r.scalar();
  if (!s) return propagate(s);
  switch (s->kind) {
    case Scalar::Kind::Null:
      return std::optional<std::uint64_t>();
    case Scalar::Kind::Unsigned:
      if (s->unsigned_value <= max) return std::optional<std::uint64_t>(s->unsigned_value);
      return fail(r.error("invalid value: " + describe(*s) + ", expected " + std::string(what)));
    case Scalar::Kind::Negative:
      return fail(r.error("invalid value: " + describe(*s) + ", expected " + std::string(what)));
    case Scalar::Kind::Bool:
    case Scalar::Kind::String:
    case Scalar::Kind::Float:
      break;
  }
  return fail(r.invalid_type(describe(*s), what));
}

// Runs `element` for each element of an array whose opening bracket is next; `depth` is the
// array's own nesting level.
template <class F>
Status each_element(Reader& r, int depth, std::string_view expected, F element) {
  // Anything other than an array is reported with its describing text.
  if (r.peek() != '[') {
    Result<std::string> found = r.describe_next();
    if (!found) return propagate(found);
    return fail(r.invalid_type(*found, expected));
  }
  r.advance();
  // The depth is checked after the bracket is consumed, so the error column points just past it.
  if (depth > kMaxRuleNesting) return fail(r.error("recursion limit exceeded"));
  if (r.peek() == ']') {
    r.advance();
    return ok();
  }
  for (;;) {
    if (Status s = element(); !s) return s;
    const char c = r.peek();
    if (c == ',') {
      r.advance();
      if (r.peek() == ']') return fail(r.error_at_next("trailing comma"));
      continue;
    }
    if (c == ']') {
      r.advance();
      return ok();
    }
    if (c == '\0' && r.at_end()) return fail(r.eof_error());
    return fail(r.error_at_next("expected `,` or `]`"));
  }
}

// Null gives an empty optional. Otherwise an array of strings, the array itself at nesting
// `depth`.
Result<std::optional<std::vector<std::string>>> optional_string_list(Reader& r, int depth) {
  if (next_is_null(r)) {
    Result<Scalar> s = r.scalar();
    if (!s) return propagate(s);
    return std::optional<std::vector<std::string>>();
  }
  std::vector<std::string> out;
  Status read = each_element(r, depth, "a sequence", [&]() -> Status {
    if (r.peek() == '"') {
      Result<std::string> s = r.string();
      if (!s) return propagate(s);
      out.push_back(std::move(*s));
      return ok();
    }
    Result<std::string> found = r.describe_next();
    if (!found) return propagate(found);
    return fail(r.invalid_type(*found, "a string"));
  });
  if (!read) return propagate(read);
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Reads the members of an object whose opening brace is next. `member` gets the key and
// returns whether it knew it; unknown members are skipped (within the nesting limit when
// `limit_unknown`). `depth` is the object's own nesting level.
template <class F>
Status each_member(Reader& r, int depth, bool limit_unknown, F member) {
  // Needs the opening brace to be next. Both callers check for it (response_object through
  // parse_rules_response).
  r.advance();  // the brace
  if (depth > kMaxRuleNesting) return fail(r.error("recursion limit exceeded"));
  if (r.peek() == '}') {
    r.advance();
    return ok();
  }
  for (;;) {
    Result<std::string> key = r.key();
    if (!key) return propagate(key);
    if (Status colon = r.expect(':', "expected `:`"); !colon) return colon;
    // `member` returns true when it has read the value itself. On false, the value is skipped
    // here.
    Result<bool> known = member(*key);
    if (!known) return propagate(known);
    if (!*known) {
      if (Status skipped = r.skip_value(depth, limit_unknown); !skipped) return skipped;
    }
    const char c = r.peek();
    if (c == ',') {
      r.advance();
      if (r.peek() == '}') return fail(r.error_at_next("trailing comma"));
      continue;
    }
    if (c == '}') {
      r.advance();
      return ok();
    }
    if (c == '\0' && r.at_end()) return fail(r.eof_error());
    return fail(r.error_at_next("expected `,` or `}`"));
  }
}

// Stores a read value in a field once; a second sight of the key is an error.
template <class T>
Status store_once(Reader& r, bool& seen, std::string_view key, Result<T> value, T& field) {
  // Also sets `seen` only once the value has read without error.
  if (seen) return fail(r.error("duplicate field `" + std::string(key) + "`"));
  if (!value) return propagate(value);
  seen = true;
  field = std::move(*value);
  return ok();
}

Result<RuleEntry> rule_entry(Reader& r, int depth) {
  if (r.peek() != '{') {
    Result<std::string> found = r.describe_next();
    if (!found) return propagate(found);
    return fail(r.invalid_type(*found, "struct RuleEntry"));
  }
  RuleEntry rule;
  // One flag per field, by index: 0 to 5 are the text fields from source to severity, 6 is
  // platforms, 7 is rule_name, 8 is action_tier, 9 is confidence_score and 10 is
  // estimated_fp_rate.
  std::array<bool, 11> seen{};
  Status read = each_member(r, depth, true, [&](const std::string& key) -> Result<bool> {
    auto text_field = [&](std::size_t index, std::optional<std::string>& field) -> Result<bool> {
      // The duplicate check comes before the value is read, so the error reports the position
      // right after the key's colon.
      if (seen[index]) return fail(r.error("duplicate field `" + key + "`"));
      Result<std::optional<std::string>> value = optional_string(r);
      if (Status s = store_once(r, seen[index], key, std::move(value), field); !s) return propagate(s);
      return true;
    };
    if (key == "source") return text_field(0, rule.source);
    if (key == "content") return text_field(1, rule.content);
    if (key == "filename") return text_field(2, rule.filename);
    if (key == "filepath") return text_field(3, rule.filepath);
    if (key == "platform") return text_field(4, rule.platform);
    if (key == "severity") return text_field(5, rule.severity);
    if (key == "rule_name") return text_field(7, rule.rule_name);
    if (key == "estimated_fp_rate") return text_field(10, rule.estimated_fp_rate);
    if (key == "platforms") {
      if (seen[6]) return fail(r.error("duplicate field `" + key + "`"));
      Result<std::optional<std::vector<std::string>>> value = optional_string_list(r, depth + 1);
      if (Status s = store_once(r, seen[6], key, std::move(value), rule.platforms); !s) return propagate(s);
      return true;
    }
    if (key == "action_tier") {
      if (seen[8]) return fail(r.error("duplicate field `" + key + "`"));
      // Unlike the other text fields, action_tier must be a string: null is an invalid type here.
      if (r.peek() != '"') {
        Result<std::string> found = r.describe_next();
        if (!found) return propagate(found);
        return fail(r.invalid_type(*found, "a string"));
      }
      Result<std::string> value = r.string();
      if (Status s = store_once(r, seen[8], key, std::move(value), rule.action_tier); !s) return propagate(s);
      return true;
    }
    if (key == "confidence_score") {
      if (seen[9]) return fail(r.error("duplicate field `" + key + "`"));
      Result<std::optional<std::uint64_t>> value =
          optional_unsigned(r, std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!value) return propagate(value);
      seen[9] = true;
      // A null value leaves the field as it was, but still marks the key as seen, so repeating it
      // is still a duplicate.
      if (*value) rule.confidence_score = static_cast<std::uint32_t>(**value);
      return true;
    }
    // Unknown keys are skipped within the nesting limit, because this object passes `true` to
    // each_member.
    return false;
  });
  if (!read) return propagate(read);
  return rule;
}

Result<std::vector<RuleEntry>> rule_list(Reader& r, int depth) {
  std::vector<RuleEntry> rules;
  Status read = each_element(r, depth, "a sequence", [&]() -> Status {
    // Each entry is one level deeper than the list that holds it.
    Result<RuleEntry> rule = rule_entry(r, depth + 1);
    if (!rule) return propagate(rule);
    rules.push_back(std::move(*rule));
    return ok();
  });
  if (!read) return propagate(read);
  return rules;
}

Result<RulesResponse> response_object(Reader& r) {
  RulesResponse page;
  std::array<bool, 5> seen{};
  // The reply object is level 1, its rules list level 2 and each entry level 3. Unknown top-level
  // members are skipped without the nesting limit.
  Status read = each_member(r, 1, false, [&](const std::string& key) -> Result<bool> {
    auto dup = [&](std::size_t i) { return seen[i] ? fail(r.error("duplicate field `" + key + "`")) : ok(); };
    if (key == "platform" || key == "tier") {
      const std::size_t i = key == "platform" ? 0 : 1;
      if (Status d = dup(i); !d) return propagate(d);
      auto& field = i == 0 ? page.platform : page.tier;
      if (Status s = store_once(r, seen[i], key, optional_string(r), field); !s) return propagate(s);
      return true;
    }
    if (key == "count" || key == "total") {
      const std::size_t i = key == "count" ? 2 : 3;
      if (Status d = dup(i); !d) return propagate(d);
      auto& field = i == 2 ? page.count : page.total;
      Result<std::optional<std::uint64_t>> value =
          optional_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (Status s = store_once(r, seen[i], key, std::move(value), field); !s) return propagate(s);
      return true;
    }
    if (key == "rules") {
      if (Status d = dup(4); !d) return propagate(d);
      if (Status s = store_once(r, seen[4], key, rule_list(r, 2), page.rules); !s) return propagate(s);
      return true;
    }
    return false;
  });
  if (!read) return propagate(read);
  // Only `rules` is required. Absent fields keep the defaults of RulesResponse.
  if (!seen[4]) return fail(r.error("missing field `rules`"));
  return page;
}

// The array form lists the fields by position: platform, tier, count, total, rules. For example
// [null, null, 1, 2] closes after four elements and gives "invalid length 4".
Result<RulesResponse> response_array(Reader& r) {
  r.advance();  // the bracket
  RulesResponse page;
  std::size_t count = 0;
  auto length_error = [&] {
    return r.error("invalid length " + std::to_string(count) +
                   ", expected struct RulesResponse with 5 elements");
  };
  for (; count < 5; ++count) {
    if (count > 0) {
      const char c = r.peek();
      if (c == ']') {
        r.advance();
        return fail(length_error());
      }
      if (c == '\0' && r.at_end()) return fail(r.eof_error());
      if (c != ',') return fail(r.error_at_next("expected `,` or `]`"));
      r.advance();
    } else if (r.peek() == ']') {
      r.advance();
      return fail(length_error());
    }
    Status s = ok();
    switch (count) {
      case 0:
      case 1: {
        Result<std::optional<std::string>> v = optional_string(r);
        if (!v) return propagate(v);
        (count == 0 ? page.platform : page.tier) = std::move(*v);
        break;
      }
      case 2:
      case 3: {
        Result<std::optional<std::uint64_t>> v =
            optional_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64");
        if (!v) return propagate(v);
        (count == 2 ? page.count : page.total) = *v;
        break;
      }
      default: {
        Result<std::vector<RuleEntry>> v = rule_list(r, 2);
        if (!v) return propagate(v);
        page.rules = std::move(*v);
      }
    }
  }
  // A sixth element shows up as a comma here and is reported as trailing characters.
  const char c = r.peek();
  if (c == ']') {
    r.advance();
    return page;
  }
  if (c == '\0' && r.at_end()) return fail(r.eof_error());
  return fail(r.error_at_next("trailing characters"));
}

}  // namespace

Result<RulesResponse> parse_rules_response(std::string_view text) {
  Reader r(text);
  const char c = r.peek();
  // A placeholder result; each branch below either replaces it or returns.
  Result<RulesResponse> page = RulesResponse{};
  if (c == '{') {
    page = response_object(r);
  } else if (c == '[') {
    page = response_array(r);
  } else {
    // Empty text reaches here too: scalar finds no byte and reports EOF.
    Result<std::string> found = r.describe_next();
    if (!found) return propagate(found);
    return fail(r.invalid_type(*found, "struct RulesResponse"));
  }
  if (!page) return page;
  if (Status end = r.finish(); !end) return propagate(end);
  return page;
}

Result<std::vector<RuleEntry>> parse_rule_entry_list(std::string_view text) {
  Reader r(text);
  // Empty text is an EOF error, not a type error.
  if (r.at_end()) return fail(r.eof_error());
  Result<std::vector<RuleEntry>> rules = rule_list(r, 1);
  if (!rules) return rules;
  if (Status end = r.finish(); !end) return propagate(end);
  return rules;
}

}  // namespace quorvi::rules
