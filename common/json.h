// JSON for everything the agent reads from outside or writes out: a strict parser, typed
// readers for records declared as field tables, and writers with a fixed byte form
// (escaping, shortest round-trip floats) that canonical texts and state files rely on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace quorvi {

// Objects keep their keys in insertion (document) order.
using Json = nlohmann::ordered_json;

}  // namespace quorvi

namespace quorvi::json {

// Deepest nesting of arrays and objects that the parser accepts.
inline constexpr std::size_t kMaxDepth = 128;

// ---------------------------------------------------------------------------------------
// Parsing

// Parses one RFC 8259 document, strictly:
// - a key given twice in one object is refused ("duplicate field `key`");
// - nesting deeper than kMaxDepth is refused ("recursion limit exceeded");
// - integers stay integers (unsigned when not negative, signed when negative; an integer
//   outside 64 bits becomes a float); numbers with a fraction or exponent are floats;
//   a float outside double range is refused ("number out of range");
// - white space is SP, HT, LF and CR only; anything but white space after the value is
//   refused ("trailing characters"); an empty text is refused;
// - strings must be valid UTF-8 without raw control characters; \u escapes must pair
//   surrogates.
// Every error message ends with " at line L column C", both counted from 1 (the column in
// bytes), pointing at the offending byte or just past the end of the text.
Result<Json> parse_strict(std::string_view text);

// parse_strict for a document whose top-level object holds one large array, read without
// holding that array whole: when the member `member` of the top-level object is an array,
// each of its elements is handed to `each` as soon as it is parsed, in order, and the
// document returned holds an empty array in its place. Everything else, the checks and the
// errors, is as parse_strict's. When the parse fails, what `each` was given is not part of any
// valid document and is to be dropped.
Result<Json> parse_strict(std::string_view text, std::string_view member,
                          const std::function<void(Json&& element)>& each);

// ---------------------------------------------------------------------------------------
// Writing
//
// Strings: quotation mark and backslash escaped by a backslash; 0x08 0x09 0x0A 0x0C 0x0D as
// \b \t \n \f \r; other bytes below 0x20 as \u00 and two lower-case hex digits; everything
// else (solidus and non-ASCII included) as its UTF-8 bytes. Invalid UTF-8 is written as
// U+FFFD (never throws). Object keys are escaped the same way.
// Integers in decimal. Floats as format_f64; not finite -> null.

// No white space at all, no final newline.
std::string dump_compact(const Json& value);
// Two spaces per level, a line break after each opening bracket and before each closing
// one, ": " between key and value, "[]" and "{}" when empty, no final newline.
std::string dump_pretty(const Json& value);

// The quoted JSON string text of `s` ("\"a\\\"b\""), escaped as above.
std::string escape_string(std::string_view s);

// Shortest decimal text that reads back to the same double (or float): digits from
// std::to_chars, laid out in plain notation with at least one fractional digit
// (5 -> "5.0", 0.1 -> "0.1", 1e15 -> "1000000000000000.0", -0.0 -> "-0.0", 1e-5 -> "0.00001")
// when 1e-5 <= |v| < 1e16 (1e13 for float), else in exponent form without "+" or leading
// zeros ("1e21", "1.5e-7"). Not finite -> "null".
std::string format_f64(double v);
std::string format_f32(float v);

// A float value that the writers print at single precision: json_f32(0.1f) prints "0.1",
// not "0.10000000149011612". (It holds the double nearest to the float's shortest text.)
Json json_f32(float v);
// A double-precision float value (a whole number stays a float: 5.0 prints "5.0").
Json json_f64(double v);

// ---------------------------------------------------------------------------------------
// Reading records
//
// A record type is declared once as a field table, by a function found by argument-
// dependent lookup in the record's own namespace:
//
//   struct PendingCommand { std::string id; std::string action; json::OrderedMap<std::string> params; };
//   constexpr auto json_record(json::Tag<PendingCommand>) {
//     return json::record<PendingCommand>("PendingCommand",
//         json::required("id", &PendingCommand::id),
//         json::required("action", &PendingCommand::action),
//         json::defaulted("params", &PendingCommand::params));
//   }
//   Result<PendingCommand> c = json::read_document<PendingCommand>(text);
//
// A record is read from a JSON object (keys matched exactly, unknown keys skipped whatever
// their value, a known key given twice -> "duplicate field `x`", a required key missing ->
// "missing field `x`") or from a JSON array of its values in declaration order (a missing
// value at the end takes the default of a `defaulted` field; otherwise, and for extra
// values, "invalid length N, expected struct Name with K elements"). Anything else ->
// "invalid type: <kind and value>, expected struct Name".
// `defaulted` fields that are absent keep the value the record's default constructor gives
// them (so std::optional members become nullopt, lists and maps stay empty).
//
// Built-in value readers: bool, std::uint32_t, std::uint64_t, std::int64_t, double, float,
// std::string, UtcTime (an RFC 3339 string), Json (any value), Unread (any value, read
// later), std::optional<T> (null ->
// nullopt), std::vector<T>, OrderedMap<V> (string keys; a repeated key keeps its first
// position and its last value), and every record type. Other types provide
//   Result<T> read_json(json::Tag<T>, const Json& value, const json::Path& at);
// in their own namespace (use invalid_type / invalid_value below for the errors).
//
// Errors: "invalid type: <kind and value>, expected <what>" where the kind and value reads
// `string "abc"`, "integer `5`", "floating point `2.5`", "boolean `true`", `null`,
// `sequence` or `map`, and <what> "a string", "u32", "u64", "i64", "f64", "f32",
// "a boolean", "a sequence", "a map", "struct Name"; out-of-range numbers and bad date-times
// give "invalid value: <kind and value>, expected <what>". When the failing value is not the
// document itself, its path follows: "missing field `key_id` at signed_commands[0]",
// "invalid type: integer `5`, expected a string at commands[1].params.a". One failing
// element fails the whole read.

// Map with string keys that keeps the order of the document.
template <class V>
using OrderedMap = nlohmann::ordered_map<std::string, V>;

template <class T>
struct Tag {};

// Where a value sits in the document being read, for error texts. Paths are built on the
// stack while descending (`at.field("params")`, `at.index(2)`); a child refers to its
// parent, so it must not outlive it.
class Path {
 public:
  Path() = default;
  Path field(std::string_view name) const { return Path(this, name, 0, false); }
  Path index(std::size_t i) const { return Path(this, {}, i, true); }
  bool is_root() const { return parent_ == nullptr; }
  // "signed_commands[0].command.nonce"; empty for the document itself.
  std::string text() const;

