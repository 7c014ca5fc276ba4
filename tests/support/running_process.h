// Real processes of this host for the tests of the process lookup and of kill_process: each
// started from its own copy of a small program (with bytes of its own appended, so that no
// other process shares its digest), and the host's process table cut down to them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/files.h"
#include "common/platform/system_info.h"
#include "tests/support/fake_system_info.h"
#include "tests/support/temp_dir.h"

namespace quorvi::test {

struct RunningOptions {
  // The program is padded with zeros up to this size when it is smaller.
  std::uint64_t size = 0;
  // When set, the process runs a copy of the shell that waits for exec_next() and then runs
  // this program in its own place: the same process, another file.
  std::optional<std::filesystem::path> next;
};

class RunningProcess {
 public:
  RunningProcess(const std::filesystem::path& program, std::string_view nonce, RunningOptions options = {})
      : program_(program), next_(options.next) {
    std::filesystem::copy_file(next_ ? "/bin/sh" : "/bin/sleep", program);
    {
      std::ofstream out(program, std::ios::binary | std::ios::app);
      out << nonce;
    }
    if (std::filesystem::file_size(program) < options.size)
      std::filesystem::resize_file(program, options.size);
    bytes_ = read_file(program);
    // A socket rather than a pipe: a write to a child gone early fails instead of raising SIGPIPE.
    int ends[2] = {-1, -1};
    if (next_ && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (next_) {
        ::dup2(ends[0], 0);
        ::execl(program.c_str(), program.filename().c_str(), "-c", "read line; exec \"$0\" 600",
                next_->c_str(), static_cast<char*>(nullptr));
      } else {
        ::execl(program.c_str(), program.filename().c_str(), "600", static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    if (next_) {
      ::close(ends[0]);
      to_child_.reset(ends[1]);
    }
  }
  ~RunningProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  // Whether the child runs the program by now (its exec done), within a generous deadline.
  bool started() const { return runs(program_); }
  // Has the child run the `next` program in its own place; true once it does.
  bool exec_next() {
    if (!next_ || !to_child_ || ::send(to_child_.get(), "\n", 1, MSG_NOSIGNAL) != 1) return false;
    return runs(*next_);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  const std::filesystem::path& program() const { return program_; }
  std::string digest() const { return crypto::sha256_hex(std::string_view(bytes_)); }
  const std::string& bytes() const { return bytes_; }

 private:
  bool runs(const std::filesystem::path& file) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (std::filesystem::read_symlink(exe, ec) == file) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::filesystem::path program_;
  std::optional<std::filesystem::path> next_;
  std::string bytes_;
  pid_t pid_ = -1;
  files::UniqueFd to_child_;
};

// A real process that runs byte-identical copies of a program (other inodes) in turn, a new
// one about every millisecond (the exec_hopper test program, copied, with bytes of its own
// appended, so that no other process shares its digest, and padded with zeros up to `size`):
// the same pid and start time, another file each time.
class HoppingProcess {
 public:
  HoppingProcess(const std::filesystem::path& hopper, const std::filesystem::path& dir,
                 std::string_view nonce, int copies = 3, std::uint64_t size = 0) {
    std::filesystem::create_directories(dir);
    for (int i = 0; i < copies; ++i) {
      copies_.push_back(dir / ("hopper-" + std::to_string(i)));
      std::filesystem::copy_file(hopper, copies_.back());
      {
        std::ofstream out(copies_.back(), std::ios::binary | std::ios::app);
        out << nonce;
      }
      if (std::filesystem::file_size(copies_.back()) < size)
        std::filesystem::resize_file(copies_.back(), size);
    }
    bytes_ = read_file(copies_.front());
    // Made before the fork: the child of a process with threads allocates nothing.
    std::vector<char*> args;
    for (const auto& copy : copies_) args.push_back(const_cast<char*>(copy.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~HoppingProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HoppingProcess(const HoppingProcess&) = delete;
  HoppingProcess& operator=(const HoppingProcess&) = delete;

  // Whether it has run each of its copies by now, within a generous deadline.
  bool hopping() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
    std::vector<std::filesystem::path> left = copies_;
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      std::erase(left, std::filesystem::read_symlink(exe, ec));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return left.empty();
  }
  // Whether it ended by SIGKILL within `limit` (reaped then); false when it still runs.
  bool killed_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  std::string digest() const { return crypto::sha256_hex(std::string_view(bytes_)); }

 private:
  std::vector<std::filesystem::path> copies_;
  std::string bytes_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// This host's process table cut down to the test's own children (hashing every executable of
// a busy host takes seconds), read and opened by the host's own implementation.
class ChildrenOfTheTest : public FakeSystemInfo {
 public:
  std::vector<ProcessEntry> processes() override {
    std::vector<ProcessEntry> mine;
    for (ProcessEntry& entry : host_->processes()) {
      if (std::ranges::find(children, entry.pid) != children.end()) mine.push_back(std::move(entry));
    }
    return mine;
  }
  Result<files::UniqueFd> open_process_executable(std::int32_t pid) override {
    return host_->open_process_executable(pid);
  }
  std::optional<std::uint64_t> process_start_time(std::int32_t pid) override {
    return host_->process_start_time(pid);
  }
  std::vector<std::int32_t> children;

 private:
  std::shared_ptr<SystemInfo> host_ = make_host_system_info();
};

}  // namespace quorvi::test
