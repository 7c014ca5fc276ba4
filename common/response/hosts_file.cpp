#include "common/response/hosts_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

std::vector<RawLine> raw_lines(std::string_view text) {
  std::vector<RawLine> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto length = end == std::string_view::npos ? text.size() : end + 1;
    auto content = text.substr(0, end == std::string_view::npos ? text.size() : end);
    if (end != std::string_view::npos && content.ends_with('\r')) content.remove_suffix(1);
    out.push_back({text.substr(0, length), content});
    text.remove_prefix(length);
  }
  return out;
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

namespace {

// "<step> <label> <path>", without the label when it is empty.
std::string step_on(std::string_view step, const std::filesystem::path& path, const EditOptions& options) {
  std::string out(step);
  out += ' ';
  if (!options.label.empty()) out += options.label + " ";
  return out + path.string();
}

// The file's text, or nullopt when it does not exist.
Result<std::optional<std::string>> read_shared_file(const std::filesystem::path& path,
                                                    const EditOptions& options) {
  const auto where = step_on("", path, options).substr(1);
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT && !options.missing_is_error) return std::optional<std::string>();
    if (err == ENOENT) return fail(Error::from_errno(err).context("read " + path.string()));
    return fail(Error::from_errno(err).context("read " + where));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno).context("read " + where));
  if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file").context("read " + where));
  auto text = files::read_all(fd.get());
  if (!text) return fail(std::move(text.error()).context("read " + where));
  // Rewriting a file we cannot read as text would lose or mangle the user's entries.
  if (!text::is_valid_utf8(*text)) return fail(Error("not UTF-8 text").context("read " + where));
  return std::optional<std::string>(std::move(*text));
}

Status write_shared_file(const std::filesystem::path& path, const std::string& text,
                         const EditOptions& options) {
  if (auto written = files::replace_file(path, text); !written) {
    return fail(std::move(written.error()).context(step_on("write", path, options)));
  }
  return {};
}

// Applies `change` to the file as it is now; the caller holds the lock.
Result<std::optional<Replaced>> apply_locked(const std::filesystem::path& path, const TextEdit& change,
                                             const EditOptions& options) {
  auto read = read_shared_file(path, options);
  if (!read) {
    if (options.unreadable_is_unchanged) return std::optional<Replaced>();
    return fail(std::move(read.error()));
  }
  const bool existed = read->has_value();
  std::string before = existed ? std::move(**read) : std::string();
  auto after = change(before);
  if (!after) return fail(std::move(after.error()).context(step_on("edit", path, options)));
  if (!*after || **after == before) return std::optional<Replaced>();
  // A missing file is never created empty.
  if (!existed && (*after)->empty()) return std::optional<Replaced>();
  if (auto written = write_shared_file(path, **after, options); !written)
    return fail(std::move(written.error()));
  return std::optional<Replaced>(Replaced{existed, std::move(before), std::move(**after)});
}

// The system files lock for an edit of `path`: one wait of the lock's own length, or, when
// the edit can be stopped, the same length in short turns with the stop request looked at
// between them.
Result<files::SystemFilesLock> lock_for(const SystemLayout& layout, const std::filesystem::path& path,
                                        const EditOptions& options) {
  const auto failed = [&](Error error) {
    return fail(std::move(error).context(step_on("lock for", path, options)));
  };
  if (!options.stop) {
    auto lock = files::lock_system_files(layout.system_files_lock);
    if (!lock) return failed(std::move(lock.error()));
    return lock;
  }
  const auto wait = files::kSystemFilesLockWait;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (options.stop()) return failed(Error("stopping"));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      // The words of the lock's own wait, for the whole of it.
      return failed(Error("lock " + layout.system_files_lock.string() +
                          ": still held by another holder after " + std::to_string(wait.count()) + " ms"));
    }
    auto lock = files::lock_system_files(layout.system_files_lock, std::min(left, kStopCheckTurn));
    if (lock) return lock;
    // A turn that ran out fails without a cause; an error of the system has one.
    if (!lock.error().causes().empty()) return failed(std::move(lock.error()));
  }
}

}  // namespace

Result<std::optional<Replaced>> edit_file(const SystemLayout& layout, const std::filesystem::path& path,
                                          const TextEdit& change, const EditOptions& options) {
  auto lock = lock_for(layout, path, options);
  if (!lock) return propagate(lock);
  return apply_locked(path, change, options);
}

Status undo_edit(const SystemLayout& layout, const std::filesystem::path& path, const Replaced& replaced,
                 const TextEdit& otherwise, const EditOptions& options) {
  auto lock = lock_for(layout, path, options);
  if (!lock) return propagate(lock);
  EditOptions reading = options;
  reading.missing_is_error = false;
  auto now = read_shared_file(path, reading);
  if (!now) return fail(std::move(now.error()));
  if (now->has_value() && **now == replaced.after) {
    if (!replaced.existed) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(Error::from_errno(errno).context(step_on("write", path, options)));
      }
      return {};
    }
    return write_shared_file(path, replaced.before, options);
  }
  auto changed = apply_locked(path, otherwise, reading);
  if (!changed) return fail(std::move(changed.error()));
  return {};
}

TextEdit lines_edit(const Edit& change) {
  return [change](const std::string& before) -> Result<std::optional<std::string>> {
    const Lines lines = parse(before);
    auto after = change(lines);
    if (!after) return fail(std::move(after.error()));
    if (*after == lines) return std::optional<std::string>();
    return std::optional<std::string>(render(*after));
  };
}

Result<std::optional<Replaced>> edit(const SystemLayout& layout, const Edit& change) {
  return edit_file(layout, layout.hosts_file, lines_edit(change));
}

}  // namespace quorvi::hosts_file
