// The `rmm_inventory` capability's service: collects the hardware and software inventory
// into "inventory.json" on command.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/capabilities/service.h"
#include "common/posture/tools.h"

namespace quorvi {

// The blocking work of an inventory command: for `rmm_collect_inventory`, collects and
// answers "Inventory: <os> <version> / <n> CPU / <mb> MB RAM / <n> disks"; a collection error
// is the command's error. Others: "unsupported action: <action>".
Result<std::string> run_inventory_action(const posture::PostureTools& tools,
                                         const std::filesystem::path& data_dir, const std::string& hostname,
                                         std::string_view action);

class InventoryService final : public CapabilityService {
 public:
  static constexpr std::array<std::string_view, 1> kActions = {"rmm_collect_inventory"};

  InventoryService(BlockingPool& pool, posture::PostureTools tools)
      : pool_(&pool), tools_(std::move(tools)) {}

  Capability capability() const override { return Capability::RmmInventory; }
  asio::awaitable<Result<std::string>> handle_action(ServiceContext ctx, std::string_view action,
                                                     const CommandParams& params) const override;
  std::span<const std::string_view> actions() const override { return kActions; }

 private:
  BlockingPool* pool_;
  posture::PostureTools tools_;
};

}  // namespace quorvi
