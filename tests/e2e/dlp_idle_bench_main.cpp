// Resident memory of the idle tessarin-dlp beside the idle quorvi-heartbeat, both real
// binaries in the sandbox (root; about 60 s). A manual benchmark: build it in a release tree.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "tests/e2e/dlp_scenario.h"
#include "tests/e2e/scenario.h"
#include "tests/support/temp_dir.h"

namespace {

// A "Name:   123 kB" line of /proc/PID/status, in KiB.
std::optional<long> status_kib(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvi::test;
  using namespace std::chrono_literals;
  const std::filesystem::path root = argc > 1 ? argv[1] : "/tmp/quorvi-dlp-idle-bench";
  if (auto why = Sandbox::unavailable_reason(QUORVI_SANDBOX_RUNNER)) {
    std::cerr << "dlp idle bench: " << *why << std::endl;
    return 77;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  int status = 1;
  const ScenarioPaths paths{QUORVI_HEARTBEAT_BINARY, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR, root};
  run_heartbeat_scenario(paths, 2, nullptr, [&](std::optional<pid_t> heartbeat) {
    DlpDaemon dlp(root, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR, QUORVI_DLP_BINARY);
    dlp.sandbox().write("/opt/quorvi/config.toml", [&] {
      std::ifstream in(dlp.sandbox().host_path("/opt/quorvi/config.toml"));
      return std::string(std::istreambuf_iterator<char>(in), {});
    }() + dlp_config_sections());
    dlp.start();
    if (!heartbeat || !dlp.wait_for_log("DoH block applied", 1, 60s)) return;
    std::this_thread::sleep_for(20s);  // two reload ticks would come every 60 s; the daemon is idle
    const std::optional<pid_t> daemon = dlp.sandbox().find_process("tessarin-dlp");
    if (!daemon) return;
    std::cout << "idle resident memory (VmRSS, KiB): tessarin-dlp "
              << status_kib(*daemon, "VmRSS").value_or(-1) << " (threads "
              << status_kib(*daemon, "Threads").value_or(-1) << "), quorvi-heartbeat "
              << status_kib(*heartbeat, "VmRSS").value_or(-1) << " (threads "
              << status_kib(*heartbeat, "Threads").value_or(-1) << ")" << std::endl;
    dlp.stop();
    status = 0;
  });
  return status;
}
