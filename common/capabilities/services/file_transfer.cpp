#include "common/capabilities/services/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "common/crypto.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/logging.h"
#include "common/text.h"

namespace quorvi {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "file_transfer";
constexpr std::chrono::seconds kPushTimeout{120};
constexpr std::chrono::seconds kPullTimeout{180};

// Tested in this order against the lower-cased path; entries without a trailing separator
// also refuse their look-alikes (/etcetera, /bootstrap).
constexpr std::array<std::string_view, 17> kForbiddenRoots = {
    "/etc/",         "/sys/",         "/proc/",      "/dev/",      "/boot/",   "/etc",
    "/sys",          "/proc",         "/dev",        "/boot",      "/system/", "/library/keychains/",
    "/private/etc/", "c:\\windows\\", "c:/windows/", "c:\\boot\\", "c:/boot/"};

Error path_traversal(std::string_view path) {
  return Error("path traversal rejected: '" + std::string(path) + "' contains '..' component");
}
Error forbidden_root(std::string_view path) {
  return Error("forbidden root '" + std::string(path) + "' — refusing to write/read system files");
}
Error relative_path(std::string_view path) {
  return Error("relative path rejected: '" + std::string(path) + "' must be absolute");
}
Error size_cap(std::uint64_t actual, std::uint64_t cap) {
  return Error("size cap exceeded: " + std::to_string(actual) + " > " + std::to_string(cap));
}
Error missing_param(std::string_view name) {
  return Error("missing required parameter: " + std::string(name));
}
Error http_error(std::string_view text) { return Error("HTTP error: " + std::string(text)); }
Error io_error(std::string_view text) { return Error("IO error: " + std::string(text)); }
Error signatures_not_enforced(std::string_view action) {
  return Error("enforce_command_signature must be true to transfer files (currently false). " +
               std::string(action) + " is too risky to dispatch without verified signatures.");
}

bool starts_with_forbidden_root(std::string_view path) {
  const std::string lower = text::ascii_lower(path);
  for (std::string_view root : kForbiddenRoots) {
    if (lower.starts_with(root)) return true;
  }
  return false;
}

// True when `path` is `dir` or lies below it (whole components).
bool is_within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // the empty last element of a trailing "/"
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// The path with every link of its existing part followed ("/tmp/link/x" → "/etc/x").
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : real;
}

// The checks on where the path really leads: the system roots again, and for a pull the
// agent's own directories. Errors name the path as received.
Status check_resolved_target(std::string_view given, const fs::path& real,
                             const TransferGuards* pull_guards) {
  if (starts_with_forbidden_root(real.string())) return fail(forbidden_root(given));
  if (pull_guards == nullptr) return ok();
  std::vector<fs::path> own = {pull_guards->state_dir};
  if (pull_guards->executable_dir) own.push_back(*pull_guards->executable_dir);
  for (const fs::path& dir : own) {
    if (dir.empty()) continue;
    if (is_within(fs::path(given).lexically_normal(), dir.lexically_normal()) ||
        is_within(real, resolved(dir))) {
      return fail(forbidden_root(given));
    }
  }
  return ok();
}

