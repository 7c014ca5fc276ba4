// A ProcessRunner for tests: records every ProcessSpec it is given and answers from a script
// instead of starting anything.
//
//   FakeProcessRunner runner;
//   runner.answer(layout.launchctl, {"bootstrap"}, FakeProcessRunner::exited(5));
//   runner.fail_to_start(layout.pfctl, {}, "No such file or directory (os error 2)");
//   ... code under test ...
//   EXPECT_EQ(runner.arg_lists(), (std::vector<std::vector<std::string>>{{"bootstrap", ...}}));
//
// A call gets the answer of the most recently added rule that matches it, so a test can
// override an earlier, broader rule; a call that no rule matches exits with status 0.
// Safe to call from several threads.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/platform/process_runner.h"

namespace quorvi::test {

class FakeProcessRunner : public ProcessRunner {
 public:
  using Handler = std::function<Result<ProcessOutcome>(const ProcessSpec&)>;

  // A rule matches a call when the program is equal (any program when nullopt) and the
  // call's arguments begin with `args_prefix` (an empty prefix matches every call).
  void on(std::optional<std::filesystem::path> program, std::vector<std::string> args_prefix,
          Handler handler);
  // Answers matching calls with `outcome`.
  void answer(std::optional<std::filesystem::path> program, std::vector<std::string> args_prefix,
              ProcessOutcome outcome);
  // Matching calls fail to start, with `message` as the error.
  void fail_to_start(std::optional<std::filesystem::path> program, std::vector<std::string> args_prefix,
                     std::string message);

  Result<ProcessOutcome> run(const ProcessSpec& job) override;

  // Everything recorded, in call order.
  std::vector<ProcessSpec> calls() const;
  // The argument lists of the calls, in order (without the program).
  std::vector<std::vector<std::string>> arg_lists() const;
  // The argument lists of the calls to one program.
  std::vector<std::vector<std::string>> arg_lists(const std::filesystem::path& program) const;
  // Each call as one line: the program, then its arguments, separated by single spaces.
  std::vector<std::string> command_lines() const;
  void clear_calls();

  // Outcomes to script with.
  static ProcessOutcome exited(int code, std::string stdout_text = {}, std::string stderr_text = {});
  static ProcessOutcome killed_by(int signal);

 private:
  struct Rule {
    std::optional<std::filesystem::path> program;
    std::vector<std::string> args_prefix;
    Handler handler;
  };

  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<ProcessSpec> calls_;
};

}  // namespace quorvi::test
