#include "common/response/quarantine.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/text.h"

namespace quorvi::response {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quarantine";
constexpr std::string_view kReleased = "released";
constexpr auto kWeek = std::chrono::seconds(604'800);

// Metadata of `path`, following a symbolic link; nullopt when it cannot be read.
std::optional<struct stat> stat_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string octal(std::uint32_t mode) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, mode, 8);
  return std::string(buf, end);
}

std::string errno_text(int err) { return Error::from_errno(err).chain(); }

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

// True when `path` names an entry of the quarantine folder or of a folder below it, never the
// folder itself: release and delete act only there, whatever a record names.
bool in_quarantine_folder(const fs::path& path, const fs::path& folder) {
  const fs::path name = path.filename();
  return !name.empty() && name != "." && name != ".." && is_within(path.parent_path(), folder);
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
  Result<Json> doc = json::parse_strict(text);
  if (!doc) return propagate(doc);
  if (!doc->is_object()) return fail("the record is not an object");
  QuarantineInfo info;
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
  for (std::size_t i = 0; i < items->size(); ++i) {
    Result<QuarantineEntry> e = read_entry((*items)[i]);
    if (!e) return fail(std::move(e.error()).context("item " + std::to_string(i)));
    info.items.push_back(std::move(*e));
  }
  return info;
}

QuarantineStore::QuarantineStore(fs::path store_dir, QuarantineInfo info, std::shared_ptr<const Clock> clock)
    : record_file_(store_dir / kQuarantineFileName),
      quarantine_dir_(store_dir / kQuarantineFolderName),
      clock_(std::move(clock)),
      info_(std::move(info)) {}

QuarantineStore::QuarantineStore(QuarantineStore&& other) noexcept
    : record_file_(std::move(other.record_file_)),
      quarantine_dir_(std::move(other.quarantine_dir_)),
      clock_(std::move(other.clock_)),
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

  const fs::path record = store_dir / kQuarantineFileName;
  QuarantineInfo info;
  if (stat_path(record)) {
    Result<std::string> text = files::read_file(record);
    if (text && !text::is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
    Result<QuarantineInfo> parsed =
        text ? parse_quarantine_info(*text) : Result<QuarantineInfo>(propagate(text));
    if (parsed) {
      info = std::move(*parsed);
    } else {
      // Keep the unusable record for a look: the files it names stay releasable by hand.
      fs::path moved = record;
      moved += ".corrupt-" + basic_utc_stamp(clock->now_utc());
      const std::string error = parsed.error().context("read " + record.string()).chain();
      if (::rename(record.c_str(), moved.c_str()) == 0) {
        log::warn(kLogTarget, "Failed to read quarantine.json, starting fresh",
                  {{"error", error}, {"moved_to", moved.string()}});
      } else {
        log::warn(kLogTarget, "Failed to read quarantine.json, starting fresh",
                  {{"error", error}, {"move_aside_error", errno_text(errno)}});
      }
    }
  }
  return QuarantineStore(store_dir, std::move(info), std::move(clock));
}

QuarantineInfo QuarantineStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return info_;
}

void QuarantineStore::persist() const {
  std::lock_guard lock(mutex_);
  Status written = files::replace_file(record_file_, quarantine_info_json(info_));
  if (!written)
    log::error(kLogTarget, "Failed to write quarantine.json", {{"error", written.error().chain()}});
}

