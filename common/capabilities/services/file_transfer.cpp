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

// The path with the links of its existing directories followed; the final component as it is.
fs::path resolved_parent(const fs::path& path) { return resolved(path.parent_path()) / path.filename(); }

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

// Opens the directory that holds `target`, after resolving it, and checks the resolved
// location. The final component is never resolved here.
Result<files::UniqueFd> open_parent(std::string_view given, const fs::path& target,
                                    const TransferGuards* pull_guards, std::string_view step) {
  std::error_code ec;
  const fs::path parent = fs::canonical(target.parent_path(), ec);
  if (ec) return fail(io_error(std::string(step) + ": " + Error::from_error_code(ec).what()));
  if (Status checked = check_resolved_target(given, parent / target.filename(), pull_guards); !checked) {
    return propagate(checked);
  }
  files::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(io_error(std::string(step) + ": " + Error::from_errno(errno).what()));
  return dir;
}

struct PushRequest {
  std::string remote_path;
  std::string local_path;
  std::optional<std::string> sha256;
  std::uint64_t cap;
};

// Receives the pushed body into a fresh temporary file beside the target, digesting it on
// the way and giving up at the first byte beyond the cap. The temporary file is removed
// unless commit() moved it into place.
class PushSink final : public BodySink {
 public:
  explicit PushSink(const PushRequest& push)
      : push_(push), target_(push.local_path), temp_name_(push_temp_path(target_).filename().string()) {}
  PushSink(const PushSink&) = delete;
  PushSink& operator=(const PushSink&) = delete;
  ~PushSink() override { discard(); }

  Status begin(std::optional<std::uint64_t> declared_length) override {
    if (declared_length && *declared_length > push_.cap) return refuse(size_cap(*declared_length, push_.cap));
    if (Status opened = open_temp(); !opened) return refuse(std::move(opened.error()));
    return ok();
  }

  Status write(std::string_view piece) override {
    received_ += piece.size();
    // The download stops at the first byte beyond the cap: without a declared length, the
    // body is known to be cap + 1 bytes long at least, whatever the size of the piece.
    if (received_ > push_.cap) return refuse(size_cap(push_.cap + 1, push_.cap));
    digest_.update(piece);
    if (Status written = files::write_all(temp_.get(), piece); !written) {
      return refuse(io_error("write tmp: " + written.error().what()));
    }
    return ok();
  }

  // Why the sink stopped the download, when it did.
  const std::optional<Error>& refusal() const { return refusal_; }

  std::uint64_t received() const { return received_; }
  bool started() const { return static_cast<bool>(temp_); }
  std::string digest_hex() { return digest_.finish_hex(); }

  // Opens the temporary file for a push whose body is empty and announced no length.
  Status ensure_started() { return started() ? ok() : open_temp(); }

  // Flushes the temporary file and renames it onto the target.
  Status commit() {
    if (::fsync(temp_.get()) != 0) return fail(io_error("write tmp: " + Error::from_errno(errno).what()));
    temp_.reset();
    const std::string name = target_.filename().string();
    if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), name.c_str()) != 0) {
      return fail(io_error("rename: " + Error::from_errno(errno).what()));
    }
    committed_ = true;
    ::fsync(dir_.get());
    return ok();
  }

 private:
  Status open_temp() {
    const fs::path parent = target_.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(io_error("create_dir_all: " + Error::from_error_code(ec).what()));
    Result<files::UniqueFd> dir = open_parent(push_.local_path, target_, nullptr, "create_dir_all");
    if (!dir) return propagate(dir);
    dir_ = std::move(*dir);
    // A leftover of an earlier push (or anything planted under that name) goes first: the
    // temporary file is always new, never reached through a link.
    ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
    temp_.reset(
        ::openat(dir_.get(), temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!temp_) return fail(io_error("write tmp: " + Error::from_errno(errno).what()));
    return ok();
  }

  std::unexpected<Error> refuse(Error error) {
    refusal_ = error;
    return fail(std::move(error));
  }

  void discard() {
    if (!dir_ || committed_) return;
    temp_.reset();
    ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
  }

  const PushRequest& push_;
  fs::path target_;
  std::string temp_name_;
  files::UniqueFd dir_;
  files::UniqueFd temp_;
  crypto::Sha256 digest_;
  std::uint64_t received_ = 0;
  bool committed_ = false;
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
  if (Status checked = check_resolved_target(push.local_path, resolved_parent(push.local_path), nullptr);
      !checked) {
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
  if (Status committed = sink.commit(); !committed) return propagate(committed);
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

  const fs::path target(*local);
  const std::string stat_step = "stat " + *local;
  Result<files::UniqueFd> dir = open_parent(*local, target, &guards, stat_step);
  if (!dir) return propagate(dir);
  const std::string name = target.filename().string();
  // The final component is opened as it is: a link there is refused, not followed.
  files::UniqueFd file(::openat(dir->get(), name.empty() ? "." : name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return fail(io_error(stat_step + ": " + Error::from_errno(errno).what()));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    return fail(io_error(stat_step + ": " + Error::from_errno(errno).what()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > cap) return fail(size_cap(size, cap));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return fail(io_error("read " + *local + ": not a regular file"));
  }
  Result<std::string> bytes = files::read_all(file.get());
  if (!bytes) return fail(io_error("read " + *local + ": " + bytes.error().what()));
  if (bytes->size() > cap) return fail(size_cap(bytes->size(), cap));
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
