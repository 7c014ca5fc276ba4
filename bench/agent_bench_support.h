// Helpers of the agent benchmarks: the fake SOC in a child process, so that the agent's CPU
// time, memory and threads are measured without the server's, and the environment of an agent
// rooted in a temporary folder that talks to it.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "heartbeat/agent.h"
#include "tests/support/fake_soc.h"
#include "tests/support/temp_dir.h"

namespace quorvi::bench {

// A FakeSoc that `serve` sets up, run by a forked child until the caller kills it; returns the
// child's pid and the server's port. Call it before any thread exists.
inline std::pair<pid_t, std::uint16_t> fake_soc_in_child(const std::function<void(test::FakeSoc&)>& serve) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    test::FakeSoc soc;
    serve(soc);
    const std::uint16_t port = soc.port();
    if (::write(fds[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) std::_Exit(1);
    ::pause();
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::uint16_t port = 0;
  if (::read(fds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) std::abort();
  ::close(fds[0]);
  return {child, port};
}

// A FakeSoc served by a forked child. Construct it at the start of main, before any thread
// exists. The child tells the parent its port, then the steady-clock time (nanoseconds) of
// every heartbeat it answers; it exits when the parent closes its end. While the file
// `reply_file` exists, every heartbeat is answered with its content instead of "{}".
class SocProcess {
 public:
  explicit SocProcess(std::filesystem::path reply_file = {}) : reply_file_(std::move(reply_file)) {
    int events[2];
    int control[2];
    if (::pipe(events) != 0 || ::pipe(control) != 0) throw std::runtime_error("SocProcess: pipe failed");
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("SocProcess: fork failed");
    if (child_ == 0) {
      ::close(events[0]);
      ::close(control[1]);
      serve(events[1], control[0], reply_file_);
    }
    ::close(events[1]);
    ::close(control[0]);
    events_ = events[0];
    control_ = control[1];
    std::uint16_t port = 0;
    if (::read(events_, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
      throw std::runtime_error("SocProcess: the server did not start");
    }
    base_url_ = "https://127.0.0.1:" + std::to_string(port);
  }
  ~SocProcess() {
    ::close(control_);
    ::close(events_);
    int status = 0;
    ::waitpid(child_, &status, 0);
    std::error_code ignored;
    if (!reply_file_.empty()) std::filesystem::remove(reply_file_, ignored);
  }
  SocProcess(const SocProcess&) = delete;
  SocProcess& operator=(const SocProcess&) = delete;

  const std::string& base_url() const { return base_url_; }
  const std::filesystem::path& reply_file() const { return reply_file_; }

  // Forgets the heartbeats reported so far.
  void drain() {
    while (next_heartbeat(std::chrono::milliseconds(0))) {
    }
  }
  // The time of the next heartbeat reported, or nullopt when none came within `timeout`.
  std::optional<std::chrono::steady_clock::time_point> next_heartbeat(std::chrono::milliseconds timeout) {
    pollfd ready{events_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    std::int64_t nanos = 0;
    if (::read(events_, &nanos, sizeof nanos) != static_cast<ssize_t>(sizeof nanos)) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos));
  }

 private:
  [[noreturn]] static void serve(int events, int control, const std::filesystem::path& reply_file) {
    {
      test::FakeSoc soc;
      // Reports are dropped rather than block the server when the parent does not read them.
      ::fcntl(events, F_SETFL, O_NONBLOCK);
      soc.on("POST", "/heartbeat", [events, reply_file](const test::SocRequest&) {
        const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        [[maybe_unused]] ssize_t written = ::write(events, &now, sizeof now);
        std::string reply = "{}";
        if (!reply_file.empty()) {
          std::ifstream in(reply_file, std::ios::binary);
          if (in) reply.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return test::SocReply{200, reply, "application/json"};
      });
      const std::uint16_t port = soc.port();
      [[maybe_unused]] ssize_t written = ::write(events, &port, sizeof port);
      char byte = 0;
      while (::read(control, &byte, 1) > 0) {
      }
    }
    ::_exit(0);
  }

  std::filesystem::path reply_file_;
  pid_t child_ = -1;
  int events_ = -1;
  int control_ = -1;
  std::string base_url_;
};

// An agent rooted in `dir`, talking to `server_url` without certificate checks, logging off.
inline heartbeat::AgentEnvironment agent_environment(const test::TempDir& dir, const std::string& server_url,
                                                     std::chrono::milliseconds cpu_sample) {
  using namespace quorvi::heartbeat;
  auto exe_dir = dir.mkdir("opt/quorvi");
  dir.write("var/lib/quorvi/nevlox-edr.key", "bench-key\n");
  dir.write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  AgentEnvironment env;
  env.layout = SystemLayout::rooted(dir.path(), exe_dir / "quorvi-heartbeat");
  env.config_context.executable_path = exe_dir / "quorvi-heartbeat";
  env.config_context.working_dir = dir.path();
  env.config_context.environment = {{"EDR__SENDER__SERVER_URL", server_url},
                                    {"EDR__SENDER__VERIFY_TLS", "false"},
                                    {"EDR__LOGGING__LEVEL", "off"}};
  env.system_info = make_host_system_info(env.layout);
  env.clock = system_clock();
  env.executor = std::make_shared<UnavailableCoreExecutor>();
  env.pass_pause = std::chrono::milliseconds(0);
  env.cpu_sample = cpu_sample;
  return env;
}

// A field of /proc/self/status as a number ("VmRSS" in KiB, "Threads").
inline double proc_status(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

// CPU time of the whole process so far.
inline std::chrono::nanoseconds process_cpu() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The server of the benchmarks, set by benchmarks_main.
inline SocProcess* soc = nullptr;

// main of a benchmark program: forks the server off before any thread starts, then runs the
// benchmarks.
inline int benchmarks_main(int argc, char** argv) {
  SocProcess server(std::filesystem::temp_directory_path() /
                    ("quorvi-bench-reply-" + std::to_string(::getpid()) + ".json"));
  soc = &server;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace quorvi::bench
