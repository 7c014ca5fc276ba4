// tessarin-dlp: the DLP enforcement daemon, and the management of its launchd job.
#include <iostream>

#include "common/platform/process_runner.h"
#include "common/platform/system_layout.h"
#include "tessarin-dlp/cli.h"
#include "tessarin-dlp/daemon.h"

int main(int argc, char** argv) {
  const quorvi::SystemLayout layout = quorvi::SystemLayout::standard();
  const auto runner = quorvi::make_system_process_runner();
  return quorvi::dlp::run_dlp_cli(argc, argv, layout, *runner, std::cout, std::cerr,
                                  [] { return quorvi::dlp::dlp_main(); });
}
