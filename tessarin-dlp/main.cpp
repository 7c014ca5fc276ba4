// tessarin-dlp: the DLP enforcement daemon, and the management of its launchd job.
#include <sys/stat.h>

#include <iostream>

#include "common/platform/process_runner.h"
#include "common/platform/system_layout.h"
#include "tessarin-dlp/cli.h"
#include "tessarin-dlp/daemon.h"

int main(int argc, char** argv) {
  // Whatever umask the process was started with, what it makes (state, logs, the launchd
  // plist of `install`) is never writable by group or others: modes are given "less the
  // umask", and root's files must not be open to every local user.
  ::umask(022);
  const quorvi::SystemLayout layout = quorvi::SystemLayout::standard();
  const auto runner = quorvi::make_system_process_runner();
  return quorvi::dlp::run_dlp_cli(argc, argv, layout, *runner, std::cout, std::cerr,
                                  [] { return quorvi::dlp::dlp_main(); });
}
