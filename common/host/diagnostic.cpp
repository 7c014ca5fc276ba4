#include "common/host/diagnostic.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "common/files.h"
#include "common/host/emplacements.h"
#include "common/host/identity.h"
#include "common/text.h"
#include "common/version.h"

namespace quorvi {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLabelWidth = 14;
constexpr std::string_view kPlatform = "macos_x86_64";
constexpr std::string_view kTruncationNotice =
    "[... tronque : envoyer les journaux complets sur demande ...]";

std::string utf8_or(std::optional<std::string> value, std::string_view fallback) {
  if (!value || !text::is_valid_utf8(*value)) return std::string(fallback);
  return std::move(*value);
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void line(std::string& out, std::string_view label, std::string_view value) {
  out.append(label);
  if (label.size() < kLabelWidth) out.append(kLabelWidth - label.size(), ' ');
  out.append(": ").append(value).append("\n");
}

// Entries of a directory, "." and ".." excepted; 0 when it cannot be read.
std::size_t count_entries(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Lines as the report counts them: a carriage return before a line feed is dropped, a last
// line without line feed counts, a final line feed opens no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    if (nl != std::string_view::npos && l.ends_with('\r')) l.remove_suffix(1);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The entries of the log directory, newest first by their own modification time (a link's
// own), in listing order among equal times.
std::vector<fs::path> logs_newest_first(const fs::path& logs_dir) {
  struct Entry {
    fs::path path;
    timespec mtime;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    entries.push_back({it->path(), st.st_mtim});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  std::vector<fs::path> paths;
  paths.reserve(entries.size());
  for (Entry& e : entries) paths.push_back(std::move(e.path));
  return paths;
}

// The text of a log file; nullopt unless it is a regular file (after links) holding UTF-8.
// Opened without waiting, so a FIFO or a device never blocks the report.
std::optional<std::string> read_log_text(const fs::path& path) {
  const files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Result<std::string> content = files::read_all(fd.get());
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

// Appends one file's block: its header, then its last kLogTailLines lines, stopping once the
// section passes kLogSectionLimit bytes.
void append_log_block(std::string& section, const LogFileText& file) {
  if (!file.text) return;
  auto lines = split_lines(*file.text);
  section.append("\n--- ").append(file.name).append(" (").append(std::to_string(lines.size()));
  section.append(" lignes au total) ---\n");
  std::size_t first = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (section.size() > kLogSectionLimit) return;
    section.append(lines[i]).append("\n");
  }
}

// The log section over `count` candidates, `file_at(i)` giving the i-th, newest first. A
// candidate is only asked for while the section still has room, so files past the limit or
// past the kLogFilesConsidered attempts are never opened.
template <class FileAt>
std::string render_logs(std::size_t count, FileAt&& file_at) {
  std::string section;
  for (std::size_t i = 0; i < count && i < kLogFilesConsidered; ++i) {
    if (section.size() > kLogSectionLimit) break;
    append_log_block(section, file_at(i));
  }
  return section;
}

}  // namespace

std::string render_log_section(const std::vector<LogFileText>& newest_first) {
  return render_logs(newest_first.size(),
                     [&](std::size_t i) -> const LogFileText& { return newest_first[i]; });
}

std::string build_diagnostic_report(const SystemLayout& layout, SystemInfo& system) {
  const fs::path base = layout.executable_dir().value_or(fs::path("."));
  const HostIdentity identity = collect_identity(layout, "");
  std::string out;

  out.append("=== POSTE ===\n");
  std::optional<std::string> os_type_value = system.os_type();
  std::string os_type = os_type_value ? utf8_or(std::move(os_type_value), "?") : std::string("Darwin");
  line(out, "Systeme", os_type + " " + utf8_or(system.os_product_version(), "?"));
  line(out, "Noyau", utf8_or(system.os_release(), "?"));
  std::optional<std::string> user = env_text("USERNAME");
  if (!user) user = env_text("USER");
  line(out, "Utilisateur", user.value_or("?"));
  line(out, "Poste", identity.hostname);
  line(out, "Identifiant", identity.system_uuid);
  line(out, "Adresse MAC", identity.mac_address);

  out.append("\n=== AGENT ===\n");
  line(out, "Version", kAgentVersion);
  line(out, "Plateforme", kPlatform);
  line(out, "Cle d'API", api_key_present_with_migration(layout, base) ? "presente" : "ABSENTE (agent muet)");
  line(out, "Tenant", "resolu par le serveur a la reception");

  out.append("\n");
  if (auto status = files::read_utf8_file(base / "data" / "sender_status.json")) {
    out.append("=== TRANSMISSION ===\n").append(text::trim(*status)).append("\n");
  } else {
    out.append("=== TRANSMISSION === (statut indisponible)\n");
  }

  out.append("\n=== REGLES POSEES ===\n");
  auto rules_line = [&](std::string_view kind, const fs::path& dir) {
    std::string label(kind);
    label.resize(std::max<std::size_t>(label.size(), 6), ' ');
    out.append(label).append(": ").append(std::to_string(count_entries(dir))).append("\n");
  };
  rules_line("Sigma", base / "rules" / "sigma");
  rules_line("YARA", base / "rules" / "yara");

  out.append("\n=== JOURNAUX (fin des fichiers les plus recents) ===\n");
  const std::vector<fs::path> logs = logs_newest_first(base / "logs");
  std::string section = render_logs(logs.size(), [&](std::size_t i) {
    std::string name = logs[i].filename().string();
    if (!text::is_valid_utf8(name)) name = "?";
    return LogFileText{std::move(name), read_log_text(logs[i])};
  });
  if (text::trim(section).empty()) {
    out.append("(aucun journal accessible)\n");
  } else {
    if (section.size() > kLogSectionLimit) section.append("\n").append(kTruncationNotice).append("\n");
    out.append(section);
  }
  return out;
}

}  // namespace quorvi
