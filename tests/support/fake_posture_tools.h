// PostureTools for tests: the programs at their macOS paths, run by a FakeProcessRunner, with
// a FakeSystemInfo (unless another is given) and the given clock.
#pragma once

#include <memory>

#include "common/posture/tools.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/fake_system_info.h"

namespace quorvi::test {

inline posture::PostureTools fake_posture_tools(
    std::shared_ptr<FakeProcessRunner> runner, std::shared_ptr<const Clock> clock,
    std::shared_ptr<SystemInfo> info = std::make_shared<FakeSystemInfo>()) {
  posture::PostureTools tools;
  tools.runner = std::move(runner);
  tools.softwareupdate = "/usr/sbin/softwareupdate";
  tools.system_profiler = "/usr/sbin/system_profiler";
  tools.sysctl = "/usr/sbin/sysctl";
  tools.system_info = std::move(info);
  tools.clock = std::move(clock);
  return tools;
}

}  // namespace quorvi::test
