/*
 * Helpers for the DLP end-to-end tests: the config sections to append to the sandbox's config, a
 * substring counter, and a DlpDaemon that installs the binary once, then starts, stops and reads
 * the logs of it in its sandbox. log_text joins every "tessarin-dlp.log." file, so counts add up
 * over the runs whose files remain.
 */
#include "tests/e2e/dlp_scenario.h"

#include <thread>

#include "tests/support/temp_dir.h"

namespace quorvi::test {

std::string dlp_config_sections() {
  return "\n[tessarin_dlp]\nenabled = true\n\n[tessarin_dlp.network]\nenabled = true\n"
         "blocked_domains = [\"exfil.example\"]\nipv6_block = true\ndisable_browser_doh = true\n";
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  // Each search resumes past the whole match, so overlaps count once: "aa" in "aaa" gives 1.
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

DlpDaemon::DlpDaemon(const std::filesystem::path& root, const std::filesystem::path& runner,
                     const std::filesystem::path& standins, const std::filesystem::path& binary)
    : root_(root), sandbox_(root, runner, standins) {
  sandbox_.install(binary, kDlpInstallPath);
}

void DlpDaemon::start(std::optional<mode_t> umask) {
  sandbox_.start({std::string(kDlpInstallPath), "run"}, root_ / "tessarin-dlp.out", umask);
}

int DlpDaemon::stop(int signal) { return sandbox_.stop(signal); }

std::string DlpDaemon::log_text() const {
  std::string all;
  std::error_code ec;
  // With the error_code form, a missing logs directory yields an empty string instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(sandbox_.host_path("/opt/quorvi/logs"), ec)) {
    if (entry.path().filename().string().starts_with("tessarin-dlp.log.")) all += read_file(entry.path());
  }
  return all;
}

bool DlpDaemon::wait_for_log(std::string_view text, std::size_t count, std::chrono::seconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Polls every 50 ms; true once `count` occurrences exist, false only after the deadline.
  while (count_of(log_text(), text) < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace quorvi::test
