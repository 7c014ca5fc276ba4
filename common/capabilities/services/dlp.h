// The `dlp` capability's service: clears the remote DLP policy cache that the DLP daemon
// reads from the data directory.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/capabilities/service.h"

namespace quorvi {

inline constexpr std::string_view kDlpPolicyCacheFile = "dlp_policy_remote.json";

// The blocking work of a DLP command: for `dlp_clear_policy`, deletes
// "<data_dir>/dlp_policy_remote.json" with one unlink ("DLP policy cache cleared at <path>"),
// or answers "DLP policy cache already absent" when its metadata cannot be read. Errors:
// "unsupported action: <action>", "remove <path>" over the operating system's error.
Result<std::string> run_dlp_action(std::string_view action, const std::filesystem::path& data_dir);

class DlpService final : public CapabilityService {
 public:
  static constexpr std::array<std::string_view, 1> kActions = {"dlp_clear_policy"};

  explicit DlpService(BlockingPool& pool) : pool_(&pool) {}

  Capability capability() const override { return Capability::Dlp; }
  asio::awaitable<Result<std::string>> handle_action(ServiceContext ctx, std::string_view action,
                                                     const CommandParams& params) const override;
  std::span<const std::string_view> actions() const override { return kActions; }

 private:
  BlockingPool* pool_;
};

}  // namespace quorvi
