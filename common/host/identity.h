// The host's identity as the server knows it: sent in every heartbeat; its system_uuid is
// the agent id that signed commands must name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/platform/system_layout.h"

namespace quorvi {

// The value of a probe that found nothing.
inline constexpr std::string_view kUnknown = "unknown";

struct HostIdentity {
  std::string hostname;
  std::string mac_address;
  std::string system_uuid;
  std::string ip_address;
  std::string platform;

  friend bool operator==(const HostIdentity&, const HostIdentity&) = default;
};

// Probes the host; never fails: a probe that finds nothing gives "unknown". Reads the
// network interfaces, the DMI product UUID and the machine id at the layout's paths.
HostIdentity collect_identity(const SystemLayout& layout, std::string_view platform);

// One network interface as listed: its name and the content of its "address" file
// (nullopt when that file cannot be read as text).
struct InterfaceAddress {
  std::string name;
  std::optional<std::string> address;
};
// The first interface other than "lo" whose trimmed, upper-cased address is neither empty
// nor all zeros; nullopt when none qualifies.
std::optional<std::string> choose_mac_address(const std::vector<InterfaceAddress>& interfaces);

// The machine id as a UUID: a trimmed id of 32 characters or more becomes the upper-case
// 8-4-4-4-12 form of its first 32; a shorter one (or one whose first 32 characters are not
// all single bytes) is used unchanged; an empty one gives nullopt.
std::optional<std::string> format_machine_id(std::string_view machine_id);

// The system UUID from the DMI product UUID and the machine id (file contents, nullopt when
// unreadable): the first that gives a value, else "unknown".
std::string system_uuid_from(const std::optional<std::string>& product_uuid,
                             const std::optional<std::string>& machine_id);

}  // namespace quorvi
