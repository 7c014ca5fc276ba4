// YAML through yaml-cpp, with plain scalars resolved by the YAML 1.2 core schema.
#include <yaml-cpp/yaml.h>

#include "common/config/formats/reader.h"
#include "common/text.h"

namespace quorvi::config_readers {
namespace {

ConfigValue resolve_yaml_plain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL")
    return ConfigValue(ConfigValue::Null{});
  if (s == "true" || s == "True" || s == "TRUE") return ConfigValue(true);
  if (s == "false" || s == "False" || s == "FALSE") return ConfigValue(false);
  std::string_view body = s;
  bool negative = false;
  if (body.starts_with('+') || body.starts_with('-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return ConfigValue(negative ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return ConfigValue(std::numeric_limits<double>::quiet_NaN());
  auto all_of = [](std::string_view d, int base) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [&](char c) {
      const int v = text::hex_digit_value(c);
      return v >= 0 && v < base;
    });
  };
  auto integer = [&](std::string_view d, int base, bool neg) -> std::optional<ConfigValue> {
    std::uint64_t m = 0;
    auto r = std::from_chars(d.data(), d.data() + d.size(), m, base);
    if (r.ec != std::errc{}) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!neg) return m <= kMax ? ConfigValue(static_cast<std::int64_t>(m)) : ConfigValue(m);
    if (m <= kMax + 1) return ConfigValue(static_cast<std::int64_t>(0 - m));
    return std::nullopt;
  };
  if (s.starts_with("0x") && all_of(std::string_view(s).substr(2), 16)) {
    if (auto v = integer(std::string_view(s).substr(2), 16, false)) return *v;
  }
  if (s.starts_with("0o") && all_of(std::string_view(s).substr(2), 8)) {
    if (auto v = integer(std::string_view(s).substr(2), 8, false)) return *v;
  }
  if (all_of(body, 10)) {
    if (auto v = integer(body, 10, negative)) return *v;
  }
  // Float: digits with a point and/or an exponent.
  std::size_t k = 0, ints = 0, fracs = 0;
  while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++ints;
  bool point = false, exponent = false;
  if (k < body.size() && body[k] == '.') {
    point = true;
    ++k;
    while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++fracs;
  }
  if ((ints > 0 || fracs > 0) && k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
    ++k;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
    std::size_t e = 0;
    while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++e;
    exponent = e > 0;
    if (!exponent) k = body.size() + 1;  // not a number
  }
  if (k == body.size() && (ints > 0 || fracs > 0) && (point || exponent || ints > 0)) {
    const double d = std::strtod(std::string(body).c_str(), nullptr);
    return ConfigValue(negative ? -d : d);
  }
  return ConfigValue(s);
}

// yaml-cpp shares the node an alias names, so a short text of aliases to lists of aliases
// (a "billion laughs") loads small but converts into a tree of exponential size. Every node
// converted is counted, an alias once for each time it is expanded, and the document is refused
// past a bound proportional to its text: a node without aliases takes at least two bytes, so
// 64 values a byte (plus a floor for short texts) leaves ample room for honest anchors, while a
// cap keeps the tree built, and the time spent, small for a file of any size.
std::size_t yaml_value_bound(std::size_t text_size) {
  constexpr std::size_t kFloor = 10'000, kPerByte = 64, kCap = 1'000'000;
  return text_size > (kCap - kFloor) / kPerByte ? kCap : kFloor + kPerByte * text_size;
}

struct YamlConversion {
  std::size_t bound;
  std::size_t converted = 0;
};

ConfigValue from_yaml(const YAML::Node& node, int depth, YamlConversion& conversion) {
  if (depth > kMaxDepth) throw ReadFailure{nesting_message(), 0};
  if (++conversion.converted > conversion.bound) {
    throw ReadFailure{"aliases expand the document beyond " + std::to_string(conversion.bound) + " values",
                      0};
  }
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      ConfigValue::Table table;
      TableFiller filler(table);
      for (auto it = node.begin(); it != node.end(); ++it) {
        if (!it->first.IsScalar() && !it->first.IsNull()) {
          const auto mark = it->first.Mark();
          throw ReadFailure{"mapping keys must be scalars at line " + std::to_string(mark.line + 1) +
                                " column " + std::to_string(mark.column + 1),
                            0};
        }
        filler.put(it->first.IsNull() ? std::string("null") : it->first.Scalar(),
                   from_yaml(it->second, depth + 1, conversion));
      }
      return ConfigValue(std::move(table));
    }
    case YAML::NodeType::Sequence: {
      ConfigValue::List list;
      for (const auto& v : node) list.push_back(from_yaml(v, depth + 1, conversion));
      return ConfigValue(std::move(list));
    }
    case YAML::NodeType::Scalar:
      // Quoted scalars ("!" tag) and explicit strings are texts; plain ones are resolved.
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return ConfigValue(node.Scalar());
      return resolve_yaml_plain(node.Scalar());
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      break;
  }
  return ConfigValue(ConfigValue::Null{});
}

}  // namespace

Result<ConfigValue> read_yaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // An empty document sets nothing.
    if (root.IsNull() || !root.IsDefined()) return ConfigValue::table();
    YamlConversion conversion{.bound = yaml_value_bound(text.size())};
    return from_yaml(root, 0, conversion);
  } catch (const YAML::Exception& e) {
    return fail(e.msg + " at line " + std::to_string(e.mark.line + 1) + " column " +
                std::to_string(e.mark.column + 1));
  } catch (const ReadFailure& f) {
    return fail(f.message);
  }
}

}  // namespace quorvi::config_readers
