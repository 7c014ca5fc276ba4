#include "common/capabilities/services/dlp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvi {

Result<std::string> run_dlp_action(std::string_view action, const std::filesystem::path& data_dir) {
  if (action != "dlp_clear_policy") return fail(unsupported_action(action));
  const std::filesystem::path path = data_dir / kDlpPolicyCacheFile;
  struct stat st {};
  // Follows links: a dangling link counts as absent and stays.
  if (::stat(path.c_str(), &st) != 0) return std::string("DLP policy cache already absent");
  if (::unlink(path.c_str()) != 0) return fail(Error::from_errno(errno).context("remove " + path.string()));
  return "DLP policy cache cleared at " + path.string();
}

asio::awaitable<Result<std::string>> DlpService::handle_action(ServiceContext ctx, std::string_view action,
                                                               const CommandParams& /*params*/) const {
  // The request owns copies of what it needs: the borrowed arguments end with this call.
  auto work = [owned_action = std::string(action), data_dir = std::move(ctx.data_dir)]() {
    return run_dlp_action(owned_action, data_dir);
  };
  Result<std::string> reply = co_await run_blocking_request(*pool_, std::move(work));
  co_return reply;
}

}  // namespace quorvi
