// The `rmm_script_exec` capability's service: runs an operator's base64-encoded shell script
// with bash under a time limit and answers with its exit status, run time and output sizes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/capabilities/service.h"
#include "common/platform/process_runner.h"

namespace quorvi {

inline constexpr std::size_t kMaxScriptBytes = 262144;
inline constexpr std::size_t kMaxKeptOutputBytes = 65536;
inline constexpr std::string_view kTruncatedMarker = "\n[truncated]";
// Raw bytes read into memory per stream: what keep_output can use. Each byte decodes to at
// least one byte of text, so the first 65,536 bytes of text come from at most as many raw
// bytes, plus up to three more that decide whether the last character is whole. Anything
// beyond is read and dropped, so a script's output never grows this process.
inline constexpr std::size_t kMaxReadOutputBytes = kMaxKeptOutputBytes + 3;
inline constexpr std::uint64_t kDefaultScriptTimeoutSecs = 60;
inline constexpr std::uint64_t kMaxScriptTimeoutSecs = 300;
inline constexpr std::string_view kScriptDirName = "rmm-scripts";

// The time limit of `timeout_secs`: an optional "+" then decimal digits that fit in 64 bits;
// anything else (or nothing) gives 60, values above 300 give 300.
std::uint64_t parse_script_timeout(const std::optional<std::string>& text);

// One output stream as kept: decoded as UTF-8 (invalid sequences replaced by U+FFFD) and, when
// longer than 65,536 bytes, cut at the last character boundary at or before that length with
// "\n[truncated]" appended. Given the first kMaxReadOutputBytes of a longer stream, it
// keeps the same text as it would from the whole stream.
struct KeptOutput {
  std::string text;
  bool truncated = false;
};
KeptOutput keep_output(std::string_view raw);

// What a run needs besides the command: where bash is and how programs are started.
struct ScriptRunner {
  std::shared_ptr<ProcessRunner> processes;
  std::filesystem::path bash;  // absolute
};

// The whole command, blocking: checks, script file, run, reply line. The errors of the run
// itself are "script execution failed" over the precise failure.
Result<std::string> run_script(const ScriptRunner& runner, const std::filesystem::path& data_dir,
                               bool enforce_command_signature, std::string_view action,
                               const CommandParams& params);

class ScriptExecService final : public CapabilityService {
 public:
  static constexpr std::array<std::string_view, 1> kActions = {"rmm_script_exec"};

  ScriptExecService(BlockingPool& pool, ScriptRunner runner) : pool_(&pool), runner_(std::move(runner)) {}

  Capability capability() const override { return Capability::RmmScriptExec; }
  asio::awaitable<Result<std::string>> handle_action(ServiceContext ctx, std::string_view action,
                                                     const CommandParams& params) const override;
  std::span<const std::string_view> actions() const override { return kActions; }

 private:
  BlockingPool* pool_;
  ScriptRunner runner_;
};

}  // namespace quorvi
