#include "common/response/quarantine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/platform/system_info.h"
#include "common/text.h"

namespace quorvi::response {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quarantine";
constexpr std::string_view kReleased = "released";
constexpr std::string_view kQuarantined = "quarantined";
constexpr auto kWeek = std::chrono::seconds(604'800);

std::string octal(std::uint32_t mode) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, mode, 8);
  return std::string(buf, end);
}

std::string errno_text(int err) { return Error::from_errno(err).chain(); }

std::atomic<detail::QuarantineStepHook> step_hook{nullptr};
std::atomic<int> copy_link_error{0};

// Marks a step of a move, release or deletion for the test seam.
void step(std::string_view name) {
  if (detail::QuarantineStepHook hook = step_hook.load()) hook(name);
}

Json optional_json(const auto& value) {
  if (value) return Json(*value);
  return Json(nullptr);
}

Json entry_json(const QuarantineEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["item_type"] = e.item_type;
  j["original_path"] = e.original_path;
  j["quarantine_path"] = e.quarantine_path;
  j["quarantine_date"] = e.quarantine_date;
  j["source"] = e.source;
  j["threat_level"] = e.threat_level;
  j["detection_reason"] = e.detection_reason;
  j["detection_engine"] = e.detection_engine;
  j["process_id"] = optional_json(e.process_id);
  j["file_hash"] = optional_json(e.file_hash);
  j["status"] = e.status;
  if (e.mode_origine) j["mode_origine"] = *e.mode_origine;
  return j;
}

Result<std::string> read_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(std::string("missing field `") + key + "`");
  if (!it->is_string()) return fail(std::string("field `") + key + "` is not a string");
  return it->get<std::string>();
}

Result<std::uint32_t> read_u32(const Json& value, const char* key) {
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    return fail(std::string("field `") + key + "` is not an unsigned 32-bit number");
  }
  const std::uint64_t n = value.get<std::uint64_t>();
  if (n > UINT32_MAX) return fail(std::string("field `") + key + "` is not an unsigned 32-bit number");
  return static_cast<std::uint32_t>(n);
}

Result<std::uint32_t> read_required_u32(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(std::string("missing field `") + key + "`");
  return read_u32(*it, key);
}

Result<std::optional<std::uint32_t>> read_optional_u32(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::uint32_t>();
  Result<std::uint32_t> n = read_u32(*it, key);
  if (!n) return propagate(n);
  return std::optional<std::uint32_t>(*n);
}

Result<QuarantineEntry> read_entry(const Json& j) {
  if (!j.is_object()) return fail("an item is not an object");
  QuarantineEntry e;
  const std::pair<const char*, std::string QuarantineEntry::*> texts[] = {
      {"id", &QuarantineEntry::id},
      {"name", &QuarantineEntry::name},
      {"item_type", &QuarantineEntry::item_type},
      {"original_path", &QuarantineEntry::original_path},
      {"quarantine_path", &QuarantineEntry::quarantine_path},
      {"quarantine_date", &QuarantineEntry::quarantine_date},
      {"source", &QuarantineEntry::source},
      {"threat_level", &QuarantineEntry::threat_level},
      {"detection_reason", &QuarantineEntry::detection_reason},
      {"detection_engine", &QuarantineEntry::detection_engine},
      {"status", &QuarantineEntry::status},
  };
  for (const auto& [key, member] : texts) {
    Result<std::string> text = read_text(j, key);
    if (!text) return propagate(text);
    e.*member = std::move(*text);
  }
  Result<std::optional<std::uint32_t>> pid = read_optional_u32(j, "process_id");
  if (!pid) return propagate(pid);
  e.process_id = *pid;
  Result<std::optional<std::uint32_t>> mode = read_optional_u32(j, "mode_origine");
  if (!mode) return propagate(mode);
  e.mode_origine = *mode;
  if (auto it = j.find("file_hash"); it != j.end() && !it->is_null()) {
    Result<std::string> hash = read_text(j, "file_hash");
    if (!hash) return propagate(hash);
    e.file_hash = std::move(*hash);
  }
  return e;
}

// The random (version 4, RFC 4122 variant) UUID in hyphenated lower case.
Result<std::string> new_item_id() {
  Result<std::vector<std::uint8_t>> bytes = crypto::random_bytes(16);
  if (!bytes) return fail(std::move(bytes.error()).context("draw an item id"));
  std::vector<std::uint8_t>& b = *bytes;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += kDigits[b[i] >> 4];
    hex += kDigits[b[i] & 0x0F];
  }
  return hex;
}

// The final plain component of a path: the last one that is neither empty nor ".", so a
// trailing "/" or "/." does not hide it ("/a/b/" and "/a/b/." give "b"); none when that
// component is ".." or the path has no such component ("/", ".", "").
std::optional<std::string_view> final_component(std::string_view path) {
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (!last.empty() && last != ".") {
      if (last == "..") return std::nullopt;
      return last;
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
  }
  return std::nullopt;
}

// "<id>.<ext>.quarantined", or "<id>.quarantined" when the final name has no extension
// (no dot past its first character, or not a plain name).
std::string quarantine_name(const std::string& path, const std::string& id) {
  const std::optional<std::string_view> last = final_component(path);
  const std::size_t dot = last ? last->rfind('.') : std::string_view::npos;
  if (dot == std::string_view::npos || dot == 0) return id + ".quarantined";
  return id + "." + std::string(last->substr(dot + 1)) + ".quarantined";
}

std::string display_name(const std::string& path) {
  const std::optional<std::string_view> last = final_component(path);
  return last ? text::utf8_lossy(*last) : path;
}

// True when `path` names something at or below `dir` (both made absolute and normal).
bool is_within(const fs::path& path, const fs::path& dir) {
  std::error_code ec;
  fs::path target = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  fs::path base = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) return false;
  auto [base_end, target_it] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  return base_end == base.end();
}

// The name of `path` in the quarantine folder when it names an entry right in that folder
// (never the folder itself, nothing below it and nothing climbing out): release and delete
// act only there, whatever a record names.
std::optional<std::string> name_in_quarantine_folder(const fs::path& path, const fs::path& folder) {
  const fs::path normal = path.lexically_normal();
  const std::string name = normal.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (normal.parent_path() != folder.lexically_normal()) return std::nullopt;
  return name;
}

// The quarantine folder, reached by the walk.
Result<files::UniqueFd> open_folder(const fs::path& folder) {
  Result<fs::path> resolved = files::resolve_path(folder);
  if (!resolved) return propagate(resolved);
  return files::walk_to_dir(*resolved);
}

// One end of a move: a name in a folder reached by the walk.
struct FileAt {
  int dir = -1;
  std::string name;
  std::string shown;  // the path, for texts
  std::string temp;   // where a copy to here is written before it takes `name`
};

// How the store's own files (the record, the release intent) are written: readable by root
// alone, whatever mode an earlier one had.
files::ReplaceOptions private_file() {
  files::ReplaceOptions options;
  options.mode = 0600;
  options.force_mode = true;
  return options;
}

// The temporary name of a copy that becomes `name`.
std::string part_name(std::string_view name) { return "." + std::string(name) + ".part"; }

// The temporary name of a release's copy beside the original path, in a folder that a user
// may own: "." + the store name + "." + 16 random hexadecimal digits + ".part", so that no
// user can make it beforehand.
Result<std::string> random_part_name(std::string_view store_name) {
  Result<std::vector<std::uint8_t>> bytes = crypto::random_bytes(8);
  if (!bytes) return fail(std::move(bytes.error()).context("draw a temporary name"));
  return "." + std::string(store_name) + "." + text::hex_encode(*bytes) + ".part";
}

