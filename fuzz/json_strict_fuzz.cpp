// The strict JSON parser: refuses exactly the documents that repeat a key or break the
// grammar, and what it accepts is written and read back unchanged. Its form that hands over
// the elements of one top-level array as it goes accepts and refuses the same documents.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "fuzz/fuzz_check.h"

namespace {

using quorvi::Json;
using quorvi::fuzz::require;

bool repeats_a_key(const Json& value) {
  if (value.is_object()) {
    std::set<std::string_view> keys;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!keys.insert(it.key()).second || repeats_a_key(it.value())) return true;
    }
  } else if (value.is_array()) {
    for (const Json& item : value) {
      if (repeats_a_key(item)) return true;
    }
  }
  return false;
}

std::size_t depth_of(const Json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const Json& item : value) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
  }
  return 0;
}

// The first member of a top-level object that is an array; "items" when there is none.
std::string array_member(const quorvi::Result<Json>& doc) {
  if (doc && doc->is_object()) {
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      if (it.value().is_array()) return it.key();
    }
  }
  return "items";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = quorvi::json;
  const std::string_view text = quorvi::fuzz::as_text(data, size);

  quorvi::Result<Json> strict = json::parse_strict(text);
  // The record readers' parse keeps repeated keys; apart from them it is the same grammar.
  quorvi::Result<Json> with_repeats = json::detail::parse_document(text);
  const bool grammatical_without_repeats = with_repeats && !repeats_a_key(*with_repeats);
  require(strict.has_value() == grammatical_without_repeats,
          "parse_strict accepts exactly the documents without a repeated key");

  const std::string member = array_member(strict);
  std::vector<Json> elements;
  quorvi::Result<Json> streamed =
      json::parse_strict(text, member, [&](Json&& element) { elements.push_back(std::move(element)); });
  require(streamed.has_value() == strict.has_value(), "the streamed parse accepts the same documents");
  if (!strict) {
    require(streamed.error().what() == strict.error().what(), "the streamed parse fails with the same error");
    return 0;
  }
  // Elements were handed over only from an array member of an object, left empty in place.
  Json rebuilt = std::move(*streamed);
  for (Json& element : elements) rebuilt[member].push_back(std::move(element));
  require(rebuilt == *strict, "the streamed elements put back give the whole document");

  require(depth_of(*strict) <= json::kMaxDepth, "nesting stays within kMaxDepth");

  const std::string compact = json::dump_compact(*strict);
  quorvi::Result<Json> compact_again = json::parse_strict(compact);
  require(compact_again && *compact_again == *strict, "compact text reads back to the same value");
  require(json::dump_compact(*compact_again) == compact, "compact text is a fixed point");

  quorvi::Result<Json> pretty_again = json::parse_strict(json::dump_pretty(*strict));
  require(pretty_again && *pretty_again == *strict, "pretty text reads back to the same value");
  return 0;
}
