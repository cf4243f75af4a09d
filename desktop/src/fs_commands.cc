#include "fs_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <variant>

#include "base64.h"
#include "posix_io.h"
#include "text.h"

namespace tq::host {
namespace fs = std::filesystem;

namespace {

Error io_error(std::string text) { return make_error(ErrorCode::kIo, std::move(text)); }
Error link_refused() {
  return make_error(ErrorCode::kPermissionDenied, std::string(kFsLinkRefused));
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

bool is_drive_prefix(std::string_view component) {
  // "C:" or "C:x": a drive-bound path on the platform that has drives. It is
  // refused everywhere so the client sees one rule on every platform.
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') ||
          (component[0] >= 'a' && component[0] <= 'z'));
}

bool has_control_character(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The names `path` leads through once "." and ".." are applied, checked for
// what no disk should be given: a name with a control character (a newline
// splits a listing's lines, an escape is run by the terminal that prints it)
// or longer than one name may be. Nothing touches the disk here.
Result<std::vector<std::string>> lexical_names(std::string_view path) {
  // A leading separator makes the path absolute (and covers shares and
  // device prefixes, which begin with two separators).
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) {
    return make_error(ErrorCode::kInvalidArgument, "invalid path");
  }
  std::vector<std::string> names;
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
    if (has_control_character(comp)) {
      return make_error(ErrorCode::kInvalidArgument, std::string(kFsControlCharacter));
    }
    if (comp.size() > NAME_MAX) {
      return make_error(ErrorCode::kInvalidArgument,
                        std::string(kFsNameTooLong) + ": a name of " + std::to_string(comp.size()) +
                            " bytes (at most " + std::to_string(NAME_MAX) + ")");
    }
    if (comp == ".") continue;
    if (comp == "..") {
      if (names.empty()) {
        return make_error(ErrorCode::kPermissionDenied, "path escapes workspace");
      }
      names.pop_back();
      continue;
    }
    names.emplace_back(comp);
  }
  return names;
}

// The whole path must fit what the system's calls accept (PATH_MAX with the
// final NUL), or the person's own programs could not open the file.
Result<void> check_path_length(const fs::path& root, const std::vector<std::string>& names) {
  size_t length = root.native().size();
  for (const auto& n : names) length += 1 + n.size();
  if (length > PATH_MAX - 1) {
    return make_error(ErrorCode::kInvalidArgument, std::string(kFsPathTooLong) + ": " +
                                                       std::to_string(length) + " bytes (at most " +
                                                       std::to_string(PATH_MAX - 1) + ")");
  }
  return ok_result();
}

fs::path join(const fs::path& root, const std::vector<std::string>& names) {
  fs::path out = root;
  for (const auto& n : names) out /= n;
  return out;
}

// Creates `dir` with its missing parents, each 0700: a workspace's copy on
// this device holds the plain text of end-to-end encrypted files, so no other
// account may look into the folders the program makes for it. Folders that
// exist already keep their mode. Used for the workspace folder itself, which
// the person chose; below it nothing is made this way.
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

// The workspace folder, opened for the walks below it. Links in `base`
// itself are the person's choice and resolved like the canonical form is.
Result<Fd> open_root(const fs::path& root) {
  Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0)
    return make_error(ErrorCode::kNotFound, "bad workspace root: " + errno_text(errno));
  return fd;
}

// What the name `name` in the folder `dir` is, without following it.
int lstat_at(int dir, const std::string& name, struct stat& st) {
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

struct WalkError {
  Error error;
  int err = 0;  // the errno behind a system failure, 0 for a refusal
};

// Opens the folder that the first `count` names lead to, one name at a time
// below `root`, never through a link. With `create`, a missing folder is made
// (0700) right where it was found missing, relative to the descriptor of its
// parent, so no swap of a folder above can redirect it.
//
// Every kernel takes the same walk: writes must make folders one by one
// anyway, and one path is one path to get right.
std::variant<Fd, WalkError> open_folder(int root, const std::vector<std::string>& names,
                                        size_t count, bool create) {
  Fd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return WalkError{io_error(errno_text(errno)), errno};
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = names[i];
    int fd = ::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        return WalkError{io_error(errno_text(err)), err};
      }
      fd = ::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      int err = errno;
      if (err == ELOOP || err == ENOTDIR) {
        struct stat st {};
        if (lstat_at(cur.get(), name, st) == 0 && S_ISLNK(st.st_mode)) {
          return WalkError{link_refused(), 0};
        }
        err = ENOTDIR;
      }
      return WalkError{io_error(errno_text(err)), err};
    }
    cur = Fd(fd);
  }
  return cur;
}

Result<std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The folder that holds what `path` names below `base`, opened one folder at
// a time from the workspace folder without following a link, and that last
// name. The empty path names the workspace folder itself, which is a folder.
struct Parent {
  Fd dir;
  std::string name;
};

