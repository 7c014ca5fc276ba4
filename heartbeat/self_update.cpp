/*
 * Checks a server for a newer agent package, downloads it into a private folder while hashing it,
 * and installs it either as a .pkg or from a mounted .dmg. run_self_update drives the sequence on
 * the blocking pool, one step awaited after another: check (primary platform identifier, then
 * "macos"), download and digest check, an update marker in the state directory, an in-progress
 * acknowledgement, then a backup of configuration items and the state directory, the installation,
 * the return of config.toml, and cleanup. The marker and the download folder are removed after
 * every installation attempt. restore_config_from_backup works from an already open backup folder
 * descriptor and is exported alongside package_kind and the check and download steps.
 */
#include "heartbeat/self_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "common/crypto.h"
#include "common/files.h"
#include "common/host/emplacements.h"
#include "common/http_client.h"
#include "common/logging.h"
#include "common/rules/updater.h"
#include "common/text.h"
#include "common/version.h"
#include "heartbeat/ack.h"
#include "heartbeat/update_marker.h"

namespace quorvi::heartbeat {
namespace {

constexpr std::string_view kUpdaterTarget = rules::kUpdaterTarget;
constexpr std::string_view kHeartbeatTarget = "quorvi_heartbeat";
// check_for_update asks for this identifier first and falls back to the plain "macos" identifier
// only when this one fails or has no known version.
constexpr std::string_view kPrimaryPlatform = "macos_x86_64";
constexpr std::chrono::milliseconds kCheckTimeout{15000};
// One limit for the whole transfer: 300000 ms is five minutes, however large the package.
constexpr std::chrono::milliseconds kDownloadTimeout{300000};
// Mounting checks the whole image first, which takes a while for a large one; detaching is quick.
constexpr std::chrono::seconds kAttachTimeLimit{300};
constexpr std::chrono::seconds kDetachTimeLimit{60};
// The configuration items backed up before an installation, in this order.
constexpr std::array<std::string_view, 4> kBackedUpItems = {"config.toml", "nevlox-edr.key", "admin.hash",
                                                            "data"};

// One update check for one platform identifier.
Result<UpdateInfo> check_platform(std::string_view server_url, std::string_view api_key, bool verify_tls,
                                  std::string_view platform, std::string_view running_version) {
  HttpRequest request;
  // Example: platform macos_x86_64 and running version 1.2.3 give the path
  // "/update/check?platform=macos_x86_64&version=1.2.3", joined to the server address by
  // server_endpoint.
  request.url = server_endpoint(server_url, "/update/check?platform=" + std::string(platform) +
                                                "&version=" + std::string(running_version));
  request.headers.emplace_back("X-EDR-API-Key", std::string(api_key));
  request.timeout = kCheckTimeout;
  request.verify_tls = verify_tls;
  // The reply is capped at kMaxUpdateInfoBytes.
  request.max_body_bytes = kMaxUpdateInfoBytes;
  // A body that breaks off is a reply that cannot be read, not a server that did not answer.
  request.report_body_errors = true;
  log::info(kUpdaterTarget, "Checking for updates", {{"url", request.url}});
  Result<HttpResponse> response = perform_request(request);
  if (!response) return fail(std::move(response.error()).context("Failed to check for updates"));
  // Any status outside 200..299, redirects included, counts as a failed check.
  if (response->status < 200 || response->status > 299) {
    return fail("Update check returned " + status_text(response->status));
  }
  if (response->body_error) {
    return fail(Error(*response->body_error).context("Failed to parse update response"));
  }
  Result<UpdateInfo> info = json::read_document<UpdateInfo>(response->body);
  if (!info) return fail(std::move(info.error()).context("Failed to parse update response"));
  // The server's "no update" is overridden only when both versions parse and latest compares
  // greater; e.g. latest "2.1.0" against running "2.0.5" sets update_available. If either fails to
  // parse, the server's flag stands.
  if (!info->update_available && info->latest_version) {
    const std::optional<rules::Version> latest = rules::parse_version(*info->latest_version);
    const std::optional<rules::Version> current = rules::parse_version(running_version);
    if (latest && current && *latest > *current) {
      log::info(kUpdaterTarget, "Server did not flag an update but advertises a newer version; offering it",
                {{"latest", *info->latest_version}, {"current", std::string(running_version)}});
      info->update_available = true;
    }
  }
  return info;
}

// A new folder only this process's user can enter: mkdtemp under the temporary directory.
Result<std::filesystem::path> make_private_dir(const std::filesystem::path& tmp_dir,
                                               std::string_view prefix) {
  // Example: prefix "quorvi_update_" gives ".../quorvi_update_XXXXXX"; mkdtemp rewrites the X's in
  // this buffer and creates the folder with mode 0700, so the returned path is the rewritten
  // pattern.
  std::string pattern = (tmp_dir / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail(Error::from_errno(errno).context("create " + pattern));
  return std::filesystem::path(pattern);
}

// Errors are dropped: every caller treats removal as best effort.
void remove_tree(const std::filesystem::path& path) { (void)files::remove_tree(path); }

std::string file_name_of_url(std::string_view url) {
  const std::size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Copies the regular file `from`, reached without following a link, into the private file
// `to`, from descriptor to descriptor: however large it is, it is never held in memory.
Status back_up_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  Result<files::WalkedPath> where = files::walk_to_parent(from);
  if (!where) return propagate(where);
  Result<files::OpenedFile> source = files::open_regular_at(where->dir.get(), where->name);
  if (!source) return fail(std::move(source.error()).context("open " + from.string()));
  // The copy is forced to mode 0600 whatever the source's mode, so a backed-up key or hash is
  // readable only by its owner.
  return files::replace_file_with(to,
                                  [&source](int fd) { return files::copy_contents(source->fd.get(), fd); },
                                  {.temp_name = {}, .mode = 0600, .force_mode = true});
}

// Copies what is worth keeping of the configuration and the state directory into `root`
// (a fresh private folder): "etc" for the configuration items, "var" for the state
// directory. Failures are logged; nothing here stops the update.
void backup_before_update(const SystemLayout& layout, const std::filesystem::path& root) {
  // The same options serve both directory copies: the configuration "data" item and the state
  // directory.
  const rules::CopyOptions private_copy{0600};
  const std::filesystem::path etc = root / "etc";
  std::error_code ec;
  std::filesystem::create_directories(etc, ec);
  // chmod follows create_directories because the created folder's mode depends on the umask. The
  // reported error is the error code when creation failed, else errno from chmod.
  if (ec || ::chmod(etc.c_str(), 0700) != 0) {
    log::warn(kUpdaterTarget,
              "Config backup failed: " + (ec ? Error::from_error_code(ec) : Error::from_errno(errno)).what());
  } else {
    // Starts as success so that a backup where every item is absent still logs as done.
    Status status = ok();
    for (std::string_view item : kBackedUpItems) {
      const std::filesystem::path from = layout.etc_quorvi / item;
      struct stat st {};
      // lstat rather than stat, so a link is seen as a link and its target's type does not decide
      // how it is copied.
      if (::lstat(from.c_str(), &st) != 0) continue;  // not there: nothing to keep
      // Items of any other type (socket, fifo, device) leave status unchanged and are skipped
      // silently.
      if (S_ISDIR(st.st_mode)) {
        status = rules::copy_dir_recursive(from, etc / item, private_copy);
      } else if (S_ISLNK(st.st_mode)) {
        status = rules::copy_link(from, etc / item);  // kept as the link it is
      } else if (S_ISREG(st.st_mode)) {
        status = back_up_file(from, etc / item);
      }
      // The first failure stops the rest: if "nevlox-edr.key" fails, "admin.hash" and "data" are
      // not copied.
      if (!status) break;
    }
    if (!status) {
      log::warn(kUpdaterTarget, "Config backup failed: " + status.error().chain());
    } else {
      log::info(kUpdaterTarget, "Data backed up to " + etc.string());
    }
  }
  // The state directory is copied into "var" whether or not the configuration part succeeded.
  const std::filesystem::path state = state_dir(layout);
  // An error from is_directory is treated like "not a directory": nothing is copied and nothing is
  // logged.
  if (std::filesystem::is_directory(state, ec)) {
    if (Status copied = rules::copy_dir_recursive(state, root / "var", private_copy); !copied) {
      log::warn(kUpdaterTarget, "Data backup failed: " + copied.error().chain());
    } else {
      log::info(kUpdaterTarget, "Repertoire de donnees sauvegarde", {{"src", state.string()}});
    }
  }
}

// "hdiutil detach" of the mount point, then the mount point itself; both best effort.
void detach_image(ProcessRunner& runner, const SystemLayout& layout,
                  const std::filesystem::path& mount_point) {
  // Runs under the 60 second limit; its outcome, like the rmdir's, is ignored.
  ProcessSpec detach;
  detach.program = layout.hdiutil;
  detach.args = {"detach", mount_point.string(), "-quiet"};
  detach.timeout = kDetachTimeLimit;
  (void)runner.run(detach);
  (void)::rmdir(mount_point.c_str());
}

// Mounts the image on `mount_point`, installs its first top-level .pkg and detaches it.
Status install_dmg(ProcessRunner& runner, const SystemLayout& layout, const std::filesystem::path& image,
                   const std::filesystem::path& mount_point) {
  // The mount point must exist before attach, which is given it through -mountpoint.
  if (Status made = create_dir_all(mount_point); !made) return made;
  ProcessSpec attach;
  attach.program = layout.hdiutil;
  attach.args = {"attach", image.string(), "-nobrowse", "-quiet", "-mountpoint", mount_point.string()};
  attach.timeout = kAttachTimeLimit;
  Result<ProcessOutcome> attached = runner.run(attach);
  if (!attached) return fail(std::move(attached.error()).context("Impossible de monter l'image disque"));
  // A timed-out attach is treated as possibly mounted, so detach runs before returning.
  if (attached->timed_out) {
    // It may have mounted the image before it hung: try to take it down again.
    detach_image(runner, layout, mount_point);
    return fail(rules::time_limit_text("hdiutil attach", kAttachTimeLimit));
  }
  if (!attached->success()) return fail("hdiutil attach a echoue avec le code " + attached->status_text());

  // Preset to failure, so both an unreadable mount point and an image without a .pkg return this
  // error.
  Status installed = fail("Aucun .pkg dans l'image " + mount_point.string());
  if (DIR* dir = ::opendir(mount_point.c_str()); dir != nullptr) {
    std::optional<std::filesystem::path> pkg;
    // The first entry in readdir order wins, not in sorted order; the extension test is
    // case-insensitive, so "Agent.PKG" matches.
    while (const dirent* entry = ::readdir(dir)) {
      if (package_kind(entry->d_name) == "pkg") {
        pkg = mount_point / entry->d_name;
        break;
      }
    }
    ::closedir(dir);
    // The installer runs while the image is still mounted; detaching waits until it returns.
    if (pkg) installed = rules::install_pkg(runner, layout.installer, *pkg);
  }
  // Runs after a failed installation as well as after a successful one.
  detach_image(runner, layout, mount_point);
  return installed;
}

Status install_package(ProcessRunner& runner, const SystemLayout& layout,
                       const std::filesystem::path& package, const std::filesystem::path& private_dir) {
  // Kind comes from the file name only; the content is not inspected.
  const std::string kind = package_kind(package.filename().string());
  if (kind == "pkg") return rules::install_pkg(runner, layout.installer, package);
  if (kind == "dmg") {
    // The mount point lives inside the private download folder, e.g. "quorvi_update_dmg_4242" for
    // pid 4242, so it goes when that folder is removed.
    return install_dmg(runner, layout, package,
                       private_dir / ("quorvi_update_dmg_" + std::to_string(::getpid())));
  }
  return fail("Type de paquet macOS non gere : ." + kind + " (attendu .pkg ou .dmg)");
}

// Puts the saved "config.toml" back once the package is installed. False when it could not
// be put back (the failure is logged): the backup is then the only copy, and stays.
bool restore_config_after_update(const SystemLayout& layout, const std::filesystem::path& backup_root) {
  // O_NOFOLLOW makes the open fail if the backup folder path is itself a link.
  const files::UniqueFd root(::open(backup_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    log::warn(kUpdaterTarget, "Config restore failed: " +
                                  Error::from_errno(errno).context("open " + backup_root.string()).chain());
    return false;
  }
  // has_value, not the value: "nothing saved to restore" (false) still counts as restored, so the
  // backup is then removed.
  return restore_config_from_backup(layout, root.get()).has_value();
}

// Makes "config.toml" in the folder open as `dir` (shown as `dir_path`) a link to
// `destination`: the link is made under a temporary name and renamed over what is there, so
// that the file in place goes only once its replacement exists.
Status put_link_in_place(int dir, const std::filesystem::path& dir_path, const std::string& destination) {
  // The pid keeps the temporary name apart per process; a leftover of that name is removed first,
  // since symlinkat refuses an existing name.
  const std::string temp = ".config.toml.link-" + std::to_string(::getpid());
  (void)::unlinkat(dir, temp.c_str(), 0);
  if (::symlinkat(destination.c_str(), dir, temp.c_str()) != 0) {
    return fail(Error::from_errno(errno).context("link " + (dir_path / temp).string()));
  }
  // renameat swaps the new link in one step over whatever config.toml was, file or link.
  if (::renameat(dir, temp.c_str(), dir, "config.toml") != 0) {
    Error cause = Error::from_errno(errno);
    (void)::unlinkat(dir, temp.c_str(), 0);
    return fail(std::move(cause).context("rename " + (dir_path / temp).string() + " -> " +
                                         (dir_path / "config.toml").string()));
  }
  // Syncing the folder makes the rename itself durable, not just the link.
  return files::sync_folder(dir, dir_path);
}

}  // namespace

Result<bool> restore_config_from_backup(const SystemLayout& layout, int backup_dir) {
  const std::filesystem::path config = layout.etc_quorvi / "config.toml";
  const auto failed = [](Error error) -> Result<bool> {
    log::warn(kUpdaterTarget, "Config restore failed: " + error.chain());
    return fail(std::move(error));
  };
  // Opened relative to the caller's descriptor and without following links, so a link named "etc"
  // in the backup is refused.
  const files::UniqueFd etc(::openat(backup_dir, "etc", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!etc) {
    // No "etc" in the backup means nothing was saved: false, not an error, and nothing is logged.
    if (errno == ENOENT) return false;
    return failed(Error::from_errno(errno).context("open the backup's etc folder"));
  }
  struct stat st {};
  if (::fstatat(etc.get(), "config.toml", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Same for a backup without config.toml.
    if (errno == ENOENT) return false;
    return failed(Error::from_errno(errno).context("inspect the saved config.toml"));
  }
  if (S_ISLNK(st.st_mode)) {
    // A link comes back as the link it was.
    Result<std::string> destination = rules::read_link_at(etc.get(), "config.toml");
    if (!destination) return failed(std::move(destination.error()).context("read the saved config.toml"));
    const files::UniqueFd folder(
        ::open(layout.etc_quorvi.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return failed(Error::from_errno(errno).context("open " + layout.etc_quorvi.string()));
    if (Status linked = put_link_in_place(folder.get(), layout.etc_quorvi, *destination); !linked) {
      return failed(std::move(linked.error()).context("link " + config.string()));
    }
  } else if (S_ISREG(st.st_mode)) {
    Result<files::OpenedFile> saved = files::open_regular_at(etc.get(), "config.toml");
    if (!saved) return failed(std::move(saved.error()).context("open the saved config.toml"));
    Status written = files::replace_file_with(
        config, [&saved](int fd) { return files::copy_contents(saved->fd.get(), fd); });
    if (!written) return failed(std::move(written.error()).context("write " + config.string()));
  } else {
    // A saved config.toml that is neither link nor regular file (a folder, say) is left alone:
    // false without a log line.
    return false;
  }
  log::info(kUpdaterTarget, "Config restored from backup");
  return true;
}

// Lower-cased text after the last dot: "Update.DMG" gives "dmg", "a.tar.gz" gives "gz", while
// ".pkg" (dot first) and "archive" (no dot) give "".
std::string package_kind(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return text::ascii_lower(file_name.substr(dot + 1));
}

Result<std::optional<UpdateInfo>> check_for_update(std::string_view server_url, std::string_view api_key,
                                                   bool verify_tls, std::string_view running_version) {
  std::optional<Error> remembered;
  // Traces: primary fails, fallback answers with a version: fallback's info. Primary fails,
  // fallback knows no version: the error is dropped and the result is nullopt. Both fail: the
  // fallback's error.
  for (std::string_view platform : {kPrimaryPlatform, std::string_view("macos")}) {
    Result<UpdateInfo> info = check_platform(server_url, api_key, verify_tls, platform, running_version);
    if (!info) {
      log::warn(kUpdaterTarget, "Verification de mise a jour en echec",
                {{"platform", std::string(platform)}, {"error", info.error().chain()}});
      remembered = std::move(info.error());
      continue;
    }
    // No latest_version means the server knows nothing for this identifier; that clears any
    // earlier error, so it is not reported.
    if (!info->latest_version) {
      log::info(kUpdaterTarget, "Le serveur ne connait aucune version pour cette plateforme",
                {{"platform", std::string(platform)}});
      remembered.reset();
      continue;
    }
    if (platform != kPrimaryPlatform) {
      log::warn(kUpdaterTarget, "Aucune entree de manifeste pour l'identifiant principal ; repli utilise",
                {{"principal", std::string(kPrimaryPlatform)}, {"retenu", std::string(platform)}});
    }
    // Returned as soon as a version is known, even when update_available is false; the caller
    // decides.
    return std::optional<UpdateInfo>(std::move(*info));
  }
  if (remembered) return fail(std::move(*remembered));
  return std::optional<UpdateInfo>();
}

Result<DownloadedPackage> download_update(const UpdateInfo& info, const std::filesystem::path& private_dir,
                                          bool verify_tls, const DownloadProgress& progress) {
  if (!info.download_url) return fail("No download URL in update info");
  const std::string& url = *info.download_url;
  const std::string name = file_name_of_url(url);
  const std::filesystem::path dest = private_dir / name;
  log::info(kUpdaterTarget, "Downloading update v" + info.latest_version.value_or(""),
            {{"url", url}, {"dest", dest.string()}});
  // Refused after logging: "", "." or ".." would make dest the private folder or its parent.
  if (name.empty() || name == "." || name == "..") {
    return fail(
        Error("no file name in the download address").context("Failed to write update to " + dest.string()));
  }
  // O_EXCL and O_NOFOLLOW: the file must be new, so an existing name or a link planted there makes
  // the open fail.
  files::UniqueFd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::from_errno(errno).context("Failed to write update to " + dest.string()));
  // Only unlinks; the descriptor itself closes when fd leaves scope.
  auto discard = [&dest] { (void)::unlink(dest.c_str()); };

  crypto::Sha256 hash;
  std::uint64_t received = 0;
  // size_bytes is the fallback bound; 0 means unknown and leaves the cap at kMaxPackageBytes.
  std::uint64_t total = info.size_bytes.value_or(0);
  std::uint64_t cap = kMaxPackageBytes;
  std::optional<Error> sink_error;
  std::optional<std::uint64_t> last_percent;
  HttpRequest request;
  request.url = url;
  request.timeout = kDownloadTimeout;
  request.verify_tls = verify_tls;
  request.report_body_errors = true;
  request.max_body_bytes = kMaxPackageBytes;
  // Only a 2xx head sets the bound: its Content-Length replaces size_bytes and the cap becomes the
  // smaller of the two, e.g. a 10 MB length caps the download at 10 MB.
  request.on_head = [&](int status, std::optional<std::uint64_t> length, std::string_view) {
    if (status < 200 || status > 299) return;
    if (length) total = *length;
    if (total > 0) cap = std::min(cap, total);
    if (progress) progress(0, total);
  };
  request.body_sink = [&](std::string_view piece) {
    // Written as cap - received because received never exceeds cap, so the subtraction cannot
    // wrap; e.g. cap 1000, received 900, a 200-byte piece is refused.
    if (piece.size() > cap - received) {
      sink_error = Error("package larger than " + std::to_string(cap) + " bytes");
      return false;
    }
    if (Status w = files::write_all(fd.get(), piece); !w) {
      sink_error = std::move(w.error()).context("Failed to write update to " + dest.string());
      return false;
    }
    hash.update(piece);
    received += piece.size();
    // Progress fires only when the whole percent changes; with total 0 the percent stays 0, so it
    // fires for the first piece and then only at the end.
    const std::uint64_t percent = total == 0 ? 0 : received * 100 / total;
    if (progress && percent != last_percent) {
      progress(received, total);
      last_percent = percent;
    }
    return true;
  };
  // The declared length (else size_bytes) bounds the download, at most 2 GiB: the sink
  // refuses the first byte beyond it.
  Result<HttpResponse> response = perform_request(request);
  if (!response) {
    discard();
    return fail(std::move(response.error()).context("Failed to download update"));
  }
  if (response->status < 200 || response->status > 299) {
    discard();
    return fail("Download returned " + status_text(response->status));
  }
  if (sink_error) {
    discard();
    // Write failures already carry their "Failed to write update" context; the size refusal gets
    // the read context instead.
    if (sink_error->what().starts_with("Failed to write update")) return fail(std::move(*sink_error));
    return fail(std::move(*sink_error).context("Failed to read update body"));
  }
  if (response->body_error) {
    discard();
    return fail(Error(*response->body_error).context("Failed to read update body"));
  }
  // Catches a body that ended early without the client reporting a body error.
  if (response->content_length && *response->content_length != received) {
    discard();
    return fail(Error("body shorter than its declared length").context("Failed to read update body"));
  }
  if (progress) progress(received, total);
  // The digest covers exactly the bytes written, since the sink hashes each piece after writing
  // it.
  if (Status verified = rules::verify_sha256_digest(hash.finish_hex(), info.sha256, url); !verified) {
    discard();
    return propagate(verified);
  }
  // fsync follows the check so a rejected file is never flushed, and an accepted one is on disk
  // before the installer reads it.
  if (::fsync(fd.get()) != 0) {
    Error cause = Error::from_errno(errno);
    discard();
    return fail(std::move(cause).context("Failed to write update to " + dest.string()));
  }
  log::info(kUpdaterTarget, "Update downloaded successfully",
            {{"size", std::to_string(received)}, {"path", dest.string()}});
  return DownloadedPackage{dest, received};
}

asio::awaitable<Result<std::string>> run_self_update(const SocEndpoint& endpoint, const SystemLayout& layout,
                                                     BlockingPool& pool, ProcessRunner& runner,
                                                     std::shared_ptr<const Clock> clock,
                                                     std::string command_id, std::string hostname) {
  // Fetched once; the lambdas below capture it and other locals by reference, which holds because
  // each is awaited before this coroutine goes on.
  const std::string api_key = endpoint.api_key();
  auto check = [&endpoint, &api_key] {
    return check_for_update(endpoint.server_url, api_key, endpoint.verify_tls, kAgentVersion);
  };
  Result<std::optional<UpdateInfo>> checked = co_await spawn_blocking(pool, std::move(check), "update check");
  if (!checked) co_return propagate(checked);
  // Both "no version known" (nullopt) and "not available" end here as a success text, not an
  // error.
  if (!*checked || !(*checked)->update_available) co_return std::string("Already up to date");
  const UpdateInfo info = std::move(**checked);
  const std::string version = info.latest_version.value_or("");

  // The package lives in a folder of its own that only root can enter, so that nothing can
  // replace the checked file before the installer reads it; the folder goes once the
  // installation attempt is over.
  auto fetch = [&layout, &info, &endpoint]() -> Result<std::pair<std::filesystem::path, DownloadedPackage>> {
    Result<std::filesystem::path> dir = make_private_dir(layout.tmp_dir, "quorvi_update_");
    if (!dir) return propagate(dir);
    // An empty callback: the download reports no progress.
    Result<DownloadedPackage> package = download_update(info, *dir, endpoint.verify_tls, {});
    if (!package) {
      // download_update has already removed its partial file; only the folder is left to remove.
      remove_tree(*dir);
      return propagate(package);
    }
    return std::make_pair(*dir, std::move(*package));
  };
  Result<std::pair<std::filesystem::path, DownloadedPackage>> fetched =
      co_await spawn_blocking(pool, std::move(fetch), "update download");
  if (!fetched) co_return propagate(fetched);
  const std::filesystem::path private_dir = fetched->first;
  const std::filesystem::path package = fetched->second.path;
  const std::filesystem::path state = state_dir(layout);

  // The marker is written before the acknowledgement and installation; its result is not checked.
  auto mark = [&state, &command_id, &version, &clock] {
    write_update_marker(state, command_id, version, *clock);
  };
  (void)co_await spawn_blocking(pool, std::move(mark), "update marker");

  const AckPayload in_progress{command_id, hostname, "in_progress",
                               "paquet " + version + " telecharge, installation lancee"};
  auto announce = [&endpoint, &api_key, &in_progress] {
    return send_command_ack(endpoint.server_url, api_key, in_progress, endpoint.verify_tls);
  };
  Status announced = co_await spawn_blocking(pool, std::move(announce), "in-progress ack");
  // A lost acknowledgement is only logged; the installation still runs.
  if (!announced) {
    log::warn(kHeartbeatTarget, "Acquittement \xC2\xAB installation lancee \xC2\xBB non transmis",
              {{"erreur", announced.error().what()}});
  }

  auto install = [&layout, &runner, &package, &private_dir, &state]() -> Status {
    // Without a backup folder the installation still goes ahead, with no config restore
    // afterwards.
    Result<std::filesystem::path> backup = make_private_dir(layout.tmp_dir, "quorvi_update_backup_");
    if (!backup) {
      log::warn(kUpdaterTarget, "Config backup failed: " + backup.error().chain());
    } else {
      backup_before_update(layout, *backup);
    }
    Status installed = install_package(runner, layout, package, private_dir);
    // Traces: installation failed: true, since nothing was overwritten, so the backup goes. No
    // backup: true. Otherwise the restore decides.
    const bool restored = !installed || !backup || restore_config_after_update(layout, *backup);
    // The backup holds copies of secrets: it goes once the attempt is over, unless the
    // configuration could not be put back from it. It is then the only copy, kept private
    // for the next start-up, which tries again before it removes it.
    if (backup && restored) remove_tree(*backup);
    // Marker and download folder go after every attempt, successful or not.
    rules::remove_update_marker(state);
    remove_tree(private_dir);
    return installed;
  };
  Status installed = co_await spawn_blocking(pool, std::move(install), "update install");
  // The installer's error is returned to the caller with no context added.
  if (!installed) co_return propagate(installed);
  // E.g. "Updated to v2.1.0"; an unknown latest version gives "Updated to v".
  co_return "Updated to v" + version;
}

}  // namespace quorvi::heartbeat
