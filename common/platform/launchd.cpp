/*
 * Builds and manages launchd jobs for services named by the caller. Each job's label, its plist
 * path and its domain target all derive from the service name, so every function can address a job
 * from the name alone. launchd_install renders the plist text, writes it to the launch-daemons
 * directory and then loads it through launchctl. The other commands only run launchctl against the
 * job's domain target, and uninstall also deletes the plist. Every launchctl call goes through the
 * supplied ProcessRunner with output left uncaptured, and a message goes to `out` only after the
 * call succeeds.
 */
#include "common/platform/launchd.h"

#include <system_error>
#include <utility>
#include <vector>

#include "common/files.h"

namespace quorvi {
namespace {

namespace fs = std::filesystem;

// Plist documents name their DTD by this public identifier and address.
constexpr std::string_view kPlistDoctype =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";

// Text for the inside of an XML comment. A parser decodes no entities there, so the text is
// kept as is, except that a hyphen following another is set apart by a space: a comment may
// not hold "--".
std::string xml_comment_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each hyphen that directly follows another gets a space first, so "a--b" becomes "a- -b" and
    // "---" becomes "- - -".
    if (c == '-' && !out.empty() && out.back() == '-') out += ' ';
    out += c;
  }
  return out;
}

std::string quoted_service(std::string_view name) { return "Service '" + std::string(name) + "'"; }

ProcessSpec launchctl_call(const SystemLayout& layout, std::vector<std::string> args) {
  ProcessSpec job;
  job.program = layout.launchctl;
  job.args = std::move(args);
  job.capture_output = false;  // launchctl speaks to the operator directly
  return job;
}

// Runs launchctl; a failure to start it is returned as is, a non-zero exit as `failure`.
Status run_launchctl(const SystemLayout& layout, ProcessRunner& runner, std::vector<std::string> args,
                     const std::string& failure) {
  Result<ProcessOutcome> outcome = runner.run(launchctl_call(layout, std::move(args)));
  if (!outcome) return propagate(outcome);
  // success() needs an exit code of 0, so a launchctl killed by a signal, which has no exit code,
  // also counts as a failure.
  if (!outcome->success()) return fail(failure);
  return ok();
}

}  // namespace

std::string launchd_label(std::string_view name) { return "com.quorvi." + std::string(name); }

std::string launchd_domain_target(std::string_view name) { return "system/" + launchd_label(name); }

fs::path launchd_plist_path(const SystemLayout& layout, std::string_view name) {
  // For the name "agent" this gives "<launch_daemons_dir>/com.quorvi.agent.plist".
  return layout.launch_daemons_dir / (launchd_label(name) + ".plist");
}

// The text is read once, character by character, so the '&' of an entity written here is never
// escaped again: "a<b&c" becomes "a&lt;b&amp;c".
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

std::string launchd_plist_text(std::string_view label, const fs::path& executable, std::string_view name,
                               std::string_view description, const fs::path& log_dir) {
  const std::string n = std::string(name);
  // With the name "agent" and log_dir L, output goes to L/agent.log and errors to L/agent.err.
  const std::string stdout_path = (log_dir / (n + ".log")).string();
  const std::string stderr_path = (log_dir / (n + ".err")).string();

  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text += kPlistDoctype;
  text += "\n";
  text += "<plist version=\"1.0\">\n";
  text += "<dict>\n";
  text += "  <key>Label</key>\n";
  text += "  <string>" + xml_escape(label) + "</string>\n";
  text += "  <key>ProgramArguments</key>\n";
  text += "  <array>\n";
  text += "    <string>" + xml_escape(executable.string()) + "</string>\n";
  // The job starts the executable with the single argument "service".
  text += "    <string>service</string>\n";
  text += "  </array>\n";
  text += "  <key>RunAtLoad</key>\n";
  text += "  <true/>\n";
  text += "  <key>KeepAlive</key>\n";
  text += "  <true/>\n";
  text += "  <key>StandardOutPath</key>\n";
  text += "  <string>" + xml_escape(stdout_path) + "</string>\n";
  text += "  <key>StandardErrorPath</key>\n";
  text += "  <string>" + xml_escape(stderr_path) + "</string>\n";
  text += "  <key>EnvironmentVariables</key>\n";
  text += "  <dict>\n";
  // The variable name is a fixed constant with no XML special characters, so it is written
  // unescaped.
  text += "    <key>" + std::string(kBacktraceVariable) + "</key>\n";
  text += "    <string>1</string>\n";
  text += "  </dict>\n";
  // The spaces around the text keep a leading or trailing hyphen of the description from joining
  // the hyphens of the comment delimiters.
  text += "  <!-- " + xml_comment_text(description) + " -->\n";
  text += "</dict>\n";
  text += "</plist>\n";
  return text;
}