std::variant<Parent, WalkError> open_parent(std::string_view base, std::string_view path) {
  auto names = lexical_names(path);
  if (!names.ok()) return WalkError{names.error()};
  auto root = canonical_root(base);
  if (!root.ok()) return WalkError{root.error()};
  if (auto len = check_path_length(*root, *names); !len.ok()) return WalkError{len.error()};
  auto root_fd = open_root(*root);
  if (!root_fd.ok()) return WalkError{root_fd.error()};
  if (names->empty()) return WalkError{io_error(errno_text(EISDIR))};
  auto folder = open_folder(root_fd->get(), *names, names->size() - 1, /*create=*/false);
  if (auto* e = std::get_if<WalkError>(&folder)) return std::move(*e);
  return Parent{std::move(std::get<Fd>(folder)), names->back()};
}

// Reads the file `path` names below `base`, never through a link.
Result<std::string> read_in(std::string_view base, std::string_view path) {
  auto parent = open_parent(base, path);
  if (auto* e = std::get_if<WalkError>(&parent)) return e->error;
  const int dir = std::get<Parent>(parent).dir.get();
  const std::string& name = std::get<Parent>(parent).name;
  // O_NONBLOCK so that a named pipe put in the folder cannot hold the
  // program's main thread; anything but a plain file is refused below.
  Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && lstat_at(dir, name, st) == 0 && S_ISLNK(st.st_mode)) {
      return link_refused();
    }
    return io_error(errno_text(err));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return io_error(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return io_error(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return io_error("not a regular file");
  return read_all(file.get());
}

constexpr std::string_view kTempPrefix = ".tq-write-";

// A temporary name beside the target: hidden (a listing skips it), short
// enough beside any name, and different for every write of this process.
std::string temp_name() {
  static std::atomic<uint64_t> counter{0};
  return std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

// Whether `name` is a temporary file another process left behind.
bool is_stale_temp(const std::string& name) {
  if (name.rfind(kTempPrefix, 0) != 0) return false;
  const std::string own = std::string(kTempPrefix) + std::to_string(::getpid()) + "-";
  return name.rfind(own, 0) != 0;
}

// Writes `bytes` as the file `name` of the folder `dir`: into a temporary
// file first, flushed to the disk, then renamed over the target, so that a
// reader (or the next start after a crash) finds the old file or the new
// one, never a truncated one. Any failure removes the temporary file.
// Returns 0 or the errno of the step that failed.
int replace_file(int dir, const std::string& name, std::string_view bytes) {
  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = temp_name();
    fd = Fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0 || errno != EEXIST) break;
  }
  if (fd.get() < 0) return errno;
  int err = write_all(fd.get(), bytes);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0 && ::close(fd.release()) != 0) err = errno;
  // rename never follows a link at the target: a link swapped in meanwhile
  // is replaced by the file, and what it pointed at is left alone.
  if (err == 0 && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) err = errno;
  if (err != 0) ::unlinkat(dir, tmp.c_str(), 0);
  return err;
}

Result<void> write_in(std::string_view base, std::string_view path, std::string_view bytes) {
  auto names = lexical_names(path);
  if (!names.ok()) return names.error();
  // Checked against the folder as it will be before the folder is made, so
  // a path the disk cannot hold leaves nothing behind.
  {
    std::error_code ec;
    const fs::path planned = fs::weakly_canonical(fs::path(std::string(base)), ec);
    if (!ec) {
      if (auto len = check_path_length(planned, *names); !len.ok()) return len;
    }
  }
  if (auto err = make_private_dirs(fs::path(std::string(base)))) {
    return io_error("create workspace root: " + err.message());
  }
  auto root = canonical_root(base);
  if (!root.ok()) return root.error();
  if (auto len = check_path_length(*root, *names); !len.ok()) return len;
  auto root_fd = open_root(*root);
  if (!root_fd.ok()) return root_fd.error();

  // The message names the path and the system's reason, so that the client
  // can tell the person which folder cannot be written and why.
  std::string shown;
  for (const auto& n : *names) shown += (shown.empty() ? "" : "/") + n;
  if (shown.empty()) shown = ".";
  const auto failed = [&](int err) { return io_error(shown + ": " + errno_text(err)); };
  if (names->empty()) return failed(EISDIR);
  auto folder = open_folder(root_fd->get(), *names, names->size() - 1, /*create=*/true);
  if (auto* e = std::get_if<WalkError>(&folder)) {
    if (e->err == 0) return e->error;
    return failed(e->err);
  }
  const int dir = std::get<Fd>(folder).get();
  struct stat st {};
  if (lstat_at(dir, names->back(), st) == 0) {
    if (S_ISLNK(st.st_mode)) return link_refused();
    if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  }
  if (const int err = replace_file(dir, names->back(), bytes); err != 0) return failed(err);
  return ok_result();
}

