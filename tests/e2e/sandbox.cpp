#include "tests/e2e/sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvi::test {

namespace {

// `umask`, when given, is the umask the command starts with (the runner passes it on).
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path* log_file,
            std::optional<mode_t> umask = std::nullopt) {
  // The pointers borrow the strings in argv, and the trailing nullptr ends the list that execv
  // expects.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child first leads a new process group whose id is its pid, so stop and kill can signal the
  // runner and every descendant through kill(-pid_).
  if (pid == 0) {
    ::setpgid(0, 0);
    if (log_file != nullptr) {
      // O_APPEND lets a later start with the same log add to it. O_CLOEXEC closes only this
      // descriptor at exec; the dup'd copies on 1 and 2 survive. If open fails, output stays the
      // parent's.
      int fd = ::open(log_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
    }
    // Standard input comes from /dev/null so the command does not read the test's stdin.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // The umask is set after the log file is opened, so it shapes only what the command creates.
    if (umask) ::umask(*umask);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Retries waitpid when a signal interrupts it and returns the raw wait status, not the exit code;
// on any other waitpid error the status stays 0.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The parent of a process, from /proc/PID/stat (the field after the parenthesised name,
// which may itself hold spaces and parentheses).
std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The last ')' is used because the name may contain one: "12 (a) b) S 1 ..." leaves " S 1 ...",
  // giving state S and parent 1.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return parent;
}

std::string exe_name_of(pid_t pid) {
  std::error_code ec;
  // A process that is gone or unreadable yields an empty name, which matches no non-empty
  // exe_name.
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : exe.filename().string();
}

}  // namespace

Sandbox::Sandbox(std::filesystem::path root, std::filesystem::path runner, std::filesystem::path standins)
    : root_(std::move(root)), runner_(std::move(runner)), standins_(std::move(standins)) {
  prepare();
}

Sandbox::~Sandbox() {
  if (running()) stop();
}

// The probe builds a throw-away root under /tmp, runs /bin/true in it and removes it. Any non-zero
// exit or death by signal counts as refusal.
std::optional<std::string> Sandbox::unavailable_reason(const std::filesystem::path& runner) {
  if (::geteuid() != 0) return "end-to-end sandbox needs root (mount namespace, overlay, chroot)";
  if (!std::filesystem::exists(runner)) return "sandbox runner missing: " + runner.string();
  char tmpl[] = "/tmp/quorvi-sandbox-probe-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "cannot create a temporary directory";
  std::filesystem::path probe_root = tmpl;
  std::vector<std::string> cmd = {runner.string(), (probe_root / "root").string(), probe_root.string(), "--",
                                  "/bin/true"};
  int status = wait_for(spawn(cmd, nullptr));
  std::error_code ec;
  std::filesystem::remove_all(probe_root, ec);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "this machine cannot make the sandbox (mount namespace or overlay refused)";
  }
  return std::nullopt;
}

std::filesystem::path Sandbox::host_path(const std::filesystem::path& inside) const {
  // relative_path drops the leading "/"; an absolute right operand would otherwise replace root_
  // entirely.
  return root_ / inside.relative_path();
}

// An existing file is truncated. The chmod after writing sets the exact mode whatever the umask.
void Sandbox::write(const std::filesystem::path& inside, const std::string& content, mode_t mode) const {
  auto path = host_path(inside);
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

void Sandbox::install(const std::filesystem::path& host_file, const std::filesystem::path& inside) const {
  auto path = host_path(inside);
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::copy_file(host_file, path, std::filesystem::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
}

void Sandbox::trust_certificate(const std::string& pem) const {
  // Appending keeps both the bundle the runner laid out and any earlier certificates.
  std::ofstream out(host_path("/etc/ssl/certs/ca-certificates.crt"), std::ios::app);
  out << "\n" << pem << "\n";
}

std::vector<std::string> Sandbox::wrap(const std::vector<std::string>& command) const {
  std::vector<std::string> argv = {runner_.string(), root_.string(), standins_.string(), "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

void Sandbox::prepare() const {
  // The runner lays out the tree (and copies /etc) on its first use.
  if (wait_for(spawn(wrap({"/bin/true"}), nullptr)) != 0) {
    throw std::runtime_error("sandbox preparation failed under " + root_.string());
  }
}

int Sandbox::run(const std::vector<std::string>& command, std::optional<mode_t> umask) const {
  return wait_for(spawn(wrap(command), nullptr, umask));
}

void Sandbox::start(const std::vector<std::string>& command, const std::filesystem::path& log_file,
                    std::optional<mode_t> umask) {
  pid_ = spawn(wrap(command), &log_file, umask);
}

std::optional<pid_t> Sandbox::find_process(const std::string& exe_name) const {
  if (pid_ <= 0) return std::nullopt;
  // Maps each parent to its children across all of /proc, then searches breadth-first from pid_,
  // so pid_ itself is tried first and nearer descendants before deeper ones.
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Skips entries such as "self" that are not pids.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (auto parent = parent_of(pid)) children.emplace(*parent, pid);
  }
  std::deque<pid_t> queue = {pid_};
  while (!queue.empty()) {
    pid_t pid = queue.front();
    queue.pop_front();
    if (exe_name_of(pid) == exe_name) return pid;
    auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) queue.push_back(it->second);
  }
  return std::nullopt;
}

int Sandbox::stop(int signal) {
  if (pid_ <= 0) return 0;
  ::kill(-pid_, signal);
  // launchd waits 20 s (its default exit timeout) before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return kill();
}

int Sandbox::kill() {
  if (pid_ <= 0) return 0;
  ::kill(-pid_, SIGKILL);
  int status = wait_for(pid_);
  pid_ = -1;
  return status;
}

}  // namespace quorvi::test
