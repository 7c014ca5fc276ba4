/*
 * Gathers a snapshot of the host's hardware and installed applications and writes it as pretty
 * JSON in the collector's data directory. InventoryCollector::collect takes the hardware part from
 * the SystemInfo in PostureTools, the application list from system_profiler's JSON report and the
 * model from sysctl. It then stamps the time and hostname, renders the snapshot with
 * inventory_json and replaces the file through a temporary name. The parsers are pure functions on
 * text; only collect and the two unnamed-namespace collectors run programs.
 */
#include "common/posture/inventory.h"

#include <cmath>

#include "common/files.h"
#include "common/logging.h"
#include "common/posture/record_io.h"
#include "common/text.h"

namespace quorvi::posture {

namespace fs = std::filesystem;

namespace {

// A member that is missing or holds a non-string, such as a numeric version, reads as nullopt, so
// that field becomes absent instead of the item failing.
std::optional<std::string> string_member(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// What the software list is when system_profiler's report cannot be used: empty.
std::vector<SoftwareEntry> collect_software(const PostureTools& tools) {
  // A spawn failure, a non-zero exit and unparsable JSON are each logged and give an empty list,
  // so the inventory is still written, only without applications.
  Result<ProcessOutcome> report =
      run_listing(tools, tools.system_profiler, {"-json", "SPApplicationsDataType"});
  if (!report) {
    log::warn(kInventoryLogTarget, "Failed to spawn system_profiler", {{"error", report.error().what()}});
    return {};
  }
  if (!report->success()) {
    log::warn(kInventoryLogTarget, "system_profiler failed", {{"exit", report->status_text()}});
    return {};
  }
  Result<std::optional<std::vector<SoftwareEntry>>> apps =
      read_application_list(text::utf8_lossy(report->stdout_text));
  if (!apps) {
    log::warn(kInventoryLogTarget, "system_profiler json parse failed", {{"error", apps.error().what()}});
    return {};
  }
  if (!*apps) return {};  // no list of applications in the report: nothing to tell
  log::info(kInventoryLogTarget, "Software inventory collected (system_profiler)",
            {{"count", std::to_string((*apps)->size())}});
  return std::move(**apps);
}

// Only a spawn failure gives nullopt here; the exit status is not looked at, so whatever reached
// standard output goes to parse_model.
std::optional<std::string> collect_model(const PostureTools& tools) {
  Result<ProcessOutcome> output = run_listing(tools, tools.sysctl, {"-n", "hw.model"});
  if (!output) return std::nullopt;
  return parse_model(text::utf8_lossy(output->stdout_text));
}

}  // namespace

// Divides down to GiB, then rounds to a tenth: 2,000,000,000 bytes is 1.8626 GiB, 18.626 after the
// multiplication by ten, 19 rounded, so 1.9.
double gib_one_decimal(std::uint64_t bytes) {
  const double gib = static_cast<double>(bytes) / 1024.0 / 1024.0 / 1024.0;
  return std::round(gib * 10.0) / 10.0;
}

// A report without the application array and one with an empty array both come out as an empty
// list; only text that is not valid JSON is an error.
Result<std::vector<SoftwareEntry>> parse_applications(std::string_view report) {
  Result<std::optional<std::vector<SoftwareEntry>>> apps = read_application_list(report);
  if (!apps) return propagate(apps);
  return std::move(*apps).value_or(std::vector<SoftwareEntry>{});
}

// A valid document whose top level is not an object, or that lacks the array, gives nullopt rather
// than an error. Items keep the report's order; non-objects and items without a string _name are
// skipped.
Result<std::optional<std::vector<SoftwareEntry>>> read_application_list(std::string_view report) {
  Result<Json> doc = json::parse_strict(report);
  if (!doc) return propagate(doc);
  if (!doc->is_object()) return std::nullopt;
  auto list = doc->find("SPApplicationsDataType");
  if (list == doc->end() || !list->is_array()) return std::nullopt;
  std::vector<SoftwareEntry> apps;
  for (const Json& item : *list) {
    if (!item.is_object()) continue;
    std::optional<std::string> name = string_member(item, "_name");
    if (!name) continue;
    apps.push_back({std::move(*name), string_member(item, "version"), string_member(item, "obtained_from"),
                    string_member(item, "lastModified")});
  }
  return apps;
}

std::optional<std::string> parse_model(std::string_view output) {
  std::string_view model = text::trim(output);
  if (model.empty() || text::ascii_iequals(model, "to be filled by o.e.m.")) return std::nullopt;
  return std::string(model);
}

// The CPU count is the number of per-CPU busy values in one sample, and the brand is only asked
// for when that count is non-zero. The shift floors RAM to MiB, so 17,179,869,184 bytes gives
// 16384. OS fields that SystemInfo cannot give read "unknown".
HardwareInventory collect_hardware(SystemInfo& info) {
  HardwareInventory hw;
  const CpuSample cpus = info.cpu_sample();
  hw.cpu_count = cpus.busy.size();
  if (hw.cpu_count > 0) hw.cpu_brand = info.cpu_brand().value_or("");
  hw.ram_total_mb = info.memory().total_bytes >> 20;
  for (const DiskFigures& d : info.disks()) {
    hw.disks.push_back({text::utf8_lossy(d.name), text::utf8_lossy(d.mount_point),
                        text::utf8_lossy(d.fs_type), gib_one_decimal(d.total_bytes),
                        gib_one_decimal(d.available_bytes)});
  }
  hw.os_name = info.os_type().value_or("unknown");
  hw.os_version = info.os_product_version().value_or("unknown");
  hw.kernel_version = info.os_release().value_or("unknown");
  return hw;
}

// Absent top-level optionals are left out, while the three optional software fields are always
// written through optional_json. collect never sets bios_version or bios_date, so its files carry
// neither key.
Json inventory_json(const InventorySnapshot& s) {
  Json disks = Json::array();
  for (const DiskEntry& d : s.hardware.disks) {
    Json disk = Json::object();
    disk["name"] = d.name;
    disk["mount_point"] = d.mount_point;
    disk["fs_type"] = d.fs_type;
    disk["total_gb"] = json::json_f64(d.total_gb);
    disk["free_gb"] = json::json_f64(d.free_gb);
    disks.push_back(std::move(disk));
  }
  Json hardware = Json::object();
  hardware["os_name"] = s.hardware.os_name;
  hardware["os_version"] = s.hardware.os_version;
  hardware["kernel_version"] = s.hardware.kernel_version;
  hardware["cpu_brand"] = s.hardware.cpu_brand;
  hardware["cpu_count"] = s.hardware.cpu_count;
  hardware["ram_total_mb"] = s.hardware.ram_total_mb;
  hardware["disks"] = std::move(disks);
  Json software = Json::array();
  for (const SoftwareEntry& e : s.software) {
    Json entry = Json::object();
    entry["name"] = e.name;
    entry["version"] = optional_json(e.version);
    entry["publisher"] = optional_json(e.publisher);
    entry["install_date"] = optional_json(e.install_date);
    software.push_back(std::move(entry));
  }
  Json root = Json::object();
  root["hostname"] = s.hostname;
  root["collected_at"] = s.collected_at;
  if (s.manufacturer) root["manufacturer"] = *s.manufacturer;
  if (s.model) root["model"] = *s.model;
  if (s.bios_version) root["bios_version"] = *s.bios_version;
  if (s.bios_date) root["bios_date"] = *s.bios_date;
  root["hardware"] = std::move(hardware);
  root["software"] = std::move(software);
  return root;
}

// A directory that cannot be created is only logged; the collector is still built, and the problem
// then shows as a write error from collect.
InventoryCollector InventoryCollector::open(const fs::path& data_dir, std::string hostname) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) {
    log::warn(kInventoryLogTarget, "Failed to create data directory",
              {{"error", Error::from_error_code(ec).what()}, {"path", data_dir.string()}});
  }
  return InventoryCollector(data_dir, std::move(hostname));
}

