#include "common/posture/tools.h"

namespace quorvi::posture {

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

UtcTime PostureTools::now() const { return clock ? clock->now_utc() : system_clock()->now_utc(); }

Result<ProcessOutcome> run_listing(const PostureTools& tools, const std::filesystem::path& program,
                                   std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.capture_output = true;
  spec.stdin_data = std::string();
  spec.timeout = tools.listing_limit;
  Result<ProcessOutcome> outcome = tools.runner->run(spec);
  if (!outcome) return propagate(outcome);
  if (outcome->timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(tools.listing_limit).count();
    return fail(program.string() + " did not finish within " + std::to_string(seconds) +
                " s; its process group was killed");
  }
  return outcome;
}

}  // namespace quorvi::posture
