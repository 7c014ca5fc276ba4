// The heartbeat reply as the agent decodes it (the reply record, then its capability set),
// and the canonical text of each signed command, which must be strict JSON that reads back
// to a payload with the same canonical text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json.h"
#include "fuzz/fuzz_check.h"
#include "heartbeat/reply.h"
#include "heartbeat/signature.h"
#include "heartbeat/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvi::fuzz::require;
  namespace hb = quorvi::heartbeat;

  quorvi::Result<hb::HeartbeatResponse> response =
      hb::parse_heartbeat_response(quorvi::fuzz::as_text(data, size));
  if (!response) return 0;
  quorvi::Result<hb::DecodedReply> reply = hb::decode_reply(std::move(*response));
  if (!reply) return 0;

  for (const hb::SignedCommand& signed_command : reply->response.signed_commands) {
    quorvi::Result<std::string> canonical = hb::canonical_command_json(signed_command.command);
    if (!canonical) continue;
    quorvi::Result<hb::CommandPayload> again = quorvi::json::read_document<hb::CommandPayload>(*canonical);
    require(again.has_value(), "the canonical text reads as a command payload");
    quorvi::Result<std::string> canonical_again = hb::canonical_command_json(*again);
    require(canonical_again && *canonical_again == *canonical,
            "the canonical text of the re-read payload is the same");
  }
  return 0;
}
