// The text of an HTTP reply body as a browser would read it (the decode algorithm of the
// WHATWG Encoding Standard): a byte-order mark first, then the charset of the Content-Type,
// else UTF-8; bytes that are invalid in the encoding become U+FFFD.
#pragma once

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

}  // namespace quorvi::rules