Result<QuarantineEntry> QuarantineStore::quarantine_file(const std::string& path, const std::string& source) {
  {
    std::lock_guard lock(mutex_);
    for (const QuarantineEntry& e : info_.items) {
      if (e.original_path == path && e.status != kReleased) return e;
    }
  }
  if (is_within(path, quarantine_dir_) || is_within(path, record_file_)) {
    return fail("refusing to quarantine " + path + ": it lies in the quarantine store");
  }

  Result<std::string> id = new_item_id();
  if (!id) return propagate(id);
  QuarantineEntry entry;
  entry.id = std::move(*id);
  entry.name = display_name(path);
  entry.item_type = "file";
  entry.original_path = path;
  entry.quarantine_path = (quarantine_dir_ / quarantine_name(path, entry.id)).string();
  entry.source = source;
  entry.threat_level = "manual";
  entry.detection_reason = "SOC delete_file";
  entry.detection_engine = "heartbeat";

  // Only a regular file itself is taken: a symbolic link is left where it is (moving it
  // would not take its target out of reach, and setting the mode would change the target).
  const std::optional<struct stat> st = stat_path(path);
  struct stat own {};
  const bool regular = ::lstat(path.c_str(), &own) == 0 && S_ISREG(own.st_mode);
  if (st) entry.mode_origine = static_cast<std::uint32_t>(st->st_mode & 07777);
  if (regular) {
    Result<std::string> hash = crypto::sha256_file_hex(path);
    if (hash) entry.file_hash = std::move(*hash);
  }
  if (regular && move_file_with_copy_fallback(path, entry.quarantine_path)) {
    if (::chmod(entry.quarantine_path.c_str(), 0400) != 0) {
      log::warn(kLogTarget, "Impossible de retirer les droits d'execution du fichier en quarantaine",
                {{"error", errno_text(errno)}, {"chemin", entry.quarantine_path}});
    }
    entry.status = "quarantined";
  } else {
    log::warn(kLogTarget, "Could not move file to quarantine, recording as pending",
              {{"original_path", path}});
    entry.status = "pending";
  }
  entry.quarantine_date = format_rfc3339(clock_->now_utc(), Rfc3339Suffix::PlusZero);

  {
    std::lock_guard lock(mutex_);
    info_.items.push_back(entry);
    info_.recount(clock_->now_utc());
  }
  persist();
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
  {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find(info_.items, item_id, &QuarantineEntry::id);
    if (it == info_.items.end()) return fail("Item " + std::string(item_id) + " not found");
    if (it->status == kReleased) return fail("Item already released");
    if (!in_quarantine_folder(it->quarantine_path, quarantine_dir_)) {
      return fail("Item " + std::string(item_id) + " not released: " + it->quarantine_path +
                  " is not in the quarantine folder " + quarantine_dir_.string());
    }

    if (stat_path(it->quarantine_path)) {
      const fs::path original = it->original_path;
      if (exists_no_follow(original)) {
        return fail("Item " + std::string(item_id) + " not released: " + it->original_path + " exists again");
      }
      std::error_code ec;
      if (original.has_parent_path()) fs::create_directories(original.parent_path(), ec);
      if (!move_file_with_copy_fallback(it->quarantine_path, original)) {
        return fail("Item " + std::string(item_id) + " not released: could not move " + it->quarantine_path +
                    " back to " + it->original_path);
      }
      if (it->mode_origine) restore_file_mode(original, *it->mode_origine);
    }
    it->status = kReleased;
    info_.recount(clock_->now_utc());
  }
  persist();
  log::info(kLogTarget, "Item released from quarantine", {{"id", std::string(item_id)}});
  return {};
}

Status QuarantineStore::delete_item(std::string_view item_id) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find(info_.items, item_id, &QuarantineEntry::id);
    if (it == info_.items.end()) return fail("Item " + std::string(item_id) + " not found");
    const QuarantineEntry removed = std::move(*it);
    info_.items.erase(it);
    // A pending entry's file never left its original path, so only a file in the
    // quarantine folder is removed.
    if (!in_quarantine_folder(removed.quarantine_path, quarantine_dir_)) {
      log::warn(kLogTarget, "Failed to delete quarantined file",
                {{"error", "not in the quarantine folder " + quarantine_dir_.string()},
                 {"path", removed.quarantine_path}});
    } else if (stat_path(removed.quarantine_path) && ::unlink(removed.quarantine_path.c_str()) != 0) {
      log::warn(kLogTarget, "Failed to delete quarantined file",
                {{"error", errno_text(errno)}, {"path", removed.quarantine_path}});
    }
    info_.recount(clock_->now_utc());
  }
  persist();
  log::info(kLogTarget, "Item deleted from quarantine", {{"id", std::string(item_id)}});
  return {};
}

bool move_file_with_copy_fallback(const fs::path& source, const fs::path& destination) {
  if (!stat_path(source)) return false;
  if (::rename(source.c_str(), destination.c_str()) == 0) return true;

  std::error_code ec;
  fs::copy_file(source, destination, fs::copy_options::none, ec);
  if (ec) {
    log::warn(kLogTarget, "Failed to move file to quarantine",
              {{"error", Error::from_error_code(ec).chain()},
               {"src", source.string()},
               {"dest", destination.string()}});
    return false;
  }
  if (::unlink(source.c_str()) == 0) return true;
  log::warn(kLogTarget, "Copie en quarantaine faite, mais l'original n'a pas pu etre supprime",
            {{"error", errno_text(errno)}, {"src", source.string()}});
  fs::remove(destination, ec);
  return false;
}

void restore_file_mode(const fs::path& path, std::uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0) return;
  log::warn(kLogTarget, "Fichier libere, mais ses droits d'origine n'ont pas pu etre rendus",
            {{"error", errno_text(errno)}, {"chemin", path.string()}, {"mode", octal(mode)}});
}

}  // namespace quorvi::response