Result<InventorySnapshot> InventoryCollector::collect(const PostureTools& tools) const {
  log::info(kInventoryLogTarget, "Starting inventory collection");
  InventorySnapshot snapshot;
  // Without a SystemInfo the hardware part keeps its defaults (zero counts, no disks, empty
  // brand), and the OS strings are set to "unknown" further down.
  if (tools.system_info) snapshot.hardware = collect_hardware(*tools.system_info);
  snapshot.software = collect_software(tools);
  snapshot.model = collect_model(tools);
  snapshot.manufacturer = "Apple";
  snapshot.collected_at = format_rfc3339(tools.now(), Rfc3339Suffix::PlusZero);
  snapshot.hostname = hostname_;
  if (!tools.system_info) {
    snapshot.hardware.os_name = snapshot.hardware.os_version = snapshot.hardware.kernel_version = "unknown";
  }

  const std::string bytes = json::dump_pretty(inventory_json(snapshot));
  files::ReplaceOptions options;
  options.temp_name = std::string(kInventoryTempName);
  Status written = files::replace_file(data_dir_ / kInventoryFileName, bytes, options);
  if (!written) {
    // The error's text picks the prefix: only a message starting with "rename " is reported as the
    // rename step, and every other failure as the temporary write. No snapshot is returned in
    // either case.
    const bool at_rename = written.error().what().starts_with("rename ");
    return fail((at_rename ? "rename: " : "write tmp: ") + written.error().chain());
  }
  log::info(kInventoryLogTarget, "Inventory snapshot collected",
            {{"cpu", snapshot.hardware.cpu_brand},
             {"ram_mb", std::to_string(snapshot.hardware.ram_total_mb)},
             {"disks", std::to_string(snapshot.hardware.disks.size())}});
  return snapshot;
}

}  // namespace quorvi::posture