// Whether `name` is a temporary name of a release's copy of the item kept as `store_name`:
// the fixed one of older runs, or one of random_part_name.
bool is_part_name_of(std::string_view name, std::string_view store_name) {
  if (name == part_name(store_name)) return true;
  const std::string head = "." + std::string(store_name) + ".";
  constexpr std::string_view kTail = ".part";
  if (name.size() != head.size() + 16 + kTail.size() || !name.starts_with(head) || !name.ends_with(kTail))
    return false;
  return std::ranges::all_of(name.substr(head.size(), 16),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The file now at the end of a move: its descriptor, whether it kept its owner, and how
// many names the file that was at the source still has besides the destination (a hard
// link made before or while it moved keeps it within reach).
struct Moved {
  files::UniqueFd fd;
  bool owner_kept = true;
  nlink_t other_names = 0;
};

// True when `name` in the folder `dir`, not followed, is the file open as `fd`.
bool holds(int dir, const std::string& name, int fd) {
  struct stat at {
  }, open{};
  return ::fstatat(dir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         files::same_file(at, open);
}

// Removes `name` from the folder `dir` only while it is the file open as `fd`: whatever a
// user put in its place is not ours to remove.
void remove_if_ours(int dir, const std::string& name, int fd) {
  if (holds(dir, name, fd)) ::unlinkat(dir, name.c_str(), 0);
}

// The temporary name of a copy, as a path for texts.
std::string temp_shown(const FileAt& to) { return (fs::path(to.shown).parent_path() / to.temp).string(); }

// Gives the copy written as `to.temp`, open as `fd`, the name `to.name`, never over something
// standing there: a second name is made and the temporary one removed. Where no second name
// can be made (a file system without hard links, or a folder put at the temporary name), the
// temporary name is renamed, once it is seen to hold the copy, by a rename that replaces
// nothing. The name counts only once it is seen to hold the file written: something a user
// put at the temporary name (a link, a FIFO, a folder), and so got its name, fails the step.
Status name_copy(const FileAt& to, int fd) {
  const std::string replaced = temp_shown(to) + " no longer holds the copy written for " + to.shown;
  int err = copy_link_error.load();
  if (err == 0 && ::linkat(to.dir, to.temp.c_str(), to.dir, to.name.c_str(), 0) != 0) err = errno;
  if (err != 0) {
    if (!holds(to.dir, to.temp, fd)) return fail(replaced);
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK) {
      return fail(Error::from_errno(err).context("name the copy " + to.shown));
    }
    step("copy naming");
    if (Status renamed = files::rename_no_replace(to.dir, to.temp, to.dir, to.name); !renamed) {
      return fail(std::move(renamed.error()).context("name the copy " + to.shown));
    }
  }
  step("copy linked");
  if (!holds(to.dir, to.name, fd)) return fail(replaced);
  remove_if_ours(to.dir, to.temp, fd);
  return ok();
}

// The copy half of the move: a new file with the content, the owner and then the mode of
// `file` (set-id bits dropped when the owner cannot be given), open for reading too so that
// it can be moved back. It is written and flushed as `to.temp` and only then named `to.name`,
// so a stop leaves at `to.name` a whole copy or none. A failure is logged and leaves nothing.
Result<Moved> copy_to(const files::OpenedFile& file, const FileAt& from, const FileAt& to) {
  auto failed = [&](const Error& error) {
    log::warn(kLogTarget, "Failed to move file to quarantine",
              {{"error", error.chain()}, {"src", from.shown}, {"dest", to.shown}});
    return fail(error);
  };
  // A copy that cannot fit is refused before anything is made.
  if (Status room = files::check_room_for_copy(file.fd.get(), to.dir, to.shown); !room)
    return failed(room.error());
  Moved moved;
  moved.fd.reset(::openat(to.dir, to.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!moved.fd) return failed(Error::from_errno(errno).context("create " + to.temp + " beside " + to.shown));
  Status step_done = files::copy_contents(file.fd.get(), moved.fd.get());
  // Giving the owner clears set-id bits, so the mode comes after it.
  moved.owner_kept = ::fchown(moved.fd.get(), file.st.st_uid, file.st.st_gid) == 0;
  mode_t mode = file.st.st_mode & 07777;
  if (!moved.owner_kept) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (step_done && ::fchmod(moved.fd.get(), mode) != 0) step_done = fail(Error::from_errno(errno));
  if (step_done && ::fsync(moved.fd.get()) != 0) step_done = fail(Error::from_errno(errno));
  if (step_done) {
    step("copy synced");
    step_done = name_copy(to, moved.fd.get());
  }
  if (!step_done) {
    remove_if_ours(to.dir, to.temp, moved.fd.get());
    remove_if_ours(to.dir, to.name, moved.fd.get());
    return failed(step_done.error());
  }
  // The new name lasts before the source goes.
  (void)files::sync_folder(to.dir, to.shown);
  step("copy in place");
  return moved;
}

// Moves the file open as `file`, which was found at `from`, to `to`, where nothing may
// stand. A rename keeps the inode; where it fails, the file is copied and the name at `from`
// removed. Whatever stands at `from` by the time of the rename must still be `file`, else
// it goes back and the move fails. Errors say why; the copy's are logged.
Result<Moved> move_open_file(files::OpenedFile& file, const FileAt& from, const FileAt& to) {
  if (::renameat(from.dir, from.name.c_str(), to.dir, to.name.c_str()) == 0) {
    struct stat now {};
    if (::fstatat(to.dir, to.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !files::same_file(now, file.st)) {
      ::renameat(to.dir, to.name.c_str(), from.dir, from.name.c_str());
      return fail(from.shown + " changed while it was moved");
    }
    const nlink_t others = now.st_nlink > 1 ? now.st_nlink - 1 : 0;
    return Moved{std::move(file.fd), true, others};
  }
  Result<Moved> copied = copy_to(file, from, to);
  if (!copied) return propagate(copied);
  struct stat now {};
  int err = EBUSY;
  if (::fstatat(from.dir, from.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      files::same_file(now, file.st)) {
    if (::unlinkat(from.dir, from.name.c_str(), 0) == 0) {
      step("source removed");
      // The copy is a new file: what counts is whether the one copied still has a name.
      struct stat left {};
      if (::fstat(file.fd.get(), &left) == 0) copied->other_names = left.st_nlink;
      return copied;
    }
    err = errno;
  } else if (errno != 0) {
    err = errno;
  }
  const std::string error = Error::from_errno(err).chain();
  log::warn(kLogTarget, "Copie en quarantaine faite, mais l'original n'a pas pu etre supprime",
            {{"error", error}, {"src", from.shown}});
  remove_if_ours(to.dir, to.name, copied->fd.get());
  return fail("the copy was made, but " + from.shown + " could not be removed: " + error);
}

// Opens the regular file at `path` for a move: its folder walked, the file itself opened
// without following a link.
struct Source {
  files::WalkedPath where;
  files::OpenedFile file;
};
Result<Source> open_source(const fs::path& path) {
  Result<files::WalkedPath> where = files::walk_to_parent(path);
  if (!where) return propagate(where);
  Result<files::OpenedFile> file = files::open_regular_at(where->dir.get(), where->name);
  if (!file) return fail(std::move(file.error()).context(path.string()));
  return Source{std::move(*where), std::move(*file)};
}

void restore_mode_on(int fd, const std::string& shown, std::uint32_t mode) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) == 0) return;
  log::warn(kLogTarget, "Fichier libere, mais ses droits d'origine n'ont pas pu etre rendus",
            {{"error", errno_text(errno)}, {"chemin", shown}, {"mode", octal(mode)}});
}

std::string several_names(const std::string& path, nlink_t names) {
  return path + " has " + std::to_string(names) + " hard links; a file with several names is not moved";
}

// How a file was read to recognise it.
enum class Read { kDone, kOverAllowance, kFailed };
struct Digest {
  Read read = Read::kFailed;
  std::string hex;
};

// Takes `size` bytes of reading for the entry's file at `shown` from `allowance`; false, with
// a WARN, when what is left is not enough.
bool take_reading(SettleAllowance& allowance, std::uint64_t size, const QuarantineEntry& e,
                  const std::string& shown) {
  if (allowance.take(size)) return true;
  log::warn(kLogTarget, "Item left as it is: its file is beyond what start-up may still read",
            {{"id", e.id},
             {"path", shown},
             {"size", std::to_string(size)},
             {"left", std::to_string(allowance.left())}});
  return false;
}

// The digest of the regular file `file`, read within `allowance` and never past the size it
// had when it was opened. A file beyond what is left of the allowance is not read, and one
// that cannot be read (or grew) gives no digest; both are logged with the entry.
Digest digest_within(const files::OpenedFile& file, SettleAllowance& allowance, const QuarantineEntry& e,
                     const std::string& shown) {
  const auto size = static_cast<std::uint64_t>(file.st.st_size);
  if (!take_reading(allowance, size, e, shown)) return {Read::kOverAllowance, {}};
  // Read by position up to the size it had when opened; one byte more tells a file that grew.
  Result<ExecutableDigest> read = hash_executable(file.fd.get(), size);
  std::string error;
  if (!read) {
    error = read.error().chain();
  } else if (!read->hex) {
    error = "it grew past the " + std::to_string(size) + " bytes it had";
  } else {
    return {Read::kDone, std::move(*read->hex)};
  }
  log::warn(kLogTarget, "Item left as it is: its file could not be read",
            {{"id", e.id}, {"path", shown}, {"error", error}});
  return {Read::kFailed, {}};
}

// What stands at an entry's original path, reached by the walk without following a link: a
// regular file (open), none (nothing, or something that is not a regular file), or, when the
// path cannot be looked at, not known.
struct Home {
  enum class Kind { kNone, kFile, kUnknown };
  Kind kind = Kind::kUnknown;
  bool nothing = false;  // its folder was reached and nothing at all stands at the name
  std::optional<files::WalkedPath> where;
  std::optional<files::OpenedFile> file;
  std::string error;
};

Home look_at_home(const std::string& path) {
  Home home;
  Result<files::WalkedPath> where = files::walk_to_parent(path);
  if (!where) {
    home.kind =
        where.error().root() == Error::from_errno(ENOENT).what() ? Home::Kind::kNone : Home::Kind::kUnknown;
    home.error = where.error().chain();
    return home;
  }
  home.where = std::move(*where);
  struct stat st {};
  if (::fstatat(home.where->dir.get(), home.where->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    home.nothing = errno == ENOENT;
    home.kind = home.nothing ? Home::Kind::kNone : Home::Kind::kUnknown;
    home.error = errno_text(errno);
    return home;
  }
  if (!S_ISREG(st.st_mode)) {
    home.kind = Home::Kind::kNone;
    return home;
  }
  Result<files::OpenedFile> file = files::open_regular_at(home.where->dir.get(), home.where->name);
  if (!file) {
    home.error = file.error().chain();
    return home;
  }
  home.kind = Home::Kind::kFile;
  home.file = std::move(*file);
  return home;
}

// For an active entry not marked "quarantined", whose file may lie in the quarantine folder
// open as `folder` (a run stopped once the file, or a copy of it, was there and before the
// record said so). The entry is marked "quarantined" (its file given the store's mode) when
// the file in the folder is the one recorded, by the entry's digest, and the original path
// no longer holds that file; an entry without a digest, when no regular file stands at its
// original path. Where the original still stands, a copy in the folder (cut short under its
// temporary name, or, from older runs, under its own name; or whole, not yet put in the
// original's place) goes and the entry stays pending, to be tried again. Anything else is
// left as it is and logged. True when the entry changed.
bool settle_moved_file(int folder, const fs::path& quarantine_dir, QuarantineEntry& e,
                       SettleAllowance& allowance) {
  const std::optional<std::string> name = name_in_quarantine_folder(e.quarantine_path, quarantine_dir);
  if (!name) return false;
  const std::string part = part_name(*name);
  const std::string part_shown = (quarantine_dir / part).string();
  struct stat part_st {};
  const bool part_there = ::fstatat(folder, part.c_str(), &part_st, AT_SYMLINK_NOFOLLOW) == 0;
  Result<files::OpenedFile> file = files::open_regular_at(folder, *name);
  if (!part_there && !file) return false;

  const Home home = look_at_home(e.original_path);
  if (home.kind == Home::Kind::kUnknown) {
    log::warn(kLogTarget, "Item left as it is: its original path cannot be looked at",
              {{"id", e.id}, {"original_path", e.original_path}, {"error", home.error}});
    return false;
  }
  const bool original_stands = home.kind == Home::Kind::kFile;
  if (part_there) {
    if (!original_stands) {
      log::warn(kLogTarget, "Copy cut short left in the quarantine folder: no original stands at its path",
                {{"id", e.id}, {"path", part_shown}, {"original_path", e.original_path}});
    } else if (::unlinkat(folder, part.c_str(), 0) == 0) {
      log::warn(kLogTarget, "Copy in the quarantine folder removed: the original stands at its path",
                {{"id", e.id}, {"path", part_shown}, {"original_path", e.original_path}});
    } else {
      log::warn(kLogTarget, "Failed to delete quarantined file",
                {{"error", errno_text(errno)}, {"path", part_shown}});
    }
  }
  if (!file) return false;
  bool moved = false;
  if (e.file_hash) {
    const Digest kept = digest_within(*file, allowance, e, e.quarantine_path);
    if (kept.read != Read::kDone) return false;
    moved = kept.hex == *e.file_hash;
    if (moved && original_stands && home.file->st.st_size == file->st.st_size) {
      const Digest there = digest_within(*home.file, allowance, e, e.original_path);
      if (there.read != Read::kDone) return false;
      moved = there.hex != *e.file_hash;
    }
  } else {
    moved = !original_stands;
  }
  if (moved && file->st.st_nlink > 1) {
    // A name made for it while it moved keeps it within reach: it is not quarantined, as the
    // move itself would have sent it back. It goes back when nothing stands at its path.
    const std::string why = several_names(e.quarantine_path, file->st.st_nlink);
    std::string error = "something stands at its original path";
    if (home.nothing) {
      Result<std::string> home_part = random_part_name(*name);
      Result<Moved> back =
          home_part
              ? move_open_file(*file, FileAt{folder, *name, e.quarantine_path, part},
                               FileAt{home.where->dir.get(), home.where->name, e.original_path, *home_part})
              : Result<Moved>(propagate(home_part));
      if (back) {
        log::warn(kLogTarget, "Item moved back to its original path: its file has other names",
                  {{"id", e.id}, {"original_path", e.original_path}, {"reason", why}});
        return false;
      }
      error = back.error().chain();
    }
    log::warn(kLogTarget, "Item left as pending: its file in the quarantine folder has other names",
              {{"id", e.id},
               {"path", e.quarantine_path},
               {"original_path", e.original_path},
               {"reason", why},
               {"error", error}});
    return false;
  }
  if (moved) {
    if (::fchmod(file->fd.get(), 0400) != 0) {
      log::warn(kLogTarget, "Impossible de retirer les droits d'execution du fichier en quarantaine",
                {{"error", errno_text(errno)}, {"chemin", e.quarantine_path}});
    }
    log::warn(kLogTarget, "Item found in the quarantine folder, recorded as quarantined",
              {{"id", e.id}, {"original_path", e.original_path}, {"status", e.status}});
    e.status = kQuarantined;
    return true;
  }
  if (original_stands && e.file_hash) {
    // The original stands: the copy is not the last one of the file.
    if (::unlinkat(folder, name->c_str(), 0) == 0) {
      log::warn(kLogTarget, "Copy in the quarantine folder removed: the original stands at its path",
                {{"id", e.id}, {"path", e.quarantine_path}, {"original_path", e.original_path}});
    } else {
      log::warn(kLogTarget, "Failed to delete quarantined file",
                {{"error", errno_text(errno)}, {"path", e.quarantine_path}});
    }
    return false;
  }
  log::warn(kLogTarget,
            "Item left as pending: its file in the quarantine folder is not proven to be the one recorded",
            {{"id", e.id}, {"path", e.quarantine_path}, {"original_path", e.original_path}});
  return false;
}

// A release under way, as its intent file states it.
struct ReleaseIntent {
  std::string id;
  std::string sha256;
  // The temporary name of its copy beside the original path; empty in the intents of older
  // runs, whose copies took the fixed name part_name().
  std::string part;
};

// The most read of a release intent: an id and a digest.
constexpr std::uint64_t kReleaseIntentReadLimit = 64 * 1024;

std::string release_intent_json(const ReleaseIntent& intent) {
  Json j = Json::object();
  j["id"] = intent.id;
  j["sha256"] = intent.sha256;
  if (!intent.part.empty()) j["part"] = intent.part;
  return json::dump_compact(j);
}

// The release intent of a store, when there is one that can be read; one that cannot is left
// as it is and logged.
std::optional<ReleaseIntent> read_release_intent(const fs::path& file) {
  Result<std::string> text = files::read_regular_file(file, kReleaseIntentReadLimit);
  std::string error;
  if (!text) {
    if (text.error().root() == Error::from_errno(ENOENT).what()) return std::nullopt;
    error = text.error().chain();
  } else if (Result<Json> doc = json::parse_strict(*text); !doc) {
    error = doc.error().chain();
  } else if (!doc->is_object() || !doc->contains("id") || !(*doc)["id"].is_string() ||
             !doc->contains("sha256") || !(*doc)["sha256"].is_string() ||
             !crypto::is_sha256_hex((*doc)["sha256"].get<std::string>())) {
    error = "not an object with a text `id` and a 64-digit `sha256`";
  } else if (doc->contains("part") && !(*doc)["part"].is_string()) {
    error = "its `part` is not a text";
  } else {
    return ReleaseIntent{(*doc)["id"].get<std::string>(), (*doc)["sha256"].get<std::string>(),
                         doc->contains("part") ? (*doc)["part"].get<std::string>() : std::string()};
  }
  log::warn(kLogTarget, "Release intent left as it is: it cannot be read",
            {{"path", file.string()}, {"error", error}});
  return std::nullopt;
}

enum class Settled { kChanged, kUnchanged, kDeferred };

// True when the first `size` bytes of the files open as `a` and `b` are the same.
bool same_start(int a, int b, std::uint64_t size) {
  std::vector<char> left(64 * 1024), right(64 * 1024);
  for (std::uint64_t at = 0; at < size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left.size(), size - at));
    const ssize_t n = ::pread(a, left.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (std::size_t got = 0; got < static_cast<std::size_t>(n);) {
      const ssize_t m =
          ::pread(b, right.data() + got, static_cast<std::size_t>(n) - got, static_cast<off_t>(at + got));
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      got += static_cast<std::size_t>(m);
    }
    if (!std::equal(left.begin(), left.begin() + n, right.begin())) return false;
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

// A copy of a release that stopped, left under the temporary name `part` in the folder
// `dir` beside the original path: removed when it is the agent's copy of the item open as
// `kept`, that is a regular file with one name, owned by root (before the copy takes the
// item's owner) or by the item's owner, no longer than the item and holding its first bytes.
// Anything else there is left as it is and logged. Deferred when it cannot be looked at or
// read within `allowance`, or cannot be removed: a later start tries again.
Settled remove_left_copy(int dir, const std::string& part, const std::string& shown,
                         const files::OpenedFile& kept, const QuarantineEntry& e,
                         SettleAllowance& allowance) {
  struct stat st {};
  if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Settled::kUnchanged;
    log::warn(kLogTarget, "Item left as it is: its original path cannot be looked at",
              {{"id", e.id}, {"original_path", e.original_path}, {"error", errno_text(errno)}});
    return Settled::kDeferred;
  }
  std::string not_ours;
  Result<files::OpenedFile> left = files::open_regular_at(dir, part);
  if (!left) {
    not_ours = left.error().chain();
  } else if (left->st.st_nlink != 1) {
    not_ours = "it has " + std::to_string(left->st.st_nlink) + " hard links";
  } else if (left->st.st_uid != 0 && left->st.st_uid != kept.st.st_uid) {
    not_ours = "it is owned by uid " + std::to_string(left->st.st_uid);
  } else if (left->st.st_size > kept.st.st_size) {
    not_ours = "it is longer than the item";
  } else {
    const auto size = static_cast<std::uint64_t>(left->st.st_size);
    if (!take_reading(allowance, size, e, shown)) return Settled::kDeferred;
    if (!same_start(left->fd.get(), kept.fd.get(), size)) not_ours = "its bytes are not the item's";
  }
  if (not_ours.empty() && !holds(dir, part, left->fd.get())) not_ours = "it was replaced while it was read";
  if (!not_ours.empty()) {
    log::warn(kLogTarget, "Left beside the original path: not a copy of the item",
              {{"id", e.id}, {"path", shown}, {"reason", not_ours}});
    return Settled::kUnchanged;
  }
  if (::unlinkat(dir, part.c_str(), 0) != 0) {
    log::warn(kLogTarget, "Failed to delete quarantined file",
              {{"error", errno_text(errno)}, {"path", shown}});
    return Settled::kDeferred;
  }
  log::warn(kLogTarget, "Copy cut short removed beside the original path; the item stays in quarantine",
            {{"id", e.id}, {"path", shown}});
  return Settled::kUnchanged;
}

// For the entry, not "released", that the release intent names: a release was under way. When
// its original path holds the file moved back (the intent's digest), the entry is marked
// "released", what is left of the move goes (the file in the quarantine folder, now that the
// one at home is checked, and the temporary name of a copy) and a file that still has the
// store's mode 0400 and no other name gets its own mode back, without set-id bits (whether
// its owner is still the one it had is not known). When the file is still in the quarantine
// folder, the move back did not land: a copy cut short beside the original path goes and the
// entry stays. Anything else is left as it is and logged. Deferred (the intent kept for a
// later start) when the file at home is beyond the reading allowance, or the original path
// cannot be looked at or its file read while the folder no longer holds the item's file.
Settled settle_release(int folder, const fs::path& quarantine_dir, QuarantineEntry& e,
                       const ReleaseIntent& intent, SettleAllowance& allowance) {
  const std::optional<std::string> name = name_in_quarantine_folder(e.quarantine_path, quarantine_dir);
  if (!name) return Settled::kUnchanged;
  // The temporary name of the copy back, as the intent noted it; older intents noted none.
  std::optional<std::string> part = intent.part.empty() ? part_name(*name) : intent.part;
  if (!is_part_name_of(*part, *name)) {
    log::warn(kLogTarget, "Release intent names no temporary copy of its item: none is looked for",
              {{"id", e.id}, {"part", intent.part}});
    part.reset();
  }
  Home home = look_at_home(e.original_path);
  const std::optional<files::WalkedPath>& where = home.where;
  bool back = false;
  bool home_unknown = home.kind == Home::Kind::kUnknown;
  if (home.file) {
    const Digest there = digest_within(*home.file, allowance, e, e.original_path);
    if (there.read == Read::kOverAllowance) return Settled::kDeferred;
    back = there.read == Read::kDone && there.hex == intent.sha256;
    home_unknown = there.read == Read::kFailed;
  }
  const Result<files::OpenedFile> kept = files::open_regular_at(folder, *name);
  struct stat left {};
  if (back) {
    if (part && ::fstatat(where->dir.get(), part->c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 &&
        files::same_file(left, home.file->st)) {
      ::unlinkat(where->dir.get(), part->c_str(), 0);
    }
    if (kept && ::unlinkat(folder, name->c_str(), 0) != 0) {
      log::warn(kLogTarget, "Failed to delete quarantined file",
                {{"error", errno_text(errno)}, {"path", e.quarantine_path}});
    }
    struct stat now {};
    if (e.mode_origine && ::fstat(home.file->fd.get(), &now) == 0 && (now.st_mode & 07777) == 0400 &&
        now.st_nlink == 1) {
      restore_mode_on(home.file->fd.get(), e.original_path,
                      *e.mode_origine & ~static_cast<std::uint32_t>(S_ISUID | S_ISGID));
    }
    log::warn(kLogTarget, "Item found back at its original path, recorded as released",
              {{"id", e.id}, {"original_path", e.original_path}});
    e.status = kReleased;
    return Settled::kChanged;
  }
  if (kept) {
    // The move back did not land. A copy it left beside the original path goes; while that
    // folder cannot be looked at, the intent stays so that a later start finds the copy.
    if (!part) return Settled::kUnchanged;
    if (!where) {
      // Its folder missing (a volume not mounted yet) or not reachable: the copy may be there.
      log::warn(kLogTarget, "Item left as it is: its original path cannot be looked at",
                {{"id", e.id}, {"original_path", e.original_path}, {"error", home.error}});
      return Settled::kDeferred;
    }
    return remove_left_copy(where->dir.get(), *part, (where->resolved.parent_path() / *part).string(), *kept,
                            e, allowance);
  }
  if (home_unknown) {
    // The file may be home: only a start that can read its original path can tell.
    if (home.kind == Home::Kind::kUnknown) {
      log::warn(kLogTarget, "Item left as it is: its original path cannot be looked at",
                {{"id", e.id}, {"original_path", e.original_path}, {"error", home.error}});
    }
    return Settled::kDeferred;
  }
  log::warn(kLogTarget,
            "Item left as it is: a release was under way, but its file is neither in the quarantine folder "
            "nor recognised at its original path",
            {{"id", e.id}, {"original_path", e.original_path}, {"status", e.status}});
  return Settled::kUnchanged;
}

// Reads "quarantine.json" of `store_dir`: the empty record when there is none; a record that
// is not valid is moved aside (and logged); one that cannot be read is left in place, logged,
// and its error returned in `load_error`.
QuarantineInfo load_record(const fs::path& store_dir, const Clock& clock, std::optional<Error>& load_error) {
  const fs::path record = store_dir / kQuarantineFileName;
  struct stat st {};
  if (::stat(record.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    load_error = Error::from_errno(errno).context("read " + record.string());
  } else if (Result<std::string> text = files::read_file(record); !text) {
    load_error = std::move(text.error()).context("read " + record.string());
  } else {
    Result<QuarantineInfo> parsed = text::is_valid_utf8(*text) ? parse_quarantine_info(*text)
                                                               : fail("stream did not contain valid UTF-8");
    if (parsed) return std::move(*parsed);
    // Keep the unusable record for a look: the files it names stay releasable by hand.
    fs::path moved = record;
    moved += ".corrupt-" + basic_utc_stamp(clock.now_utc());
    const std::string error = parsed.error().context("read " + record.string()).chain();
    if (::rename(record.c_str(), moved.c_str()) == 0) {
      log::warn(kLogTarget, "Failed to read quarantine.json, starting fresh",
                {{"error", error}, {"moved_to", moved.string()}});
    } else {
      log::warn(kLogTarget, "Failed to read quarantine.json, starting fresh",
                {{"error", error}, {"move_aside_error", errno_text(errno)}});
    }
    return {};
  }
  // A passing failure (too many open files, an I/O error): the record stays as it is.
  log::error(kLogTarget, "Failed to read quarantine.json, left in place", {{"error", load_error->chain()}});
  return {};
}

}  // namespace

void QuarantineInfo::recount(UtcTime now) {
  total_items = files_quarantined = processes_quarantined = items_this_week = 0;
  const UtcTime cutoff = now - kWeek;
  for (const QuarantineEntry& e : items) {
    if (e.status != kReleased) {
      ++total_items;
      if (e.item_type == "file") ++files_quarantined;
      if (e.item_type == "process") ++processes_quarantined;
    }
    Result<UtcTime> date = parse_rfc3339(e.quarantine_date);
    if (date && *date >= cutoff) ++items_this_week;
  }
}

Json quarantine_info_to_json(const QuarantineInfo& info) {
  Json items = Json::array();
  for (const QuarantineEntry& e : info.items) items.push_back(entry_json(e));
  Json root = Json::object();
  root["total_items"] = info.total_items;
  root["files_quarantined"] = info.files_quarantined;
  root["processes_quarantined"] = info.processes_quarantined;
  root["items_this_week"] = info.items_this_week;
  root["items"] = std::move(items);
  return root;
}

std::string quarantine_info_json(const QuarantineInfo& info) {
  return json::dump_pretty(quarantine_info_to_json(info));
}

Result<QuarantineInfo> parse_quarantine_info(std::string_view text) {
  // The entries are read one at a time as the parser meets them: a large record never
  // stands whole as a JSON value beside its text and its entries. The first bad entry is
  // reported once the whole text is known to be a valid document with its counters.
  QuarantineInfo info;
  std::size_t index = 0;
  std::optional<Error> bad_item;
  Result<Json> doc = json::parse_strict(text, "items", [&](Json&& item) {
    const std::size_t i = index++;
    if (bad_item) return;
    Result<QuarantineEntry> e = read_entry(item);
    if (!e) {
      bad_item = std::move(e.error()).context("item " + std::to_string(i));
      return;
    }
    info.items.push_back(std::move(*e));
  });
  if (!doc) return propagate(doc);
  if (!doc->is_object()) return fail("the record is not an object");
  const std::pair<const char*, std::uint32_t QuarantineInfo::*> counters[] = {
      {"total_items", &QuarantineInfo::total_items},
      {"files_quarantined", &QuarantineInfo::files_quarantined},
      {"processes_quarantined", &QuarantineInfo::processes_quarantined},
      {"items_this_week", &QuarantineInfo::items_this_week},
  };
  for (const auto& [key, member] : counters) {
    Result<std::uint32_t> n = read_required_u32(*doc, key);
    if (!n) return propagate(n);
    info.*member = *n;
  }
  auto items = doc->find("items");
  if (items == doc->end()) return fail("missing field `items`");
  if (!items->is_array()) return fail("field `items` is not a list");
  if (bad_item) return fail(std::move(*bad_item));
  return info;
}

QuarantineStore::QuarantineStore(fs::path store_dir, QuarantineInfo info, std::shared_ptr<const Clock> clock,
                                 std::optional<Error> load_error)
    : record_file_(store_dir / kQuarantineFileName),
      quarantine_dir_(store_dir / kQuarantineFolderName),
      clock_(std::move(clock)),
      load_error_(std::move(load_error)),
      info_(std::move(info)) {}

QuarantineStore::QuarantineStore(QuarantineStore&& other) noexcept
    : record_file_(std::move(other.record_file_)),
      quarantine_dir_(std::move(other.quarantine_dir_)),
      clock_(std::move(other.clock_)),
      load_error_(std::move(other.load_error_)),
      info_(std::move(other.info_)) {}

QuarantineStore QuarantineStore::open(const fs::path& store_dir, std::shared_ptr<const Clock> clock) {
  if (!clock) clock = system_clock();
  const fs::path folder = store_dir / kQuarantineFolderName;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    log::error(kLogTarget, "Failed to create quarantine directory",
               {{"error", Error::from_error_code(ec).context("create " + folder.string()).chain()}});
  }
  ::chmod(folder.c_str(), 0700);
  std::optional<Error> load_error;
  QuarantineInfo info = load_record(store_dir, *clock, load_error);
  return QuarantineStore(store_dir, std::move(info), std::move(clock), std::move(load_error));
}

std::vector<fs::path> QuarantineStore::report_unrecorded_files(const fs::path& store_dir) {
  std::optional<Error> load_error;
  const QuarantineInfo info = load_record(store_dir, *system_clock(), load_error);
  std::vector<fs::path> unrecorded;
  if (load_error) return unrecorded;
  const fs::path folder = store_dir / kQuarantineFolderName;
  std::set<std::string> named;
  for (const QuarantineEntry& e : info.items) {
    if (std::optional<std::string> name = name_in_quarantine_folder(e.quarantine_path, folder))
      named.insert(*name);
  }
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (named.contains(it->path().filename().string())) continue;
    log::warn(kLogTarget, "Quarantined file named by no entry of quarantine.json",
              {{"path", it->path().string()}});
    unrecorded.push_back(it->path());
  }
  std::ranges::sort(unrecorded);
  return unrecorded;
}

std::size_t QuarantineStore::settle_interrupted_work(const fs::path& store_dir,
                                                     std::shared_ptr<const Clock> clock,
                                                     SettleAllowance* allowance) {
  struct stat st {};
  const fs::path record = store_dir / kQuarantineFileName;
  if (::stat(record.c_str(), &st) != 0) return 0;
  // A record that an older run left readable by others becomes root's alone now, not only at
  // its next change.
  if ((st.st_mode & 077) != 0) {
    const files::UniqueFd fd(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat now {};
    if (fd && ::fstat(fd.get(), &now) == 0 && S_ISREG(now.st_mode))
      (void)::fchmod(fd.get(), now.st_mode & 0700);
  }
  SettleAllowance own;
  SettleAllowance& reading = allowance != nullptr ? *allowance : own;
  QuarantineStore store = open(store_dir, std::move(clock));
  if (store.load_error_) return 0;
  Result<files::UniqueFd> folder = open_folder(store.quarantine_dir_);
  if (!folder) {
    log::warn(kLogTarget, "Quarantine folder not checked against quarantine.json",
              {{"error", folder.error().context("open " + store.quarantine_dir_.string()).chain()}});
    return 0;
  }
  const fs::path intent_file = store_dir / kReleaseIntentFileName;
  const std::optional<ReleaseIntent> intent = read_release_intent(intent_file);
  // The intent goes once the entry it names is settled (or gone).
  bool intent_done = intent.has_value();
  std::size_t changed = 0;
  {
    std::lock_guard lock(store.mutex_);
    for (QuarantineEntry& e : store.info_.items) {
      if (intent && e.id == intent->id) {
        if (e.status == kReleased) continue;
        const Settled settled = settle_release(folder->get(), store.quarantine_dir_, e, *intent, reading);
        if (settled == Settled::kDeferred) intent_done = false;
        if (settled == Settled::kChanged) ++changed;
        continue;
      }
      if (e.status == kReleased) continue;
      if (e.status == kQuarantined) {
        // Only a release under way may say where the file went: the entry stays as it is.
        const std::optional<std::string> name =
            name_in_quarantine_folder(e.quarantine_path, store.quarantine_dir_);
        struct stat kept {};
        if (name && ::fstatat(folder->get(), name->c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT) {
          log::warn(kLogTarget, "Item recorded as quarantined, but its file is not in the quarantine folder",
                    {{"id", e.id}, {"path", e.quarantine_path}, {"original_path", e.original_path}});
        }
        continue;
      }
      if (settle_moved_file(folder->get(), store.quarantine_dir_, e, reading)) ++changed;
    }
    if (changed > 0) store.info_.recount(store.clock_->now_utc());
  }
  if (changed > 0) {
    if (Status written = store.write_record(); !written) {
      log::error(kLogTarget, "Failed to write quarantine.json", {{"error", written.error().chain()}});
      intent_done = false;
    }
  }
  if (intent_done && ::unlink(intent_file.c_str()) != 0 && errno != ENOENT) {
    log::warn(kLogTarget, "Release intent could not be removed",
              {{"path", intent_file.string()}, {"error", errno_text(errno)}});
  }
  return changed;
}

QuarantineInfo QuarantineStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return info_;
}

QuarantineInfo QuarantineStore::take_record() && {
  std::lock_guard lock(mutex_);
  return std::move(info_);
}

Status QuarantineStore::check_loaded() const {
  if (!load_error_) return ok();
  return fail(Error(load_error_->chain()).context("quarantine.json could not be read, nothing changed"));
}

Status QuarantineStore::write_record() const {
  if (Status loaded = check_loaded(); !loaded) return loaded;
  std::lock_guard lock(mutex_);
  // The record names other users' files: it is root's alone, whatever mode it had.
  return files::replace_file(record_file_, quarantine_info_json(info_), private_file());
}

void QuarantineStore::persist() const {
  Status written = write_record();
  if (!written)
    log::error(kLogTarget, "Failed to write quarantine.json", {{"error", written.error().chain()}});
}

Result<QuarantineEntry> QuarantineStore::quarantine_file(const std::string& path, const std::string& source,
                                                         std::string* not_moved) {
  if (not_moved != nullptr) not_moved->clear();
  if (Status loaded = check_loaded(); !loaded) return propagate(loaded);
  if (is_within(path, quarantine_dir_) || is_within(path, record_file_)) {
    return fail("refusing to quarantine " + path + ": it lies in the quarantine store");
  }

  // One file from here on: the one opened now is checked, hashed, moved and given its mode.
  // A symbolic link is left where it is (moving it would not take its target out of reach),
  // and so is a file with other names (they would keep it within reach).
  std::string why;
  Result<Source> src = open_source(path);
  if (!src) why = src.error().chain();
  const bool nothing_there = !src && src.error().root() == Error::from_errno(ENOENT).what();

  // The active entries of the path. A pending one whose file lies in the quarantine folder
  // was moved by a run that stopped before it could say so: it is quarantined. A pending
  // one whose file is not there is tried again when a file stands at the path.
  std::optional<QuarantineEntry> first_active;
  std::optional<QuarantineEntry> retry;
  bool settled = false;
  {
    Result<files::UniqueFd> folder = open_folder(quarantine_dir_);
    SettleAllowance reading;
    std::lock_guard lock(mutex_);
    for (QuarantineEntry& e : info_.items) {
      if (e.original_path != path || e.status == kReleased) continue;
      if (e.status != kQuarantined) {
        if (folder && settle_moved_file(folder->get(), quarantine_dir_, e, reading)) {
          settled = true;
        } else if (!retry) {
          retry = e;
        }
      }
      if (!first_active) first_active = e;
    }
    if (settled) info_.recount(clock_->now_utc());
  }
  if (settled) persist();

  if (!src) {
    // No file to move. With nothing at the path, its active entry stands for it as it is;
    // with something else there (a folder, a link, a FIFO), its pending entry does.
    const std::optional<QuarantineEntry>& answer = nothing_there && first_active ? first_active : retry;
    if (answer) {
      if (not_moved != nullptr && answer->status != kQuarantined) {
        *not_moved = "already recorded as " + answer->status + ": " + why;
      }
      return *answer;
    }
  }

  // A file already quarantined from this path has its own entry: a new file there gets a
  // new one, or takes over the pending entry that waited for it.
  QuarantineEntry entry;
  std::optional<QuarantineEntry> previous;
  if (src && retry) {
    previous = retry;
    entry.id = retry->id;
  } else {
    Result<std::string> id = new_item_id();
    if (!id) return propagate(id);
    entry.id = std::move(*id);
  }
  entry.name = display_name(path);
  entry.item_type = "file";
  entry.original_path = path;
  const std::string store_name = quarantine_name(path, entry.id);
  entry.quarantine_path = (quarantine_dir_ / store_name).string();
  entry.source = source;
  entry.threat_level = "manual";
  entry.detection_reason = "SOC delete_file";
  entry.detection_engine = "heartbeat";
  entry.status = "pending";
  entry.quarantine_date = format_rfc3339(clock_->now_utc(), Rfc3339Suffix::PlusZero);

  if (src) {
    entry.mode_origine = static_cast<std::uint32_t>(src->file.st.st_mode & 07777);
    if (src->file.st.st_nlink > 1) {
      why = several_names(path, src->file.st.st_nlink);
    } else if (Result<std::string> hash = crypto::sha256_fd_hex(src->file.fd.get()); hash) {
      entry.file_hash = std::move(*hash);
    } else {
      why = hash.error().context("read " + path).chain();
    }
  }

  const auto set_status = [&](std::string_view status) {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find(info_.items, entry.id, &QuarantineEntry::id);
    if (it != info_.items.end()) it->status = status;
    info_.recount(clock_->now_utc());
  };

  // The entry is on disk before the file moves: wherever a crash stops the work, the record
  // names the original path.
  {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find(info_.items, entry.id, &QuarantineEntry::id);
    if (it != info_.items.end()) {
      *it = entry;
    } else {
      info_.items.push_back(entry);
    }
    info_.recount(clock_->now_utc());
  }
  const Status journal = write_record();
  if (!journal) {
    if (why.empty()) {
      std::lock_guard lock(mutex_);
      auto it = std::ranges::find(info_.items, entry.id, &QuarantineEntry::id);
      if (previous) {
        *it = *previous;
      } else {
        info_.items.erase(it);
      }
      info_.recount(clock_->now_utc());
      return fail(
          Error(journal.error().chain()).context("quarantine.json could not be written, nothing was moved"));
    }
    log::error(kLogTarget, "Failed to write quarantine.json", {{"error", journal.error().chain()}});
  }

  std::optional<Moved> moved;
  Result<files::UniqueFd> folder =
      why.empty() ? open_folder(quarantine_dir_) : Result<files::UniqueFd>(files::UniqueFd());
  if (!folder) why = folder.error().context("open " + quarantine_dir_.string()).chain();
  const FileAt original{why.empty() ? src->where.dir.get() : -1, why.empty() ? src->where.name : "", path,
                        part_name(store_name)};
  const FileAt kept{why.empty() ? folder->get() : -1, store_name, entry.quarantine_path,
                    part_name(store_name)};
  if (why.empty()) {
    Result<Moved> done = move_open_file(src->file, original, kept);
    if (!done) {
      why = done.error().chain();
    } else if (done->other_names > 0) {
      // A name made for it before or while it moved keeps it within reach: it goes back,
      // as a file with several names would have stayed.
      why = several_names(path, done->other_names + 1);
      struct stat st {};
      ::fstat(done->fd.get(), &st);
      files::OpenedFile in_store{std::move(done->fd), st};
      if (Result<Moved> returned = move_open_file(in_store, kept, original); !returned) {
        // It lies in the quarantine folder, so the record says so; the answer is a failure
        // all the same, since the file stays within reach through its other name.
        (void)::fchmod(in_store.fd.get(), 0400);
        set_status(kQuarantined);
        persist();
        return fail(Error(returned.error().chain())
                        .context(why + "; it could not be moved back and stays at " + entry.quarantine_path));
      }
    } else {
      moved = std::move(*done);
    }
  }

  if (moved) {
    if (::fchmod(moved->fd.get(), 0400) != 0) {
      log::warn(kLogTarget, "Impossible de retirer les droits d'execution du fichier en quarantaine",
                {{"error", errno_text(errno)}, {"chemin", entry.quarantine_path}});
    }
    set_status(kQuarantined);
    if (Status written = write_record(); !written) {
      // The record cannot name the file in the store: it goes back where it was.
      std::string back = "moved back";
      struct stat st {};
      ::fstat(moved->fd.get(), &st);
      files::OpenedFile in_store{std::move(moved->fd), st};
      Result<Moved> returned = move_open_file(in_store, kept, original);
      if (returned) {
        if (entry.mode_origine) restore_mode_on(returned->fd.get(), path, *entry.mode_origine);
        set_status("pending");
      } else {
        back = "could not be moved back (" + returned.error().chain() + "); it stays at " +
               entry.quarantine_path;
      }
      return fail(Error(written.error().chain())
                      .context("quarantine.json could not be written after the move; the file was " + back));
    }
    entry.status = kQuarantined;
  } else {
    log::warn(kLogTarget, "Could not move file to quarantine, recording as pending",
              {{"original_path", path}, {"reason", why}});
    if (not_moved != nullptr) *not_moved = why;
  }
  log::info(kLogTarget, "Item quarantined",
            {{"id", entry.id},
             {"name", entry.name},
             {"original_path", entry.original_path},
             {"status", entry.status},
             {"threat_level", entry.threat_level},
             {"detection_reason", entry.detection_reason}});
  return entry;
}

Status QuarantineStore::release(std::string_view item_id) {
  if (Status loaded = check_loaded(); !loaded) return loaded;
  const fs::path intent_file = record_file_.parent_path() / kReleaseIntentFileName;
  bool intent_written = false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find(info_.items, item_id, &QuarantineEntry::id);
    if (it == info_.items.end()) return fail("Item " + std::string(item_id) + " not found");
    if (it->status == kReleased) return fail("Item already released");
    const std::optional<std::string> store_name =
        name_in_quarantine_folder(it->quarantine_path, quarantine_dir_);
    if (!store_name) {
      return fail("Item " + std::string(item_id) + " not released: " + it->quarantine_path +
                  " is not in the quarantine folder " + quarantine_dir_.string());
    }
    const std::string not_released = "Item " + std::string(item_id) + " not released: ";
    Result<files::UniqueFd> folder = open_folder(quarantine_dir_);
    if (!folder)
      return fail(std::move(folder.error()).context(not_released + "open " + quarantine_dir_.string()));
    Result<files::OpenedFile> file = files::open_regular_at(folder->get(), *store_name);
    if (!file && file.error().what() != Error::from_errno(ENOENT).what()) {
      return fail(std::move(file.error()).context(not_released + it->quarantine_path));
    }
    if (file) {
      const std::string could_not_move =
          not_released + "could not move " + it->quarantine_path + " back to " + it->original_path;
      // Only the folder the file came from is made again, one folder at a time, and the
      // walk never follows a link met on the way there.
      Result<files::WalkedPath> where = files::walk_to_parent(it->original_path, {}, 0777);
      if (!where) return fail(std::move(where.error()).context(could_not_move));
      struct stat standing {};
      if (::fstatat(where->dir.get(), where->name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0 ||
          errno != ENOENT) {
        return fail(not_released + it->original_path + " exists again");
      }
      // The intent, with the digest of the file that goes back, lasts before the file moves:
      // start-up marks the item released only on its word.
      Result<std::string> digest = crypto::sha256_fd_hex(file->fd.get());
      if (!digest)
        return fail(std::move(digest.error()).context(not_released + "read " + it->quarantine_path));
      // A copy back across file systems is written under a name that no user can make
      // beforehand in a folder they may own; the intent names it for start-up.
      Result<std::string> part = random_part_name(*store_name);
      if (!part)
        return fail(std::move(part.error()).context("Item " + std::string(item_id) + " not released"));
      if (Status noted =
              files::replace_file(intent_file, release_intent_json({it->id, *digest, *part}), private_file());
          !noted) {
        return fail(std::move(noted.error()).context(not_released + "the release could not be noted"));
      }
      intent_written = true;
      step("release intent written");
      const FileAt kept{folder->get(), *store_name, it->quarantine_path, part_name(*store_name)};
      const FileAt original{where->dir.get(), where->name, it->original_path, *part};
      Result<Moved> moved = move_open_file(*file, kept, original);
      if (!moved) {
        ::unlink(intent_file.c_str());
        return fail(std::move(moved.error()).context(could_not_move));
      }
      if (it->mode_origine) {
        std::uint32_t mode = *it->mode_origine;
        // A copy that could not be given its owner back is root's: no set-id bits on it.
        if (!moved->owner_kept) mode &= ~static_cast<std::uint32_t>(S_ISUID | S_ISGID);
        restore_mode_on(moved->fd.get(), it->original_path, mode);
      }
    }
    it->status = kReleased;
    info_.recount(clock_->now_utc());
  }
  if (Status written = write_record(); !written) {
    // The intent stays: start-up marks the item released from it.
    log::error(kLogTarget, "Failed to write quarantine.json", {{"error", written.error().chain()}});
  } else if (intent_written) {
    step("release recorded");
    ::unlink(intent_file.c_str());
  }
  log::info(kLogTarget, "Item released from quarantine", {{"id", std::string(item_id)}});
  return {};
}

Status QuarantineStore::delete_item(std::string_view item_id) {
  if (Status loaded = check_loaded(); !loaded) return loaded;
  QuarantineEntry removed;
  std::size_t at = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find(info_.items, item_id, &QuarantineEntry::id);
    if (it == info_.items.end()) return fail("Item " + std::string(item_id) + " not found");
    at = static_cast<std::size_t>(it - info_.items.begin());
    removed = std::move(*it);
    info_.items.erase(it);
    info_.recount(clock_->now_utc());
  }
  // The record without the entry lasts before the file goes: a stop in between leaves a
  // file that no entry names, never an entry whose file is gone.
  if (Status written = write_record(); !written) {
    std::lock_guard lock(mutex_);
    info_.items.insert(info_.items.begin() + static_cast<std::ptrdiff_t>(at), std::move(removed));
    info_.recount(clock_->now_utc());
    return fail(Error(written.error().chain())
                    .context("Item " + std::string(item_id) +
                             " not deleted: quarantine.json could not be written, nothing was removed"));
  }
  step("delete recorded");
  // A pending entry's file never left its original path, so only a file in the quarantine
  // folder is removed.
  const std::optional<std::string> store_name =
      name_in_quarantine_folder(removed.quarantine_path, quarantine_dir_);
  if (!store_name) {
    log::warn(kLogTarget, "Failed to delete quarantined file",
              {{"error", "not in the quarantine folder " + quarantine_dir_.string()},
               {"path", removed.quarantine_path}});
  } else if (Result<files::UniqueFd> folder = open_folder(quarantine_dir_); !folder) {
    log::warn(kLogTarget, "Failed to delete quarantined file",
              {{"error", folder.error().chain()}, {"path", removed.quarantine_path}});
  } else {
    struct stat st {};
    if (::fstatat(folder->get(), store_name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::unlinkat(folder->get(), store_name->c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      log::warn(kLogTarget, "Failed to delete quarantined file",
                {{"error", errno_text(errno)}, {"path", removed.quarantine_path}});
    }
  }
  log::info(kLogTarget, "Item deleted from quarantine", {{"id", std::string(item_id)}});
  return {};
}

bool move_file_with_copy_fallback(const fs::path& source, const fs::path& destination) {
  Result<Source> src = open_source(source);
  if (!src) return false;
  Result<files::WalkedPath> to = files::walk_to_parent(destination);
  if (!to) {
    log::warn(kLogTarget, "Failed to move file to quarantine",
              {{"error", to.error().chain()}, {"src", source.string()}, {"dest", destination.string()}});
    return false;
  }
  const FileAt from{src->where.dir.get(), src->where.name, source.string(), part_name(src->where.name)};
  const FileAt dest{to->dir.get(), to->name, destination.string(), part_name(to->name)};
  return move_open_file(src->file, from, dest).has_value();
}

void restore_file_mode(const fs::path& path, std::uint32_t mode) {
  Result<Source> file = open_source(path);
  if (!file) {
    log::warn(kLogTarget, "Fichier libere, mais ses droits d'origine n'ont pas pu etre rendus",
              {{"error", file.error().chain()}, {"chemin", path.string()}, {"mode", octal(mode)}});
    return;
  }
  restore_mode_on(file->file.fd.get(), path.string(), mode);
}

void detail::set_quarantine_step_hook(QuarantineStepHook hook) { step_hook.store(hook); }

void detail::set_copy_link_error(int err) { copy_link_error.store(err); }

}  // namespace quorvi::response
