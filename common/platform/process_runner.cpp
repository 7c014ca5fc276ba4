#include "common/platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

extern char** environ;

namespace quorvi {

std::string ProcessOutcome::status_text() const {
  return exit_code ? "Some(" + std::to_string(*exit_code) + ")" : std::string("None");
}

namespace {

using Clock = std::chrono::steady_clock;

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno).context("create pipe"));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// What the child reports through the exec-error pipe before it gives up.
struct StartFailure {
  int stage;  // kStageChdir or kStageExec
  int err;
};
constexpr int kStageChdir = 1;
constexpr int kStageExec = 2;

// Writes to a pipe whose reader may be gone without letting SIGPIPE end this process:
// the signal is blocked on this thread for the write and a signal it raised is consumed.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

// Where one captured stream goes: the bytes kept (at most `cap`), the count of all bytes, and
// the first read error met.
struct StreamSink {
  std::string& kept;
  std::uint64_t& total;
  std::size_t cap;
  std::optional<Error>& read_error;
};

// Reads what is available now; closes the descriptor at end of file or on an error, which it
// keeps in the sink's `read_error`. Bytes beyond the sink's cap are read and dropped, so a
// chatty program neither stalls nor grows this process.
void drain(Fd& fd, const StreamSink& sink) {
  char buf[65536];
  while (fd.open()) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      sink.total += got;
      const std::size_t room = sink.kept.size() < sink.cap ? sink.cap - sink.kept.size() : 0;
      sink.kept.append(buf, std::min(got, room));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      if (n < 0 && !sink.read_error) sink.read_error = Error::from_errno(errno);
      fd.reset();
    }
  }
}

// The child's environment: the inherited one with the extra variables set over it.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool overridden =
        std::any_of(extra.begin(), extra.end(), [&](const auto& kv) { return kv.first == name; });
    if (!overridden) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

class SystemProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutcome> run(const ProcessSpec& job) override;
};

