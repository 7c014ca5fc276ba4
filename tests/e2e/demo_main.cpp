// The demo: the real quorvi-heartbeat in the sandbox against the fake SOC, narrated.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "tests/e2e/dlp_demo.h"
#include "tests/e2e/sandbox.h"
#include "tests/e2e/scenario.h"

int main(int argc, char** argv) {
  using namespace quorvi::test;
  std::filesystem::path root = argc > 1 ? argv[1] : "/tmp/quorvi-demo";
  if (auto why = Sandbox::unavailable_reason(QUORVI_SANDBOX_RUNNER)) {
    std::cerr << "demo: " << *why << std::endl;
    return 77;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  ScenarioResult r = run_heartbeat_scenario(
      ScenarioPaths{QUORVI_HEARTBEAT_BINARY, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR, root}, 1,
      &std::cout);
  std::cout << "\nfiles the daemon changed under " << root << ":\n";
  for (const char* p : {"opt/quorvi/data/capabilities.json", "opt/quorvi/data/allowlist.json",
                        "opt/quorvi/data/capability_audit.jsonl", "opt/quorvi/data/command_nonces.json"}) {
    std::cout << "  " << p << (std::filesystem::exists(root / p) ? "" : " (missing)") << "\n";
  }
  std::cout << "  opt/quorvi/data/dlp_policy_remote.json "
            << (std::filesystem::exists(root / "opt/quorvi/data/dlp_policy_remote.json") ? "(still there)"
                                                                                         : "(deleted)")
            << "\n";
  const bool dlp_shown = show_dlp_daemon(root, std::cout);
  return r.acks_complete && dlp_shown ? 0 : 1;
}
