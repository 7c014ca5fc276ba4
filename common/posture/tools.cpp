/*
 * Assembles the tools the posture collectors share from a system layout, and runs listing programs
 * under the listing limit. A run that timed out becomes an error naming the program and the limit
 * in seconds; a finished run is returned whatever its exit status.
 */
#include "common/posture/tools.h"

namespace quorvi::posture {

namespace {

// "300" for 300 s, "0.3" for 300 ms.
std::string seconds_text(std::chrono::milliseconds limit) {
  std::string text = std::to_string(limit.count() / 1000);
  if (const auto ms = limit.count() % 1000; ms != 0) {
    // Adding 1000 pads the remainder to three digits before the leading 1 is cut: 1050 ms gives
    // "050", trimmed to "05", so "1.05".
    std::string fraction = std::to_string(1000 + ms).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

}  // namespace

PostureTools PostureTools::from_layout(const SystemLayout& layout, std::shared_ptr<ProcessRunner> runner,
                                       std::shared_ptr<SystemInfo> system_info,
                                       std::shared_ptr<const Clock> clock) {
  PostureTools tools;
  tools.runner = std::move(runner);
  tools.softwareupdate = layout.softwareupdate;
  tools.system_profiler = layout.system_profiler;
  tools.sysctl = layout.sysctl;
  tools.system_info = std::move(system_info);
  tools.clock = std::move(clock);
  return tools;
}

// Without an injected clock the system clock is used.
UtcTime PostureTools::now() const { return clock ? clock->now_utc() : system_clock()->now_utc(); }

Result<ProcessOutcome> run_listing(const PostureTools& tools, const std::filesystem::path& program,
                                   std::vector<std::string> args) {
  ProcessSpec job;
  job.program = program;
  job.args = std::move(args);
  job.capture_output = true;
  job.stdin_data = std::string();
  job.timeout = tools.listing_limit;
  Result<ProcessOutcome> outcome = tools.runner->run(job);
  if (!outcome) return propagate(outcome);
  if (outcome->timed_out) {
    return fail(program.string() + " did not finish within " + seconds_text(tools.listing_limit) +
                " s; its process group was killed");
  }
  return outcome;
}

}  // namespace quorvi::posture
