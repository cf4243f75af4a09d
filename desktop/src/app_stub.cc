#include "app_stub.h"

#include <fstream>
#include <sstream>
#include <algorithm>
#include <system_error>

#include "text.h"

namespace tq::host {
namespace fs = std::filesystem;

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool lies_inside(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

// The launcher rule for a name: its extension, the part after the last dot,
// is exactly "app"; ".app" alone is a hidden name without an extension.
bool has_app_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 &&
         name.compare(dot + 1, std::string::npos, "app") == 0;
}

}  // namespace

Result<fs::path> launcher_dir(const Result<fs::path>& home) {
  if (!home.ok()) {
    return make_error(ErrorCode::kNotFound, "no home directory: " + home.message());
  }
  return *home / "Applications" / "Tovrin Apps";
}

std::optional<std::string> plist_value(std::string_view plist, std::string_view key) {
  const std::string element = "<key>" + std::string(key) + "</key>";
  const size_t at = plist.find(element);
  if (at == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  const size_t open = plist.find(kOpen, at);
  if (open == std::string_view::npos) return std::nullopt;
  const size_t from = open + kOpen.size();
  const size_t close = plist.find(kClose, from);
  if (close == std::string_view::npos) return std::nullopt;
  std::string value(plist.substr(from, close - from));
  // Three passes, ampersand last, so "&amp;lt;" stays "&lt;".
  replace_all(value, "&lt;", "<");
  replace_all(value, "&gt;", ">");
  replace_all(value, "&amp;", "&");
  return value;
}

std::optional<LauncherRecord> read_launcher_info(const fs::path& bundle) {
  // Only a plain file is read: a named pipe in its place would hold the
  // listing up forever, a folder reads as nothing.
  std::error_code ec;
  if (!fs::is_regular_file(bundle / "Contents" / "Info.plist", ec)) return std::nullopt;
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = buf.str();
  if (!is_valid_utf8(text)) return std::nullopt;
  if (text.find("org.tovrin.applauncher") == std::string::npos) return std::nullopt;
  auto label = plist_value(text, "CFBundleName");
  auto url = plist_value(text, "TQUrl");
  if (!label || !url) return std::nullopt;
  LauncherRecord r;
  r.path = utf8_lossy(bundle.native());
  r.label = std::move(*label);
  r.url = std::move(*url);
  r.workspace_id = plist_value(text, "TQWorkspaceId").value_or("");
  r.app_name = plist_value(text, "TQAppName").value_or("");
  return r;
}

std::vector<LauncherRecord> app_stub_list(const Result<fs::path>& home) {
  std::vector<LauncherRecord> out;
  auto dir = launcher_dir(home);
  if (!dir.ok()) return out;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = *dir / it->path().filename();
    if (!has_app_extension(entry.filename().native())) continue;
    if (auto rec = read_launcher_info(entry)) out.push_back(std::move(*rec));
  }
  std::stable_sort(out.begin(), out.end(), [](const LauncherRecord& a, const LauncherRecord& b) {
    return a.label < b.label;  // byte-wise: char_traits<char> compares unsigned
  });
  return out;
}

Result<void> app_stub_remove(const Result<fs::path>& home, std::string_view path) {
  auto dir = launcher_dir(home);
  if (!dir.ok()) return dir.error();
  std::error_code ec;
  const fs::path canon_dir = fs::canonical(*dir, ec);
  if (ec) return ok_result();
  const fs::path canon = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return ok_result();  // already gone
  if (!lies_inside(canon, canon_dir)) {
    return make_error(ErrorCode::kPermissionDenied,
                      "refusing to delete outside the launcher folder");
  }
  // A launcher is an entry of the launcher folder, as the list finds them:
  // never the folder itself, nor something deeper inside one of its entries.
  if (canon.parent_path() != canon_dir || !has_app_extension(canon.filename().native()) ||
      !read_launcher_info(canon)) {
    return make_error(ErrorCode::kInvalidArgument, "not a Tovrin launcher");
  }
  fs::remove_all(canon, ec);
  if (ec) return make_error(ErrorCode::kIo, "removing the launcher: " + ec.message());
  return ok_result();
}

}  // namespace tq::host