 private:
  Path(const Path* parent, std::string_view name, std::size_t index, bool is_index)
      : parent_(parent), name_(name), index_(index), is_index_(is_index) {}
  const Path* parent_ = nullptr;
  std::string_view name_;
  std::size_t index_ = 0;
  bool is_index_ = false;
};

// `string "abc"`, "integer `5`", "floating point `2.5`", "boolean `true`", "null",
// "sequence", "map".
std::string describe(const Json& value);
// `message`, followed by " at <path>" unless `at` is the document itself.
Error read_error(std::string message, const Path& at);
// "invalid type: <describe(value)>, expected <expected>" (+ path).
Error invalid_type(const Json& value, std::string_view expected, const Path& at);
// "invalid value: <describe(value)>, expected <expected>" (+ path).
Error invalid_value(const Json& value, std::string_view expected, const Path& at);

template <class T>
struct Reader;

template <class T>
using ReadFn = Result<T> (*)(const Json&, const Path&);

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  bool required;
  ReadFn<M> reader;
};

// A field that must be present. `reader` replaces the member type's own reader.
template <class R, class M>
constexpr Field<R, M> required(std::string_view name, M R::*member, ReadFn<M> reader = &Reader<M>::read) {
  return {name, member, true, reader};
}
// A field that may be absent; the member then keeps its default value.
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view name, M R::*member, ReadFn<M> reader = &Reader<M>::read) {
  return {name, member, false, reader};
}

