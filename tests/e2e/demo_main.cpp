// The demo: the real quorvi-heartbeat in the sandbox against the fake SOC, narrated.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "tests/e2e/daemon_session.h"
#include "tests/e2e/dlp_demo.h"
#include "tests/e2e/sandbox.h"
#include "tests/e2e/scenario.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quorvi::test;

// Prints a header with the path as seen inside the sandbox, then the contents read through the
// host path, or "(absent)".
void show_file(const Sandbox& box, const std::filesystem::path& inside) {
  std::cout << "--- " << inside.string() << "\n";
  if (!std::filesystem::exists(box.host_path(inside))) {
    std::cout << "(absent)\n";
    return;
  }
  std::cout << read_file(box.host_path(inside));
}

// Prints every acknowledgement, then returns true only if exactly `expected` arrived and each has
// status "completed".
bool print_acks(const std::vector<AckRecord>& acks, std::size_t expected) {
  for (const AckRecord& a : acks)
    std::cout << "ack " << a.command_id << ": " << a.status << " — " << a.message << "\n";
  bool all = acks.size() == expected;
  for (const AckRecord& a : acks) all = all && a.status == "completed";
  return all;
}

// Signed response actions on a second sandboxed host: a blocked IP address and domain, then
// an isolation and its release, with the hosts file and the pf anchors after each.
bool response_actions(const std::filesystem::path& root) {
  std::error_code ec;
  // Clears a previous run's sandbox; ec keeps a missing directory from throwing.
  std::filesystem::remove_all(root, ec);
  std::cout << "\n== response actions on a second host, sandbox at " << root << "\n";
  HeartbeatSession session(
      ScenarioPaths{QUORVI_HEARTBEAT_BINARY, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR, root});
  Sandbox& box = session.sandbox();
  // Seeds a known hosts file before start so the block_domain change is shown against fixed
  // contents.
  box.write("/etc/hosts", "127.0.0.1\tlocalhost\n255.255.255.255\tbroadcasthost\n");
  // On failure the daemon's own output explains why; the session destructor still stops it.
  if (!session.start()) {
    std::cout << "the daemon sent no heartbeat:\n" << session.output();
    return false;
  }
  std::cout << "sending signed block_ip 203.0.113.7, block_domain tracker.example, isolate\n";
  // Three orders travel in one reply, hence 3 expected acknowledgements.
  bool ok = print_acks(session.send_signed({{"block_ip", {{"ip", "203.0.113.7"}}},
                                            {"block_domain", {{"domain", "tracker.example"}}},
                                            {"isolate"}}),
                       3);
  show_file(box, "/etc/hosts");
  show_file(box, "/etc/pf.anchors/quorvi_blocklist");
  show_file(box, "/etc/pf.anchors/quorvi_isolation");
  show_file(box, "/var/lib/quorvi/blocklist.etat");
  std::cout << "\n--- pf rules loaded (pfctl stand-in)\n";
  for (const char* anchor : {"quorvi_blocklist", "quorvi_isolation"}) {
    std::cout << "anchor " << anchor << ":\n"
              << read_file(
                     box.host_path(std::filesystem::path("/var/db/quorvi-standins/pfctl-anchors") / anchor));
  }
  std::cout << "\nsending signed unisolate\n";
  // print_acks runs before `&& ok`, so the unisolate acknowledgements print even after an earlier
  // failure, which still fails the result.
  ok = print_acks(session.send_signed({{"unisolate"}}), 1) && ok;
  show_file(box, "/etc/hosts");
  show_file(box, "/etc/pf.anchors/quorvi_isolation");
  session.stop();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path root = argc > 1 ? argv[1] : "/tmp/quorvi-demo";
  // Exits with 77 when no sandbox can run, the code test harnesses commonly read as a skipped
  // test.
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
  // Only presence is reported, not contents.
  for (const char* p : {"opt/quorvi/data/capabilities.json", "opt/quorvi/data/allowlist.json",
                        "opt/quorvi/data/capability_audit.jsonl", "opt/quorvi/data/command_nonces.json"}) {
    std::cout << "  " << p << (std::filesystem::exists(root / p) ? "" : " (missing)") << "\n";
  }
  std::cout << "  opt/quorvi/data/dlp_policy_remote.json "
            << (std::filesystem::exists(root / "opt/quorvi/data/dlp_policy_remote.json") ? "(still there)"
                                                                                         : "(deleted)")
            << "\n";
  // The DLP demo reuses the same root after the heartbeat scenario.
  const bool dlp_shown = show_dlp_daemon(root, std::cout);
  // Short-circuit evaluation runs response_actions only if both earlier checks passed; its sandbox
  // sits beside the first, e.g. /tmp/quorvi-demo-response.
  return r.acks_complete && dlp_shown && response_actions(root.string() + "-response") ? 0 : 1;
}
