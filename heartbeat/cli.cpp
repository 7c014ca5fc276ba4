/*
 * Binds the heartbeat program's names to the shared service command line: both parsing and running
 * pass kHeartbeatProgram to the common service CLI.
 */
#include "heartbeat/cli.h"

namespace quorvi::heartbeat {

std::expected<Cli, int> Cli::parse(int argc, const char* const argv[], std::ostream& out, std::ostream& err) {
  std::expected<ServiceSubcommand, int> subcommand =
      parse_service_cli(kHeartbeatProgram, argc, argv, out, err);
  // The parser's exit status (help or usage) is passed on unchanged.
  if (!subcommand) return std::unexpected(subcommand.error());
  return Cli{*subcommand};
}

int run_cli(int argc, const char* const argv[], const SystemLayout& layout, ProcessRunner& runner,
            std::ostream& out, std::ostream& err, const AgentBody& agent) {
  return run_service_cli(kHeartbeatProgram, argc, argv, layout, runner, out, err, agent);
}

}  // namespace quorvi::heartbeat
