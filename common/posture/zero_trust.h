// The zero-trust analysis: scores the hosts and users named in the tails of "threats.jsonl"
// and "logs.jsonl" (written by sibling collectors in the data directory) and keeps the
// result in "zero_trust.json". An analyzer is opened for one piece of work and dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"

namespace quorvi::posture {

inline constexpr std::string_view kZeroTrustFileName = "zero_trust.json";
inline constexpr std::string_view kThreatsFileName = "threats.jsonl";
inline constexpr std::string_view kLogsFileName = "logs.jsonl";
inline constexpr std::string_view kZeroTrustLogTarget = "zero_trust";

// At most this many bytes of the end of an input are read, and of its lines the last
// kTailLines count.
inline constexpr std::uint64_t kTailBytes = 20'480'000;
inline constexpr std::size_t kTailLines = 5'000;

struct ZeroTrustEntity {
  std::string id;
  std::string name;
  std::string entity_type;
  std::uint32_t trust_score = 0;
  std::string risk_level;
  std::string last_activity;
  std::string ai_recommendation;
  std::uint32_t threat_count = 0;
  std::uint32_t critical_count = 0;
  std::uint32_t high_count = 0;
  std::uint32_t error_log_count = 0;

  friend bool operator==(const ZeroTrustEntity&, const ZeroTrustEntity&) = default;
};

// The whole record; the empty record (nothing loaded) is the default value.
struct ZeroTrustInfo {
  std::uint32_t overall_trust_score = 0;
  std::uint32_t users_monitored = 0;
  std::uint32_t endpoints_analyzed = 0;
  std::uint32_t anomalies_detected = 0;
  std::optional<std::string> last_analysis;
  std::vector<ZeroTrustEntity> entities;

  friend bool operator==(const ZeroTrustInfo&, const ZeroTrustInfo&) = default;
};

// The record's JSON (an absent `last_analysis` is left out).
Json zero_trust_info_json(const ZeroTrustInfo& info);
Result<ZeroTrustInfo> parse_zero_trust_info(std::string_view text);

// The accumulator of one host or user during one analysis.
struct EntityTally {
  std::string name;
  std::string entity_type;
  std::vector<std::string> rule_names;     // at most 5, first seen first
  std::vector<std::string> process_names;  // at most 5 base names
  std::uint32_t critical_threats = 0;
  std::uint32_t high_threats = 0;
  std::uint32_t medium_threats = 0;
  std::uint32_t other_threats = 0;
  std::uint32_t level1_logs = 0;
  std::uint32_t level2_logs = 0;
  std::uint32_t failed_logons = 0;
  // The latest timestamp read; a leap second stays second 60 in the entity's text.
  std::optional<Rfc3339Instant> latest_activity;

  EntityTally(std::string tally_name, std::string type)
      : name(std::move(tally_name)), entity_type(std::move(type)) {}

  void add_threat(std::string_view severity, std::string_view timestamp, std::string_view rule_name,
                  std::string_view executable);
  void add_log(std::uint8_t level, std::optional<std::uint32_t> event_id, std::string_view timestamp);
};

ZeroTrustEntity score_entity(const EntityTally& tally);

// The kept lines of the end of a file, oldest first: at most the last kTailBytes bytes (the
// first line dropped when the file is longer, as it may be cut), lines that are valid UTF-8
// and not blank once trimmed, the last kTailLines of them. Missing or empty file: none.
// Only the lines that can be kept are read, from the end of the file backwards.
std::vector<std::string> read_jsonl_tail(const std::filesystem::path& path);

// Builds the record (without `last_analysis`) from the lines of both inputs.
ZeroTrustInfo analyze_lines(const std::vector<std::string>& threat_lines,
                            const std::vector<std::string>& log_lines);

class ZeroTrustAnalyzer {
 public:
  // Loads "zero_trust.json"; a missing or unreadable file gives the empty record. Never fails.
  static ZeroTrustAnalyzer open(const std::filesystem::path& data_dir);

  ZeroTrustAnalyzer(ZeroTrustAnalyzer&& other) noexcept;

  ZeroTrustInfo snapshot() const;

  // Analyses both tails, replaces the record and writes it; returns (entities, anomalies).
  std::pair<std::size_t, std::uint32_t> analyze(UtcTime now);

  // Writes the record by a durable replace; failures are logged only.
  void persist() const;

 private:
  ZeroTrustAnalyzer(std::filesystem::path data_dir, ZeroTrustInfo info)
      : data_dir_(std::move(data_dir)), info_(std::move(info)) {}

  std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  ZeroTrustInfo info_;
};

}  // namespace quorvi::posture