template <class R, class... F>
struct RecordSpec {
  std::string_view name;  // as in "struct Name"
  std::tuple<F...> fields;
};

template <class R, class... M>
constexpr RecordSpec<R, Field<R, M>...> record(std::string_view name, Field<R, M>... fields) {
  return {name, std::tuple<Field<R, M>...>(fields...)};
}

// Reads a value that is already parsed (for example by parse_strict).
template <class T>
Result<T> read(const Json& value) {
  return Reader<T>::read(value, Path{});
}

namespace detail {
// Parses like parse_strict, but keeps a key repeated in one object as two members, so that
// the readers can refuse it for a record field and let the last one win in a map. Such a
// value is for the readers only (Reader<Json> folds the repeats).
Result<Json> parse_document(std::string_view text);
}  // namespace detail

// Parses `text` as parse_strict does (syntax errors carry the line and column) and reads
// it as a T. A key repeated in a record is "duplicate field `x`"; in a map the last wins.
template <class T>
Result<T> read_document(std::string_view text) {
  Result<Json> doc = detail::parse_document(text);
  if (!doc) return propagate(doc);
  return Reader<T>::read(*doc, Path{});
}

// --- built-in readers -------------------------------------------------------------------

template <>
struct Reader<bool> {
  static Result<bool> read(const Json& v, const Path& at);
};
template <>
struct Reader<std::uint32_t> {
  static Result<std::uint32_t> read(const Json& v, const Path& at);
};
template <>
struct Reader<std::uint64_t> {
  static Result<std::uint64_t> read(const Json& v, const Path& at);
};
template <>
struct Reader<std::int64_t> {
  static Result<std::int64_t> read(const Json& v, const Path& at);
};
template <>
struct Reader<double> {
  static Result<double> read(const Json& v, const Path& at);
};
template <>
struct Reader<float> {
  static Result<float> read(const Json& v, const Path& at);
};
template <>
struct Reader<std::string> {
  static Result<std::string> read(const Json& v, const Path& at);
};
template <>
struct Reader<UtcTime> {
  static Result<UtcTime> read(const Json& v, const Path& at);
};
template <>
struct Reader<Json> {
  static Result<Json> read(const Json& v, const Path& at);
};

// A value kept exactly as read_document parsed it, keys repeated in one object included,
// for a reader that runs later: read<T>(unread.value) then applies the same checks that
// read_document<T> applies to the same text.
struct Unread {
  Json value;
};
template <>
struct Reader<Unread> {
  static Result<Unread> read(const Json& v, const Path& at);
};

template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v, const Path& at) {
    if (v.is_null()) return std::optional<T>();
    Result<T> inner = Reader<T>::read(v, at);
    if (!inner) return propagate(inner);
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v, const Path& at) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence", at));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      Result<T> item = Reader<T>::read(v[i], at.index(i));
      if (!item) return propagate(item);
      out.push_back(std::move(*item));
    }
    return out;
  }
};

namespace detail {

// Fills an ordered map member by member, a key met again keeping its first position and
// taking the new value, in time linear in the number of members: a hash index of positions
// stands beside the ordered storage (the map's own insert searches it from the start). The
// keys are viewed in place, so the text they come from must outlive the filler.
template <class Map>
class KeepLastFiller {
 public:
  KeepLastFiller(Map& map, std::size_t members) : storage_(static_cast<typename Map::Container&>(map)) {
    storage_.reserve(members);
    positions_.reserve(members);
  }
  template <class V>
  void put(const std::string& key, V&& value) {
    const auto [at, fresh] = positions_.try_emplace(key, storage_.size());
    if (fresh) {
      storage_.emplace_back(key, std::forward<V>(value));
    } else {
      storage_[at->second].second = std::forward<V>(value);
    }
  }

 private:
  typename Map::Container& storage_;
  std::unordered_map<std::string_view, std::size_t> positions_;
};

}  // namespace detail

