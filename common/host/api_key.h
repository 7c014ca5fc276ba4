// The agent's API key: the key file in the state directory, else the legacy one beside the
// executable, else `sender.api_key` of a freshly loaded configuration. Cached by the key
// file's modification time so the file is read only when it changes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/host/emplacements.h"
#include "common/host/soc_endpoint.h"
#include "common/platform/system_layout.h"

namespace quorvi {

class ApiKeyCache {
 public:
  // Loads the configuration afresh and returns `sender.api_key`; "" when loading fails.
  using ConfigKeySource = std::function<std::string()>;

  ApiKeyCache(SystemLayout layout, ConfigKeySource config_key);

  // The API key, or "" when none is found. Safe to call from any thread.
  std::string read_api_key();

 private:
  struct Stamp {
    long long seconds;
    long nanoseconds;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };

  SystemLayout layout_;
  ConfigKeySource config_key_;
  std::shared_mutex mutex_;
  std::string key_;
  std::optional<Stamp> stamp_;
};

// The provider of the agent's SOC endpoint: calls read_api_key on each use.
ApiKeyProvider make_api_key_provider(std::shared_ptr<ApiKeyCache> cache);

}  // namespace quorvi
