// The real tessarin-dlp binary in a sandbox, beside the heartbeat daemon when one runs in
// the same root: each has its own Sandbox (mount namespace) over the same files, so both
// change the one hosts file. Shared by the end-to-end test and the demo.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/e2e/sandbox.h"

namespace quorvi::test {

inline constexpr std::string_view kDlpInstallPath = "/opt/quorvi/tessarin-dlp";

// The configuration of the scenario: DLP on, network blocking with the DNS-over-HTTPS block,
// one configured domain.
std::string dlp_config_sections();

class DlpDaemon {
 public:
  // Installs the binary in the sandbox rooted at `root`.
  DlpDaemon(const std::filesystem::path& root, const std::filesystem::path& runner,
            const std::filesystem::path& standins, const std::filesystem::path& binary);

  Sandbox& sandbox() { return sandbox_; }

  // With `umask`, when given, as the daemon's umask at start.
  void start(std::optional<mode_t> umask = std::nullopt);
  // SIGTERM, as launchd sends on stop, or another `signal`; returns the wait status.
  int stop(int signal = SIGTERM);

  // Every line the daemon logged so far (all its daily files).
  std::string log_text() const;
  // Waits until `text` occurs at least `count` times in the log.
  bool wait_for_log(std::string_view text, std::size_t count, std::chrono::seconds timeout) const;
  // The host path of the sandbox's hosts file.
  std::filesystem::path hosts_file() const { return sandbox_.host_path("/etc/hosts"); }

 private:
  std::filesystem::path root_;
  Sandbox sandbox_;
};

std::size_t count_of(std::string_view text, std::string_view part);

}  // namespace quorvi::test
