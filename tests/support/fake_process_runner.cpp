/*
 * Records every process request and answers it from rules that tests add, without starting any
 * process. `on` stores a rule, and `answer` and `fail_to_start` wrap a fixed outcome or error in a
 * handler before passing it to `on`. `run` logs the request, picks a rule and calls its handler.
 * The query methods read the same log under the same mutex.
 */
#include "tests/support/fake_process_runner.h"

#include <algorithm>
#include <utility>

namespace quorvi::test {

void FakeProcessRunner::on(std::optional<std::filesystem::path> program, std::vector<std::string> args_prefix,
                           Handler handler) {
  std::lock_guard lock(mutex_);
  // Rules are only ever appended. `run` scans them from the back, so a later rule shadows an
  // earlier one that matches the same call.
  rules_.push_back(Rule{std::move(program), std::move(args_prefix), std::move(handler)});
}

void FakeProcessRunner::answer(std::optional<std::filesystem::path> program,
                               std::vector<std::string> args_prefix, ProcessOutcome outcome) {
  on(std::move(program), std::move(args_prefix),
     [outcome = std::move(outcome)](const ProcessSpec&) -> Result<ProcessOutcome> { return outcome; });
}

void FakeProcessRunner::fail_to_start(std::optional<std::filesystem::path> program,
                                      std::vector<std::string> args_prefix, std::string message) {
  on(std::move(program), std::move(args_prefix),
     [message = std::move(message)](const ProcessSpec&) -> Result<ProcessOutcome> { return fail(message); });
}

Result<ProcessOutcome> FakeProcessRunner::run(const ProcessSpec& job) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // The call is logged before matching, so calls answered by a failing handler still show up in
    // `calls()`.
    calls_.push_back(job);
    for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
      // A rule with no program matches any program. For example, prefix {"bootstrap"} matches
      // {"bootstrap","gui/501"} but not {} or {"bootout"}.
      if (rule->program && *rule->program != job.program) continue;
      // This size check must come first, because `std::equal` reads as many of the call's
      // arguments as the prefix has.
      if (rule->args_prefix.size() > job.args.size()) continue;
      if (!std::equal(rule->args_prefix.begin(), rule->args_prefix.end(), job.args.begin())) continue;
      // The handler is copied out so that it can run after the lock is released.
      handler = rule->handler;
      break;
    }
  }
  // Called without the lock, so a handler may itself use the runner.
  if (handler) return handler(job);
  // Calls that no rule matches succeed with exit code 0 and empty output.
  return exited(0);
}

std::vector<ProcessSpec> FakeProcessRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::vector<std::string>> FakeProcessRunner::arg_lists() const {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<std::string>> lists;
  for (const auto& call : calls_) lists.push_back(call.args);
  return lists;
}

std::vector<std::vector<std::string>> FakeProcessRunner::arg_lists(
    const std::filesystem::path& program) const {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<std::string>> lists;
  for (const auto& call : calls_) {
    if (call.program == program) lists.push_back(call.args);
  }
  return lists;
}

std::vector<std::string> FakeProcessRunner::command_lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& call : calls_) {
    std::string line = call.program.string();
    // Arguments are joined with single spaces and no quoting, so one argument that contains a
    // space looks the same as two arguments.
    for (const auto& arg : call.args) line += " " + arg;
    lines.push_back(std::move(line));
  }
  return lines;
}

void FakeProcessRunner::clear_calls() {
  std::lock_guard lock(mutex_);
  // Only the log is cleared; the rules stay in force.
  calls_.clear();
}

ProcessOutcome FakeProcessRunner::exited(int code, std::string stdout_text, std::string stderr_text) {
  ProcessOutcome outcome;
  outcome.exit_code = code;
  outcome.stdout_text = std::move(stdout_text);
  outcome.stderr_text = std::move(stderr_text);
  return outcome;
}

ProcessOutcome FakeProcessRunner::killed_by(int signal) {
  ProcessOutcome outcome;
  outcome.term_signal = signal;
  return outcome;
}

}  // namespace quorvi::test
