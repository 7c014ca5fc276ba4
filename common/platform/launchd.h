// launchd job management shared by both daemons: the naming scheme of labels, plists and
// output files, the plist document, and the launchctl calls that install, remove, start and
// restart a job. Everything here takes the service's name (and description) as arguments, so
// each daemon manages its own job and the heartbeat's service-control commands can address
// any job of the scheme.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/platform/process_runner.h"
#include "common/platform/system_layout.h"

namespace quorvi {

// "com.quorvi." followed by the service name.
std::string launchd_label(std::string_view name);

// "system/" followed by the label: the target that launchctl addresses.
std::string launchd_domain_target(std::string_view name);

// The job's plist: the launch-daemons directory joined with "com.quorvi.<name>.plist".
std::filesystem::path launchd_plist_path(const SystemLayout& layout, std::string_view name);

// The environment variable, set in the job, that turns on backtraces in error reports.
inline constexpr std::string_view kBacktraceVariable = "QUORVI_BACKTRACE";

// Text with the five XML special characters (& < > " ') replaced by their entities.
std::string xml_escape(std::string_view text);

// The whole plist document of a job that runs `executable service` at load, keeps it alive
// and sends its output to "<log_dir>/<name>.log" and "<log_dir>/<name>.err". Every value is
// XML-escaped, so no label, path, name or description can change the document's structure.
// The description sits in a comment, where entities mean nothing: it is written as is, with
// a space between two hyphens in a row, so the comment never holds "--".
std::string launchd_plist_text(std::string_view label, const std::filesystem::path& executable,
                               std::string_view name, std::string_view description,
                               const std::filesystem::path& log_dir);

// Writes the plist of the running executable's job and loads it with
// "launchctl bootstrap system <plist>". Prints "Service '<name>' installed at <plist>".
// A failed bootstrap leaves the plist in place.
Status launchd_install(const SystemLayout& layout, ProcessRunner& runner, std::string_view name,
                       std::string_view description, std::ostream& out);

// Unloads the job ("launchctl bootout system/<label>", whose outcome is ignored) and removes
// its plist when there is one. Prints "Service '<name>' uninstalled".
Status launchd_uninstall(const SystemLayout& layout, ProcessRunner& runner, std::string_view name,
                         std::ostream& out);

// "launchctl kickstart system/<label>". Prints "Service '<name>' started".
Status launchd_start(const SystemLayout& layout, ProcessRunner& runner, std::string_view name,
                     std::ostream& out);

// "launchctl kickstart -k system/<label>": kills the running instance, which launchd starts
// again at once (the job is KeepAlive). Prints "Service '<name>' stopped (will restart if
// KeepAlive=true)".
Status launchd_stop(const SystemLayout& layout, ProcessRunner& runner, std::string_view name,
                    std::ostream& out);

}  // namespace quorvi
