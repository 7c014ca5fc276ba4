// TOML through toml++.
#include <toml++/toml.h>

#include <optional>
#include <sstream>

#include "common/config/formats/reader.h"

namespace quorvi::config_readers {
namespace {

// toml++ builds nested tables and arrays by recursion, and so does from_toml: a text nested
// deep enough (a dotted key of some hundred thousand levels) overflows the stack. This scan
// bounds the nesting on the text itself before toml++ sees it. It counts one level for each
// key of a dotted key or table header (plus the current header's levels for the keys under
// it) and one for each inline array or table. That is a lower bound of the document's depth
// (arrays of tables add a level it does not count), so nothing within the limit is refused;
// from_toml checks the exact depth of what toml++ returns. Malformed text is left to toml++.
class TomlNestingScan {
 public:
  explicit TomlNestingScan(std::string_view text) : s_(text) {}

  // The offset where the nesting first passes kMaxDepth, if it does.
  std::optional<std::size_t> too_deep() {
    try {
      while (!eof()) {
        skip_blank(true);
        if (eof()) break;
        const std::size_t before = i_;
        if (peek() == '[') {
          header();
        } else {
          key_value(header_depth_);
        }
        if (i_ == before) ++i_;  // whatever it is, toml++ will say; keep moving
      }
    } catch (const ReadFailure& f) {
      return f.offset;
    }
    return std::nullopt;
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  void check(int depth, std::size_t at) const {
    if (depth > kMaxDepth) throw ReadFailure{{}, at};
  }

  // Spaces, tabs and comments; line breaks too when `lines`.
  void skip_blank(bool lines) {
    while (!eof()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || (lines && (c == '\n' || c == '\r'))) {
        ++i_;
      } else if (c == '#') {
        while (!eof() && peek() != '\n') ++i_;
      } else {
        return;
      }
    }
  }

  void skip_string() {
    const char quote = peek();
    const bool multi_line = peek(1) == quote && peek(2) == quote;
    i_ += multi_line ? 3 : 1;
    while (!eof()) {
      const char c = peek();
      if (c == '\\' && quote == '"') {
        i_ += 2;
      } else if (c == quote && (!multi_line || (peek(1) == quote && peek(2) == quote))) {
        i_ += multi_line ? 3 : 1;
        // A multi-line string may end with one or two quotes of its own before the closing three.
        for (int extra = 0; multi_line && extra < 2 && peek() == quote; ++extra) ++i_;
        return;
      } else if (!multi_line && c == '\n') {
        return;
      } else {
        ++i_;
      }
    }
  }

  // A key of one or more dotted parts, up to the '=' or ']' that follows; returns its parts.
  int key_parts(int container_depth) {
    int parts = 0;
    for (;;) {
      skip_blank(false);
      const std::size_t part_at = i_;
      if (peek() == '"' || peek() == '\'') {
        skip_string();
      } else {
        while (!eof() && std::string_view(".=[]{},#\"' \t\r\n").find(peek()) == std::string_view::npos) ++i_;
      }
      if (i_ == part_at) return parts;
      ++parts;
      check(container_depth + parts, part_at);
      skip_blank(false);
      if (peek() != '.') return parts;
      ++i_;
    }
  }

  void header() {
    i_ += peek(1) == '[' ? std::size_t{2} : std::size_t{1};
    header_depth_ = key_parts(0);
    while (peek() == ']') ++i_;
  }

  void key_value(int container_depth) {
    const int depth = container_depth + key_parts(container_depth);
    skip_blank(false);
    if (peek() != '=') return;
    ++i_;
    value(depth);
  }

  // The value of a node at `depth`.
  void value(int depth) {
    skip_blank(false);
    const char c = peek();
    if (c == '"' || c == '\'') {
      skip_string();
    } else if (c == '[') {
      inline_container(depth, ']');
    } else if (c == '{') {
      inline_container(depth, '}');
    } else {
      // A number, date, boolean or word: up to what ends a value.
      while (!eof() && std::string_view(",]}#\r\n").find(peek()) == std::string_view::npos) ++i_;
    }
  }

  // An array (elements one level below) or an inline table (keys under it), up to `close`.
  void inline_container(int depth, char close) {
    check(depth, i_);
    ++i_;
    for (;;) {
      skip_blank(true);
      if (eof()) return;
      const std::size_t before = i_;
      if (peek() == close) {
        ++i_;
        return;
      }
      if (peek() == ',') {
        ++i_;
      } else if (close == ']') {
        if (peek() == '[' || peek() == '{') check(depth + 1, i_);
        value(depth + 1);
      } else {
        key_value(depth);
      }
      if (i_ == before) ++i_;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int header_depth_ = 0;
};

ConfigValue from_toml(const toml::node& node, int depth) {
  if (depth > kMaxDepth) {
    throw ReadFailure{nesting_message() + " at line " + std::to_string(node.source().begin.line) +
                          " column " + std::to_string(node.source().begin.column),
                      0};
  }
  if (auto* t = node.as_table()) {
    ConfigValue::Table table;
    TableFiller filler(table);
    for (auto&& [k, v] : *t) filler.put(std::string(k.str()), from_toml(v, depth + 1));
    return ConfigValue(std::move(table));
  }
  if (auto* a = node.as_array()) {
    ConfigValue::List list;
    for (auto&& v : *a) list.push_back(from_toml(v, depth + 1));
    return ConfigValue(std::move(list));
  }
  if (auto* s = node.as_string()) return ConfigValue(std::string(s->get()));
  if (auto* i = node.as_integer()) return ConfigValue(i->get());
  if (auto* f = node.as_floating_point()) return ConfigValue(f->get());
  if (auto* b = node.as_boolean()) return ConfigValue(b->get());
  // Dates and times have no field kind of their own: they are kept as their text.
  std::ostringstream out;
  node.visit([&](auto&& v) {
    if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> || toml::is_date_time<decltype(v)>)
      out << v;
  });
  return ConfigValue(out.str());
}

// toml++'s message with the place it names.
std::string position_message(const toml::parse_error& e) {
  return std::string(e.description()) + " at line " + std::to_string(e.source().begin.line) + " column " +
         std::to_string(e.source().begin.column);
}

}  // namespace

Result<ConfigValue> read_toml(std::string_view text) {
  if (const auto offset = TomlNestingScan(text).too_deep()) {
    return fail(nesting_message() + " " + line_column(text, *offset));
  }
  try {
#if TOML_EXCEPTIONS
    toml::table root = toml::parse(text);
#else
    toml::parse_result parsed = toml::parse(text);
    if (!parsed) return fail(position_message(parsed.error()));
    const toml::table& root = parsed.table();
#endif
    return from_toml(root, 0);
#if TOML_EXCEPTIONS
  } catch (const toml::parse_error& e) {
    return fail(position_message(e));
#endif
  } catch (const ReadFailure& f) {
    return fail(f.message);
  }
}

}  // namespace quorvi::config_readers
