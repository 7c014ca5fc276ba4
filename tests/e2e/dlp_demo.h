// The DLP part of the demo: tessarin-dlp in the demo's sandbox, its hosts block, and its
// clean-up on SIGTERM.
#pragma once

#include <filesystem>
#include <ostream>

namespace quorvi::test {

// Runs tessarin-dlp in the sandbox at `root` (the heartbeat scenario's), prints its hosts
// block and what is left after SIGTERM. False when the block did not come or did not go.
bool show_dlp_daemon(const std::filesystem::path& root, std::ostream& out);

}  // namespace quorvi::test
