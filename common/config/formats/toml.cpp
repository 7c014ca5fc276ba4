// TOML through toml++.
#include <sstream>
#include <toml++/toml.h>

#include "common/config/formats/reader.h"

namespace quorvi::config_readers {
namespace {

ConfigValue from_toml(const toml::node& node) {
  if (auto* t = node.as_table()) {
    ConfigValue::Table table;
    for (auto&& [k, v] : *t) table_put(table, std::string(k.str()), from_toml(v));
    return ConfigValue(std::move(table));
  }
  if (auto* a = node.as_array()) {
    ConfigValue::List list;
    for (auto&& v : *a) list.push_back(from_toml(v));
    return ConfigValue(std::move(list));
  }
  if (auto* s = node.as_string()) return ConfigValue(std::string(s->get()));
  if (auto* i = node.as_integer()) return ConfigValue(i->get());
  if (auto* f = node.as_floating_point()) return ConfigValue(f->get());
  if (auto* b = node.as_boolean()) return ConfigValue(b->get());
  // Dates and times have no field kind of their own: they are kept as their text.
  std::ostringstream out;
  node.visit([&](auto&& v) {
    if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> || toml::is_date_time<decltype(v)>) out << v;
  });
  return ConfigValue(out.str());
}

}  // namespace

Result<ConfigValue> read_toml(std::string_view text) {
#if TOML_EXCEPTIONS
  try {
    toml::table root = toml::parse(text);
    return from_toml(root);
  } catch (const toml::parse_error& e) {
    return fail(std::string(e.description()) + " at line " + std::to_string(e.source().begin.line) + " column " +
                std::to_string(e.source().begin.column));
  }
#else
  toml::parse_result r = toml::parse(text);
  if (!r) {
    const auto& e = r.error();
    return fail(std::string(e.description()) + " at line " + std::to_string(e.source().begin.line) + " column " +
                std::to_string(e.source().begin.column));
  }
  return from_toml(r.table());
#endif
}

}  // namespace quorvi::config_readers
