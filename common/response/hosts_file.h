// Editing of the hosts file, shared by every feature that keeps lines in it.
//
// Each feature finds its own lines and leaves every other line byte for byte as it was:
// - line markers: every line holding a feature's marker text anywhere is that feature's
//   (the blocklist's sinkhole lines, the isolation's pin lines);
// - marked blocks: a begin marker line, the feature's lines, an end marker line (the DLP
//   block). A marker line is recognised by its text with white space cut at both ends.
//
// The text is handled as lines: split at LF, a CR right before an LF dropped, a final LF
// opening no further line. A rewritten file is the lines joined with LF plus exactly one
// final LF, so CR LF line ends come back as LF.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/platform/system_layout.h"

namespace quorvi::hosts_file {

using Lines = std::vector<std::string>;

// The lines of `text` (UTF-8). An empty text has no lines.
Lines parse(std::string_view text);

// One line of a text as it stands, with its line end, and its content without the line end
// and a CR before it: for edits that keep every other byte as it was.
struct RawLine {
  std::string_view bytes;
  std::string_view content;
};
std::vector<RawLine> raw_lines(std::string_view text);

// The lines joined with LF and one final LF: "\n" for no lines.
std::string render(const Lines& lines);

// The lines that do not contain `marker` anywhere, in order.
Lines strip_marker_lines(const Lines& lines, std::string_view marker);

// Removes the lines at the end that are empty or hold only white space.
void drop_trailing_blank_lines(Lines& lines);

// The begin and end marker lines of a marked block.
struct BlockMarkers {
  std::string begin;
  std::string end;
};

// The lines without any marked block: begin marker, end marker and every line between them
// go, and so does an end marker outside a block. A begin marker without an end marker is an
// error naming its line: the lines after it are the user's as far as anyone can tell.
Result<Lines> strip_block(const Lines& lines, const BlockMarkers& markers);

// strip_block, then, when a block was there, the blank lines it leaves at the end go too.
Result<Lines> remove_block(const Lines& lines, const BlockMarkers& markers);

// The lines with their marked block replaced by one holding `body`, placed at the end:
// the kept lines without their trailing blank lines, one empty line when any are left, the
// begin marker, `body`, the end marker.
Result<Lines> set_block(const Lines& lines, const BlockMarkers& markers, const Lines& body);

// The text of a shared system file around one rewrite, so that the rewrite can be undone.
struct Replaced {
  bool existed = true;  // false: the file was created by the rewrite
  std::string before;
  std::string after;
};

// How a shared system file is read for an edit.
struct EditOptions {
  // A missing file is the error "read <path>" (over "No such file or directory"); otherwise
  // it counts as empty, and it is created only when the edit gives it some text.
  bool missing_is_error = false;
  // What the errors call the file: "<step> <label> <path>" ("<step> <path>" when empty).
  std::string label = "hosts file";
  // A file that cannot be read, or is not UTF-8 text, is left as it is and no error is
  // returned (clean-up steps: such a file holds no block of ours that could be taken out).
  bool unreadable_is_unchanged = false;
  // Asked while the system files lock is awaited (in turns of kStopCheckTurn): when it
  // answers true, the wait ends with the error "lock for <label> <path>" over "stopping".
  // Unset: one wait of files::kSystemFilesLockWait.
  std::function<bool()> stop;
};

// How often an edit that can be stopped looks at its stop request while it waits for the lock.
inline constexpr std::chrono::milliseconds kStopCheckTurn{200};

// A change to the raw text of a shared system file: the text it should hold, or nullopt to
// leave it as it is.
using TextEdit = std::function<Result<std::optional<std::string>>(const std::string&)>;

// Applies `change` to the file `path` (the hosts file or pf.conf) while holding the system
// files lock, and only then: no program runs under the lock. A file that is not UTF-8 text
// is an error and is left as it is. The file is replaced atomically (links followed, mode
// and owner kept) and only when its text changes. Returns the texts around the write, or
// nullopt when nothing was written. Errors: "lock for <label> <path>", "read <label> <path>",
// "edit <label> <path>", "write <label> <path>" (and "read <path>", see EditOptions).
Result<std::optional<Replaced>> edit_file(const SystemLayout& layout, const std::filesystem::path& path,
                                          const TextEdit& change, const EditOptions& options = {});

// Takes a rewrite back: when the file still holds the text written, it gets back the text
// it had (a file the rewrite created is removed); when it has changed since, `otherwise`
// is applied to what it holds now. Errors as edit_file.
Status undo_edit(const SystemLayout& layout, const std::filesystem::path& path, const Replaced& replaced,
                 const TextEdit& otherwise, const EditOptions& options = {});

// A change to the hosts file: given its present lines, the lines it should hold.
using Edit = std::function<Result<Lines>(const Lines&)>;

// Applies `edit` to the lines of the hosts file of `layout` through edit_file; the file is
// rewritten (with LF line ends and one final LF) only when its lines change. Returns the
// texts around the write, or nullopt when nothing was written. Errors: "lock for hosts file
// <path>", "read hosts file <path>", "edit hosts file <path>", "write hosts file <path>".
Result<std::optional<Replaced>> edit(const SystemLayout& layout, const Edit& change);

// The same change as a TextEdit, for undo_edit.
TextEdit lines_edit(const Edit& change);

}  // namespace quorvi::hosts_file
