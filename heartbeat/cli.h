// The command line of quorvi-heartbeat: the daemon itself (`run`, `service`) and the
// management of its launchd job (`install`, `uninstall`, `start`, `stop`).
#pragma once

#include <expected>
#include <functional>
#include <ostream>
#include <string_view>

#include "common/error.h"
#include "common/platform/process_runner.h"
#include "common/platform/service_cli.h"
#include "common/platform/system_layout.h"

namespace quorvi::heartbeat {

inline constexpr std::string_view kCommandName = "quorvi-heartbeat";
inline constexpr std::string_view kCommandDescription = "Quorvi EDR Heartbeat & Command Service";
// The launchd job of this daemon: label "com.quorvi.Quorvi-Heartbeat".
inline constexpr std::string_view kServiceName = "Quorvi-Heartbeat";
inline constexpr std::string_view kServiceDescription = kCommandDescription;

using Subcommand = ServiceSubcommand;

// Exit statuses the command line ends with.
inline constexpr int kExitSuccess = kServiceExitSuccess;
inline constexpr int kExitFailure = kServiceExitFailure;
inline constexpr int kExitUsage = kServiceExitUsage;

inline constexpr ServiceProgram kHeartbeatProgram{kCommandName, kCommandDescription, kServiceName,
                                                  kServiceDescription};

struct Cli {
  Subcommand subcommand = Subcommand::kRun;

  // Parses the process arguments (argv[0] is the program). When the parser itself ends the
  // program, it has written its text (help to `out`, the refusal and usage to `err`) and the
  // exit status is returned instead: kExitSuccess for help, kExitUsage for a refused line.
  static std::expected<Cli, int> parse(int argc, const char* const argv[], std::ostream& out,
                                       std::ostream& err);
};

// The daemon's body; the real one is agent_main().
using AgentBody = std::function<Status()>;

// The program's main body: parses the arguments and runs the subcommand. Returns the process
// exit status; a failure of the subcommand is written to `err` as "Error: " and its report.
int run_cli(int argc, const char* const argv[], const SystemLayout& layout, ProcessRunner& runner,
            std::ostream& out, std::ostream& err, const AgentBody& agent);

}  // namespace quorvi::heartbeat
