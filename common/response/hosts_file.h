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

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/platform/system_layout.h"

namespace quorvi::hosts_file {

using Lines = std::vector<std::string>;

// The lines of `text` (UTF-8). An empty text has no lines.
Lines parse(std::string_view text);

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

// A change to the hosts file: given its present lines, the lines it should hold.
using Edit = std::function<Result<Lines>(const Lines&)>;

// What edit does with a hosts file that cannot be read, or is not UTF-8 text.
enum class Unreadable {
  kError,  // the error "read hosts file <path>"
  kSkip,   // nothing: no change is made and no error returned (clean-up steps)
};

// Applies `edit` to the hosts file of `layout` while holding the system files lock. A
// missing file counts as empty; a file that is not UTF-8 text is an error (or skipped, see
// `unreadable`) and is left as it is. The file is replaced atomically (links followed, mode
// and owner kept) and only when its text changes. Returns whether it was written. Errors
// name the hosts file: "lock for hosts file <path>", "read hosts file <path>", "edit hosts
// file <path>", "write hosts file <path>".
Result<bool> edit(const SystemLayout& layout, const Edit& change, Unreadable unreadable = Unreadable::kError);

}  // namespace quorvi::hosts_file
