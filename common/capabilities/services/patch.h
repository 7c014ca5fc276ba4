// The `patch_management` capability's service: scans the host's operating-system updates
// and installs them by command, each command on a patch manager of its own.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/capabilities/service.h"
#include "common/posture/tools.h"

namespace quorvi {

// The blocking work of a patch command: opens the manager on `data_dir` (for every action),
// then `scan_patches` ("<installed> installed, <offered> available"), `deploy_patch` (the
// parameter `patch_id`; "missing patch_id param" without it) or `deploy_all_patches`, whose
// replies are the install's texts. Others: "unsupported action: <action>".
Result<std::string> run_patch_action(const posture::PostureTools& tools,
                                     const std::filesystem::path& data_dir, std::string_view action,
                                     const CommandParams& params);

class PatchService final : public CapabilityService {
 public:
  static constexpr std::array<std::string_view, 3> kActions = {"scan_patches", "deploy_patch",
                                                               "deploy_all_patches"};

  PatchService(BlockingPool& pool, posture::PostureTools tools) : pool_(&pool), tools_(std::move(tools)) {}

  Capability capability() const override { return Capability::PatchManagement; }
  asio::awaitable<Result<std::string>> handle_action(ServiceContext ctx, std::string_view action,
                                                     const CommandParams& params) const override;
  std::span<const std::string_view> actions() const override { return kActions; }

 private:
  BlockingPool* pool_;
  posture::PostureTools tools_;
};

}  // namespace quorvi