template <class V, class L, class A>
struct Reader<nlohmann::ordered_map<std::string, V, L, A>> {
  using Map = nlohmann::ordered_map<std::string, V, L, A>;
  static Result<Map> read(const Json& v, const Path& at) {
    if (!v.is_object()) return fail(invalid_type(v, "a map", at));
    Map out;
    detail::KeepLastFiller<Map> filler(out, v.size());
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      Result<V> item = Reader<V>::read(it.value(), at.field(key));
      if (!item) return propagate(item);
      filler.put(key, std::move(*item));
    }
    return out;
  }
};

namespace detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

std::string struct_expected(std::string_view name);
Error invalid_length(std::size_t got, std::string_view name, std::size_t fields, const Path& at);

template <class R, class Table, std::size_t... I>
Status read_member(R& out, const Table& table, const std::string& key, const Json& value,
                   std::array<bool, sizeof...(I)>& seen, const Path& at, std::index_sequence<I...>) {
  Status status = ok();
  bool found = false;
  auto one = [&](const auto& field, bool& was_seen) {
    if (found || field.name != key) return;
    found = true;
    if (was_seen) {
      status = fail(read_error("duplicate field `" + key + "`", at));
      return;
    }
    was_seen = true;
    auto item = field.reader(value, at.field(field.name));
    if (!item) {
      status = propagate(item);
      return;
    }
    out.*(field.member) = std::move(*item);
  };
  (one(std::get<I>(table.fields), seen[I]), ...);
  return status;
}

template <class R, class Table, std::size_t... I>
Status check_missing(const Table& table, const std::array<bool, sizeof...(I)>& seen, const Path& at,
                     std::index_sequence<I...>) {
  Status status = ok();
  auto one = [&](const auto& field, bool was_seen) {
    if (status && field.required && !was_seen) {
      status = fail(read_error("missing field `" + std::string(field.name) + "`", at));
    }
  };
  (one(std::get<I>(table.fields), seen[I]), ...);
  return status;
}

template <class R, class Table, std::size_t... I>
Status read_positional(R& out, const Table& table, const Json& array, const Path& at,
                       std::index_sequence<I...>) {
  constexpr std::size_t kCount = sizeof...(I);
  if (array.size() > kCount) {
    return fail(invalid_length(array.size(), table.name, kCount, at));
  }
  Status status = ok();
  auto one = [&](const auto& field, std::size_t index) {
    if (!status) return;
    if (index >= array.size()) {
      if (field.required) {
        status = fail(invalid_length(array.size(), table.name, kCount, at));
      }
      return;
    }
    auto item = field.reader(array[index], at.field(field.name));
    if (!item) {
      status = propagate(item);
      return;
    }
    out.*(field.member) = std::move(*item);
  };
  (one(std::get<I>(table.fields), I), ...);
  return status;
}

template <class R>
Result<R> read_record(const Json& v, const Path& at) {
  const auto table = json_record(Tag<R>{});
  constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(table.fields)>>;
  using Indices = std::make_index_sequence<kCount>;
  R out{};
  if (v.is_object()) {
    std::array<bool, kCount> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      Status s = read_member(out, table, it.key(), it.value(), seen, at, Indices{});
      if (!s) return propagate(s);
    }
    Status s = check_missing<R>(table, seen, at, Indices{});
    if (!s) return propagate(s);
    return out;
  }
  if (v.is_array()) {
    Status s = read_positional(out, table, v, at, Indices{});
    if (!s) return propagate(s);
    return out;
  }
  return fail(invalid_type(v, struct_expected(table.name), at));
}

}  // namespace detail

// Records (json_record) and types with their own read_json, found in their namespace.
template <class T>
struct Reader {
  static Result<T> read(const Json& v, const Path& at) {
    if constexpr (requires { json_record(Tag<T>{}); }) {
      return detail::read_record<T>(v, at);
    } else if constexpr (requires { read_json(Tag<T>{}, v, at); }) {
      return read_json(Tag<T>{}, v, at);
    } else {
      static_assert(detail::kAlwaysFalse<T>,
                    "no JSON reader: declare json_record(json::Tag<T>) or read_json(json::Tag<T>, ...)");
    }
  }
};

}  // namespace quorvi::json
