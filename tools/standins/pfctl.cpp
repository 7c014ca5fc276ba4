// A stand-in for pfctl, for the sandbox and the demo. It logs every argument list (see
// standin.h) and keeps pf's state in its state folder: "pfctl-enabled" exists while pf is
// enabled, and "pfctl-anchors/<name>" holds the rules loaded into an anchor ("pfctl-main" the
// main ruleset). The forms it answers:
//
//   -e                  enable: "pf enabled" (exit 1, "pf already enabled" when it was)
//   -d                  disable: "pf disabled" (exit 1, "pf not enabled" when it was not)
//   -s info             "Status: Enabled ..." or "Status: Disabled ..." on standard output
//   [-a NAME] -s rules  the rules loaded into the anchor (or the main ruleset)
//   [-a NAME] -F all    empties the anchor (or the main ruleset)
//   [-n] [-a NAME] -f FILE|-
//                       checks the rules of FILE (standard input for "-") and, without -n,
//                       loads them into the anchor or the main ruleset; in the main ruleset a
//                       `load anchor "NAME" from "PATH"` line also loads PATH into NAME
//
// The check is deliberately plain, not pf's grammar: after comments ("#" to the end of the
// line) are dropped, every non-empty line must start with a rule keyword (block, pass, match,
// anchor, load anchor, table, set, scrub, nat, rdr, binat, antispoof and the *-anchor forms),
// and every host after "from" or "to", and every entry of a table's { } list, must be "any",
// "self", "all", a <table> or an IPv4/IPv6 address with an optional /prefix. A failed check
// prints "FILE:LINE: ..." and "pfctl: Syntax error in config file: pf rules not loaded" on
// standard error, exits 1 and loads nothing.
//
// When "pfctl.hang" exists in the state folder, every call is logged and then never ends (see
// standin.h), so that a hung pfctl can be seen. When "pfctl.kill-caller" exists there and
// holds the arguments of a call as the log writes them, that call is logged, then ends its
// caller with SIGKILL and does nothing else: a daemon killed part way through its work.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/standins/standin.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;
constexpr std::string_view kMainRuleset = "pfctl-main";

fs::path enabled_marker() { return standin::state_dir() / "pfctl-enabled"; }
fs::path anchors_dir() { return standin::state_dir() / "pfctl-anchors"; }

// An anchor name becomes a file name: letters, digits and "_-." only, never "." or "..".
bool valid_anchor(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

fs::path rules_file(const std::optional<std::string>& anchor) {
  return anchors_dir() / (anchor ? *anchor : std::string(kMainRuleset));
}

std::optional<std::string> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_all(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path temporary = path.string() + "~";  // "~" is in no anchor name
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text << std::flush;
    if (!out) return false;
  }
  fs::rename(temporary, path, ec);  // a reader sees the old rules or the new, never half
  return !ec;
}

// --- The rule check ---------------------------------------------------------------------

