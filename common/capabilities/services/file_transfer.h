// The `rmm_file_transfer` capability's service: pushes a file from the SOC onto the host and
// pulls a file of the host up to the SOC.
//
// Both actions read and write as root, so they run only when command signatures are
// enforced, take absolute paths only, and refuse system locations both as written and once
// resolved. The resolved folder is then reached from "/" without following any link, and the
// file is acted on through descriptors only (never through a link at its name, never
// blocking on a FIFO). A push streams the download into an anonymous temporary file (bounded
// memory, digest computed on the way); only once the body is accepted are missing folders
// made, one at a time, and the bytes put in a fresh temporary file beside the target that is
// renamed into place. A refused push leaves nothing behind.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/capabilities/service.h"
#include "common/host/soc_endpoint.h"

namespace quorvi {

inline constexpr std::uint64_t kDefaultTransferCap = 16777216;  // 16 MiB
inline constexpr std::uint64_t kMaxTransferCap = 268435456;     // 256 MiB
inline constexpr std::string_view kPushTempExtension = "quorvi.tmp";

// The size cap of `max_bytes`: an optional "+" then decimal digits that fit in 64 bits;
// anything else (or nothing) gives 16 MiB. Not clamped: a value above 256 MiB is refused later.
std::uint64_t parse_max_bytes(const std::optional<std::string>& text);

// The textual checks of a `local_path`: absolute, no ".." component, no forbidden system
// root (compared lower-cased). Errors carry the path as received.
Status check_transfer_path(std::string_view path);

// The server address without any trailing "/".
std::string trim_trailing_slashes(std::string_view text);

// "<server>/file-pull/<command id>", the command id percent-encoded.
std::string file_pull_url(std::string_view server_url, std::string_view command_id);

// The temporary file of a push: the target with the extension of its final component
// replaced by "quorvi.tmp" (one appended when it has none; a leading "." is no extension).
std::filesystem::path push_temp_path(const std::filesystem::path& target);

// Directories that a pull must never read from, besides the system roots: the agent's own
// state (signing keys, API key) and its executable's folder.
struct TransferGuards {
  std::filesystem::path state_dir;
  std::optional<std::filesystem::path> executable_dir;
};

// The whole command, blocking.
Result<std::string> run_file_transfer(const SocEndpoint& endpoint, bool enforce_command_signature,
                                      const TransferGuards& guards, std::string_view action,
                                      const CommandParams& params);

class FileTransferService final : public CapabilityService {
 public:
  static constexpr std::array<std::string_view, 2> kActions = {"rmm_file_push", "rmm_file_pull"};

  FileTransferService(BlockingPool& pool, TransferGuards guards) : pool_(&pool), guards_(std::move(guards)) {}

  Capability capability() const override { return Capability::RmmFileTransfer; }
  asio::awaitable<Result<std::string>> handle_action(ServiceContext ctx, std::string_view action,
                                                     const CommandParams& params) const override;
  std::span<const std::string_view> actions() const override { return kActions; }

 private:
  BlockingPool* pool_;
  TransferGuards guards_;
};

}  // namespace quorvi
