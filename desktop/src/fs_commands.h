// The workspace folder commands: list, read, write and delete files inside a
// folder the web client names (`base`), never outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tq/shell/result.h"

namespace tq::host {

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
