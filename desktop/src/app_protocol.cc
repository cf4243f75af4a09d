#include "app_protocol.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "text.h"

namespace tq::host {
namespace fs = std::filesystem;

namespace {

SchemeResponse not_found() { return SchemeResponse{404, {}, "Not found"}; }

SchemeResponse ok_response(std::string_view type, std::string_view csp, std::string body) {
  SchemeResponse r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", std::string(type));
  r.headers.emplace_back("Content-Security-Policy", std::string(csp));
  // A host keeps its address across versions and draft pushes: the webview
  // must ask again each time, or it would run the bytes of an older version.
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens `rel` below the folder `dir` so that no step of the resolution,
// symbolic links included, leaves that folder: a link inside an app's code
// pointing at ~/.ssh or at another workspace opens nothing. Links that stay
// inside are followed.
int open_beneath(int dir, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno != ENOSYS) return -1;
    break;
  }
  // Kernels before 5.6: walk the components and refuse every link.
  int cur = ::dup(dir);
  size_t start = 0;
  while (cur >= 0) {
    const size_t slash = rel.find('/', start);
    const std::string comp =
        rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const bool last = slash == std::string::npos;
    const int next =
        ::openat(cur, comp.c_str(), (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
    ::close(cur);
    if (last) return next;
    cur = next;
    start = slash + 1;
  }
  return -1;
}

std::optional<std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // a folder reads as EISDIR and lands here
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The request path as components below the code folder ("a/b.js"), or
// nothing when it climbs, is rooted or carries a drive prefix.
std::optional<std::string> guarded_relative(std::string_view path) {
  std::string out;
  size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view comp = path.substr(start, end - start);
    if (end == 0 && end < path.size()) return std::nullopt;  // rooted
    start = end + 1;
    if (comp.empty()) continue;
    if (first && comp.size() >= 2 && comp[1] == ':' &&
        ((comp[0] >= 'A' && comp[0] <= 'Z') || (comp[0] >= 'a' && comp[0] <= 'z'))) {
      return std::nullopt;  // drive prefix
    }
    first = false;
    if (comp == ".") continue;
    if (comp == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out.append(comp);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Reads the code file `rel` of an app: the version's code folder is opened
// below the workspace folder, and the file below the code folder, neither
// through a link that leads out.
std::optional<std::string> read_code_file(const RegisteredApp& app, const std::string& rel) {
  const Fd workspace(::open(app.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (workspace.get() < 0) return std::nullopt;
  const std::string code_rel = "_tqApps/" + app.app + "/code/" + app.version;
  const Fd code(open_beneath(workspace.get(), code_rel, O_PATH | O_DIRECTORY));
  if (code.get() < 0) return std::nullopt;
  const Fd file(open_beneath(code.get(), rel, O_RDONLY));
  if (file.get() < 0) return std::nullopt;
  return read_all(file.get());
}

}  // namespace

void AppRegistry::register_app(std::string host, RegisteredApp app) {
  std::lock_guard lock(mu_);
  apps_.insert_or_assign(std::move(host), std::move(app));
}

bool is_preview_origin(std::string_view origin) {
  std::string_view port;
  for (std::string_view prefix : {"http://localhost:", "http://127.0.0.1:"})
    if (origin.substr(0, prefix.size()) == prefix) port = origin.substr(prefix.size());
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

Result<void> validate_registration(std::string_view app, std::string_view version,
                                   const std::optional<std::string>& csp) {
  // These values pick the folder that is served and become a response
  // header, so they must not climb out of the workspace or inject headers.
  const auto climbs = [](std::string_view v) {
    return v.find('/') != std::string_view::npos || v.find('\\') != std::string_view::npos ||
           v.find("..") != std::string_view::npos;
  };
  if (climbs(app)) {
    return make_error(ErrorCode::kInvalidArgument,
                      "tq_register_app: app must not contain \"/\", \"\\\" or \"..\"");
  }
  if (climbs(version)) {
    return make_error(ErrorCode::kInvalidArgument,
                      "tq_register_app: version must not contain \"/\", \"\\\" or \"..\"");
  }
  if (csp && csp->find_first_of("\r\n") != std::string::npos) {
    return make_error(ErrorCode::kInvalidArgument,
                      "tq_register_app: csp must not contain a line break");
  }
  return ok_result();
}

SplitUrl split_scheme_url(std::string_view url) {
  SplitUrl out;
  size_t pos = url.find(':');
  std::string_view rest = pos == std::string_view::npos ? url : url.substr(pos + 1);
  const size_t end_path = rest.find_first_of("?#");
  rest = rest.substr(0, end_path);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t auth_end = rest.find('/');
    std::string_view auth = rest.substr(0, auth_end);
    rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
    const size_t at = auth.rfind('@');
    if (at != std::string_view::npos) auth.remove_prefix(at + 1);
    if (!auth.empty() && auth.front() == '[') {
      const size_t close = auth.find(']');
      auth = auth.substr(0, close == std::string_view::npos ? auth.size() : close + 1);
    } else {
      const size_t colon = auth.rfind(':');
      if (colon != std::string_view::npos) auth = auth.substr(0, colon);
    }
    out.host = std::string(auth);
  }
  out.path = std::string(rest);
  return out;
}

std::string_view app_content_type(std::string_view path) {
  const size_t dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"ttf", "font/ttf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
  };
  for (const Row& row : kTypes) {
    if (row.ext == ext) return row.type;
  }
  return "application/octet-stream";
}

std::string inject_runtime(std::string_view html) {
  if (html.find("/__tq/runtime.js") != std::string_view::npos) return std::string(html);
  const std::string lower = ascii_lower(html);
  const size_t head = lower.find("</head>");
  std::string out;
  out.reserve(html.size() + kRuntimeTag.size());
  if (head == std::string::npos) {
    out.append(kRuntimeTag);
    out.append(html);
  } else {
    out.append(html.substr(0, head));
    out.append(kRuntimeTag);
    out.append(html.substr(head));
  }
  return out;
}

SchemeResponse serve_app_request(const AppRegistry& registry, std::string_view url,
                                 const BuiltinScripts& scripts) {
  SplitUrl parts = split_scheme_url(url);
  std::string_view path = parts.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";

  constexpr std::string_view kJs = "text/javascript; charset=utf-8";
  if (path == "__tq/runtime.js")
    return ok_response(kJs, kDefaultAppCsp, std::string(scripts.runtime));
  if (path == "__tq/yjs.js") return ok_response(kJs, kDefaultAppCsp, std::string(scripts.yjs));
  if (path == "__tq/y-protocols-awareness.js") {
    return ok_response(kJs, kDefaultAppCsp, std::string(scripts.awareness));
  }

  try {
    return registry.with_app(parts.host, [&](const RegisteredApp* app) -> SchemeResponse {
      if (app == nullptr) return not_found();
      const std::string csp = app->csp ? *app->csp : std::string(kDefaultAppCsp);
      const auto rel = guarded_relative(path);
      if (!rel) return not_found();
      auto bytes = read_code_file(*app, *rel);
      if (!bytes) return not_found();
      if (path == "index.html") {
        return ok_response("text/html; charset=utf-8", csp, inject_runtime(utf8_lossy(*bytes)));
      }
      return ok_response(app_content_type(path), csp, std::move(*bytes));
    });
  } catch (const std::exception&) {
    // Out of memory for a huge file and the like: the frame gets a plain 404.
    return not_found();
  }
}

}  // namespace tq::host
