// INI through inih: sections "a.b" are nested tables, multi-line values are joined.
#include <ini.h>

#include "common/config/formats/reader.h"

namespace quorvi::config_readers {
namespace {

// inih reads lines into a fixed buffer and silently splits longer ones; such lines are refused.
constexpr std::size_t kIniMaxLine = 198;

struct IniState {
  ConfigValue root = ConfigValue::table();
  std::string last_section, last_name;
  bool have_last = false;
};

int ini_handler(void* user, const char* section, const char* name, const char* value) {
  auto* state = static_cast<IniState*>(user);
  // A section "a.b" is the sub-table b of a, as in the other formats.
  std::vector<std::string> path;
  std::string_view sec = section;
  if (!sec.empty()) {
    std::size_t start = 0;
    for (;;) {
      const auto dot = sec.find('.', start);
      path.emplace_back(sec.substr(start, dot == std::string_view::npos ? sec.npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  path.emplace_back(name);
  // inih reports each line of a multi-line value as the same key again: join them.
  if (state->have_last && state->last_section == section && state->last_name == name) {
    ConfigValue* node = &state->root;
    for (const auto& key : path) {
      auto* t = node->as_table();
      auto it = std::find_if(t->begin(), t->end(), [&](const auto& kv) { return kv.first == key; });
      node = &it->second;
    }
    std::get<std::string>(node->data) += std::string("\n") + value;
    return 1;
  }
  state->root.set_path(path, ConfigValue(std::string(value)));
  state->last_section = section;
  state->last_name = name;
  state->have_last = true;
  return 1;
}

}  // namespace

Result<ConfigValue> read_ini(std::string_view text) {
  std::size_t line = 1, start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    const std::size_t length = (end == std::string_view::npos ? text.size() : end) - start;
    if (length > kIniMaxLine) {
      return fail("line " + std::to_string(line) + " is longer than " + std::to_string(kIniMaxLine) +
                  " characters");
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
    ++line;
  }
  if (text.find('\0') != std::string_view::npos) return fail("NUL character in the text");
  IniState state;
  const std::string copy(text);
  const int rc = ini_parse_string(copy.c_str(), ini_handler, &state);
  if (rc > 0) return fail("syntax error at line " + std::to_string(rc));
  if (rc < 0) return fail("the text could not be read");
  return std::move(state.root);
}

}  // namespace quorvi::config_readers
