/*
 * Runs the tessarin-dlp command line by passing its program definition and every argument to
 * run_service_cli.
 */
#include "tessarin-dlp/cli.h"

namespace quorvi::dlp {

int run_dlp_cli(int argc, const char* const argv[], const SystemLayout& layout, ProcessRunner& runner,
                std::ostream& out, std::ostream& err, const std::function<Status()>& daemon) {
  return run_service_cli(build_dlp_cli(), argc, argv, layout, runner, out, err, daemon);
}

}  // namespace quorvi::dlp
