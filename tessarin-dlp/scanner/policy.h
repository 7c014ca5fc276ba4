// The DLP policy file "dlp_policies.yaml": what the content scan does when it finds sensitive
// data. Read once at start-up into one immutable record shared by every scan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quorvi::dlp {

// Declaration order is the file's order; strength (allow < alert < quarantine < block) is not.
enum class Action : std::uint8_t {
  kAllow = 0,
  kAlert = 1,
  kBlock = 2,
  kQuarantine = 3,
};

// allow 0, alert 1, quarantine 2, block 3: the order in which actions combine.
int action_strength(Action action);
std::string_view action_name(Action action);

struct ContextRule {
  Action action = Action::kAllow;
  bool notify = true;

  friend bool operator==(const ContextRule&, const ContextRule&) = default;
};

struct Policy {
  std::string name;
  std::vector<std::string> detectors;  // as written: case and aliases are resolved by the scan
  std::optional<std::string> severity;
  std::map<std::string, ContextRule> contexts;  // "usb", "cloud"; other keys are kept, unused

  friend bool operator==(const Policy&, const Policy&) = default;
};

struct Policies {
  std::vector<Policy> policies;
  Action default_action = Action::kAllow;
  std::uint64_t block_threshold = 10;

  // Used when the file is missing or does not load: no policies, alert, 10.
  static Policies built_in_default();

  friend bool operator==(const Policies&, const Policies&) = default;
};

// Reads the policy record from the YAML text of the file (one document; see policy.cpp).
Result<Policies> parse_policies(std::string_view text);

// The file at `path`: a path whose metadata cannot be read is logged (WARN, target
// tessarin_dlp::policy) and answered with the built-in default; a read or parse failure is an
// error.
Result<Policies> load_policies(const std::filesystem::path& path);

// The start-up's policy step around load_policies: an error is logged (WARN "could not load
// policies: ...") and replaced by the built-in default, then the count is logged.
Policies load_policies_for_startup(const std::filesystem::path& path);

}  // namespace quorvi::dlp
