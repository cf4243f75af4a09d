/*
 * Asks an endpoint for a newer release and installs it after verifying its signature. setup fills
 * gaps in the configuration and parses the key; a check stores a newer version under a numeric rid
 * and returns that rid to the page, which sends it back to install the update or to drop the
 * entry. Network work runs on detached threads that share one state object with the plugin. The
 * lock covers just the rid counter and the map, so setup must have finished before a command runs.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "args.h"
#include "http_client.h"
#include "minisign.h"
#include "tq/shell/plugins.h"
#include "update_install.h"
#include "version.h"

namespace tq::shell::plugins {

namespace {

constexpr const char* kProgressEvent = "tq-shell://updater-progress";
constexpr std::uint64_t kMaxPackage = 1ull << 30;  // 1 GiB
constexpr std::uint64_t kMaxManifest = 1ull << 20;

// One offer as the manifest stated it. The version here is only a claim until download_and_install
// has compared it with the signed one.
struct Update {
  std::string version, date, body, url, signature;
};

// Advancing by to.size() skips the inserted text, so a replacement that contains the token is not
// expanded again and the loop ends. `from` must not be empty: find would match at every position
// and never finish.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

std::string machine_arch() {
  utsname u{};
  if (::uname(&u) == 0) return u.machine;
  return "unknown";
}

std::string exe_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// The version a package's signature covers. The release is signed with the
// trusted comment "tovrin <version>"; that comment is inside the signature,
// unlike the version the update endpoint states, which anyone who can place
// files there (or sits between) may change.
Result<std::string> signed_version(const std::string& trusted_comment) {
  constexpr std::string_view kPrefix = "tovrin ";
  const std::string_view c = trusted_comment;
  // substr clamps its length, so a comment shorter than the prefix simply compares unequal.
  if (c.substr(0, kPrefix.size()) != kPrefix)
    return make_error(ErrorCode::kPermissionDenied,
                      "update refused: the signature names no version");
  std::string_view v = c.substr(kPrefix.size());
  // The version ends at the first blank or tab, or at the end of the comment: "tovrin 1.4.0 x"
  // gives "1.4.0".
  const std::string version(v.substr(0, v.find_first_of(" \t")));
  // Only whether the comparison works matters here, not its outcome: an empty result means the
  // text is not a usable version.
  if (!compare_versions(version, "0.0.0"))
    return make_error(ErrorCode::kPermissionDenied,
                      "update refused: the signature names no version");
  return version;
}

Result<void> only_web(const std::string& url) {
  if (url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0) return {};
  return make_error(ErrorCode::kPermissionDenied, "update url must be http or https: " + url);
}

class Updater final : public Plugin {
 public:
  explicit Updater(UpdaterConfig config) : shared_(std::make_shared<Shared>()) {
    shared_->config = std::move(config);
  }
  std::string_view name() const override { return "updater"; }

  Result<void> setup(Shell& shell) override {
    auto& c = shared_->config;
    // Only empty settings are filled in, so a value from the caller wins. Worker threads later
    // read the configuration without the lock, which holds only while nothing writes it after
    // setup.
    if (c.current_version.empty()) c.current_version = shell.config().version;
    if (c.install_dir.empty()) c.install_dir = exe_dir();
    if (c.target.empty()) c.target = "linux";
    if (c.arch.empty()) c.arch = machine_arch();
    // A missing or broken key is not fatal: the program runs, and every
    // install is refused with the reason.
    if (!c.pubkey.empty()) {
      auto key = parse_minisign_key(c.pubkey);
      if (key.ok())
        shared_->key = *key;
      else
        shared_->key_error = key.message();
    } else {
      shared_->key_error = "no update key configured";
    }
    return {};
  }

  std::vector<std::pair<std::string, PluginCommand>> commands() override {
    // The handlers capture the shared state rather than `this`, so they and their detached threads
    // can outlive the plugin object.
    auto s = shared_;
    return {
        {"plugin:updater|check",
         [s](Shell&, const Invocation&, Reply reply) {
           // The request can block for up to its timeout, so it runs off the calling thread. The
           // Reply moves into the thread, which settles it with the result or the error.
           std::thread([s, reply = std::move(reply)]() mutable {
             std::move(reply).settle(check(*s));
           }).detach();
         }},
        {"plugin:updater|download_and_install",
         [s](Shell& shell, const Invocation& inv, Reply reply) {
           auto rid = shell::detail::arg_opt_int(inv, "rid");
           if (!rid.ok() || !*rid)
             return std::move(reply).reject(
                 inv.command + ": missing or invalid argument `rid` (expected an integer)");
           std::optional<Update> update;
           {
             // The entry is copied out under the lock, so a close arriving during the download
             // cannot pull it away from the worker.
             std::lock_guard lock(s->mu);
             if (auto it = s->updates.find(**rid); it != s->updates.end()) update = it->second;
           }
           if (!update)
             return std::move(reply).reject(inv.command +
                                            ": no such update: " + std::to_string(**rid));
           std::thread([s, emit = shell.emitter(), rid = **rid, u = *update,
                        reply = std::move(reply)]() mutable {
             std::move(reply).settle(download_and_install(*s, emit, rid, u));
           }).detach();
         }},
        {"plugin:resources|close",
         [s](Shell&, const Invocation& inv, Reply reply) {
           auto rid = shell::detail::arg_opt_int(inv, "rid");
           if (!rid.ok() || !*rid)
             return std::move(reply).reject(
                 inv.command + ": missing or invalid argument `rid` (expected an integer)");
           std::lock_guard lock(s->mu);
           // Erasing an unknown rid does nothing and still resolves, so closing twice is fine. A
           // download already running has its own copy and carries on.
           s->updates.erase(**rid);
           std::move(reply).resolve(nullptr);
         }},
    };
  }

 private:
  struct Shared {
    UpdaterConfig config;
    std::optional<MinisignKey> key;
    std::string key_error;
    std::mutex mu;
    std::int64_t next_rid = 1;               // guarded by mu
    std::map<std::int64_t, Update> updates;  // guarded by mu
  };

  static Result<json> check(Shared& s) {
    if (s.config.endpoint.empty())
      return make_error(ErrorCode::kFailedPrecondition, "no update endpoint configured");
    HttpRequest req;
    req.url = replace_all(replace_all(s.config.endpoint, "{{target}}", s.config.target), "{{arch}}",
                          s.config.arch);
    req.headers = {{"Accept", "application/json"}};
    req.max_body = kMaxManifest;
    req.timeout_ms = 30000;
    req.allow = only_web;
    auto resp = http_perform(req);
    if (!resp.ok()) return resp.error();
    if (resp->status == 204) return json(nullptr);
    if (resp->status != 200)
      return make_error(ErrorCode::kUnavailable,
                        "update check failed: status " + std::to_string(resp->status));
    // With exceptions turned off, bad JSON yields a discarded value that fails is_object. That
    // test must come first: operator[] with a string key needs an object, where it adds a null for
    // a missing key, which then fails is_string.
    json m = json::parse(resp->body, nullptr, false);
    if (!m.is_object() || !m["version"].is_string() || !m["url"].is_string() ||
        !m["signature"].is_string())
      return make_error(ErrorCode::kUnavailable, "update check failed: malformed answer");
    Update u;
    u.version = m["version"].get<std::string>();
    u.url = m["url"].get<std::string>();
    u.signature = m["signature"].get<std::string>();
    // The later key wins: "body" replaces "notes" when both are strings, and below "date" replaces
    // "pub_date".
    for (const char* k : {"notes", "body"})
      if (m.contains(k) && m[k].is_string()) u.body = m[k].get<std::string>();
    for (const char* k : {"pub_date", "date"})
      if (m.contains(k) && m[k].is_string()) u.date = m[k].get<std::string>();
    auto cmp = compare_versions(u.version, s.config.current_version);
    if (!cmp)
      return make_error(ErrorCode::kUnavailable, "update check failed: bad version " + u.version);
    // Only a newer version is an update; an equal or older one (a downgrade)
    // is never offered.
    if (*cmp <= 0) return json(nullptr);
    std::int64_t rid;
    {
      // Each check that finds a newer version adds an entry under a fresh rid, even for the same
      // version, and it stays until the page closes it.
      std::lock_guard lock(s.mu);
      rid = s.next_rid++;
      s.updates[rid] = u;
    }
    return json{{"rid", rid},
                {"version", u.version},
                {"date", u.date.empty() ? json(nullptr) : json(u.date)},
                {"body", u.body.empty() ? json(nullptr) : json(u.body)},
                {"currentVersion", s.config.current_version}};
  }

  static Result<void> download_and_install(Shared& s,
                                           const std::function<void(std::string_view, json)>& emit,
                                           std::int64_t rid, const Update& u) {
    // check has already filtered by version; repeating the test here, along with the key test,
    // refuses before anything is downloaded.
    auto cmp = compare_versions(u.version, s.config.current_version);
    if (!cmp || *cmp <= 0)
      return make_error(
          ErrorCode::kFailedPrecondition,
          "refusing to install " + u.version + ": not newer than " + s.config.current_version);
    if (!s.key) return make_error(ErrorCode::kFailedPrecondition, "update refused: " + s.key_error);
    HttpRequest req;
    req.url = u.url;
    req.max_body = kMaxPackage;
    req.allow = only_web;
    bool started = false;
    // "Started" is sent with the first chunk, so an empty body produces neither event. A negative
    // length means the size is unknown and is reported as null. The captures by reference hold
    // because http_perform returns before this function does.
    req.on_body = [&](std::int64_t length, std::size_t chunk) {
      if (!started) {
        started = true;
        emit(kProgressEvent, {{"rid", rid},
                              {"event", "Started"},
                              {"contentLength", length >= 0 ? json(length) : json(nullptr)}});
      }
      emit(kProgressEvent, {{"rid", rid}, {"event", "Progress"}, {"chunkLength", chunk}});
    };
    auto resp = http_perform(req);
    if (!resp.ok()) return resp.error();
    if (resp->status != 200)
      return make_error(ErrorCode::kUnavailable,
                        "update download failed: status " + std::to_string(resp->status));
    // Nothing is unpacked before the signature verifies.
    auto verified = minisign_verify(*s.key, resp->body, u.signature);
    if (!verified.ok()) return verified.error();
    // What is installed is the version the signature vouches for: an older
    // package with its genuine signature, offered under a newer version, is
    // refused like a downgrade.
    auto version = signed_version(*verified);
    if (!version.ok()) return version.error();
    auto newer = compare_versions(*version, s.config.current_version);
    if (!newer || *newer <= 0)
      return make_error(
          ErrorCode::kFailedPrecondition,
          "refusing to install " + *version + ": not newer than " + s.config.current_version);
    // Being newer is not enough. With 1.3.0 running and 1.5.0 offered, a package signed as 1.2.0
    // fails the test above, while one signed as 1.4.0 passes it and is refused here.
    auto same = compare_versions(*version, u.version);
    if (!same || *same != 0)
      return make_error(ErrorCode::kPermissionDenied, "update refused: the package is signed as " +
                                                          *version + ", offered as " + u.version);
    // "Finished" means downloaded and verified, not installed; an install failure reaches the page
    // through the Reply.
    emit(kProgressEvent, {{"rid", rid}, {"event", "Finished"}});
    auto installed = install_zip(resp->body, s.config.install_dir);
    if (!installed.ok()) return installed.error();
    return {};
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<Plugin> updater(UpdaterConfig config) {
  return std::make_unique<Updater>(std::move(config));
}

}  // namespace tq::shell::plugins
