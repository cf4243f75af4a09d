/*
 * Installs a zip held in memory in three passes: check all entry names, write and sync each file
 * under a temporary name, then rename the files into place. Nothing is replaced until the whole
 * archive has been unpacked, so a bad entry or a full disk leaves the existing files as they were.
 * Failures while unpacking go through one cleanup step that removes the temporary files; folders
 * already made stay.
 */
#include "update_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tq::shell {

namespace {

std::string sys(const std::string& what) { return what + ": " + std::strerror(errno); }

// Checks the name one component at a time, so ".." is refused only as a whole component: "a/../b"
// fails, "..a/b" passes. A trailing slash, as in "dir/", is allowed because it marks a folder
// entry.
bool safe_entry_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return false;
  size_t start = 0;
  while (start <= name.size()) {
    auto p = name.find('/', start);
    std::string comp = name.substr(start, p == std::string::npos ? std::string::npos : p - start);
    if (comp == "..") return false;
    if (comp.empty() && p != std::string::npos && p + 1 != name.size()) return false;  // "a//b"
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return true;
}

// Makes each folder up to the last slash: "a/b/c.txt" gives a and a/b, and whatever follows the
// last slash is ignored. `base` must already exist.
Result<void> make_dirs(const std::string& base, const std::string& rel) {
  std::string path = base;
  size_t start = 0;
  while (true) {
    auto p = rel.find('/', start);
    if (p == std::string::npos) return {};
    path.push_back('/');
    path.append(rel, start, p - start);
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
      return make_error(ErrorCode::kIo, sys("mkdir " + path));
    // mkdir also reports EEXIST for a file or a symlink. lstat refuses both, so an existing link
    // below `base` cannot lead writes elsewhere.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return make_error(ErrorCode::kIo, "install: not a folder: " + path);
    start = p + 1;
  }
}

// A rename survives a power loss only once its folder is synced. This is best effort: errors are
// ignored, as the new file is already in place.
void fsync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// `tmp` sits in the same folder as `target`, which keeps the rename within one filesystem and
// therefore atomic.
struct Staged {
  std::string rel, tmp, target;
};

}  // namespace

Result<std::vector<std::string>> install_zip(const std::string& archive,
                                             const std::string& install_dir) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 means libzip neither copies nor frees the buffer, so `archive` must outlive the zip
  // handle.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  if (!src)
    return make_error(ErrorCode::kInvalidArgument,
                      std::string("update archive: ") + zip_error_strerror(&zerr));
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  if (!za) {
    // A failed open leaves the source with the caller; after a successful one it belongs to the
    // zip handle.
    zip_source_free(src);
    std::string msg = std::string("update archive: ") + zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return make_error(ErrorCode::kInvalidArgument, msg);
  }
  // zip_discard closes the archive without trying to write changes, on every return path.
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(za, [](zip_t* z) { zip_discard(z); });

  zip_int64_t n = zip_get_num_entries(za, 0);
  // Check every name before writing anything.
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_GUESS);
    if (!name || !safe_entry_name(name))
      return make_error(ErrorCode::kInvalidArgument,
                        std::string("update archive: unsafe entry name: ") + (name ? name : "?"));
  }
  std::vector<Staged> staged;
  auto cleanup = [&] {
    for (auto& s : staged) ::unlink(s.tmp.c_str());
  };
  for (zip_int64_t i = 0; i < n; ++i) {
    std::string name = zip_get_name(za, i, ZIP_FL_ENC_GUESS);
    // back() is valid here because the first pass refused empty names.
    if (name.back() == '/') {
      if (auto r = make_dirs(install_dir, name); !r.ok()) return cleanup(), r.error();
      continue;
    }
    if (auto r = make_dirs(install_dir, name); !r.ok()) return cleanup(), r.error();
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    mode_t mode = 0644;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
      // Unix archives keep the file mode in the high 16 bits. Only the execute bits matter: 0700
      // becomes 0755, 0600 becomes 0644, and a zero mode keeps the default.
      mode_t m = (attr >> 16) & 0777;
      if (S_ISLNK((attr >> 16) & S_IFMT))
        return cleanup(), make_error(ErrorCode::kInvalidArgument,
                                     "update archive: links are not installed: " + name);
      if (m) mode = (m & 0111) ? 0755 : 0644;
    }
    Staged s{name, install_dir + "/" + name + ".tq-update", install_dir + "/" + name};
    // O_TRUNC reuses a temporary file left by an interrupted run, and O_NOFOLLOW refuses a symlink
    // under that name.
    int fd = ::open(s.tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return cleanup(), make_error(ErrorCode::kIo, sys("write " + s.tmp));
    // Recorded as soon as the file exists, so cleanup covers a failure in any later step.
    staged.push_back(s);
    zip_file_t* zf = zip_fopen_index(za, i, 0);
    if (!zf) {
      ::close(fd);
      return cleanup(),
             make_error(ErrorCode::kInvalidArgument, "update archive: cannot read " + name);
    }
    char buf[65536];
    zip_int64_t got;
    bool ok = true;
    while ((got = zip_fread(zf, buf, sizeof buf)) > 0) {
      const char* p = buf;
      // write may take only part of the buffer. `got` counts what is left, so it stays positive
      // after a write error and is negative only when zip_fread failed.
      while (got > 0) {
        ssize_t w = ::write(fd, p, static_cast<size_t>(got));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ok = false;
          break;
        }
        p += w;
        got -= w;
      }
      if (!ok) break;
    }
    bool read_failed = got < 0;
    zip_fclose(zf);
    ::fchmod(fd, mode);
    // The fchmod above is needed because open applies the umask and keeps the mode of a leftover
    // file. The data must be synced before the rename, or a crash could leave the new name on
    // incomplete contents.
    if (!ok || read_failed || ::fsync(fd) != 0) {
      std::string msg = read_failed ? "update archive: cannot read " + name : sys("write " + s.tmp);
      ::close(fd);
      return cleanup(), make_error(read_failed ? ErrorCode::kInvalidArgument : ErrorCode::kIo, msg);
    }
    ::close(fd);
  }
  // Everything is on disk: swap each file in with one rename.
  std::vector<std::string> installed;
  for (auto& s : staged) {
    // If a rename fails, files already swapped stay new; cleanup removes the temporary files still
    // waiting.
    if (::rename(s.tmp.c_str(), s.target.c_str()) != 0) {
      std::string msg = sys("rename " + s.target);
      cleanup();
      return make_error(ErrorCode::kIo, msg);
    }
    installed.push_back(s.rel);
    auto slash = s.target.find_last_of('/');
    fsync_dir(s.target.substr(0, slash));
  }
  return installed;
}

}  // namespace tq::shell
