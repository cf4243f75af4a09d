// The workspace folder commands: list, read, write and delete files inside a
// folder the web client names (`base`), never outside it.
//
// Every file operation opens its path one name at a time, relative to a
// descriptor of the folder it has already opened, and never through a
// symbolic link: a folder swapped for a link between two calls (or between
// two steps of one call) makes the operation fail instead of carrying it
// outside `base`. Writes go to a temporary file beside the target that is
// renamed into place, so a failed write leaves the old file as it was.
//
// Failure texts the client can tell apart:
//   "invalid path", "path escapes workspace", "path goes through a link";
//   "name too long: ...", "path too long: ...", "control character in name":
//     a name the disk cannot hold, refused before anything is made;
//   "bad workspace root: <reason>", "create workspace root: <reason>";
//   for a write, "<path>: <the system's reason>", the path with "." and ".."
//     applied and "/" between names;
//   for a read or a delete, the system's reason alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tq/shell/result.h"

namespace tq::host {

inline constexpr std::string_view kFsLinkRefused = "path goes through a link";
inline constexpr std::string_view kFsNameTooLong = "name too long";
inline constexpr std::string_view kFsPathTooLong = "path too long";
inline constexpr std::string_view kFsControlCharacter = "control character in name";

struct FsEntry {
  std::string path;  // relative to the listed folder, "/"-separated
  uint64_t size = 0;
};

// Resolves `path` lexically inside the canonical form of `base`. Fails with
// "bad workspace root: ...", "invalid path" or "path escapes workspace".
Result<std::filesystem::path> resolve_in_workspace(std::string_view base, std::string_view path);

// The same after creating `base` (and its parents) when it is missing.
Result<std::filesystem::path> resolve_for_write(std::string_view base, std::string_view path);

Result<std::vector<FsEntry>> fs_list(std::string_view base);
Result<std::string> fs_read(std::string_view base, std::string_view path);
// The file's bytes as standard base64 with padding.
Result<std::string> fs_read_bytes(std::string_view base, std::string_view path);
Result<void> fs_write(std::string_view base, std::string_view path, std::string_view content);
Result<void> fs_write_bytes(std::string_view base, std::string_view path,
                            std::string_view content_b64);
Result<void> fs_delete(std::string_view base, std::string_view path);

}  // namespace tq::host
