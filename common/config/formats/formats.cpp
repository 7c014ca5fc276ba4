// The configuration value tree and the entry point that reads a text by its format.
#include "common/config/formats/formats.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/config/formats/reader.h"
#include "common/text.h"

namespace quorvi {

namespace config_readers {

std::string nesting_message() { return "nesting deeper than " + std::to_string(kMaxDepth) + " levels"; }

std::string line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t k = 0; k < offset; ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Indexes the existing entries by key; try_emplace keeps the first index when a key repeats, so
// find returns the earliest entry.
TableFiller::TableFiller(ConfigValue::Table& table) : table_(table) {
  positions_.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) positions_.try_emplace(table[i].first, i);
}

ConfigValue* TableFiller::find(const std::string& key) {
  const auto at = positions_.find(key);
  return at == positions_.end() ? nullptr : &table_[at->second].second;
}

void TableFiller::append(std::string key, ConfigValue value) {
  // The index is recorded before emplace_back, so it equals the position the new entry is about to
  // take.
  positions_.try_emplace(key, table_.size());
  table_.emplace_back(std::move(key), std::move(value));
}

// An existing key is overwritten in place and keeps its original position; only a new key goes to
// the end.
void TableFiller::put(std::string key, ConfigValue value) {
  if (ConfigValue* existing = find(key)) {
    *existing = std::move(value);
  } else {
    append(std::move(key), std::move(value));
  }
}

}  // namespace config_readers

// Fixed notation never uses an exponent, so 1e21 prints as 22 digits; 400 bytes holds the longest
// fixed form of any finite double. NaN loses its sign.
std::string config_float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Linear scan that returns the first matching key, and null when this value is not a table.
const ConfigValue* ConfigValue::find(std::string_view key) const {
  const Table* t = as_table();
  if (t == nullptr) return nullptr;
  for (const auto& [k, v] : *t) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Walks or creates one table per path element; a non-table met on the way is replaced by an empty
// table with the value's origin, discarding it. Path {"a","b"} on {} yields {a:{b:value}}, and an
// empty path replaces this node itself.
void ConfigValue::set_path(const std::vector<std::string>& path, ConfigValue value) {
  ConfigValue* node = this;
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (!node->is_table()) *node = ConfigValue(Table{}, value.origin);
    Table& t = *node->as_table();
    auto it = std::find_if(t.begin(), t.end(), [&](const auto& kv) { return kv.first == path[k]; });
    if (it == t.end()) {
      t.emplace_back(path[k], ConfigValue(Table{}, value.origin));
      it = std::prev(t.end());
    }
    node = &it->second;
  }
  *node = std::move(value);
}

// Recurses through tables and lists, so every nested value gets the same origin.
void set_origin(ConfigValue& value, const std::string& origin) {
  value.origin = origin;
  if (auto* t = value.as_table()) {
    for (auto& [k, v] : *t) set_origin(v, origin);
  } else if (auto* l = std::get_if<ConfigValue::List>(&value.data)) {
    for (auto& v : *l) set_origin(v, origin);
  }
}

// Keys that become equal after lowering are merged, the later onto the earlier, at the earlier
// one's position: {"Name":{x:1},"name":{y:2}} becomes {"name":{x:1,y:2}}.
void lower_case_keys(ConfigValue& value) {
  if (auto* l = std::get_if<ConfigValue::List>(&value.data)) {
    for (auto& v : *l) lower_case_keys(v);
    return;
  }
  auto* t = value.as_table();
  if (t == nullptr) return;
  ConfigValue::Table lowered;
  config_readers::TableFiller filler(lowered);
  for (auto& [k, v] : *t) {
    lower_case_keys(v);
    std::string key = text::unicode_lower(k);
    if (ConfigValue* earlier = filler.find(key)) {
      merge_config(*earlier, std::move(v));
    } else {
      filler.append(std::move(key), std::move(v));
    }
  }
  *t = std::move(lowered);
}

// Only table-on-table merges key by key; in every other case, lists included, upper replaces lower
// whole. Keys new to lower are appended in upper's order.
void merge_config(ConfigValue& lower, ConfigValue upper) {
  auto* lt = lower.as_table();
  auto* ut = upper.as_table();
  if (lt == nullptr || ut == nullptr) {
    lower = std::move(upper);
    return;
  }
  config_readers::TableFiller filler(*lt);
  for (auto& [k, v] : *ut) {
    if (ConfigValue* below = filler.find(k)) {
      merge_config(*below, std::move(v));
    } else {
      filler.append(std::move(k), std::move(v));
    }
  }
}

const std::vector<std::pair<std::string_view, ConfigFormat>>& config_extensions() {
  static const std::vector<std::pair<std::string_view, ConfigFormat>> kExtensions = {
      {"toml", ConfigFormat::kToml},   {"json", ConfigFormat::kJson}, {"yaml", ConfigFormat::kYaml},
      {"yml", ConfigFormat::kYaml},    {"ini", ConfigFormat::kIni},   {"ron", ConfigFormat::kRon},
      {"json5", ConfigFormat::kJson5},
  };
  return kExtensions;
}

// Matching is exact and case-sensitive, so ".toml" or "TOML" yield nullopt.
std::optional<ConfigFormat> config_format_for_extension(std::string_view extension) {
  for (const auto& [ext, format] : config_extensions()) {
    if (ext == extension) return format;
  }
  return std::nullopt;
}

Result<ConfigValue> parse_config_text(ConfigFormat format, std::string_view text, const std::string& origin) {
  Result<ConfigValue> parsed = [&]() -> Result<ConfigValue> {
    switch (format) {
      case ConfigFormat::kToml:
        return config_readers::read_toml(text);
      case ConfigFormat::kJson:
        return config_readers::read_json(text);
      case ConfigFormat::kYaml:
        return config_readers::read_yaml(text);
      case ConfigFormat::kIni:
        return config_readers::read_ini(text);
      case ConfigFormat::kRon:
        return parse_ron(text);
      case ConfigFormat::kJson5:
        return parse_json5(text);
    }
    // Reached only for a format value outside the enumerators handled above.
    return fail("unknown format");
  }();
  // Every failure, from a reader or from the checks below, has the origin appended to its message.
  if (!parsed) return fail(parsed.error().what() + " in " + origin);
  if (!parsed->is_table()) return fail("the document is not a table of keys in " + origin);
  // The origin is stamped on every node only after the document has parsed and proved to be a
  // table.
  set_origin(*parsed, origin);
  return parsed;
}

}  // namespace quorvi