std::vector<std::string> tokens_of(std::string_view line) {
  std::string spaced;
  for (char c : line) {
    if (c == '{' || c == '}') {
      spaced += ' ';
      spaced += c;
      spaced += ' ';
    } else {
      spaced += (c == ',') ? ' ' : c;
    }
  }
  std::istringstream in(spaced);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

std::string unquote(std::string_view word) {
  if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
  return std::string(word);
}

bool valid_address(std::string_view text) {
  std::string_view address = text;
  std::optional<int> prefix;
  if (std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    const std::string_view digits = text.substr(slash + 1);
    int value = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return false;
    prefix = value;
  }
  const std::string bare(address);
  std::array<unsigned char, 16> bytes{};
  int max_prefix = 0;
  if (inet_pton(AF_INET, bare.c_str(), bytes.data()) == 1) {
    max_prefix = 32;
  } else if (inet_pton(AF_INET6, bare.c_str(), bytes.data()) == 1) {
    max_prefix = 128;
  } else {
    return false;
  }
  return !prefix || (*prefix >= 0 && *prefix <= max_prefix);
}

bool valid_host(std::string_view host) {
  if (host.starts_with('!')) host.remove_prefix(1);
  if (host == "any" || host == "self" || host == "all") return true;
  if (host.size() > 2 && host.front() == '<' && host.back() == '>') return true;
  return valid_address(host);
}

constexpr std::array<std::string_view, 17> kRuleKeywords = {
    "block",          "pass", "match", "anchor", "load",       "table",      "set",          "scrub",
    "scrub-anchor",   "nat",  "rdr",   "binat",  "nat-anchor", "rdr-anchor", "binat-anchor", "antispoof",
    "dummynet-anchor"};

// The fault in one line without its comment, or nothing when the line passes.
std::optional<std::string> line_fault(const std::vector<std::string>& words) {
  if (std::find(kRuleKeywords.begin(), kRuleKeywords.end(), words[0]) == kRuleKeywords.end()) {
    return "syntax error";
  }
  if (words[0] == "load") {
    if (words.size() != 5 || words[1] != "anchor" || words[3] != "from") return "syntax error";
    return std::nullopt;
  }
  const bool table = words[0] == "table";
  if (table &&
      (words.size() < 2 || words[1].size() < 3 || words[1].front() != '<' || words[1].back() != '>')) {
    return "syntax error";
  }
  for (std::size_t i = 1; i < words.size(); ++i) {
    const bool host_follows = words[i - 1] == "from" || words[i - 1] == "to";
    if (words[i] == "{" && (host_follows || table)) {
      for (++i; i < words.size() && words[i] != "}"; ++i) {
        if (!valid_host(words[i])) return "no IP address found for " + words[i];
      }
      if (i == words.size()) return "syntax error";
    } else if (host_follows && !valid_host(words[i])) {
      return "no IP address found for " + words[i];
    }
  }
  return std::nullopt;
}

struct Ruleset {
  std::string rules;                      // the checked rule lines, comments dropped
  std::map<std::string, fs::path> loads;  // anchor name -> file, from `load anchor` lines
};

// Checks `text`, read from `source`; on a fault prints it and returns nothing.
std::optional<Ruleset> check(std::string_view text, std::string_view source) {
  Ruleset out;
  std::istringstream in{std::string(text)};
  std::string line;
  int number = 0;
  bool ok = true;
  while (std::getline(in, line)) {
    ++number;
    const std::vector<std::string> words = tokens_of(line.substr(0, line.find('#')));
    if (words.empty()) continue;
    if (std::optional<std::string> fault = line_fault(words)) {
      std::cerr << source << ":" << number << ": " << *fault << "\n";
      ok = false;
      continue;
    }
    if (words[0] == "load") {
      const std::string name = unquote(words[2]);
      if (!valid_anchor(name)) {
        std::cerr << source << ":" << number << ": invalid anchor name " << words[2] << "\n";
        ok = false;
      }
      out.loads[name] = unquote(words[4]);
      continue;
    }
    for (const auto& word : words) out.rules += word + (&word == &words.back() ? "\n" : " ");
  }
  if (!ok) {
    std::cerr << "pfctl: Syntax error in config file: pf rules not loaded\n";
    return std::nullopt;
  }
  return out;
}

// --- The commands -----------------------------------------------------------------------

int enable() {
  std::error_code ec;
  if (fs::exists(enabled_marker(), ec)) {
    std::cerr << "pfctl: pf already enabled\n";
    return kExitFailure;
  }
  if (!write_all(enabled_marker(), "1\n")) {
    std::cerr << "pfctl: DIOCSTART: Permission denied\n";
    return kExitFailure;
  }
  std::cerr << "pf enabled\n";
  return 0;
}

int disable() {
  std::error_code ec;
  if (!fs::remove(enabled_marker(), ec)) {
    std::cerr << "pfctl: pf not enabled\n";
    return kExitFailure;
  }
  std::cerr << "pf disabled\n";
  return 0;
}

int show(std::string_view what, const std::optional<std::string>& anchor) {
  if (what == "info") {
    std::error_code ec;
    const bool enabled = fs::exists(enabled_marker(), ec);
    std::cout << "Status: " << (enabled ? "Enabled" : "Disabled") << " for 0 days 00:00:00"
              << "           Debug: Urgent\n";
    return 0;
  }
  if (what == "rules") {
    std::cout << read_all(rules_file(anchor)).value_or("");
    return 0;
  }
  std::cerr << "pfctl: Unknown show modifier '" << what << "'\n";
  return kExitUsage;
}

int flush(std::string_view what, const std::optional<std::string>& anchor) {
  if (what != "all" && what != "rules") {
    std::cerr << "pfctl: Unknown flush modifier '" << what << "'\n";
    return kExitUsage;
  }
  std::error_code ec;
  fs::remove(rules_file(anchor), ec);
  std::cerr << "rules cleared\n";
  if (what == "all") std::cerr << "nat cleared\n0 tables deleted.\n";
  return 0;
}

int load(const std::string& file, const std::optional<std::string>& anchor, bool check_only) {
  const bool from_stdin = file == "-";
  std::optional<std::string> text =
      from_stdin ? std::string{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()}
                 : read_all(file);
  if (!text) {
    std::cerr << "pfctl: " << file << ": No such file or directory\n";
    return kExitFailure;
  }
  std::optional<Ruleset> main = check(*text, from_stdin ? "stdin" : file);
  if (!main) return kExitFailure;
  // The anchors a main ruleset loads are checked before anything is kept: all or nothing.
  std::map<std::string, std::string> anchors;
  for (const auto& [name, path] : main->loads) {
    std::optional<std::string> anchor_text = read_all(path);
    if (!anchor_text) {
      std::cerr << "pfctl: " << path.string() << ": No such file or directory\n";
      return kExitFailure;
    }
    std::optional<Ruleset> loaded = check(*anchor_text, path.string());
    if (!loaded) return kExitFailure;
    anchors[name] = loaded->rules;
  }
  if (check_only) return 0;
  bool written = write_all(rules_file(anchor), main->rules);
  for (const auto& [name, rules] : anchors) written = write_all(rules_file(name), rules) && written;
  if (!written) {
    std::cerr << "pfctl: cannot keep the rules in " << anchors_dir().string() << "\n";
    return kExitFailure;
  }
  return 0;
}

int usage() {
  std::cerr << "usage: pfctl [-den] [-a anchor] [-F modifier] [-f file] [-s modifier]\n";
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!standin::record_call("pfctl", args)) return kExitFailure;
  standin::hang_if_asked("pfctl");
  if (const auto victim = read_all(standin::state_dir() / "pfctl.kill-caller")) {
    std::string call;
    for (const auto& arg : args) call += (call.empty() ? "" : " ") + arg;
    if (*victim == call || *victim == call + "\n") {
      ::kill(::getppid(), SIGKILL);
      return kExitFailure;
    }
  }

  bool check_only = false;
  std::optional<std::string> anchor;
  std::optional<char> command;
  std::string operand;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool takes_operand = arg == "-a" || arg == "-s" || arg == "-F" || arg == "-f";
    if (takes_operand && i + 1 == args.size()) return usage();
    if (arg == "-n") {
      check_only = true;
    } else if (arg == "-a") {
      anchor = args[++i];
      if (!valid_anchor(*anchor)) {
        std::cerr << "pfctl: invalid anchor name '" << *anchor << "'\n";
        return kExitFailure;
      }
    } else if ((takes_operand || arg == "-e" || arg == "-d") && !command) {
      command = arg[1];
      if (takes_operand) operand = args[++i];
    } else {
      return usage();
    }
  }
  if (!command) return usage();
  switch (*command) {
    case 'e':
      return enable();
    case 'd':
      return disable();
    case 's':
      return show(operand, anchor);
    case 'F':
      return flush(operand, anchor);
    default:
      return load(operand, anchor, check_only);
  }
}
