// The command line of tessarin-dlp: the daemon itself (`run`, `service`) and the management
// of its launchd job (`install`, `uninstall`, `start`, `stop`).
#pragma once

#include <functional>
#include <ostream>
#include <string_view>

#include "common/error.h"
#include "common/platform/process_runner.h"
#include "common/platform/service_cli.h"
#include "common/platform/system_layout.h"

namespace quorvi::dlp {

inline constexpr std::string_view kCommandName = "tessarin-dlp";
inline constexpr std::string_view kCommandAbout = "Quorvi EDR DLP enforcement";
// The launchd job of this daemon: label "com.quorvi.Quorvi-TessarinDlp".
inline constexpr std::string_view kServiceName = "Quorvi-TessarinDlp";
inline constexpr std::string_view kServiceDescription =
    "Quorvi EDR DLP enforcement (USB + cloud folders, content-aware)";

// The command-line definition: the names above and the six subcommands.
inline constexpr ServiceProgram build_dlp_cli() {
  return ServiceProgram{kCommandName, kCommandAbout, kServiceName, kServiceDescription};
}

// The program's main body: parses the arguments and runs the subcommand (`daemon` for run
// and service). Returns the process exit status.
int run_dlp_cli(int argc, const char* const argv[], const SystemLayout& layout, ProcessRunner& runner,
                std::ostream& out, std::ostream& err, const std::function<Status()>& daemon);

}  // namespace quorvi::dlp
