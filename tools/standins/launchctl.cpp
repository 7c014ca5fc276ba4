// A stand-in for launchctl, for the sandbox and the demo. It appends each argument list to a
// log, one line a call, and keeps which jobs of the system domain are loaded:
//
//   bootstrap system <plist>       loads the job named by the plist's Label (5 if loaded)
//   bootout system/<label>         unloads it (3 if not loaded)
//   kickstart [-k] system/<label>  (113 if not loaded)
//   print system/<label>           0 if loaded, else 113
//   enable, disable, kill          accepted
//
// The screen-sharing job (system/com.apple.screensharing) is built in rather than loaded:
//   enable / disable               switch it on or off ("screensharing-enabled")
//   kickstart [-k]                 starts it when enabled (113 when disabled)
//   kill <signal>                  stops it (3 when not running)
//   print                          0 while it runs ("screensharing-running"), else 113
//
// Log and state live under $QUORVI_STANDIN_STATE (default /var/db/quorvi-standins):
// "launchctl.log" and one file a loaded job in "launchctl-jobs/", holding its plist path.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/standins/standin.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitUsage = 64;
constexpr int kExitIo = 5;             // bootstrap of a loaded job, unreadable plist
constexpr int kExitNoSuchProcess = 3;  // bootout of a job that is not loaded
constexpr int kExitNotFound = 113;     // kickstart or print of a job that is not loaded

constexpr std::string_view kDomainPrefix = "system/";

fs::path jobs_dir() { return standin::state_dir() / "launchctl-jobs"; }

// A label names a file in the jobs directory: nothing that could leave it.
bool valid_label(std::string_view label) {
  return !label.empty() && label != "." && label != ".." && label.find('/') == std::string_view::npos &&
         label.find('\0') == std::string_view::npos;
}

std::optional<std::string> label_of_target(std::string_view target) {
  if (!target.starts_with(kDomainPrefix)) return std::nullopt;
  std::string label(target.substr(kDomainPrefix.size()));
  if (!valid_label(label)) return std::nullopt;
  return label;
}

