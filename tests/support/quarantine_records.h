// A large quarantine record of realistic entries, for measuring what the heartbeat pays for
// the record it sends whole on every pass.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/response/quarantine.h"

namespace quorvi::test {

inline response::QuarantineInfo quarantine_record(std::size_t entries) {
  response::QuarantineInfo info;
  for (std::size_t i = 0; i < entries; ++i) {
    response::QuarantineEntry e;
    char id[64];
    std::snprintf(id, sizeof id, "6f1c2a9e-%04zx-4b7d-9c3e-%012zx", i % 65536, i % 0x1000000000000);
    e.id = id;
    e.name = "invoice_" + std::to_string(i) + ".pdf.exe";
    e.item_type = "file";
    e.original_path = "/Users/alice/Downloads/" + e.name;
    e.quarantine_path = "/var/lib/quorvi/quarantine/" + e.id + ".quarantined";
    e.quarantine_date = "2026-12-13T08:00:00.123456+00:00";
    e.source = "signed_command";
    e.threat_level = "high";
    e.detection_reason = "SOC delete_file";
    e.detection_engine = "manual";
    e.file_hash = std::string(64, 'a');
    e.status = "quarantined";
    e.mode_origine = 0644;
    info.items.push_back(std::move(e));
  }
  info.total_items = info.files_quarantined = static_cast<std::uint32_t>(entries);
  return info;
}

}  // namespace quorvi::test
