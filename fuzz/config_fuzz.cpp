// One configuration file format, chosen by the file extension QUORVI_FUZZ_CONFIG_EXTENSION,
// read through the entry the configuration loader uses for a file's text. Like the loader,
// only valid UTF-8 reaches the reader. An accepted text gives a table whose every value
// carries the file's origin.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/config/formats/formats.h"
#include "common/text.h"
#include "fuzz/fuzz_check.h"

#ifndef QUORVI_FUZZ_CONFIG_EXTENSION
#error "QUORVI_FUZZ_CONFIG_EXTENSION names the file extension of the format under test"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvi::ConfigValue;
  using quorvi::fuzz::require;
  const std::string_view text = quorvi::fuzz::as_text(data, size);
  if (!quorvi::text::is_valid_utf8(text)) return 0;

  const std::optional<quorvi::ConfigFormat> format =
      quorvi::config_format_for_extension(QUORVI_FUZZ_CONFIG_EXTENSION);
  require(format.has_value(), "the extension names a known format");
  const std::string origin = std::string("/etc/quorvi/config.") + QUORVI_FUZZ_CONFIG_EXTENSION;
  quorvi::Result<ConfigValue> tree = quorvi::parse_config_text(*format, text, origin);
  if (!tree) return 0;

  require(tree->is_table(), "the top level is a table");
  // Walked with a stack of our own: the tree may be deeper than the call stack allows.
  std::vector<const ConfigValue*> pending{&*tree};
  while (!pending.empty()) {
    const ConfigValue* value = pending.back();
    pending.pop_back();
    require(value->origin == origin, "every value carries the file's origin");
    if (const auto* table = value->as_table()) {
      for (const auto& [key, child] : *table) pending.push_back(&child);
    } else if (const auto* list = std::get_if<ConfigValue::List>(&value->data)) {
      for (const ConfigValue& child : *list) pending.push_back(&child);
    }
  }
  return 0;
}
