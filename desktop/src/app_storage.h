// Each app frame's local storage, kept by the host. The webview holds the
// storage of a frame whose origin is not the main window's only for the
// session, so an app that keeps its state in `localStorage` would lose it at
// every restart; the runtime mirrors the frame's storage here instead. It
// stays on this device (the workspace never sees it) in an owner-only folder
// of the program's data folder, one file per app host.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <optional>

#include "app_protocol.h"
#include "tq/shell/result.h"

namespace tq::host {

// Most bytes one app host may keep (the webview's own quota is about 5 MB of text).
inline constexpr size_t kMaxAppStorageBytes = 10 * 1024 * 1024;

// A host that can name a file: 1 to 64 lower-case letters, digits and "-"
// (the frame hosts are 32 hex digits).
bool is_storage_host(std::string_view host);

// The program's own data folder for it: $XDG_DATA_HOME (else ~/.local/share),
// the program's identifier (else "tovrin"), then "app-storage".
std::filesystem::path app_storage_dir(std::string_view identifier);

class AppStorage {
 public:
  explicit AppStorage(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }

  // The stored items as a JSON object text; "{}" when there are none or the
  // file cannot be read.
  std::string read(std::string_view host) const;
  // Replaces the host's items with `body`, a JSON object whose values are
  // texts; an empty object removes the file.
  Result<void> write(std::string_view host, std::string_view body);
  // Forgets the host's items; nothing stored is not a failure.
  Result<void> remove(std::string_view host);

 private:
  std::filesystem::path file_of(std::string_view host) const;
  std::filesystem::path dir_;
  mutable std::mutex mu_;
};

// The route the runtime mirrors a frame's storage through: "/__tq/local-storage"
// of a registered host; GET answers the items, PUT replaces them with the
// body. nullopt for every other path (the app's own files); 404 for another
// method, an unregistered host or a body that is refused.
inline constexpr std::string_view kAppStoragePath = "__tq/local-storage";
std::optional<SchemeResponse> serve_app_storage_request(const AppRegistry& registry,
                                                        AppStorage& storage, std::string_view url,
                                                        std::string_view method,
                                                        std::string_view body);

}  // namespace tq::host