std::string xml_unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.substr(i).starts_with(entity)) {
        out += c;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// The <string> that follows <key>Label</key>.
std::optional<std::string> plist_label(const fs::path& plist) {
  std::ifstream in(plist, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  constexpr std::string_view kKey = "<key>Label</key>";
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  std::size_t key = text.find(kKey);
  if (key == std::string::npos) return std::nullopt;
  std::size_t open = text.find(kOpen, key + kKey.size());
  if (open == std::string::npos) return std::nullopt;
  std::size_t start = open + kOpen.size();
  std::size_t close = text.find(kClose, start);
  if (close == std::string::npos) return std::nullopt;
  return xml_unescape(std::string_view(text).substr(start, close - start));
}

bool loaded(const std::string& label) {
  std::error_code ec;
  return fs::exists(jobs_dir() / label, ec);
}

int not_found(std::string_view label) {
  std::cerr << "Could not find service \"" << label << "\" in domain for system\n";
  return kExitNotFound;
}

int bootstrap(const std::vector<std::string>& args) {
  if (args.size() != 3 || args[1] != "system") {
    std::cerr << "Usage: launchctl bootstrap system <plist>\n";
    return kExitUsage;
  }
  const fs::path plist = args[2];
  std::optional<std::string> label = plist_label(plist);
  if (!label || !valid_label(*label)) {
    std::cerr << "Bootstrap failed: 5: Input/output error\n";
    return kExitIo;
  }
  std::error_code ec;
  fs::create_directories(jobs_dir(), ec);
  // "x": created only when absent, so two callers cannot both load the same job.
  std::FILE* job = std::fopen((jobs_dir() / *label).c_str(), "wx");
  if (job == nullptr) {
    std::cerr << "Bootstrap failed: 5: Input/output error\n";
    return kExitIo;
  }
  const std::string line = plist.string() + "\n";
  std::fwrite(line.data(), 1, line.size(), job);
  std::fclose(job);
  return 0;
}

int bootout(const std::vector<std::string>& args) {
  std::optional<std::string> label;
  if (args.size() == 2) label = label_of_target(args[1]);
  if (!label) {
    std::cerr << "Usage: launchctl bootout system/<label>\n";
    return kExitUsage;
  }
  std::error_code ec;
  if (!fs::remove(jobs_dir() / *label, ec)) {
    std::cerr << "Boot-out failed: 3: No such process\n";
    return kExitNoSuchProcess;
  }
  return 0;
}

int kickstart(const std::vector<std::string>& args) {
  std::optional<std::string> label;
  std::size_t i = 1;
  while (i < args.size() && args[i].starts_with("-")) ++i;  // -k, -p, -s
  if (i + 1 == args.size()) label = label_of_target(args[i]);
  if (!label) {
    std::cerr << "Usage: launchctl kickstart [-k] system/<label>\n";
    return kExitUsage;
  }
  if (!loaded(*label)) return not_found(*label);
  return 0;
}

int print(const std::vector<std::string>& args) {
  std::optional<std::string> label;
  if (args.size() == 2) label = label_of_target(args[1]);
  if (!label) {
    std::cerr << "Usage: launchctl print system/<label>\n";
    return kExitUsage;
  }
  if (!loaded(*label)) return not_found(*label);
  std::ifstream job(jobs_dir() / *label);
  std::string plist;
  std::getline(job, plist);
  std::cout << args[1] << " = {\n\tpath = " << plist << "\n\tstate = running\n}\n";
  return 0;
}

constexpr std::string_view kScreenSharing = "system/com.apple.screensharing";

fs::path screen_sharing_flag(std::string_view name) { return standin::state_dir() / std::string(name); }

bool has_flag(std::string_view name) {
  std::error_code ec;
  return fs::exists(screen_sharing_flag(name), ec);
}

bool set_flag(std::string_view name, bool on) {
  std::error_code ec;
  if (!on) {
    fs::remove(screen_sharing_flag(name), ec);
    return !ec;
  }
  std::ofstream flag(screen_sharing_flag(name));
  return static_cast<bool>(flag);
}

bool targets_screen_sharing(const std::vector<std::string>& args) {
  return args.size() >= 2 && args.back() == kScreenSharing;
}

int screen_sharing(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  if (command == "enable" || command == "disable") {
    if (!set_flag("screensharing-enabled", command == "enable")) {
      std::cerr << "Could not " << command << " service: 5: Input/output error\n";
      return kExitIo;
    }
    return 0;
  }
  if (command == "kickstart") {
    if (!has_flag("screensharing-enabled")) {
      std::cerr << "Could not kickstart service \"com.apple.screensharing\": 119: Service is disabled\n";
      return kExitNotFound;
    }
    return set_flag("screensharing-running", true) ? 0 : kExitIo;
  }
  if (command == "kill") {
    if (!has_flag("screensharing-running")) {
      std::cerr << "Could not kill service: 3: No such process\n";
      return kExitNoSuchProcess;
    }
    return set_flag("screensharing-running", false) ? 0 : kExitIo;
  }
  if (command == "print") {
    if (!has_flag("screensharing-running")) return not_found("com.apple.screensharing");
    std::cout << kScreenSharing << " = {\n\tstate = running\n}\n";
    return 0;
  }
  std::cerr << "Unrecognized subcommand: " << command << "\n";
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);

  if (!standin::record_call("launchctl", args)) return 1;

  if (args.empty()) {
    std::cerr << "Usage: launchctl <subcommand> ...\n";
    return kExitUsage;
  }
  if (targets_screen_sharing(args)) return screen_sharing(args);
  const std::string& command = args[0];
  if (command == "bootstrap") return bootstrap(args);
  if (command == "bootout") return bootout(args);
  if (command == "kickstart") return kickstart(args);
  if (command == "print") return print(args);
  if (command == "enable" || command == "disable" || command == "kill") return 0;
  std::cerr << "Unrecognized subcommand: " << command << "\n";
  return kExitUsage;
}