Result<ProcessOutcome> SystemProcessRunner::run(const ProcessSpec& job) {
  const std::string program = job.program.string();
  auto start_error = [&](std::string reason) { return fail("failed to start " + program + ": " + reason); };

  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> arg_storage;
  arg_storage.push_back(program);
  arg_storage.insert(arg_storage.end(), job.args.begin(), job.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = child_environment(job.extra_env);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string working_dir = job.working_dir ? job.working_dir->string() : std::string();

  auto status_pipe = make_pipe();
  if (!status_pipe) return start_error(status_pipe.error().report());
  Pipe out, err, in;
  if (job.capture_output) {
    auto o = make_pipe();
    auto e = make_pipe();
    if (!o) return start_error(o.error().report());
    if (!e) return start_error(e.error().report());
    out = std::move(*o);
    err = std::move(*e);
  }
  // Input is fed through a pipe; a captured run without input reads the null device.
  const bool pipe_stdin = job.stdin_data.has_value();
  Fd null_stdin;
  if (pipe_stdin) {
    auto i = make_pipe();
    if (!i) return start_error(i.error().report());
    in = std::move(*i);
  } else if (job.capture_output) {
    null_stdin = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_stdin.open()) return start_error(Error::from_errno(errno).context("open /dev/null").report());
  }

  pid_t pid = ::fork();
  if (pid < 0) return start_error(Error::from_errno(errno).what());
  if (pid == 0) {
    // Own process group, so that a timeout can end the whole tree at once.
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (pipe_stdin) ::dup2(in.read.get(), STDIN_FILENO);
    if (null_stdin.open()) ::dup2(null_stdin.get(), STDIN_FILENO);
    if (job.capture_output) {
      ::dup2(out.write.get(), STDOUT_FILENO);
      ::dup2(err.write.get(), STDERR_FILENO);
    }
    StartFailure failure{kStageExec, 0};
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) {
      failure = {kStageChdir, errno};
    } else {
      ::execve(argv[0], argv.data(), envp.data());
      failure.err = errno;
    }
    [[maybe_unused]] ssize_t ignored = ::write(status_pipe->write.get(), &failure, sizeof failure);
    ::_exit(127);
  }

  // Both sides set the group, so that it exists whichever runs first.
  ::setpgid(pid, pid);
  status_pipe->write.reset();
  out.write.reset();
  err.write.reset();
  in.read.reset();
  null_stdin.reset();

  // The exec closes the status pipe; a report on it means the program never ran.
  StartFailure failure{};
  ssize_t got;
  do {
    got = ::read(status_pipe->read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string reason = Error::from_errno(failure.err).what();
    if (failure.stage == kStageChdir) reason = "cannot enter " + working_dir + ": " + reason;
    return start_error(reason);
  }

  ProcessOutcome outcome;
  const std::size_t cap = job.max_output_bytes.value_or(std::numeric_limits<std::size_t>::max());
  const StreamSink out_sink{outcome.stdout_text, outcome.stdout_bytes, cap, outcome.read_error};
  const StreamSink err_sink{outcome.stderr_text, outcome.stderr_bytes, cap, outcome.read_error};
  for (Fd* fd : {&out.read, &err.read, &in.write}) {
    if (fd->open()) set_nonblocking(fd->get());
  }
  std::string_view input = job.stdin_data ? std::string_view(*job.stdin_data) : std::string_view();
  if (input.empty()) in.write.reset();

  // pidfd tells when the child ends; without it the loop checks on a short tick. (Called
  // through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.)
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  constexpr int kFallbackTickMs = 10;
  std::optional<Clock::time_point> deadline;
  if (job.timeout) deadline = Clock::now() + *job.timeout;

  bool reaped = false;
  bool killed = false;
  bool status_known = true;
  int wait_status = 0;
  auto try_reap = [&] {
    if (reaped) return;
    pid_t r;
    do {
      r = ::waitpid(pid, &wait_status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      reaped = true;
    } else if (r < 0 && errno == ECHILD) {
      // Someone else reaped it (SIGCHLD ignored): its status is unknown, not a success.
      outcome.wait_error = Error::from_errno(ECHILD);
      reaped = true;
      status_known = false;
    }
  };

  while (!reaped || out.read.open() || err.read.open()) {
    if (killed && reaped) {
      // What is left belongs to processes that escaped the group: take what is there now.
      drain(out.read, out_sink);
      drain(err.read, err_sink);
      break;
    }
    std::vector<pollfd> fds;
    auto watch = [&](const Fd& fd, short events) {
      if (fd.open()) fds.push_back({fd.get(), events, 0});
    };
    watch(out.read, POLLIN);
    watch(err.read, POLLIN);
    watch(in.write, POLLOUT);
    if (!reaped) watch(pidfd, POLLIN);

    int wait_ms = -1;
    if (!reaped && !pidfd.open()) wait_ms = kFallbackTickMs;
    if (deadline && !killed) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      left = std::max<decltype(left)>(left, 0);
      wait_ms = wait_ms < 0 ? static_cast<int>(std::min<decltype(left)>(left, 1 << 30))
                            : std::min(wait_ms, static_cast<int>(std::min<decltype(left)>(left, 1 << 30)));
    }
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
      // The program can no longer be watched: it must not run on unseen, nor stay a zombie.
      outcome.wait_error = Error::from_errno(errno);
      ::kill(-pid, SIGKILL);
      if (!reaped) {
        pid_t r;
        do {
          r = ::waitpid(pid, &wait_status, 0);
        } while (r < 0 && errno == EINTR);
        if (r != pid) status_known = false;
      }
      reaped = true;
      break;
    }

    drain(out.read, out_sink);
    drain(err.read, err_sink);
    while (in.write.open() && !input.empty()) {
      ssize_t n = write_without_sigpipe(in.write.get(), input.data(), input.size());
      if (n > 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        break;
      } else {
        in.write.reset();  // the child stopped reading: the rest of the input is dropped
      }
    }
    if (input.empty()) in.write.reset();

    try_reap();
    if (deadline && !killed && Clock::now() >= *deadline) {
      ::kill(-pid, SIGKILL);
      killed = true;
      outcome.timed_out = true;
    }
  }
  in.write.reset();

  if (!status_known) {
    // Neither an exit code nor a signal can be reported.
  } else if (WIFEXITED(wait_status)) {
    outcome.exit_code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    outcome.term_signal = WTERMSIG(wait_status);
  }
  return outcome;
}

}  // namespace

std::shared_ptr<ProcessRunner> make_system_process_runner() {
  return std::make_shared<SystemProcessRunner>();
}

}  // namespace quorvi
