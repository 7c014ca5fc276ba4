// A page of the rules endpoint: the body decoding always yields valid UTF-8, decoding it as it
// arrives in pieces gives the same text, and both record readers either read the text or name
// a position that lies inside it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/rules/body_text.h"
#include "common/rules/rule_records.h"
#include "common/text.h"
#include "fuzz/fuzz_check.h"

namespace {

using quorvi::fuzz::require;

// The error text ends with " at line L column C", and that line and column exist in `text`.
void require_position(std::string_view text, const std::string& error) {
  const std::size_t at = error.rfind(" at line ");
  require(at != std::string::npos, "an error names its line");
  const std::size_t column_at = error.find(" column ", at);
  require(column_at != std::string::npos, "an error names its column");
  const std::size_t line = std::stoul(error.substr(at + 9, column_at - at - 9));
  const std::size_t column = std::stoul(error.substr(column_at + 8));
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    start = text.find('\n', start);
    require(start != std::string_view::npos, "the line of an error exists");
    ++start;
  }
  const std::size_t end = text.find('\n', start);
  const std::size_t length = (end == std::string_view::npos ? text.size() : end + 1) - start;
  require(line >= 1 && column <= length, "the column of an error lies in its line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = quorvi::fuzz::as_text(data, size);
  // The first line, when there is one, plays the Content-Type; the rest the body.
  const std::size_t newline = bytes.find('\n');
  const std::string_view content_type =
      newline == std::string_view::npos ? std::string_view() : bytes.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? bytes : bytes.substr(newline + 1);
  const std::string text = quorvi::rules::decode_body(body, content_type);
  require(quorvi::text::is_valid_utf8(text), "a decoded body is valid UTF-8");
  // Pieces of a length the input picks, from 1 to 8 bytes.
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 8;
  quorvi::rules::BodyDecoder decoder(content_type);
  for (std::size_t at = 0; at < body.size(); at += piece) decoder.feed(body.substr(at, piece));
  require(decoder.finish() == text, "a body decoded piece by piece reads as the whole");

  auto wrapper = quorvi::rules::parse_rules_response(text);
  if (!wrapper) require_position(text, wrapper.error().what());
  auto list = quorvi::rules::parse_rule_entry_list(text);
  if (!list) require_position(text, list.error().what());
  require(!(wrapper && list), "no text is both a wrapper and a bare list");
  return 0;
}
