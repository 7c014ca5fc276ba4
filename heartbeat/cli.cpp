#include "heartbeat/cli.h"

#include <CLI/CLI.hpp>
#include <string>
#include <utility>

#include "common/platform/launchd.h"

namespace quorvi::heartbeat {
namespace {

constexpr std::string_view kMissingSubcommand = "a subcommand is required but one was not provided";

struct SubcommandName {
  Subcommand subcommand;
  const char* name;
  const char* help;
};

constexpr SubcommandName kSubcommands[] = {
    {Subcommand::kRun, "run", "Run the service in the foreground"},
    {Subcommand::kService, "service", "Run as the launchd daemon (same as run)"},
    {Subcommand::kInstall, "install", "Install and load the launchd job"},
    {Subcommand::kUninstall, "uninstall", "Unload the launchd job and remove its plist"},
    {Subcommand::kStart, "start", "Start the launchd job"},
    {Subcommand::kStop, "stop", "Restart the running daemon (launchd starts it again)"},
};

int refuse(const CLI::App& app, std::string_view message, std::ostream& err) {
  err << "error: " << message << "\n\n" << app.help();
  return kExitUsage;
}

Status run_subcommand(Subcommand subcommand, const SystemLayout& layout, ProcessRunner& runner,
                      std::ostream& out, const AgentBody& agent) {
  switch (subcommand) {
    case Subcommand::kRun:
    case Subcommand::kService:
      return agent();
    case Subcommand::kInstall:
      return launchd_install(layout, runner, kServiceName, kServiceDescription, out);
    case Subcommand::kUninstall:
      return launchd_uninstall(layout, runner, kServiceName, out);
    case Subcommand::kStart:
      return launchd_start(layout, runner, kServiceName, out);
    case Subcommand::kStop:
      return launchd_stop(layout, runner, kServiceName, out);
  }
  return fail("unknown subcommand");
}

}  // namespace

std::expected<Cli, int> Cli::parse(int argc, const char* const argv[], std::ostream& out, std::ostream& err) {
  CLI::App app{std::string(kCommandDescription), std::string(kCommandName)};
  app.require_subcommand(0, 1);
  for (const auto& entry : kSubcommands) app.add_subcommand(entry.name, entry.help);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e, out, err);
    return std::unexpected(kExitSuccess);
  } catch (const CLI::CallForAllHelp& e) {
    app.exit(e, out, err);
    return std::unexpected(kExitSuccess);
  } catch (const CLI::ParseError& e) {
    return std::unexpected(refuse(app, e.what(), err));
  }

  const auto chosen = app.get_subcommands();
  if (chosen.empty()) return std::unexpected(refuse(app, kMissingSubcommand, err));
  for (const auto& entry : kSubcommands) {
    if (chosen.front()->get_name() == entry.name) return Cli{entry.subcommand};
  }
  return std::unexpected(refuse(app, "unknown subcommand " + chosen.front()->get_name(), err));
}

int run_cli(int argc, const char* const argv[], const SystemLayout& layout, ProcessRunner& runner,
            std::ostream& out, std::ostream& err, const AgentBody& agent) {
  std::expected<Cli, int> cli = Cli::parse(argc, argv, out, err);
  if (!cli) return cli.error();

  if (Status done = run_subcommand(cli->subcommand, layout, runner, out, agent); !done) {
    err << "Error: " << done.error().report() << "\n";
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace quorvi::heartbeat
