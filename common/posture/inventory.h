// The inventory collector: a snapshot of the host's hardware and installed applications,
// kept in "inventory.json" in the data directory (written through "inventory.tmp").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/posture/tools.h"

namespace quorvi::posture {

inline constexpr std::string_view kInventoryFileName = "inventory.json";
inline constexpr std::string_view kInventoryTempName = "inventory.tmp";
inline constexpr std::string_view kInventoryLogTarget = "inventory";

struct DiskEntry {
  std::string name;
  std::string mount_point;
  std::string fs_type;
  double total_gb = 0.0;
  double free_gb = 0.0;
  friend bool operator==(const DiskEntry&, const DiskEntry&) = default;
};

struct HardwareInventory {
  std::string os_name;
  std::string os_version;
  std::string kernel_version;
  std::string cpu_brand;
  std::uint64_t cpu_count = 0;
  std::uint64_t ram_total_mb = 0;
  std::vector<DiskEntry> disks;
  friend bool operator==(const HardwareInventory&, const HardwareInventory&) = default;
};

struct SoftwareEntry {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> publisher;
  std::optional<std::string> install_date;
  friend bool operator==(const SoftwareEntry&, const SoftwareEntry&) = default;
};

struct InventorySnapshot {
  std::string hostname;
  std::string collected_at;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> bios_version;
  std::optional<std::string> bios_date;
  HardwareInventory hardware;
  std::vector<SoftwareEntry> software;
};

Json inventory_json(const InventorySnapshot& snapshot);

// Bytes as GiB with one decimal, halves away from zero (500,107,862,016 -> 465.8).
double gib_one_decimal(std::uint64_t bytes);

// The applications of system_profiler's JSON report: the items of "SPApplicationsDataType"
// that are objects with a string "_name". An error when the text is not one JSON value.
Result<std::vector<SoftwareEntry>> parse_applications(std::string_view report);
// The same, telling a report without an "SPApplicationsDataType" array (nullopt) from one
// whose array lists no application.
Result<std::optional<std::vector<SoftwareEntry>>> read_application_list(std::string_view report);

// The model from `sysctl -n hw.model` output: trimmed; nullopt when empty or the firmware's
// placeholder "To Be Filled By O.E.M." (any case).
std::optional<std::string> parse_model(std::string_view output);

HardwareInventory collect_hardware(SystemInfo& info);

class InventoryCollector {
 public:
  // Creates the data directory when missing (a failure is logged); never fails.
  static InventoryCollector open(const std::filesystem::path& data_dir, std::string hostname);

  // Takes the snapshot and writes "inventory.json" durably. Errors: "serialize: ...",
  // "write tmp: ...", "rename: ..."; the previous file then stays as it was.
  Result<InventorySnapshot> collect(const PostureTools& tools) const;

 private:
  InventoryCollector(std::filesystem::path data_dir, std::string hostname)
      : data_dir_(std::move(data_dir)), hostname_(std::move(hostname)) {}

  std::filesystem::path data_dir_;
  std::string hostname_;
};

}  // namespace quorvi::posture
