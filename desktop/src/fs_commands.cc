#include "fs_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base64.h"
#include "posix_io.h"
#include "text.h"

namespace tq::host {
namespace fs = std::filesystem;

namespace {

Error io_error(std::string text) { return make_error(ErrorCode::kIo, std::move(text)); }

bool is_drive_prefix(std::string_view component) {
  // "C:" or "C:x": a drive-bound path on the platform that has drives. It is
  // refused everywhere so the client sees one rule on every platform.
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') ||
          (component[0] >= 'a' && component[0] <= 'z'));
}

// True when `p` is `root` or lies below it, compared component by component.
bool lies_inside(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator of root
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

// Creates `dir` with its missing parents, each 0700: a workspace's copy on
// this device holds the plain text of end-to-end encrypted files, so no other
// account may look into the folders the program makes for it. Folders that
// exist already keep their mode.
std::error_code make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto err = make_private_dirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int err = errno;
  if (err == EEXIST && fs::is_directory(dir, ec)) return {};  // made meanwhile
  return std::error_code(err == EEXIST ? ENOTDIR : err, std::generic_category());
}

Result<fs::path> canonical_root(std::string_view base) {
  std::error_code ec;
  fs::path root = fs::canonical(fs::path(std::string(base)), ec);
  if (ec) return make_error(ErrorCode::kNotFound, "bad workspace root: " + ec.message());
  return root;
}

// Where a file operation on `lexical` really lands once symbolic links are
// followed. The lexical check alone would let a link inside the folder carry
// a read, write or delete out of it, so every link on the way is resolved
// (dangling ones included, since a write would create their target).
Result<fs::path> follow_links(const fs::path& root, const fs::path& lexical) {
  fs::path eff = root;
  const fs::path rel = lexical.lexically_relative(root);
  int hops = 0;
  for (const auto& comp : rel) {
    if (comp.empty() || comp == ".") continue;
    eff /= comp;
    std::error_code ec;
    while (fs::is_symlink(fs::symlink_status(eff, ec))) {
      if (++hops > 40) return io_error(errno_text(ELOOP));
      fs::path target = fs::read_symlink(eff, ec);
      if (ec) return io_error(ec.message());
      fs::path next = target.is_absolute() ? target : eff.parent_path() / target;
      eff = fs::weakly_canonical(next, ec);
      if (ec) return io_error(ec.message());
    }
  }
  return eff;
}

Result<fs::path> resolve_checked(std::string_view base, std::string_view path, bool follow) {
  auto root = canonical_root(base);
  if (!root.ok()) return root.error();
  fs::path result = *root;
  const fs::path& canon = *root;

  // A leading separator makes the path absolute (and covers shares and
  // device prefixes, which begin with two separators).
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) {
    return make_error(ErrorCode::kInvalidArgument, "invalid path");
  }
  size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view comp = path.substr(start, end - start);
    start = end + 1;
    if (comp.empty()) continue;  // repeated or trailing separators
    if (first && is_drive_prefix(comp)) {
      return make_error(ErrorCode::kInvalidArgument, "invalid path");
    }
    first = false;
    if (comp == ".") continue;
    if (comp == "..") {
      if (result == canon) {
        return make_error(ErrorCode::kPermissionDenied, "path escapes workspace");
      }
      result = result.parent_path();
      continue;
    }
    result /= fs::path(std::string(comp));
  }
  if (!lies_inside(result, canon)) {
    return make_error(ErrorCode::kPermissionDenied, "path escapes workspace");
  }
  if (follow) {
    auto eff = follow_links(canon, result);
    if (!eff.ok()) return eff.error();
    if (!lies_inside(*eff, canon)) {
      return make_error(ErrorCode::kPermissionDenied, "path escapes workspace");
    }
  }
  return result;
}

