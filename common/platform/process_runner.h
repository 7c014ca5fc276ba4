// Runs external programs with explicit argument lists, never through a shell.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quorvi {

struct ProcessSpec {
  std::filesystem::path program;  // absolute path
  std::vector<std::string> args;  // without the program name
  // Capture standard output and error; otherwise both are inherited.
  bool capture_output = false;
  // Text fed to standard input; nullopt inherits standard input (or reads the null device
  // when capturing).
  std::optional<std::string> stdin_data;
  std::optional<std::filesystem::path> working_dir;
  // Extra environment variables set on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // When set, the child's whole process group is killed once this much time has passed.
  std::optional<std::chrono::milliseconds> timeout;
  // When set, at most this many bytes of each captured stream are kept; the rest is read and
  // dropped (so the program never stalls on a full pipe), and only counted.
  std::optional<std::size_t> max_output_bytes;
};

struct ProcessOutcome {
  std::optional<int> exit_code;    // nullopt when ended by a signal
  std::optional<int> term_signal;  // the signal that ended it
  bool timed_out = false;
  // The system's error when watching the running program failed (poll() itself failed): the
  // process group was then killed and the child reaped, so nothing is left running.
  std::optional<Error> wait_error;
  // Reading its captured output failed: the texts hold what was read before.
  std::optional<Error> read_error;
  std::string stdout_text;  // raw bytes, when captured (at most max_output_bytes each)
  std::string stderr_text;
  // Every byte the program wrote to each captured stream, kept or not.
  std::uint64_t stdout_bytes = 0;
  std::uint64_t stderr_bytes = 0;
  bool success() const { return exit_code && *exit_code == 0; }
  // "Some(n)" for an exit code n, "None" for a program ended by a signal.
  std::string status_text() const;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts the program and waits for it. An error means it could not be started
  // (the message names the program and the system's reason).
  virtual Result<ProcessOutcome> run(const ProcessSpec& job) = 0;
};

// The real runner: fork/exec in a new process group, output read concurrently with the wait.
std::shared_ptr<ProcessRunner> make_system_process_runner();

}  // namespace quorvi
