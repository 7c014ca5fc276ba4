#include "common/capabilities/services/patch.h"

#include "common/posture/patches.h"

namespace quorvi {

Result<std::string> run_patch_action(const posture::PostureTools& tools,
                                     const std::filesystem::path& data_dir, std::string_view action,
                                     const CommandParams& params) {
  posture::PatchManager manager = posture::PatchManager::open(data_dir);
  if (action == "scan_patches") {
    Result<std::pair<std::size_t, std::size_t>> counts = manager.scan(tools);
    if (!counts) return propagate(counts);
    return std::to_string(counts->first) + " installed, " + std::to_string(counts->second) + " available";
  }
  if (action == "deploy_patch") {
    auto id = params.find("patch_id");
    if (id == params.end()) return fail("missing patch_id param");
    return manager.deploy_patch(tools, id->second);
  }
  if (action == "deploy_all_patches") return manager.deploy_all(tools);
  return fail(unsupported_action(action));
}

asio::awaitable<Result<std::string>> PatchService::handle_action(ServiceContext ctx, std::string_view action,
                                                                 const CommandParams& params) const {
  // The request owns copies of what it needs: the borrowed arguments end with this call.
  auto work = [tools = tools_, data_dir = std::move(ctx.data_dir), owned_action = std::string(action),
               owned_params = params]() {
    return run_patch_action(tools, data_dir, owned_action, owned_params);
  };
  Result<std::string> reply = co_await run_blocking_request(*pool_, std::move(work));
  co_return reply;
}

}  // namespace quorvi