bool has_control_characters(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

struct PushRequest {
  std::string remote_path;
  std::string local_path;
  std::optional<std::string> sha256;
  std::uint64_t cap;
};

// Receives the pushed body into an anonymous temporary file, digesting it on the way and
// giving up at the first byte beyond the cap. Nothing is made at the target's place until
// commit(), which runs only once the body was accepted.
class PushSink final : public BodySink {
 public:
  explicit PushSink(const PushRequest& push) : push_(push) {}

  Status begin(std::optional<std::uint64_t> declared_length) override {
    if (declared_length && *declared_length > push_.cap) return refuse(size_cap(*declared_length, push_.cap));
    if (Status opened = open_spool(); !opened) return refuse(std::move(opened.error()));
    return ok();
  }

  Status write(std::string_view piece) override {
    received_ += piece.size();
    // The download stops at the first byte beyond the cap: without a declared length, the
    // body is known to be cap + 1 bytes long at least, whatever the size of the piece.
    if (received_ > push_.cap) return refuse(size_cap(push_.cap + 1, push_.cap));
    digest_.update(piece);
    if (Status written = files::write_all(spool_.get(), piece); !written) {
      return refuse(io_error("write tmp: " + written.error().what()));
    }
    return ok();
  }

  // Why the sink stopped the download, when it did.
  const std::optional<Error>& refusal() const { return refusal_; }

  std::uint64_t received() const { return received_; }
  std::string digest_hex() { return digest_.finish_hex(); }

  // Opens the spool for a push whose body is empty and announced no length.
  Status ensure_started() { return spool_ ? ok() : open_spool(); }

  // Puts the accepted body at the target: its folders are made one at a time under the
  // walked ones, the bytes go to a new temporary file beside it, which is flushed and
  // renamed onto the target (a link there is replaced, not followed).
  Status commit(const fs::path& resolved_target) {
    Result<files::UniqueFd> dir = files::walk_to_dir(resolved_target.parent_path(), 0777);
    if (!dir) return fail(io_error("create_dir_all: " + dir.error().what()));
    const std::string name = resolved_target.filename().string();
    const std::string temp_name = push_temp_path(resolved_target).filename().string();
    // A leftover of an earlier push (or anything planted under that name) goes first: the
    // temporary file is always new, never reached through a link.
    ::unlinkat(dir->get(), temp_name.c_str(), 0);
    files::UniqueFd temp(
        ::openat(dir->get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!temp) return fail(io_error("write tmp: " + Error::from_errno(errno).what()));
    Status step = files::copy_contents(spool_.get(), temp.get());
    if (step && ::fsync(temp.get()) != 0) step = fail(Error::from_errno(errno));
    temp.reset();
    if (!step) {
      ::unlinkat(dir->get(), temp_name.c_str(), 0);
      return fail(io_error("write tmp: " + step.error().what()));
    }
    if (::renameat(dir->get(), temp_name.c_str(), dir->get(), name.c_str()) != 0) {
      const Error error = Error::from_errno(errno);
      ::unlinkat(dir->get(), temp_name.c_str(), 0);
      return fail(io_error("rename: " + error.what()));
    }
    ::fsync(dir->get());
    return ok();
  }

 private:
  Status open_spool() {
    Result<files::UniqueFd> spool = files::anonymous_temp_file();
    if (!spool) return fail(io_error("write tmp: " + spool.error().chain()));
    spool_ = std::move(*spool);
    return ok();
  }

  std::unexpected<Error> refuse(Error error) {
    refusal_ = error;
    return fail(std::move(error));
  }

  const PushRequest& push_;
  files::UniqueFd spool_;
  crypto::Sha256 digest_;
  std::uint64_t received_ = 0;
  std::optional<Error> refusal_;
};

// A response body that is not wanted.
class DiscardedBody final : public BodySink {
 public:
  Status begin(std::optional<std::uint64_t>) override { return ok(); }
  Status write(std::string_view) override { return ok(); }
};

Result<std::string> push_file(const SocEndpoint& endpoint, const std::string& api_key,
                              const CommandParams& params) {
  std::optional<std::string> remote = find_param(params, "remote_path");
  if (!remote) return fail(missing_param("remote_path"));
  std::optional<std::string> local = find_param(params, "local_path");
  if (!local) return fail(missing_param("local_path"));
  PushRequest push{*remote, *local, find_param(params, "sha256"),
                   parse_max_bytes(find_param(params, "max_bytes"))};
  if (push.cap > kMaxTransferCap) return fail(size_cap(push.cap, kMaxTransferCap));
  if (Status checked = check_transfer_path(push.local_path); !checked) return propagate(checked);
  // Where the file will land, resolved once: the checks and the later walk use this text.
  Result<fs::path> resolved = files::resolve_parent(push.local_path);
  if (!resolved) return fail(io_error("create_dir_all: " + resolved.error().what()));
  if (Status checked = check_resolved_target(push.local_path, *resolved, nullptr); !checked) {
    return propagate(checked);
  }

  const std::string path_part = push.remote_path.starts_with("/") ? push.remote_path : "/" + push.remote_path;
  HttpRequest request;
  request.url = trim_trailing_slashes(endpoint.server_url) + path_part;
  request.headers = {{"X-EDR-API-Key", api_key}};
  request.timeout = kPushTimeout;
  request.verify_tls = endpoint.verify_tls;
  log::info(kLogTarget, "Push fetching", {{"remote", request.url}, {"local", push.local_path}});

  PushSink sink(push);
  Result<HttpResponse> response = perform_request(request, sink);
  if (!response) {
    // A refusal of the sink is already a transfer error; anything else is the transport's.
    if (sink.refusal()) return fail(*sink.refusal());
    return fail(http_error(response.error().what()));
  }
  if (response->status < 200 || response->status > 299) {
    return fail(http_error("GET " + request.url + " returned " + status_text(response->status)));
  }
  if (Status started = sink.ensure_started(); !started) return propagate(started);
  if (push.sha256) {
    const std::string actual = sink.digest_hex();
    if (!text::ascii_iequals(*push.sha256, actual)) {
      return fail(Error("hash mismatch: expected " + *push.sha256 + ", got " + actual));
    }
  }
  if (Status committed = sink.commit(*resolved); !committed) return propagate(committed);
  log::info(kLogTarget, "File pushed", {{"bytes", std::to_string(sink.received())}});
  return "Pushed " + std::to_string(sink.received()) + " bytes from " + push.remote_path + " to " +
         push.local_path;
}

Result<std::string> pull_file(const SocEndpoint& endpoint, const std::string& api_key,
                              const TransferGuards& guards, const CommandParams& params) {
  std::optional<std::string> local = find_param(params, "local_path");
  if (!local) return fail(missing_param("local_path"));
  std::optional<std::string> command_id = find_param(params, "command_id");
  if (!command_id) return fail(missing_param("command_id"));
  const std::uint64_t cap = parse_max_bytes(find_param(params, "max_bytes"));
  if (cap > kMaxTransferCap) return fail(size_cap(cap, kMaxTransferCap));
  if (Status checked = check_transfer_path(*local); !checked) return propagate(checked);
  // The path travels in a header: a line break there would forge further header lines.
  if (has_control_characters(*local))
    return fail(Error("path rejected: the path contains control characters"));

  // Resolved once and checked; then the folder is walked to and the file opened under it,
  // never through a link, never blocking.
  const std::string stat_step = "stat " + *local;
  Result<fs::path> resolved = files::resolve_parent(*local);
  if (!resolved) return fail(io_error(stat_step + ": " + resolved.error().what()));
  if (Status checked = check_resolved_target(*local, *resolved, &guards); !checked) return propagate(checked);
  Result<files::UniqueFd> dir = files::walk_to_dir(resolved->parent_path());
  if (!dir) return fail(io_error(stat_step + ": " + dir.error().what()));
  Result<files::OpenedFile> file = files::open_regular_at(dir->get(), resolved->filename().string());
  if (!file) {
    const bool directory = file.error().what() == Error::from_errno(EISDIR).what();
    return fail(io_error((directory ? "read " + *local : stat_step) + ": " + file.error().what()));
  }
  const auto size = static_cast<std::uint64_t>(file->st.st_size);
  if (size > cap) return fail(size_cap(size, cap));
  Result<std::string> bytes = files::read_up_to(file->fd.get(), cap);
  if (!bytes) {
    // The file grew past the cap while it was read.
    if (file.has_value() && ::fstat(file->fd.get(), &file->st) == 0 &&
        static_cast<std::uint64_t>(file->st.st_size) > cap) {
      return fail(size_cap(static_cast<std::uint64_t>(file->st.st_size), cap));
    }
    return fail(io_error("read " + *local + ": " + bytes.error().what()));
  }
  const std::string digest = crypto::sha256_hex(*bytes);

  HttpRequest request;
  request.method = "POST";
  request.url = file_pull_url(endpoint.server_url, *command_id);
  request.headers = {{"X-EDR-API-Key", api_key},
                     {"Content-Type", "application/octet-stream"},
                     {"X-EDR-File-SHA256", digest},
                     {"X-EDR-File-Path", *local}};
  request.body = std::move(*bytes);
  request.timeout = kPullTimeout;
  request.verify_tls = endpoint.verify_tls;
  log::info(kLogTarget, "Pull uploading",
            {{"url", request.url}, {"bytes", std::to_string(size)}, {"sha256", digest}});
  // The answer's body is not used: dropped as it comes, whatever its size.
  DiscardedBody discarded;
  Result<HttpResponse> response = perform_request(request, discarded);
  if (!response) return fail(http_error(response.error().what()));
  if (response->status < 200 || response->status > 299) {
    return fail(http_error("POST " + request.url + " returned " + status_text(response->status)));
  }
  log::info(kLogTarget, "File pulled", {{"bytes", std::to_string(size)}});
  return "Pulled " + std::to_string(size) + " bytes from " + *local + " (command_id=" + *command_id + ")";
}

}  // namespace

std::uint64_t parse_max_bytes(const std::optional<std::string>& text) {
  const std::optional<std::uint64_t> cap = text ? parse_unsigned_param(*text) : std::nullopt;
  return cap.value_or(kDefaultTransferCap);
}

Status check_transfer_path(std::string_view path) {
  const fs::path p(path);
  for (const fs::path& component : p) {
    if (component == "..") return fail(path_traversal(path));
  }
  if (!path.starts_with('/')) return fail(relative_path(path));
  if (starts_with_forbidden_root(path)) return fail(forbidden_root(path));
  return ok();
}

std::string trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::string file_pull_url(std::string_view server_url, std::string_view command_id) {
  return trim_trailing_slashes(server_url) + "/file-pull/" + text::percent_encode(command_id);
}

fs::path push_temp_path(const fs::path& target) {
  const std::string text = target.string();
  const auto slash = text.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  if (name_start == text.size()) return target;  // no final name
  const auto dot = text.rfind('.');
  if (dot == std::string::npos || dot <= name_start) return text + "." + std::string(kPushTempExtension);
  return text.substr(0, dot + 1) + std::string(kPushTempExtension);
}

Result<std::string> run_file_transfer(const SocEndpoint& endpoint, bool enforce_command_signature,
                                      const TransferGuards& guards, std::string_view action,
                                      const CommandParams& params) {
  const bool push = action == "rmm_file_push";
  if (!push && action != "rmm_file_pull") return fail(unsupported_action(action));
  if (!enforce_command_signature) return fail(signatures_not_enforced(action));
  const std::string api_key = endpoint.api_key();
  if (push) return push_file(endpoint, api_key, params);
  return pull_file(endpoint, api_key, guards, params);
}

asio::awaitable<Result<std::string>> FileTransferService::handle_action(ServiceContext ctx,
                                                                        std::string_view action,
                                                                        const CommandParams& params) const {
  // The blocking work owns copies: the borrowed arguments end with this call.
  auto work = [endpoint = std::move(ctx.endpoint), enforce = ctx.enforce_command_signature, guards = guards_,
               owned_action = std::string(action), owned_params = params]() {
    return run_file_transfer(endpoint, enforce, guards, owned_action, owned_params);
  };
  Result<std::string> reply = co_await run_blocking_request(*pool_, std::move(work));
  co_return reply;
}

}  // namespace quorvi
