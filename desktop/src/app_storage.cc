/*
 * Keeps each app host's items in a JSON file of its own and answers the requests that read or
 * replace them. A request must match the storage route and name a registered host; the storage
 * object then checks the host again before building a file name from it. A write checks the whole
 * body before it takes the lock, then swaps the file by rename. Reads, writes and removals on one
 * storage object share its mutex.
 */
#include "app_storage.h"

#include "posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tq::host {
namespace fs = std::filesystem;

namespace {

// The folder and its parents, the folder itself owner-only even when it existed.
Result<void> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return make_error(ErrorCode::kIo, "mkdir: " + ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return make_error(ErrorCode::kIo, "mkdir: " + errno_text(errno));
  // mkdir leaves the mode of a folder that already exists untouched, so the mode is set again
  // here.
  if (::chmod(dir.c_str(), 0700) != 0)
    return make_error(ErrorCode::kIo, "mkdir: " + errno_text(errno));
  return ok_result();
}

// Writes beside the file and renames over it, so a crash leaves the old items or the new.
Result<void> replace_file(const fs::path& path, std::string_view bytes) {
  // The temporary name is fixed per target, so two writers of one host would collide: callers hold
  // the storage lock. It lies in the same folder because rename cannot cross file systems.
  const fs::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return make_error(ErrorCode::kIo, errno_text(errno));
  if (const int err = write_all(fd, bytes); err != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return make_error(ErrorCode::kIo, errno_text(err));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return make_error(ErrorCode::kIo, errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return make_error(ErrorCode::kIo, errno_text(err));
  }
  return ok_result();
}

}  // namespace

fs::path app_storage_dir(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path base;
  // An unset, empty or relative value falls through to HOME: with HOME=/home/u and identifier
  // "x.y" the result is /home/u/.local/share/x.y/app-storage.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : "/tmp") / ".local" / "share";
  }
  return base / (identifier.empty() ? std::string("tovrin") : std::string(identifier)) /
         "app-storage";
}

bool is_storage_host(std::string_view host) {
  if (host.empty() || host.size() > 64) return false;
  for (char c : host) {
    // Without "/" and "." a host can neither leave the folder nor match another host's ".json.tmp"
    // file.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

fs::path AppStorage::file_of(std::string_view host) const {
  return dir_ / (std::string(host) + ".json");
}

std::string AppStorage::read(std::string_view host) const {
  if (!is_storage_host(host)) return "{}";
  std::lock_guard lock(mu_);
  std::ifstream in(file_of(host), std::ios::binary);
  if (!in) return "{}";
  std::ostringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  // A file cut short or changed by hand is not handed to the frame as items.
  const auto parsed = nlohmann::json::parse(out, nullptr, false);
  return parsed.is_object() ? out : "{}";
}

Result<void> AppStorage::write(std::string_view host, std::string_view body) {
  if (!is_storage_host(host)) return make_error(ErrorCode::kInvalidArgument, "bad app host");
  // Checked before parsing to bound the parser's work; exactly 10485760 bytes still pass.
  if (body.size() > kMaxAppStorageBytes)
    return make_error(ErrorCode::kInvalidArgument, "app storage is too large");
  // With exceptions off, malformed text yields a discarded value, which fails the object test
  // below.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object())
    return make_error(ErrorCode::kInvalidArgument, "app storage must be a JSON object");
  for (const auto& item : parsed.items()) {
    if (!item.value().is_string())
      return make_error(ErrorCode::kInvalidArgument, "app storage values must be texts");
  }
  std::lock_guard lock(mu_);
  // Handled before the folder is made, so clearing a host that never stored anything creates
  // nothing; removing a missing file sets no error.
  if (parsed.empty()) {
    std::error_code ec;
    fs::remove(file_of(host), ec);
    if (ec) return make_error(ErrorCode::kIo, ec.message());
    return ok_result();
  }
  if (auto made = make_private_dir(dir_); !made.ok()) return made;
  // The body is stored as received, not written anew from the parsed value.
  return replace_file(file_of(host), body);
}

Result<void> AppStorage::remove(std::string_view host) {
  if (!is_storage_host(host)) return make_error(ErrorCode::kInvalidArgument, "bad app host");
  std::lock_guard lock(mu_);
  std::error_code ec;
  fs::remove(file_of(host), ec);
  if (ec) return make_error(ErrorCode::kIo, ec.message());
  return ok_result();
}

std::optional<SchemeResponse> serve_app_storage_request(const AppRegistry& registry,
                                                        AppStorage& storage, std::string_view url,
                                                        std::string_view method,
                                                        std::string_view body) {
  const SplitUrl parts = split_scheme_url(url);
  // A view into `parts`, which must outlive it.
  std::string_view path = parts.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path != kAppStoragePath) return std::nullopt;
  const SchemeResponse refused{404, {}, "Not found"};
  // Only a bool leaves the callback, so the registry lock is released before any file work.
  const bool known =
      registry.with_app(parts.host, [](const RegisteredApp* app) { return app != nullptr; });
  if (!known) return refused;
  SchemeResponse r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  r.headers.emplace_back("Content-Security-Policy", std::string(kDefaultAppCsp));
  r.headers.emplace_back("Cache-Control", "no-store");
  if (method == "GET") {
    r.body = storage.read(parts.host);
    return r;
  }
  if (method == "PUT") {
    // Every failed write, disk errors included, reaches the frame as the same 404.
    if (!storage.write(parts.host, body).ok()) return refused;
    r.body = "{}";
    return r;
  }
  return refused;
}

}  // namespace tq::host
