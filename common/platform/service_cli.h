// The command line that both daemons share: the daemon itself (`run`, `service`) and the
// management of its launchd job (`install`, `uninstall`, `start`, `stop`). Each program
// gives its own names; the parsing, the dispatch and the exit statuses are the same.
#pragma once

#include <expected>
#include <functional>
#include <ostream>
#include <string_view>

#include "common/error.h"
#include "common/platform/process_runner.h"
#include "common/platform/system_layout.h"

namespace quorvi {

enum class ServiceSubcommand { kRun, kService, kInstall, kUninstall, kStart, kStop };

// Exit statuses the command line ends with.
inline constexpr int kServiceExitSuccess = 0;
inline constexpr int kServiceExitFailure = 1;
inline constexpr int kServiceExitUsage = 2;

// What names a program and its launchd job.
struct ServiceProgram {
  std::string_view command_name;         // shown in the help text
  std::string_view about;                // the help text's first line
  std::string_view service_name;         // the job's label is "com.quorvi.<service_name>"
  std::string_view service_description;  // written into the job's plist
};

// Parses the process arguments (argv[0] is the program). When the parser itself ends the
// program, it has written its text (help to `out`, the refusal and usage to `err`) and the
// exit status is returned instead: success for help, usage for a refused line (also for a
// line without any subcommand).
std::expected<ServiceSubcommand, int> parse_service_cli(const ServiceProgram& program, int argc,
                                                        const char* const argv[], std::ostream& out,
                                                        std::ostream& err);

// The program's main body: parses the arguments and runs the subcommand (`daemon` for run
// and service). Returns the process exit status; a failure of the subcommand is written to
// `err` as "Error: " and its report.
int run_service_cli(const ServiceProgram& program, int argc, const char* const argv[],
                    const SystemLayout& layout, ProcessRunner& runner, std::ostream& out, std::ostream& err,
                    const std::function<Status()>& daemon);

}  // namespace quorvi
