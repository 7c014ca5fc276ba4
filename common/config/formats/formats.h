// The configuration value tree and the readers of the configuration file formats.
//
// Every layer of the configuration (built-in defaults, the file, the environment) becomes one
// tree of these values; the layers are merged key by key and the records are read from the
// result. Each value remembers where it came from so that a type error can name its origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace quorvi {

struct ConfigValue {
  struct Null {
    friend bool operator==(Null, Null) = default;
  };
  using List = std::vector<ConfigValue>;
  // Keys in the order first met; a key appears once.
  using Table = std::vector<std::pair<std::string, ConfigValue>>;
  // Integers above the signed 64-bit range (JSON, YAML, JSON5, RON can hold them) are kept
  // as unsigned so that an unsigned field still reads them.
  using Data = std::variant<Null, std::string, bool, std::int64_t, std::uint64_t, double, List, Table>;

  Data data;
  // "" for built-in defaults, "the environment", or the configuration file's path.
  std::string origin;

  ConfigValue() : data(Table{}) {}
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, ConfigValue> && std::is_constructible_v<Data, T&&>)
      ConfigValue(T&& value, std::string value_origin = {})  // NOLINT: implicit on purpose
      : data(std::forward<T>(value)), origin(std::move(value_origin)) {}
  ConfigValue(const char* text, std::string value_origin = {})
      : data(std::string(text)), origin(std::move(value_origin)) {}
  ConfigValue(int number, std::string value_origin = {})
      : data(std::int64_t{number}), origin(std::move(value_origin)) {}

  static ConfigValue table(std::string value_origin = {}) {
    return ConfigValue(Table{}, std::move(value_origin));
  }

  bool is_table() const { return std::holds_alternative<Table>(data); }
  const Table* as_table() const { return std::get_if<Table>(&data); }
  Table* as_table() { return std::get_if<Table>(&data); }

  // The value under one key of a table; nullptr when absent or when this is no table.
  const ConfigValue* find(std::string_view key) const;

  // Sets the value at a dotted path of keys, creating tables on the way and replacing any
  // value that stands where a table is needed. Keys are taken as given.
  void set_path(const std::vector<std::string>& path, ConfigValue value);

  friend bool operator==(const ConfigValue&, const ConfigValue&) = default;
};

// A float as a person writes it: the shortest text that reads back the same, without an
// exponent ("2.5", "3", "inf", "NaN").
std::string config_float_text(double value);

// Gives every value of the tree (tables and lists included) the same origin.
void set_origin(ConfigValue& value, const std::string& origin);

// Lower-cases every key of every table in the tree (Unicode lower-casing). Keys that become
// equal are merged as two layers would be, the later over the earlier.
void lower_case_keys(ConfigValue& value);

// Merges `upper` over `lower`: tables merge key by key, any other value replaces.
void merge_config(ConfigValue& lower, ConfigValue upper);

enum class ConfigFormat { kToml, kJson, kYaml, kIni, kRon, kJson5 };

// The known extensions in the order they are tried, with their formats.
const std::vector<std::pair<std::string_view, ConfigFormat>>& config_extensions();
std::optional<ConfigFormat> config_format_for_extension(std::string_view extension);

// Parses a configuration text into a table whose values all carry `origin`. A text whose top
// level is not a table is refused. Errors read "<the reader's message> in <origin>".
Result<ConfigValue> parse_config_text(ConfigFormat format, std::string_view text, const std::string& origin);

// The two readers of our own, exposed for their tests: each returns the document's value
// (any kind) or the reader's message with the line and column of the fault.
Result<ConfigValue> parse_json5(std::string_view text);
Result<ConfigValue> parse_ron(std::string_view text);

}  // namespace quorvi
