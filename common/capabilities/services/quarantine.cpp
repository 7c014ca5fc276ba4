#include "common/capabilities/services/quarantine.h"

#include <utility>

#include "common/response/quarantine.h"

namespace quorvi {

Result<std::string> run_quarantine_action(const std::filesystem::path& data_dir, std::string_view action,
                                          const CommandParams& params) {
  response::QuarantineStore store = response::QuarantineStore::open(data_dir);
  auto param = params.find("item_id");
  if (param == params.end()) return fail("missing item_id param");
  const std::string& item_id = param->second;

  if (action == "quarantine_delete") {
    if (Status done = store.delete_item(item_id); !done) return propagate(done);
    return "Item " + item_id + " deleted";
  }
  if (action == "quarantine_release") {
    if (Status done = store.release(item_id); !done) return propagate(done);
    return "Item " + item_id + " released";
  }
  return fail(unsupported_action(action));
}

asio::awaitable<Result<std::string>> QuarantineService::handle_action(ServiceContext ctx,
                                                                      std::string_view action,
                                                                      const CommandParams& params) const {
  // The request owns copies of what it needs: the borrowed arguments end with this call.
  auto work = [data_dir = std::move(ctx.data_dir), owned_action = std::string(action),
               owned_params = params]() {
    return run_quarantine_action(data_dir, owned_action, owned_params);
  };
  Result<std::string> reply = co_await run_blocking_request(*pool_, std::move(work));
  co_return reply;
}

}  // namespace quorvi
