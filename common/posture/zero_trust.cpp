/*
 * Scores hosts and users from the newest lines of two JSON-lines inputs and keeps the result as a
 * JSON record in the data directory. analyze reads each input's tail with read_jsonl_tail, and
 * analyze_lines parses the lines into per-entity tallies keyed by type and name. score_entity then
 * turns each tally into a scored entity with a risk level and a recommendation. The fresh record
 * replaces the analyzer's copy under its mutex, and persist writes it out; open loads the last
 * written record, and snapshot copies the current one under the same mutex.
 */
#include "common/posture/zero_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "common/files.h"
#include "common/logging.h"
#include "common/posture/record_io.h"
#include "common/text.h"

namespace quorvi::posture {

namespace fs = std::filesystem;

// Field map for reading an entity: the first seven keys must be present, while the four counts may
// be absent and then keep their zero defaults.
constexpr auto json_record(json::Tag<ZeroTrustEntity>) {
  using E = ZeroTrustEntity;
  return json::record<E>(
      "ZeroTrustEntity", json::required("id", &E::id), json::required("name", &E::name),
      json::required("entity_type", &E::entity_type), json::required("trust_score", &E::trust_score),
      json::required("risk_level", &E::risk_level), json::required("last_activity", &E::last_activity),
      json::required("ai_recommendation", &E::ai_recommendation),
      json::defaulted("threat_count", &E::threat_count),
      json::defaulted("critical_count", &E::critical_count), json::defaulted("high_count", &E::high_count),
      json::defaulted("error_log_count", &E::error_log_count));
}

// For the whole record only the overall score and last_analysis may be absent; an absent
// last_analysis stays nullopt.
constexpr auto json_record(json::Tag<ZeroTrustInfo>) {
  using I = ZeroTrustInfo;
  return json::record<I>("ZeroTrustInfo", json::defaulted("overall_trust_score", &I::overall_trust_score),
                         json::required("users_monitored", &I::users_monitored),
                         json::required("endpoints_analyzed", &I::endpoints_analyzed),
                         json::required("anomalies_detected", &I::anomalies_detected),
                         json::defaulted("last_analysis", &I::last_analysis),
                         json::required("entities", &I::entities));
}

namespace {

constexpr std::size_t kMaxNames = 5;

// Lowers only ASCII capitals and turns spaces into hyphens, keeping other bytes: "Build Server 2"
// becomes "build-server-2", giving the id "endpoint-build-server-2".
std::string slug(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ') c = '-';
  }
  return out;
}

// "<count> <noun>" with an "s" unless the count is 1.
std::string counted(std::uint32_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// Keys are matched literally, so "rule.severity" is one flat key with a dot, not a nested path. A
// missing or non-string value gives an empty view; a found one points into `line` and lives only
// as long as it does.
std::string_view string_or_empty(const Json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Only an unsigned integer value counts; a negative, fractional, string or missing value gives
// nullopt.
std::optional<std::uint64_t> non_negative_integer(const Json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// A line that parses as one JSON object; nullopt for anything else.
std::optional<Json> parse_object_line(const std::string& line) {
  Result<Json> parsed = json::parse_strict(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The tallies of one analysis, in the order their keys were first seen.
class Tallies {
 public:
  // Keys are "type:name", so a user and an endpoint with the same name get separate tallies; the
  // map stores vector positions, which keeps first-seen order. A later get that adds a tally can
  // invalidate the returned reference, so callers use it at once.
  EntityTally& get(const std::string& name, std::string_view type) {
    std::string key = std::string(type) + ":" + name;
    auto [it, added] = index_.try_emplace(std::move(key), tallies_.size());
    if (added) tallies_.emplace_back(name, std::string(type));
    return tallies_[it->second];
  }
  const std::vector<EntityTally>& all() const { return tallies_; }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<EntityTally> tallies_;
};

void note_activity(std::optional<Rfc3339Instant>& latest, std::string_view timestamp) {
  if (timestamp.empty()) return;
  Result<Rfc3339Instant> parsed = parse_rfc3339_keeping_leap_second(timestamp);
  if (parsed && (!latest || *latest < *parsed)) latest = *parsed;
}

}  // namespace

void EntityTally::add_threat(std::string_view severity, std::string_view timestamp,
                             std::string_view rule_name, std::string_view executable) {
  // Severity is matched without regard to ASCII case; empty or unknown severities count as other
  // threats.
  const std::string level = text::ascii_lower(severity);
  if (level == "critical") {
    ++critical_threats;
  } else if (level == "high") {
    ++high_threats;
  } else if (level == "medium") {
    ++medium_threats;
  } else {
    ++other_threats;
  }
  note_activity(latest_activity, timestamp);
  // Keeps the first five distinct non-empty rule names; later new ones are dropped.
  if (!rule_name.empty() && rule_names.size() < kMaxNames &&
      std::find(rule_names.begin(), rule_names.end(), rule_name) == rule_names.end()) {
    rule_names.emplace_back(rule_name);
  }
  if (!executable.empty() && process_names.size() < kMaxNames) {
    // Either path separator ends the directory part, so "C:\Tools\scan.exe" and
    // "/usr/bin/scan.exe" both give "scan.exe"; the cap is checked before the duplicate test.
    const std::size_t slash = executable.find_last_of("/\\");
    std::string_view base = slash == std::string_view::npos ? executable : executable.substr(slash + 1);
    if (std::find(process_names.begin(), process_names.end(), base) == process_names.end()) {
      process_names.emplace_back(base);
    }
  }
}

void EntityTally::add_log(std::uint8_t level, std::optional<std::uint32_t> event_id,
                          std::string_view timestamp) {
  // Only levels 1 and 2 are counted, so the default 4 that analyze_lines passes for a missing
  // level counts nothing; an event id of 4625 counts as a failed logon.
  if (level == 1) ++level1_logs;
  if (level == 2) ++level2_logs;
  if (event_id == 4625u) ++failed_logons;
  note_activity(latest_activity, timestamp);
}

ZeroTrustEntity score_entity(const EntityTally& t) {
  struct Part {
    std::uint32_t count, weight, cap;
  };
  const Part parts[] = {{t.critical_threats, 20, 5}, {t.high_threats, 12, 8}, {t.medium_threats, 5, 10},
                        {t.other_threats, 1, 20},    {t.level1_logs, 3, 10},  {t.level2_logs, 1, 20},
                        {t.failed_logons, 4, 10}};
  std::int64_t penalty = 0;
  // Each count is capped before weighting, so the penalty ranges from 0 to 356: two critical
  // threats and three failed logons give 2*20 + 3*4 = 52, a score of 48 and the risk level High.
  for (const Part& p : parts) penalty += std::int64_t{p.weight} * std::min(p.count, p.cap);
  const std::int64_t score = 100 - penalty;

  ZeroTrustEntity e;
  e.id = t.entity_type + "-" + slug(t.name);
  e.name = t.name;
  e.entity_type = t.entity_type;
  // The stored trust score is clamped at 0, but the risk level and the recommendation thresholds
  // use the unclamped score.
  e.trust_score = static_cast<std::uint32_t>(std::max<std::int64_t>(0, score));
  e.risk_level = score <= 30 ? "Critical" : score <= 55 ? "High" : score <= 75 ? "Medium" : "Low";
  if (score >= 90) {
    e.ai_recommendation = "Normal operations, continue monitoring";
  } else {
    // For the score of 48 above, with a process and a rule recorded, the items are "Investigate 2
    // critical threats", "Monitor closely" for fewer than five failed logons, the isolated process
    // and the triggered rule, joined with ". "; MFA is added only at 39 or below.
    std::vector<std::string> items;
    if (t.critical_threats > 0)
      items.push_back("Investigate " + counted(t.critical_threats, "critical threat"));
    if (t.high_threats > 0) items.push_back("Review " + counted(t.high_threats, "high-severity alert"));
    if (t.failed_logons >= 5) {
      items.push_back(std::to_string(t.failed_logons) + " failed logon attempts detected \u2013 enforce MFA");
    } else if (t.failed_logons > 0) {
      items.push_back("Monitor closely");
    }
    if (score <= 59 && !t.process_names.empty())
      items.push_back("Isolate process: " + t.process_names.front());
    if (score <= 69 && !t.rule_names.empty()) items.push_back("Triggered: " + t.rule_names.front());
    if (score <= 39) items.push_back("Require MFA");
    // With no items a risk-level phrase is used: ten medium threats alone give a score of 50,
    // High, and "Increase monitoring frequency" when no process or rule was recorded.
    if (items.empty()) {
      e.ai_recommendation = e.risk_level == "High"     ? "Increase monitoring frequency"
                            : e.risk_level == "Medium" ? "Review recent activity"
                                                       : "Normal operations";
    } else {
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) e.ai_recommendation += ". ";
        e.ai_recommendation += items[i];
      }
    }
  }
  // An entity with no parsable timestamp keeps an empty last_activity.
  if (t.latest_activity) e.last_activity = format_rfc3339(*t.latest_activity, Rfc3339Suffix::PlusZero);
  e.critical_count = t.critical_threats;
  e.high_count = t.high_threats;
  e.threat_count = t.critical_threats + t.high_threats + t.medium_threats + t.other_threats;
  // Logs of other levels add nothing here; only their failed logons affect the score.
  e.error_log_count = t.level1_logs + t.level2_logs;
  return e;
}

// Writes every entity field, an empty last_activity included, under the key names the field maps
// read back.
Json zero_trust_info_json(const ZeroTrustInfo& info) {
  Json entities = Json::array();
  for (const ZeroTrustEntity& e : info.entities) {
    Json entity = Json::object();
    entity["id"] = e.id;
    entity["name"] = e.name;
    entity["entity_type"] = e.entity_type;
    entity["trust_score"] = e.trust_score;
    entity["risk_level"] = e.risk_level;
    entity["last_activity"] = e.last_activity;
    entity["ai_recommendation"] = e.ai_recommendation;
    entity["threat_count"] = e.threat_count;
    entity["critical_count"] = e.critical_count;
    entity["high_count"] = e.high_count;
    entity["error_log_count"] = e.error_log_count;
    entities.push_back(std::move(entity));
  }
  Json root = Json::object();
  root["overall_trust_score"] = info.overall_trust_score;
  root["users_monitored"] = info.users_monitored;
  root["endpoints_analyzed"] = info.endpoints_analyzed;
  root["anomalies_detected"] = info.anomalies_detected;
  if (info.last_analysis) root["last_analysis"] = *info.last_analysis;
  root["entities"] = std::move(entities);
  return root;
}

Result<ZeroTrustInfo> parse_zero_trust_info(std::string_view text) {
  // Leading whitespace is skipped, and anything not opening with '{' fails before full parsing.
  if (!text::trim_start(text).starts_with('{')) return fail("the record is not a JSON object");
  return json::read_document<ZeroTrustInfo>(text);
}

std::vector<std::string> read_jsonl_tail(const fs::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_size <= 0) return {};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // For a 30,000,000-byte file the window starts at byte 9,520,000 and is cut; a file of at most
  // kTailBytes is read from byte 0.
  const std::uint64_t start = size - std::min(size, kTailBytes);
  const bool window_cut = size > kTailBytes;
  // When the window is cut, its first valid line is dropped: one line more is gathered, so
  // that dropping it, or keeping only the newest kTailLines, gives the same last lines.
  const std::size_t wanted = window_cut ? kTailLines + 1 : kTailLines;

  std::vector<std::string> newest_first;
  // Whether the earliest valid line met so far (going backwards) was kept.
  bool earliest_valid_kept = false;
  // Invalid UTF-8 lines are skipped without touching earliest_valid_kept; a blank valid line sets
  // it false. A line that needs no trimming is moved rather than copied.
  auto take = [&](std::string line) {
    if (!text::is_valid_utf8(line)) return;
    const std::string_view trimmed = text::trim(line);
    earliest_valid_kept = !trimmed.empty();
    if (!earliest_valid_kept) return;
    if (trimmed.size() == line.size()) {
      newest_first.push_back(std::move(line));
    } else {
      newest_first.emplace_back(trimmed);
    }
  };
  // Keeps the newest kTailLines, which drops the extra line gathered for a cut window, and returns
  // them oldest first.
  auto oldest_first = [&newest_first] {
    if (newest_first.size() > kTailLines) newest_first.resize(kTailLines);
    std::reverse(newest_first.begin(), newest_first.end());
    return std::move(newest_first);
  };
  // The bytes [from, to) of the file; nullopt when they cannot all be read.
  auto read_range = [&fd](std::uint64_t from, std::uint64_t to) -> std::optional<std::string> {
    std::string bytes(to - from, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t r =
          ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
      // Interrupted reads are retried; a read error or a zero-byte read, as when the file shrank,
      // fails the whole range.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    return bytes;
  };

  // The file is read backwards block by block to find the line feeds. A line within one
  // block is taken from it; a longer one is read whole once its start is known, so every
  // byte is copied a fixed number of times however long the line.
  constexpr std::uint64_t kBlock = 64 * 1024;
  std::uint64_t line_end = size;  // where the line being looked at ends (its "\n" or the end)
  bool eof_segment = true;        // the bytes after the file's last "\n" end without one
  // The line [from, line_end): from the current block when it lies in it, else from the file.
  std::string block;
  std::uint64_t block_start = size;
  auto line_from = [&](std::uint64_t from) -> std::optional<std::string> {
    // A line whose end lies past the current block spans later blocks already replaced, so it is
    // read whole from the file.
    if (line_end <= block_start + block.size()) {
      return block.substr(static_cast<std::size_t>(from - block_start),
                          static_cast<std::size_t>(line_end - from));
    }
    return read_range(from, line_end);
  };
  while (block_start > start) {
    const std::uint64_t n = std::min(kBlock, block_start - start);
    std::optional<std::string> read = read_range(block_start - n, block_start);
    if (!read) return oldest_first();  // a read error ends the reading with what is kept
    block = std::move(*read);
    block_start -= n;
    // Line feeds are visited right to left; the nl == 0 test stops before nl - 1 would wrap
    // around.
    for (std::size_t nl = block.rfind('\n'); nl != std::string::npos;
         nl = nl == 0 ? std::string::npos : block.rfind('\n', nl - 1)) {
      const std::uint64_t at = block_start + nl;
      std::optional<std::string> line = line_from(at + 1);
      if (!line) return oldest_first();
      // The segment after the file's last line feed is empty when the file ends with one. A
      // trailing carriage return is stripped only from lines that a line feed ended.
      if (eof_segment) {
        eof_segment = false;
        if (!line->empty()) take(std::move(*line));  // nothing after the last "\n" is no line
      } else {
        if (line->ends_with('\r')) line->pop_back();
        take(std::move(*line));
      }
      if (newest_first.size() >= wanted) return oldest_first();
      line_end = at;
    }
  }
  // The first line of the window.
  std::optional<std::string> first = line_from(start);
  if (!first) return oldest_first();
  if (!eof_segment && first->ends_with('\r')) first->pop_back();
  // With no cut, the first line is complete and is taken like the others.
  if (!window_cut) {
    take(std::move(*first));
  } else if (text::is_valid_utf8(*first)) {
    // The cut line itself is the one dropped.
  } else if (earliest_valid_kept) {
    // The cut line was unreadable: the first valid line after it is the one dropped.
    newest_first.pop_back();
  }
  return oldest_first();
}

ZeroTrustInfo analyze_lines(const std::vector<std::string>& threat_lines,
                            const std::vector<std::string>& log_lines) {
  Tallies tallies;
  // Each threat line can count twice: once for its host as an endpoint and once for its user.
  for (const std::string& raw : threat_lines) {
    std::optional<Json> line = parse_object_line(raw);
    if (!line) continue;
    const std::string_view severity = string_or_empty(*line, "rule.severity");
    const std::string_view timestamp = string_or_empty(*line, "@timestamp");
    const std::string_view host = string_or_empty(*line, "hostname");
    const std::string_view rule = string_or_empty(*line, "rule.name");
    const std::string_view executable = string_or_empty(*line, "process.executable");
    // A string user.name wins even when empty; then process.user is not consulted and no user is
    // tallied.
    auto user_name = line->find("user.name");
    const std::string_view user = (user_name != line->end() && user_name->is_string())
                                      ? std::string_view(user_name->get_ref<const std::string&>())
                                      : string_or_empty(*line, "process.user");
    if (!host.empty())
      tallies.get(std::string(host), "endpoint").add_threat(severity, timestamp, rule, executable);
    // The placeholders "-" and "SYSTEM" (exact case) are not tallied as users.
    if (!user.empty() && user != "-" && user != "SYSTEM") {
      tallies.get(std::string(user), "user").add_threat(severity, timestamp, rule, executable);
    }
  }
  for (const std::string& raw : log_lines) {
    std::optional<Json> line = parse_object_line(raw);
    if (!line) continue;
    const std::string_view machine = string_or_empty(*line, "machine_name");
    // Log lines without a machine name are skipped; a missing level becomes 4, which add_log does
    // not count.
    if (machine.empty()) continue;
    const std::optional<std::uint64_t> level = non_negative_integer(*line, "level");
    const std::optional<std::uint64_t> event = non_negative_integer(*line, "event_id");
    tallies.get(std::string(machine), "endpoint")
        .add_log(static_cast<std::uint8_t>(level.value_or(4) & 0xFF),
                 event ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*event & 0xFFFFFFFFu))
                       : std::nullopt,
                 string_or_empty(*line, "timestamp"));
  }

  ZeroTrustInfo info;
  for (const EntityTally& t : tallies.all()) info.entities.push_back(score_entity(t));
  // Lowest trust first; the sort is stable, so equal scores keep first-seen order.
  std::stable_sort(
      info.entities.begin(), info.entities.end(),
      [](const ZeroTrustEntity& a, const ZeroTrustEntity& b) { return a.trust_score < b.trust_score; });
  std::uint64_t score_sum = 0;
  for (const ZeroTrustEntity& e : info.entities) {
    if (e.entity_type == "user") ++info.users_monitored;
    if (e.entity_type == "endpoint") ++info.endpoints_analyzed;
    // A threat tallied for both its host and its user adds to anomalies twice.
    info.anomalies_detected += e.critical_count + e.high_count;
    score_sum += e.trust_score;
  }
  // Integer mean, rounded down: scores 40 and 85 give 62; with no entities the overall score is
  // 100.
  info.overall_trust_score =
      info.entities.empty() ? 100u : static_cast<std::uint32_t>(score_sum / info.entities.size());
  return info;
}

// A missing record is silent and a read or UTF-8 error is logged; a record that fails to parse
// leaves the empty record without a log line.
ZeroTrustAnalyzer ZeroTrustAnalyzer::open(const fs::path& data_dir) {
  ZeroTrustInfo info;
  if (std::optional<Result<std::string>> content = read_record_text(data_dir / kZeroTrustFileName);
      !content) {
    // No record yet: the empty record, silently.
  } else if (!*content) {
    log::warn(kZeroTrustLogTarget, "Failed to read zero_trust.json", {{"error", content->error().chain()}});
  } else if (Result<ZeroTrustInfo> parsed = parse_zero_trust_info(**content); parsed) {
    info = std::move(*parsed);
  }
  return ZeroTrustAnalyzer(data_dir, std::move(info));
}

// The mutex is not movable: the new analyzer gets a fresh one, and `other` is moved from without
// taking its lock.
ZeroTrustAnalyzer::ZeroTrustAnalyzer(ZeroTrustAnalyzer&& other) noexcept
    : data_dir_(std::move(other.data_dir_)), info_(std::move(other.info_)) {}

ZeroTrustInfo ZeroTrustAnalyzer::snapshot() const {
  std::lock_guard lock(mutex_);
  return info_;
}

std::pair<std::size_t, std::uint32_t> ZeroTrustAnalyzer::analyze(UtcTime now) {
  log::info(kZeroTrustLogTarget, "Starting Zero Trust analysis");
  // Both inputs are read and analysed without the lock; only the swap of the record holds it.
  const std::vector<std::string> threats = read_jsonl_tail(data_dir_ / kThreatsFileName);
  const std::vector<std::string> logs = read_jsonl_tail(data_dir_ / kLogsFileName);
  ZeroTrustInfo fresh = analyze_lines(threats, logs);
  fresh.last_analysis = format_rfc3339(now, Rfc3339Suffix::PlusZero);
  const std::size_t entities = fresh.entities.size();
  const std::uint32_t anomalies = fresh.anomalies_detected;
  const std::uint32_t overall = fresh.overall_trust_score;
  {
    std::lock_guard lock(mutex_);
    info_ = std::move(fresh);
  }
  // persist takes the lock again on its own, so it writes whatever record is current at that
  // moment.
  persist();
  log::info(kZeroTrustLogTarget, "Zero Trust analysis completed",
            {{"entities", std::to_string(entities)},
             {"anomalies", std::to_string(anomalies)},
             {"overall_score", std::to_string(overall)}});
  return {entities, anomalies};
}

void ZeroTrustAnalyzer::persist() const {
  // The lock is held through serialisation and write, so the record cannot change while it is
  // written.
  std::lock_guard lock(mutex_);
  std::error_code ec;
  // A directory creation error is ignored here; it surfaces as the write failure logged below.
  fs::create_directories(data_dir_, ec);
  const fs::path record = data_dir_ / kZeroTrustFileName;
  log::info(kZeroTrustLogTarget, "Persisting zero_trust.json",
            {{"path", record.string()}, {"items", std::to_string(info_.entities.size())}});
  Status written = files::replace_file(record, json::dump_pretty(zero_trust_info_json(info_)));
  if (!written) {
    log::warn(kZeroTrustLogTarget, "Failed to write zero_trust.json",
              {{"error", written.error().chain()}, {"path", record.string()}});
  }
}

}  // namespace quorvi::posture
