#include "common/host/api_key.h"

#include <sys/stat.h>

#include <mutex>

#include "common/files.h"
#include "common/text.h"

namespace quorvi {

ApiKeyCache::ApiKeyCache(SystemLayout layout, ConfigKeySource config_key)
    : layout_(std::move(layout)), config_key_(std::move(config_key)) {}

std::string ApiKeyCache::read_api_key() {
  // 1. The candidate: the state-directory file when its metadata can be read, else the
  // legacy file beside the executable (whether it exists or not).
  std::optional<std::filesystem::path> candidate;
  struct stat st {};
  auto state_file = layout_.state_dir / kKeyFileName;
  if (::stat(state_file.c_str(), &st) == 0) {
    candidate = state_file;
  } else if (auto exe_dir = layout_.executable_dir()) {
    candidate = *exe_dir / kKeyFileName;
  }

  // 2. Its modification time.
  std::optional<Stamp> stamp;
  if (candidate && ::stat(candidate->c_str(), &st) == 0) {
    stamp = Stamp{static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
  }

  // 3. The cached key holds while the file's time is unchanged.
  {
    std::shared_lock lock(mutex_);
    if (!key_.empty() && stamp_ == stamp) return key_;
  }

  // 4. Read the file, trimmed of Unicode white space.
  std::string key;
  if (candidate) {
    if (auto content = files::read_utf8_file(*candidate)) {
      key = std::string(text::trim(*content));
    }
  }
  // 5. Fall back on the configuration, taken as it is.
  if (key.empty() && config_key_) key = config_key_();

  // 6. Store, also an empty key, so a later call retries.
  {
    std::unique_lock lock(mutex_);
    key_ = key;
    stamp_ = stamp;
  }
  return key;
}

ApiKeyProvider make_api_key_provider(std::shared_ptr<ApiKeyCache> cache) {
  return [cache = std::move(cache)] { return cache->read_api_key(); };
}

}  // namespace quorvi
