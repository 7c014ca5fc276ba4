#include "common/capabilities/services/inventory.h"

#include "common/posture/inventory.h"

namespace quorvi {

Result<std::string> run_inventory_action(const posture::PostureTools& tools,
                                         const std::filesystem::path& data_dir, const std::string& hostname,
                                         std::string_view action) {
  if (action != "rmm_collect_inventory") return fail(unsupported_action(action));
  posture::InventoryCollector collector = posture::InventoryCollector::open(data_dir, hostname);
  Result<posture::InventorySnapshot> snapshot = collector.collect(tools);
  if (!snapshot) return propagate(snapshot);
  const posture::HardwareInventory& hw = snapshot->hardware;
  return "Inventory: " + hw.os_name + " " + hw.os_version + " / " + std::to_string(hw.cpu_count) + " CPU / " +
         std::to_string(hw.ram_total_mb) + " MB RAM / " + std::to_string(hw.disks.size()) + " disks";
}

asio::awaitable<Result<std::string>> InventoryService::handle_action(ServiceContext ctx,
                                                                     std::string_view action,
                                                                     const CommandParams& /*params*/) const {
  auto work = [tools = tools_, data_dir = std::move(ctx.data_dir),
               hostname = std::move(ctx.identity.hostname), owned_action = std::string(action)]() {
    return run_inventory_action(tools, data_dir, hostname, owned_action);
  };
  Result<std::string> reply = co_await run_blocking_request(*pool_, std::move(work));
  co_return reply;
}

}  // namespace quorvi
