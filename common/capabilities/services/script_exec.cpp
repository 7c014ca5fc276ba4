#include "common/capabilities/services/script_exec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/crypto.h"
#include "common/files.h"
#include "common/logging.h"
#include "common/text.h"

namespace quorvi {

namespace {

constexpr std::string_view kLogTarget = "script_exec";
constexpr std::string_view kRunFailed = "script execution failed";

Error run_error(std::string message) { return Error(std::move(message)).context(std::string(kRunFailed)); }

// A fresh random (version 4) UUID in lower-case hyphenated form.
Result<std::string> random_uuid() {
  Result<std::vector<std::uint8_t>> bytes = crypto::random_bytes(16);
  if (!bytes) return propagate(bytes);
  std::vector<std::uint8_t>& b = *bytes;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = text::hex_encode(std::span<const std::uint8_t>(b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Writes the script file. Readable by root alone: the script is the operator's code and may
// carry secrets. Created afresh (O_EXCL) and never through a link.
Status write_script_file(const std::filesystem::path& path, std::string_view bytes) {
  files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::from_errno(errno));
  return files::write_all(fd.get(), bytes);
}

}  // namespace

std::uint64_t parse_script_timeout(const std::optional<std::string>& text) {
  const std::optional<std::uint64_t> secs = text ? parse_unsigned_param(*text) : std::nullopt;
  if (!secs) return kDefaultScriptTimeoutSecs;
  return *secs > kMaxScriptTimeoutSecs ? kMaxScriptTimeoutSecs : *secs;
}

KeptOutput keep_output(std::string_view raw) {
  KeptOutput kept{text::utf8_lossy(raw), false};
  if (kept.text.size() <= kMaxKeptOutputBytes) return kept;
  // Back off to the start of the character that straddles the limit, so the text stays UTF-8.
  std::size_t cut = kMaxKeptOutputBytes;
  while (cut > 0 && (static_cast<unsigned char>(kept.text[cut]) & 0xC0) == 0x80) --cut;
  kept.text.resize(cut);
  kept.text += kTruncatedMarker;
  kept.truncated = true;
  return kept;
}

Result<std::string> run_script(const ScriptRunner& runner, const std::filesystem::path& data_dir,
                               bool enforce_command_signature, std::string_view action,
                               const CommandParams& params) {
  if (action != ScriptExecService::kActions[0]) return fail(unsupported_action(action));
  std::optional<std::string> script_b64 = find_param(params, "script_b64");
  if (!script_b64) return fail("missing required parameter: script_b64");
  const std::optional<std::string> expected_digest = find_param(params, "sha256");
  const std::uint64_t timeout_secs = parse_script_timeout(find_param(params, "timeout_secs"));

  if (!enforce_command_signature) {
    return fail(
        run_error("enforce_command_signature must be true to run scripts (currently false). rmm_script_exec "
                  "is too risky "
                  "to dispatch without verified signatures."));
  }

  const std::string_view encoded = text::is_valid_utf8(*script_b64) ? text::trim(*script_b64) : *script_b64;
  Result<std::vector<std::uint8_t>> decoded = text::base64_decode(encoded);
  if (!decoded) return fail(run_error("base64 decode failed: " + decoded.error().what()));
  const std::string_view script(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (script.size() > kMaxScriptBytes) {
    return fail(run_error("script too large: " + std::to_string(script.size()) + " bytes > " +
                          std::to_string(kMaxScriptBytes)));
  }
  if (expected_digest) {
    const std::string actual = crypto::sha256_hex(script);
    if (!text::ascii_iequals(*expected_digest, actual)) {
      return fail(run_error("hash mismatch: expected " + *expected_digest + ", got " + actual));
    }
  }

  const std::filesystem::path dir = data_dir / kScriptDirName;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(run_error("io error: create_dir_all: " + Error::from_error_code(ec).what()));
  Result<std::string> uuid = random_uuid();
  if (!uuid) return fail(run_error("io error: write: " + uuid.error().what()));
  const std::filesystem::path file = dir / (*uuid + ".sh");
  if (Status written = write_script_file(file, script); !written) {
    return fail(run_error("io error: write: " + written.error().what()));
  }
  log::info(kLogTarget, "Executing RMM script",
            {{"path", file.string()}, {"bytes", std::to_string(script.size())}});

  const auto started = std::chrono::steady_clock::now();
  ProcessSpec job;
  job.program = runner.bash;
  job.args = {file.string()};
  job.capture_output = true;
  // The whole process group goes at the limit: a background child must not outlive it as root.
  job.timeout = std::chrono::seconds(timeout_secs);
  job.max_output_bytes = kMaxReadOutputBytes;
  Result<ProcessOutcome> outcome = runner.processes->run(job);
  std::filesystem::remove(file, ec);
  const auto duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  if (!outcome) return fail(run_error("spawn failed: " + outcome.error().what()));
  if (outcome->timed_out) {
    log::warn(kLogTarget, "Script timed out", {{"secs", std::to_string(timeout_secs)}});
    return fail(run_error("timeout: script killed after " + std::to_string(timeout_secs) + "s"));
  }
  if (outcome->wait_error) return fail(run_error("io error: wait: " + outcome->wait_error->what()));

  const KeptOutput out = keep_output(outcome->stdout_text);
  const KeptOutput err = keep_output(outcome->stderr_text);
  const std::string exit_text = outcome->exit_code ? std::to_string(*outcome->exit_code) : "killed";
  log::info(kLogTarget, "Script complete",
            {{"exit", outcome->exit_code ? exit_text : "None"},
             {"duration_ms", std::to_string(duration_ms)},
             {"stdout", std::to_string(out.text.size())},
             {"stderr", std::to_string(err.text.size())}});
  return "exit=" + exit_text + " duration=" + std::to_string(duration_ms) +
         "ms stdout=" + std::to_string(out.text.size()) + "B" + (out.truncated ? "(truncated)" : "") +
         " stderr=" + std::to_string(err.text.size()) + "B" + (err.truncated ? "(truncated)" : "");
}

asio::awaitable<Result<std::string>> ScriptExecService::handle_action(ServiceContext ctx,
                                                                      std::string_view action,
                                                                      const CommandParams& params) const {
  // The blocking work owns copies: the borrowed arguments end with this call.
  auto work = [runner = runner_, data_dir = std::move(ctx.data_dir), enforce = ctx.enforce_command_signature,
               owned_action = std::string(action), owned_params = params]() {
    return run_script(runner, data_dir, enforce, owned_action, owned_params);
  };
  Result<std::string> reply = co_await run_blocking_request(*pool_, std::move(work));
  co_return reply;
}

}  // namespace quorvi
