// The record reader: a record read straight from the text (read_document) agrees with one
// read from the strictly parsed value whenever the text repeats no key.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "fuzz/fuzz_check.h"

namespace quorvi::fuzz {

// One field of every kind the built-in readers know, nested records included.
struct Item {
  std::string name;
  std::optional<std::uint32_t> count;

  // The defaulted equality compares every member in order, so the check in the entry point covers
  // each nested Item as well.
  friend bool operator==(const Item&, const Item&) = default;
};

// Its text is read with json::required and the rest with json::defaulted, so both routes also meet
// a missing required field.
struct Sample {
  std::string text;
  bool flag = false;
  std::uint32_t small = 0;
  std::uint64_t large = 0;
  std::int64_t signed_number = 0;
  double f64 = 0;
  float f32 = 0;
  UtcTime when{};
  Json any;
  std::optional<std::string> maybe;
  std::vector<Item> items;
  json::OrderedMap<std::int64_t> numbers;
  Item item;

  friend bool operator==(const Sample&, const Sample&) = default;
};

// Found through the Tag argument, whose Item template argument brings this namespace into the
// lookup.
constexpr auto json_record(json::Tag<Item>) {
  return json::record<Item>("Item", json::required("name", &Item::name),
                            json::defaulted("count", &Item::count));
}

constexpr auto json_record(json::Tag<Sample>) {
  return json::record<Sample>(
      "Sample", json::required("text", &Sample::text), json::defaulted("flag", &Sample::flag),
      json::defaulted("small", &Sample::small), json::defaulted("large", &Sample::large),
      json::defaulted("signed_number", &Sample::signed_number), json::defaulted("f64", &Sample::f64),
      json::defaulted("f32", &Sample::f32), json::defaulted("when", &Sample::when),
      json::defaulted("any", &Sample::any), json::defaulted("maybe", &Sample::maybe),
      json::defaulted("items", &Sample::items), json::defaulted("numbers", &Sample::numbers),
      json::defaulted("item", &Sample::item));
}

}  // namespace quorvi::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvi::fuzz::require;
  using quorvi::fuzz::Sample;
  namespace json = quorvi::json;
  const std::string_view text = quorvi::fuzz::as_text(data, size);

  // Runs on every input, before the strict parse decides whether the routes are compared, so the
  // direct reader sees all bytes.
  quorvi::Result<Sample> direct = json::read_document<Sample>(text);
  quorvi::Result<quorvi::Json> strict = json::parse_strict(text);
  // Text the strict parser refuses has no value to read from, so there is nothing to compare it
  // with.
  if (!strict) return 0;

  quorvi::Result<Sample> from_value = json::read<Sample>(*strict);
  require(direct.has_value() == from_value.has_value(), "both routes accept the same documents");
  if (direct) {
    // from_value holds a record here, since the check above requires both routes to agree on
    // acceptance.
    require(*direct == *from_value, "both routes read the same record");
  } else {
    // Both failed here, and only their messages are compared.
    require(direct.error().what() == from_value.error().what(), "both routes give the same error");
  }
  return 0;
}
