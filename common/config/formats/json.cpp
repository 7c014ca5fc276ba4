// JSON through nlohmann's parser.
#include <nlohmann/json.hpp>

#include "common/config/formats/reader.h"

namespace quorvi::config_readers {
namespace {

ConfigValue from_json(const nlohmann::ordered_json& j, int depth) {
  if (depth > kMaxDepth) throw ReadFailure{nesting_message(), 0};
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::object: {
      ConfigValue::Table table;
      for (auto it = j.begin(); it != j.end(); ++it)
        table_put(table, it.key(), from_json(it.value(), depth + 1));
      return ConfigValue(std::move(table));
    }
    case nlohmann::ordered_json::value_t::array: {
      ConfigValue::List list;
      for (const auto& v : j) list.push_back(from_json(v, depth + 1));
      return ConfigValue(std::move(list));
    }
    case nlohmann::ordered_json::value_t::string:
      return ConfigValue(j.get<std::string>());
    case nlohmann::ordered_json::value_t::boolean:
      return ConfigValue(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
      return ConfigValue(j.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return ConfigValue(static_cast<std::int64_t>(u));
      }
      return ConfigValue(u);
    }
    case nlohmann::ordered_json::value_t::number_float:
      return ConfigValue(j.get<double>());
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded:
    case nlohmann::ordered_json::value_t::binary:
      break;
  }
  return ConfigValue(ConfigValue::Null{});
}

}  // namespace

Result<ConfigValue> read_json(std::string_view text) {
  try {
    return from_json(nlohmann::ordered_json::parse(text), 0);
  } catch (const ReadFailure& f) {
    return fail(f.message);
  } catch (const nlohmann::ordered_json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag: the rest says it all.
    std::string message = e.what();
    if (message.starts_with("[json.exception.")) {
      const auto close = message.find("] ");
      if (close != std::string::npos) message.erase(0, close + 2);
    }
    return fail(std::move(message));
  }
}

// YAML 1.2 core schema resolution of a plain scalar.
}  // namespace quorvi::config_readers