Result<void> list_files(const fs::path& root, const fs::path& folder,
                        std::vector<FsEntry>& entries) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return io_error(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_error(ec.message());
    const fs::directory_entry& entry = *it;
    const std::string name = utf8_lossy(entry.path().filename().native());
    if (!name.empty() && name[0] == '.') continue;
    const fs::file_status st = entry.symlink_status(ec);
    if (ec) return io_error(ec.message());
    if (fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      auto sub = list_files(root, entry.path(), entries);
      if (!sub.ok()) return sub;
      continue;
    }
    // A named pipe, socket or device has no size to read and no text to
    // sync; it is left out rather than failing the whole listing.
    if (!fs::is_regular_file(st)) continue;
    const uint64_t size = entry.file_size(ec);
    if (ec) return io_error(ec.message());
    fs::path rel = entry.path().lexically_relative(root);
    if (rel.empty()) rel = entry.path();
    std::string text = utf8_lossy(rel.generic_string());
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    entries.push_back(FsEntry{std::move(text), size});
  }
  if (ec) return io_error(ec.message());
  return ok_result();
}

Result<std::string> read_whole(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_error(errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return io_error(errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> write_whole(const fs::path& p, std::string_view bytes) {
  const fs::path parent = p.parent_path();
  if (!parent.empty()) {
    if (auto err = make_private_dirs(parent)) return io_error(err.message());
  }
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return io_error(errno_text(errno));
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return io_error(errno_text(err));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return io_error(errno_text(errno));
  return ok_result();
}

}  // namespace

Result<fs::path> resolve_in_workspace(std::string_view base, std::string_view path) {
  return resolve_checked(base, path, /*follow=*/false);
}

Result<fs::path> resolve_for_write(std::string_view base, std::string_view path) {
  if (auto err = make_private_dirs(fs::path(std::string(base)))) {
    return io_error("create workspace root: " + err.message());
  }
  return resolve_in_workspace(base, path);
}

Result<std::vector<FsEntry>> fs_list(std::string_view base) {
  auto root = canonical_root(base);
  if (!root.ok()) return root.error();
  std::vector<FsEntry> entries;
  auto listed = list_files(*root, *root, entries);
  if (!listed.ok()) return listed.error();
  return entries;
}

Result<std::string> fs_read(std::string_view base, std::string_view path) {
  auto target = resolve_checked(base, path, /*follow=*/true);
  if (!target.ok()) return target.error();
  auto bytes = read_whole(*target);
  if (!bytes.ok()) return bytes;
  if (!is_valid_utf8(*bytes)) return io_error("file is not valid UTF-8");
  return bytes;
}

Result<std::string> fs_read_bytes(std::string_view base, std::string_view path) {
  auto target = resolve_checked(base, path, /*follow=*/true);
  if (!target.ok()) return target.error();
  auto bytes = read_whole(*target);
  if (!bytes.ok()) return bytes;
  return base64_encode(*bytes);
}

Result<void> fs_write(std::string_view base, std::string_view path, std::string_view content) {
  if (auto err = make_private_dirs(fs::path(std::string(base)))) {
    return io_error("create workspace root: " + err.message());
  }
  auto target = resolve_checked(base, path, /*follow=*/true);
  if (!target.ok()) return target.error();
  return write_whole(*target, content);
}

Result<void> fs_write_bytes(std::string_view base, std::string_view path,
                            std::string_view content_b64) {
  // The content is checked before anything touches the disk.
  auto bytes = base64_decode(content_b64);
  if (!bytes.ok()) {
    return make_error(ErrorCode::kInvalidArgument, "bad base64: " + bytes.message());
  }
  return fs_write(base, path, *bytes);
}

Result<void> fs_delete(std::string_view base, std::string_view path) {
  auto target = resolve_checked(base, path, /*follow=*/true);
  if (!target.ok()) return target.error();
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) return ok_result();  // nothing to delete
  // unlink never removes a folder, which is the rule: a folder is not deleted.
  if (::unlink(target->c_str()) != 0) return io_error(errno_text(errno));
  return ok_result();
}

}  // namespace tq::host
