// The core action `sync_rules`: the Sigma and YARA rule files, then the encrypted rule base,
// then a restart of the threat collector so that it reads them.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/awaitable.h"
#include "common/config/config.h"
#include "common/error.h"
#include "common/host/soc_endpoint.h"
#include "common/platform/process_runner.h"
#include "common/platform/system_layout.h"
#include "common/runtime.h"
#include "common/time.h"

namespace quorvi::heartbeat {

// The collector restarted after every synchronisation.
inline constexpr std::string_view kThreatCollectorTarget = "system/com.quorvi.tessarin-threats";
// How long the restart of the threat collector may take before launchctl is killed.
inline constexpr std::chrono::seconds kKickstartTimeLimit{30};

// Returns the reply "Sigma: {}, YARA: {}{}". Fails with the configuration's error when it
// cannot be loaded, and with the reply text itself when both families and the rule base
// failed, so that the server sees the command as failed.
asio::awaitable<Result<std::string>> run_sync_rules(const SocEndpoint& endpoint, const SystemLayout& layout,
                                                    const ConfigLoadContext& config_context,
                                                    BlockingPool& pool, ProcessRunner& runner,
                                                    std::shared_ptr<const Clock> clock);

}  // namespace quorvi::heartbeat