Result<void> list_files(int dir, const std::string& prefix, std::vector<FsEntry>& entries) {
  // fdopendir takes the descriptor; the walk below never leaves through a
  // link, because each folder is opened by name relative to its parent with
  // O_NOFOLLOW, whatever the entry was when it was listed.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_error(errno_text(errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return io_error(errno_text(err));
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) return io_error(errno_text(errno));
      break;
    }
    const std::string raw = ent->d_name;
    if (is_stale_temp(raw)) {
      // A write of a program killed between its temporary file and the
      // rename: only one running program writes these folders, so a
      // temporary name of another process is never finished; it goes.
      ::unlinkat(::dirfd(d), raw.c_str(), 0);
      continue;
    }
    if (raw.empty() || raw[0] == '.') continue;  // ".", ".." and hidden names
    struct stat st {};
    if (const int err = lstat_at(::dirfd(d), raw, st); err != 0) {
      if (err == ENOENT) continue;  // removed while listed
      return io_error(errno_text(err));
    }
    if (S_ISLNK(st.st_mode)) continue;
    const std::string rel = prefix + utf8_lossy(raw);
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(::dirfd(d), raw.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) {
        // Swapped for a link or a file, or removed, since it was listed.
        if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) continue;
        return io_error(errno_text(errno));
      }
      auto listed = list_files(sub.get(), rel + "/", entries);
      if (!listed.ok()) return listed;
      continue;
    }
    // A named pipe, socket or device has no size to read and no text to
    // sync; it is left out rather than failing the whole listing.
    if (!S_ISREG(st.st_mode)) continue;
    entries.push_back(FsEntry{rel, static_cast<uint64_t>(st.st_size)});
  }
  return ok_result();
}

}  // namespace

Result<fs::path> resolve_in_workspace(std::string_view base, std::string_view path) {
  auto root = canonical_root(base);
  if (!root.ok()) return root.error();
  auto names = lexical_names(path);
  if (!names.ok()) return names.error();
  return join(*root, *names);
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
  auto root_fd = open_root(*root);
  if (!root_fd.ok()) return root_fd.error();
  std::vector<FsEntry> entries;
  auto listed = list_files(root_fd->get(), "", entries);
  if (!listed.ok()) return listed.error();
  return entries;
}

Result<std::string> fs_read(std::string_view base, std::string_view path) {
  auto bytes = read_in(base, path);
  if (!bytes.ok()) return bytes;
  if (!is_valid_utf8(*bytes)) return io_error("file is not valid UTF-8");
  return bytes;
}

Result<std::string> fs_read_bytes(std::string_view base, std::string_view path) {
  auto bytes = read_in(base, path);
  if (!bytes.ok()) return bytes;
  return base64_encode(*bytes);
}

Result<void> fs_write(std::string_view base, std::string_view path, std::string_view content) {
  return write_in(base, path, content);
}

Result<void> fs_write_bytes(std::string_view base, std::string_view path,
                            std::string_view content_b64) {
  // The content is checked before anything touches the disk.
  auto bytes = base64_decode(content_b64);
  if (!bytes.ok()) {
    return make_error(ErrorCode::kInvalidArgument, "bad base64: " + bytes.message());
  }
  return write_in(base, path, *bytes);
}

Result<void> fs_delete(std::string_view base, std::string_view path) {
  // A path that ends in a separator names a folder and nothing else, as it
  // does for the system's own calls.
  const bool folder_only = !path.empty() && (path.back() == '/' || path.back() == '\\');
  auto parent = open_parent(base, path);
  if (auto* e = std::get_if<WalkError>(&parent)) {
    // A missing folder on the way holds nothing to delete.
    if (e->err == ENOENT || e->err == ENOTDIR) return ok_result();
    return e->error;
  }
  const int dir = std::get<Parent>(parent).dir.get();
  const std::string& name = std::get<Parent>(parent).name;
  struct stat st {};
  if (const int err = lstat_at(dir, name, st); err != 0) {
    if (err == ENOENT || err == ENOTDIR) return ok_result();  // nothing to delete
    return io_error(errno_text(err));
  }
  if (S_ISLNK(st.st_mode)) return link_refused();
  if (folder_only) {
    if (!S_ISDIR(st.st_mode)) return io_error(errno_text(ENOTDIR));
    // Only an empty folder goes, never what it holds: one that holds
    // anything, a person's own file or a hidden name, answers the system's
    // "not empty". A link swapped in since the look above is not followed:
    // the system removes no folder through a link.
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
      if (errno == ENOENT) return ok_result();
      return io_error(errno_text(errno));
    }
    return ok_result();
  }
  // A folder is removed only when asked for as one.
  if (S_ISDIR(st.st_mode)) return io_error(errno_text(EISDIR));
  if (::unlinkat(dir, name.c_str(), 0) != 0) {
    if (errno == ENOENT) return ok_result();
    return io_error(errno_text(errno));
  }
  return ok_result();
}

}  // namespace tq::host
