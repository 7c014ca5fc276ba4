/*
 * Turns a daemon's argument vector into one of six subcommands and runs it. parse_service_cli
 * builds a CLI11 parser from the kSubcommands table plus a hidden `help` subcommand. It returns
 * either the chosen subcommand or, when parsing has already ended the program (help printed, line
 * refused), the exit status to use. run_service_cli calls it first, and only for a subcommand does
 * it go on to run_subcommand, which sends run and service to the caller's daemon callback and the
 * other four to the launchd functions.
 */
#include "common/platform/service_cli.h"

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "common/platform/launchd.h"

namespace quorvi {
namespace {

constexpr std::string_view kMissingSubcommand = "a subcommand is required but one was not provided";
constexpr std::string_view kHelpSubcommand = "help";
constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand";

// One row of the table that ties each enumerator to its command-line word and help line; the
// registration and the lookup of the chosen name in parse_service_cli both read these rows.
struct SubcommandName {
  ServiceSubcommand subcommand;
  const char* name;
  const char* help;
};

constexpr SubcommandName kSubcommands[] = {
    {ServiceSubcommand::kRun, "run", "Run the service in the foreground"},
    {ServiceSubcommand::kService, "service", "Run as the launchd daemon (same as run)"},
    {ServiceSubcommand::kInstall, "install", "Install and load the launchd job"},
    {ServiceSubcommand::kUninstall, "uninstall", "Unload the launchd job and remove its plist"},
    {ServiceSubcommand::kStart, "start", "Start the launchd job"},
    {ServiceSubcommand::kStop, "stop", "Restart the running daemon (launchd starts it again)"},
};

// The program's own help text, whichever subcommand the parser has selected.
std::string main_help(const CLI::App& app) {
  return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
}

// Writes the message and then the full help to `err`, and gives the usage status, 2, for the
// caller to return as the unexpected value.
int refuse(const CLI::App& app, std::string_view message, std::ostream& err) {
  err << "error: " << message << "\n\n" << main_help(app);
  return kServiceExitUsage;
}

Status run_subcommand(const ServiceProgram& program, ServiceSubcommand subcommand, const SystemLayout& layout,
                      ProcessRunner& runner, std::ostream& out, const std::function<Status()>& daemon) {
  // Each enumerator has a case, so the trailing failure is reached only for a value outside them.
  switch (subcommand) {
    case ServiceSubcommand::kRun:
    case ServiceSubcommand::kService:
      return daemon();
    case ServiceSubcommand::kInstall:
      return launchd_install(layout, runner, program.service_name, program.service_description, out);
    case ServiceSubcommand::kUninstall:
      return launchd_uninstall(layout, runner, program.service_name, out);
    case ServiceSubcommand::kStart:
      return launchd_start(layout, runner, program.service_name, out);
    case ServiceSubcommand::kStop:
      return launchd_stop(layout, runner, program.service_name, out);
  }
  return fail("unknown subcommand");
}

}  // namespace

std::expected<ServiceSubcommand, int> parse_service_cli(const ServiceProgram& program, int argc,
                                                        const char* const argv[], std::ostream& out,
                                                        std::ostream& err) {
  CLI::App app{std::string(program.about), std::string(program.command_name)};
  // Zero or one subcommand: the parser accepts a bare invocation, which then reaches the explicit
  // empty check below, and that check words the refusal itself.
  app.require_subcommand(0, 1);
  for (const auto& entry : kSubcommands) app.add_subcommand(entry.name, entry.help);
  // `help` prints the help text, or the help of the subcommand it names, on standard output.
  // It is kept out of the help text's list, which names the six subcommands only.
  CLI::App* help = app.add_subcommand(std::string(kHelpSubcommand), kHelpAbout);
  help->group("");
  std::vector<std::string> topic;
  // The optional positional collects the topic word: with expected(0, 1), "prog help" leaves topic
  // empty and "prog help install" gives {"install"}.
  help->add_option("subcommand", topic, "The subcommand to describe")->expected(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e, out, err);
    return std::unexpected(kServiceExitSuccess);
  } catch (const CLI::CallForAllHelp& e) {
    app.exit(e, out, err);
    return std::unexpected(kServiceExitSuccess);
  } catch (const CLI::ParseError& e) {
    return std::unexpected(refuse(app, e.what(), err));
  }

  const auto chosen = app.get_subcommands();
  if (chosen.empty()) return std::unexpected(refuse(app, kMissingSubcommand, err));
  // "prog help stop" prints the stop subcommand's help to `out` and returns 0; "prog help bogus"
  // finds no row and is refused with status 2.
  if (chosen.front() == help) {
    if (topic.empty()) {
      out << main_help(app);
      return std::unexpected(kServiceExitSuccess);
    }
    for (const auto& entry : kSubcommands) {
      if (topic.front() == entry.name) {
        out << app.get_subcommand(entry.name)->help();
        return std::unexpected(kServiceExitSuccess);
      }
    }
    return std::unexpected(refuse(app, "unrecognized subcommand '" + topic.front() + "'", err));
  }
  // Maps the chosen name back to its enumerator through the same table it was registered from.
  for (const auto& entry : kSubcommands) {
    if (chosen.front()->get_name() == entry.name) return entry.subcommand;
  }
  return std::unexpected(refuse(app, "unknown subcommand " + chosen.front()->get_name(), err));
}

int run_service_cli(const ServiceProgram& program, int argc, const char* const argv[],
                    const SystemLayout& layout, ProcessRunner& runner, std::ostream& out, std::ostream& err,
                    const std::function<Status()>& daemon) {
  std::expected<ServiceSubcommand, int> subcommand = parse_service_cli(program, argc, argv, out, err);
  if (!subcommand) return subcommand.error();

  // Only a subcommand that ran and failed reaches here; its error report goes to `err` and the
  // process ends with status 1.
  if (Status done = run_subcommand(program, *subcommand, layout, runner, out, daemon); !done) {
    err << "Error: " << done.error().report() << "\n";
    return kServiceExitFailure;
  }
  return kServiceExitSuccess;
}

}  // namespace quorvi
