// Whole-file reads and complete writes on plain descriptors, failing with the operating
// system's own words ("No such file or directory (os error 2)").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quorvi::files {

// Every byte left in `fd` up to the end of the file, read calls interrupted by a signal
// retried. The descriptor stays open.
Result<std::string> read_all(int fd);

// The whole content of the file (opened close-on-exec). A directory opens but fails at its
// first read (EISDIR).
Result<std::string> read_file(const std::filesystem::path& path);

// The whole file when it can be read and is valid UTF-8; nullopt otherwise.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, retrying short writes and calls interrupted by a signal.
// A write that takes nothing fails as an I/O error (EIO).
Status write_all(int fd, std::string_view bytes);

// Creates or truncates `path` (mode 0666 before the umask), writes `bytes` and flushes them
// to the disk before closing, so a rename that follows never publishes a partial file.
Status write_file_synced(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quorvi::files
