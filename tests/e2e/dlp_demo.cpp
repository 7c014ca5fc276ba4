/*
 * Runs the DLP daemon in a sandbox and shows the block it adds to the hosts file and the anchor it
 * hooks into pf.conf. It then checks that stopping with SIGTERM removes the hosts block.
 */
#include "tests/e2e/dlp_demo.h"

#include <sstream>
#include <string>

#include "tests/e2e/dlp_scenario.h"
#include "tests/support/temp_dir.h"

namespace quorvi::test {

bool show_dlp_daemon(const std::filesystem::path& root, std::ostream& out) {
  using namespace std::chrono_literals;
  DlpDaemon dlp(root, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR, QUORVI_DLP_BINARY);
  Sandbox& box = dlp.sandbox();
  // Appends the DLP sections to the configuration already in the sandbox, keeping the earlier
  // settings.
  box.write("/opt/quorvi/config.toml",
            read_file(box.host_path("/opt/quorvi/config.toml")) + dlp_config_sections());
  // Seeding pf.conf with "pass all" lets the first eight characters printed after stop show
  // whether it was put back.
  box.write("/etc/pf.conf", "pass all\n");
  out << "\nstarted tessarin-dlp run (blocked domain exfil.example, DNS-over-HTTPS block on)" << std::endl;
  dlp.start();
  // Waits up to 60 seconds for one occurrence of this log line; on timeout it prints the log and
  // stops the daemon.
  if (!dlp.wait_for_log("DoH block applied: browser policies + 6 firewall rules", 1, 60s)) {
    out << "tessarin-dlp did not apply its block:\n" << dlp.log_text();
    dlp.stop();
    return false;
  }
  const std::string hosts = read_file(dlp.hosts_file());
  const auto begin = hosts.find("# BEGIN Quorvi DLP");
  out << "its block in /etc/hosts:\n";
  // Prints from the marker to the end of the file; without the marker nothing is printed.
  std::istringstream lines(begin == std::string::npos ? std::string() : hosts.substr(begin));
  for (std::string line; std::getline(lines, line);) out << "  " << line << "\n";
  out << "pf.conf hooks its DoH anchor: "
      << (read_file(box.host_path("/etc/pf.conf")).find("quorvi-doh-block") != std::string::npos ? "yes"
                                                                                                 : "no")
      << "\n";

  dlp.stop();
  const bool gone = read_file(dlp.hosts_file()).find("# BEGIN Quorvi DLP") == std::string::npos;
  out << "after SIGTERM: tessarin-dlp logged \"Shutdown\" " << count_of(dlp.log_text(), "Shutdown")
      << " time(s); its hosts block is " << (gone ? "removed" : "STILL THERE") << "; pf.conf is back to \""
      << read_file(box.host_path("/etc/pf.conf")).substr(0, 8) << "\"" << std::endl;
  // The result needs the marker present while running and gone after stop; the pf.conf findings
  // are only printed.
  return begin != std::string::npos && gone;
}

}  // namespace quorvi::test
