/*
 * Maps the sender's status document onto its records and reads it from the data directory without
 * ever failing. The four inner records list every key as required, while SenderStatus marks each
 * member defaulted, so a missing one stays absent. parse_sender_status refuses text that is not
 * UTF-8 before decoding it, and read_sender_status turns every failure into the empty record.
 */
#include "heartbeat/sender_status.h"

#include <sys/stat.h>

#include <utility>

#include "common/files.h"
#include "common/text.h"

namespace quorvi::heartbeat {

namespace json = quorvi::json;

constexpr auto json_record(json::Tag<SendResult>) {
  return json::record<SendResult>(
      "SendResult", json::required("timestamp", &SendResult::timestamp),
      json::required("success", &SendResult::success), json::required("count", &SendResult::count),
      json::required("endpoint", &SendResult::endpoint), json::required("message", &SendResult::message));
}

constexpr auto json_record(json::Tag<SyncStatus>) {
  return json::record<SyncStatus>("SyncStatus", json::required("timestamp", &SyncStatus::timestamp),
                                  json::required("success", &SyncStatus::success),
                                  json::required("sigma_count", &SyncStatus::sigma_count),
                                  json::required("yara_count", &SyncStatus::yara_count),
                                  json::required("message", &SyncStatus::message));
}

constexpr auto json_record(json::Tag<UpdateCheckStatus>) {
  return json::record<UpdateCheckStatus>(
      "UpdateCheckStatus", json::required("timestamp", &UpdateCheckStatus::timestamp),
      json::required("update_available", &UpdateCheckStatus::update_available),
      json::required("current_version", &UpdateCheckStatus::current_version),
      json::required("latest_version", &UpdateCheckStatus::latest_version));
}

constexpr auto json_record(json::Tag<SenderStatus>) {
  return json::record<SenderStatus>(
      "SenderStatus", json::defaulted("last_logs_send", &SenderStatus::last_logs_send),
      json::defaulted("last_threats_send", &SenderStatus::last_threats_send),
      json::defaulted("last_rules_sync", &SenderStatus::last_rules_sync),
      json::defaulted("last_update_check", &SenderStatus::last_update_check),
      json::defaulted("last_quarantine_send", &SenderStatus::last_quarantine_send),
      json::defaulted("last_patches_send", &SenderStatus::last_patches_send),
      json::defaulted("last_zero_trust_send", &SenderStatus::last_zero_trust_send));
}

std::optional<SenderStatus> parse_sender_status(std::string_view text) {
  // This check runs first, so text that is not UTF-8 is refused whole before the decoder sees it.
  if (!text::is_valid_utf8(text)) return std::nullopt;
  Result<SenderStatus> status = json::read_document<SenderStatus>(text);
  if (!status) return std::nullopt;
  return std::move(*status);
}

SenderStatus read_sender_status(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kSenderStatusFileName;
  struct stat st {};
  // A file that cannot be stat'ed, most often one that does not exist, ends here with every member
  // absent, before any read is tried.
  if (::stat(path.c_str(), &st) != 0) return {};
  Result<std::string> text = files::read_file(path);
  if (!text) return {};
  // A file that was read but rejected by the parser gives the same empty record as a missing one,
  // so callers cannot tell the two cases apart.
  return parse_sender_status(*text).value_or(SenderStatus{});
}

}  // namespace quorvi::heartbeat
