#include "common/response/hosts_file.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "common/files.h"
#include "common/text.h"

namespace quorvi::hosts_file {

namespace {

bool is_blank(std::string_view line) { return text::trim(line).empty(); }

}  // namespace

Lines parse(std::string_view text) {
  Lines lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string render(const Lines& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  if (out.empty()) out = "\n";
  return out;
}

Lines strip_marker_lines(const Lines& lines, std::string_view marker) {
  Lines kept;
  for (const auto& line : lines) {
    if (line.find(marker) == std::string::npos) kept.push_back(line);
  }
  return kept;
}

void drop_trailing_blank_lines(Lines& lines) {
  while (!lines.empty() && is_blank(lines.back())) lines.pop_back();
}

Result<Lines> strip_block(const Lines& lines, const BlockMarkers& markers) {
  Lines kept;
  std::size_t open_line = 0;  // 1-based line of the begin marker while inside a block
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto trimmed = text::trim(lines[i]);
    if (trimmed == markers.end) {
      open_line = 0;
    } else if (trimmed == markers.begin) {
      open_line = i + 1;
    } else if (open_line == 0) {
      kept.push_back(lines[i]);
    }
  }
  // A begin marker whose end marker is gone (cut by hand, or a write by other software)
  // would otherwise swallow every line after it, and those may well be the user's: the
  // edit is refused and the file left for someone to look at.
  if (open_line != 0) {
    return fail("marker \"" + markers.begin + "\" on line " + std::to_string(open_line) + " has no \"" +
                markers.end + "\" after it");
  }
  return kept;
}

Result<Lines> remove_block(const Lines& lines, const BlockMarkers& markers) {
  auto kept = strip_block(lines, markers);
  if (kept && kept->size() != lines.size()) drop_trailing_blank_lines(*kept);
  return kept;
}

Result<Lines> set_block(const Lines& lines, const BlockMarkers& markers, const Lines& body) {
  auto kept = strip_block(lines, markers);
  if (!kept) return kept;
  drop_trailing_blank_lines(*kept);
  if (!kept->empty()) kept->emplace_back();
  kept->push_back(markers.begin);
  kept->insert(kept->end(), body.begin(), body.end());
  kept->push_back(markers.end);
  return kept;
}

Result<bool> edit(const SystemLayout& layout, const Edit& change, Unreadable unreadable) {
  const auto& path = layout.hosts_file;
  auto lock = files::lock_system_files(layout.system_files_lock);
  if (!lock) return fail(std::move(lock.error()).context("lock for hosts file " + path.string()));

  auto cannot_read = [&](Error error) -> Result<bool> {
    if (unreadable == Unreadable::kSkip) return false;
    return fail(std::move(error).context("read hosts file " + path.string()));
  };
  std::string before;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto read = files::read_file(path);
    if (!read) return cannot_read(std::move(read.error()));
    before = std::move(*read);
  } else if (ec) {
    return cannot_read(Error(ec.message()));
  }
  // Rewriting a file we cannot read as text would lose or mangle the user's entries.
  if (!text::is_valid_utf8(before)) return cannot_read(Error("not UTF-8 text"));

  auto after = change(parse(before));
  if (!after) return fail(std::move(after.error()).context("edit hosts file " + path.string()));
  const auto text = render(*after);
  if (text == before) return false;
  if (auto written = files::replace_file(path, text); !written) {
    return fail(std::move(written.error()).context("write hosts file " + path.string()));
  }
  return true;
}

}  // namespace quorvi::hosts_file