Status launchd_install(const SystemLayout& layout, ProcessRunner& runner, std::string_view name,
                       std::string_view description, std::ostream& out) {
  // The plist must name an absolute program to run, so install stops before touching the
  // filesystem when no path is known.
  if (!layout.executable_path || layout.executable_path->empty()) {
    return fail("cannot determine the path of the running executable");
  }
  const fs::path plist = launchd_plist_path(layout, name);
  const std::string text = launchd_plist_text(launchd_label(name), *layout.executable_path, name, description,
                                              layout.daemon_log_dir);

  // launchd opens the output files itself; without their directory the job still runs.
  std::error_code ignored;
  fs::create_directories(layout.daemon_log_dir, ignored);

  // A failed write returns before launchctl runs, so no job is ever bootstrapped from a missing or
  // stale plist.
  if (Status written = files::replace_file(plist, text); !written) {
    // The operator sees the plist and the system's reason, not the steps of the replace.
    return fail(Error(written.error().root()).context("cannot write " + plist.string()));
  }

  // Bootstrap reads the plist from its path, so it must come after the write.
  if (Status loaded = run_launchctl(layout, runner, {"bootstrap", "system", plist.string()},
                                    "launchctl bootstrap failed for " + std::string(name));
      !loaded) {
    return loaded;
  }
  out << quoted_service(name) << " installed at " << plist.string() << "\n";
  return ok();
}

Status launchd_uninstall(const SystemLayout& layout, ProcessRunner& runner, std::string_view name,
                         std::ostream& out) {
  // Not loaded, or launchctl missing: either way the plist still goes.
  (void)runner.run(launchctl_call(layout, {"bootout", launchd_domain_target(name)}));

  const fs::path plist = launchd_plist_path(layout, name);
  std::error_code ec;
  fs::remove(plist, ec);  // a missing plist is not an error
  // Only real failures reach this line, such as missing permission or a directory in the plist's
  // place.
  if (ec) return fail(Error::from_error_code(ec).context("cannot remove " + plist.string()));

  out << quoted_service(name) << " uninstalled\n";
  return ok();
}

Status launchd_start(const SystemLayout& layout, ProcessRunner& runner, std::string_view name,
                     std::ostream& out) {
  if (Status started = run_launchctl(layout, runner, {"kickstart", launchd_domain_target(name)},
                                     "launchctl kickstart failed for " + std::string(name));
      !started) {
    return started;
  }
  out << quoted_service(name) << " started\n";
  return ok();
}

Status launchd_stop(const SystemLayout& layout, ProcessRunner& runner, std::string_view name,
                    std::ostream& out) {
  // A non-zero exit from launchctl becomes the error below, and then nothing is printed.
  if (Status restarted = run_launchctl(layout, runner, {"kickstart", "-k", launchd_domain_target(name)},
                                       "launchctl kickstart -k failed for " + std::string(name));
      !restarted) {
    return restarted;
  }
  // Plists written by launchd_plist_text always set KeepAlive, so for those jobs the instance
  // comes back.
  out << quoted_service(name) << " stopped (will restart if KeepAlive=true)\n";
  return ok();
}

}  // namespace quorvi
