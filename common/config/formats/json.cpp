// JSON through nlohmann's parser, built straight into configuration values: its own document
// type would search every object from the start for each key it adds.
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "common/config/formats/reader.h"

namespace quorvi::config_readers {
namespace {

// Builds the value tree from the parser's events. Objects keep their keys in the order first
// met, a repeated key taking the later value in its place.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(ConfigValue(ConfigValue::Null{})); }
  bool boolean(bool value) override { return add(ConfigValue(value)); }
  bool number_integer(number_integer_t value) override { return add(ConfigValue(std::int64_t{value})); }
  bool number_unsigned(number_unsigned_t value) override {
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return add(ConfigValue(static_cast<std::int64_t>(value)));
    }
    return add(ConfigValue(std::uint64_t{value}));
  }
  bool number_float(number_float_t value, const string_t&) override {
    return add(ConfigValue(double{value}));
  }
  bool string(string_t& value) override { return add(ConfigValue(std::move(value))); }
  bool binary(binary_t&) override { return add(ConfigValue(ConfigValue::Null{})); }
  bool start_object(std::size_t) override { return open(ConfigValue::Table{}); }
  bool key(string_t& value) override {
    if (building()) frames_.back().key = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(ConfigValue::List{}); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // Drop the library's "[json.exception.parse_error.101] " tag: the rest says it all.
    std::string message = error.what();
    if (message.starts_with("[json.exception.")) {
      const auto close = message.find("] ");
      if (close != std::string::npos) message.erase(0, close + 2);
    }
    error_ = std::move(message);
    return false;
  }

  Result<ConfigValue> result() {
    if (error_) return fail(std::move(*error_));
    // Too deep is told only for a document that is otherwise well formed.
    if (too_deep_) return fail(nesting_message());
    return std::move(root_);
  }

 private:
  struct Frame {
    ConfigValue value;
    std::optional<TableFiller> filler;  // for an object
    std::string key;
  };

  // Once a value is nested deeper than the limit, the rest is parsed but not kept.
  bool building() const { return !too_deep_; }
  void note_depth() {
    if (depth_ > static_cast<std::size_t>(kMaxDepth)) too_deep_ = true;
  }

  bool add(ConfigValue value) {
    note_depth();
    if (!building()) return true;
    if (frames_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& parent = frames_.back();
    if (parent.filler) {
      parent.filler->put(std::move(parent.key), std::move(value));
    } else {
      std::get<ConfigValue::List>(parent.value.data).push_back(std::move(value));
    }
    return true;
  }

  bool open(ConfigValue::Data empty) {
    note_depth();
    ++depth_;
    if (!building()) return true;
    // The open objects' fillers refer into their frames: the frames must never move.
    if (frames_.capacity() == 0) frames_.reserve(static_cast<std::size_t>(kMaxDepth) + 1);
    Frame& frame = frames_.emplace_back(Frame{ConfigValue(std::move(empty)), std::nullopt, {}});
    if (auto* table = frame.value.as_table()) frame.filler.emplace(*table);
    return true;
  }

  bool close() {
    --depth_;
    if (too_deep_) return true;
    ConfigValue done = std::move(frames_.back().value);
    frames_.pop_back();
    return add(std::move(done));
  }

  std::vector<Frame> frames_;  // at most kMaxDepth + 1 while building
  ConfigValue root_;
  std::size_t depth_ = 0;  // containers open around the next value
  bool too_deep_ = false;
  std::optional<std::string> error_;
};

}  // namespace

Result<ConfigValue> read_json(std::string_view text) {
  TreeBuilder builder;
  nlohmann::json::sax_parse(text, &builder);
  return builder.result();
}

}  // namespace quorvi::config_readers
