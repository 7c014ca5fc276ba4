// A throw-away host for end-to-end runs of the real daemons: tests/e2e/sandbox-run gives the
// process a private mount namespace and a chroot with the stand-ins of the macOS programs at
// their absolute paths. Needs root; `unavailable_reason` says why a run cannot happen here.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvi::test {

class Sandbox {
 public:
  // `root` is created and laid out on the first run; it is kept so tests can read it.
  Sandbox(std::filesystem::path root, std::filesystem::path runner, std::filesystem::path standins);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // nullopt when sandboxes can be made here; else the reason (not root, no namespaces...).
  static std::optional<std::string> unavailable_reason(const std::filesystem::path& runner);

  // The host path of a path inside the sandbox ("/var/lib/quorvi" -> root/var/lib/quorvi).
  std::filesystem::path host_path(const std::filesystem::path& inside) const;

  // Writes a file inside the sandbox with the given mode, creating its directories.
  void write(const std::filesystem::path& inside, const std::string& content, mode_t mode = 0644) const;
  // Copies an executable from the host into the sandbox.
  void install(const std::filesystem::path& host_file, const std::filesystem::path& inside) const;
  // Adds a PEM certificate to the sandbox's system trust bundle.
  void trust_certificate(const std::string& pem) const;

  // Runs a command to completion inside the sandbox; returns its exit status. `umask`, when
  // given, is the umask the command starts with (else the caller's).
  int run(const std::vector<std::string>& command, std::optional<mode_t> umask = std::nullopt) const;
  // Starts a long-running command inside the sandbox, its output going to `log_file` on the
  // host, with `umask` as run(). Stopped by stop() or the destructor.
  void start(const std::vector<std::string>& command, const std::filesystem::path& log_file,
             std::optional<mode_t> umask = std::nullopt);
  // `signal` (SIGTERM, as launchd sends), then SIGKILL after a grace period of 20 s; returns
  // the wait status.
  int stop(int signal = SIGTERM);
  // SIGKILL at once, as a crash or a forced end would; returns the wait status.
  int kill();
  bool running() const { return pid_ > 0; }
  // The started command's process, or one of its descendants, whose executable is named
  // `exe_name` (the runner execs its way into the command, but may fork on the way there).
  std::optional<pid_t> find_process(const std::string& exe_name) const;

 private:
  std::vector<std::string> wrap(const std::vector<std::string>& command) const;
  void prepare() const;

  std::filesystem::path root_;
  std::filesystem::path runner_;
  std::filesystem::path standins_;
  pid_t pid_ = -1;
};

}  // namespace quorvi::test
