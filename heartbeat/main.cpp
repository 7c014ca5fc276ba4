// quorvi-heartbeat: the heartbeat and command service, and the management of its launchd job.
#include <iostream>

#include "common/platform/process_runner.h"
#include "common/platform/system_layout.h"
#include "heartbeat/agent.h"
#include "heartbeat/cli.h"

int main(int argc, char** argv) {
  const quorvi::SystemLayout layout = quorvi::SystemLayout::standard();
  const auto runner = quorvi::make_system_process_runner();
  return quorvi::heartbeat::run_cli(argc, argv, layout, *runner, std::cout, std::cerr,
                                    [] { return quorvi::heartbeat::agent_main(); });
}
