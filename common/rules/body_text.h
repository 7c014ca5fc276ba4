// The text of an HTTP reply body as a browser would read it (the decode algorithm of the
// WHATWG Encoding Standard): a byte-order mark first, then the charset of the Content-Type,
// else UTF-8; bytes that are invalid in the encoding become U+FFFD.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvi::rules {

// The WHATWG name of the encoding a label stands for ("latin1" -> "windows-1252"); "" for a
// label the standard does not know.
std::string encoding_for_label(std::string_view label);
// The charset parameter of a Content-Type value, unquoted; "" when there is none.
std::string content_type_charset(std::string_view content_type);
// The body as UTF-8 text.
std::string decode_body(std::string_view body, std::string_view content_type);

// Decodes a body piece by piece as it arrives, to the same text as decode_body gives for the
// whole: only the text and the few bytes of a character cut between two pieces are held, never
// the raw body beside its text.
class BodyDecoder {
 public:
  explicit BodyDecoder(std::string_view content_type);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  void feed(std::string_view piece);
  // The text so far, completed by what the last undecided bytes stand for.
  std::string finish();

 private:
  struct Converter;
  void decide(bool at_end);
  void decode(std::string_view bytes, bool at_end);
  void utf16_units(std::string_view bytes, bool at_end);
  void utf16_unit(char16_t unit);

  std::string label_encoding_;  // what the Content-Type names
  std::string encoding_;        // chosen once the start of the body is known
  std::string pending_;         // bytes not decoded yet
  std::string text_;
  std::optional<char16_t> high_surrogate_;  // waiting for its partner
  std::unique_ptr<Converter> converter_;    // for the encodings ICU decodes
};

}  // namespace quorvi::rules
