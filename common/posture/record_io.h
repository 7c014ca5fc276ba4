// Small helpers shared by the posture collectors' readers and writers.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"

namespace quorvi::posture {

// Lines of a program's output: split at each "\n", a "\r" that ends a line dropped with it.
inline std::vector<std::string_view> output_lines(std::string_view output) {
  std::vector<std::string_view> lines;
  for (;;) {
    std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return lines;
}

// The value, or null when absent.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A stored record's text: nullopt when the file's metadata cannot be read (normally: it does
// not exist yet); an error when it cannot be read or is not UTF-8.
inline std::optional<Result<std::string>> read_record_text(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  Result<std::string> content = files::read_file(path);
  if (content && !text::is_valid_utf8(*content)) content = fail("stream did not contain valid UTF-8");
  return content;
}

}  // namespace quorvi::posture
