// Lines of a program's output: split at each "\n", a "\r" that ends a line dropped with it.
#pragma once

#include <string_view>
#include <vector>

namespace quorvi::posture {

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

}  // namespace quorvi::posture
