/*
 * Performs HTTP requests for the page on worker threads and carries bodies either as base64 inside
 * the IPC call or through a route of the main origin. An upload is first posted to that route, and
 * the token it answers goes into the fetch call; a response body can be parked the same way and
 * read back by URL. The commands, the route and the workers share one state object, whose mutex
 * guards the cancel flags and the parked bodies. Setup must succeed first, since it starts
 * libsodium and adds the route.
 */
#include <sodium.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <strings.h>
#include <thread>

#include "args.h"
#include "http_client.h"
#include "http_scope.h"
#include "tq/shell/plugins.h"

namespace tq::shell::plugins {

namespace detail_http {

std::string to_base64(const std::string& bytes) {
  // The length libsodium gives includes the terminating NUL: 3 bytes need 4 characters, so it
  // returns 5 and the resize below leaves 4.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> from_base64(const std::string& text) {
  // An upper bound, cut to the real length afterwards: "QUJD" has 4 characters, so 6 bytes are
  // reserved and 3 are kept.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  // With no ignore list and no end pointer, whitespace or trailing text makes the whole decode
  // fail instead of yielding a partial result.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return make_error(ErrorCode::kInvalidArgument, "bad base64");
  out.resize(len);
  return out;
}

}  // namespace detail_http

namespace {

class Http final : public Plugin {
 public:
  explicit Http(HttpScope scope) : shared_(std::make_shared<Shared>(std::move(scope))) {}
  std::string_view name() const override { return "http"; }
  Result<void> setup(Shell& shell) override {
    // A repeated sodium_init returns 1, which is fine; only a negative value is a failure.
    if (sodium_init() < 0) return make_error(ErrorCode::kInternal, "libsodium failed to start");
    auto shared = shared_;
    // The prefix has no trailing slash, so that it covers both the upload path itself and the
    // token paths below it.
    return shell.add_main_route("/__tq/http/body",
                                [shared, &shell](SchemeRequest req, SchemeResponder res) {
                                  serve_body_route(*shared, shell, std::move(req), std::move(res));
                                });
  }

  std::vector<std::pair<std::string, PluginCommand>> commands() override {
    auto shared = shared_;
    return {
        {"plugin:http|fetch",
         [shared](Shell&, const Invocation& inv, Reply reply) {
           // Every argument is read before a parked request body is taken.
           auto rid = shell::detail::arg_opt_int(inv, "rid");
           if (!rid.ok()) return std::move(reply).reject(rid.message());
           auto mode = shell::detail::arg_opt_string(inv, "responseBody");
           if (!mode.ok()) return std::move(reply).reject(mode.message());
           bool as_url = mode->value_or("base64") == "url";
           if (!as_url && mode->value_or("base64") != "base64")
             return std::move(reply).reject(inv.command +
                                            ": `responseBody` must be \"base64\" or \"url\"");
           auto req = read_request(inv, *shared);
           if (!req.ok()) return std::move(reply).reject(req.message());
           // One flag with two holders: the cancel map, through which the UI thread sets it, and
           // the request, which reads it on the worker. Hence the atomic and the shared ownership.
           auto flag = std::make_shared<std::atomic<bool>>(false);
           // The flag is registered before the thread starts, so a cancel that follows at once
           // finds it. A call without `rid` cannot be cancelled.
           if (*rid) {
             std::lock_guard lock(shared->mu);
             shared->cancel[**rid] = flag;
           }
           HttpRequest r = std::move(req).value();
           // Every hop, the first included, is checked against the scope
           // before any traffic goes out.
           r.allow = [shared](const std::string& url) { return shared->scope.check(url); };
           r.cancelled = [flag] { return flag->load(); };
           // The transfer blocks, so it runs off the UI thread. The thread is detached and owns
           // all it uses: a share of the state, the request and the reply, which may be answered
           // from any thread.
           std::thread([shared, as_url, r = std::move(r), reply = std::move(reply),
                        rid = *rid]() mutable {
             auto resp = http_perform(r);
             // The entry goes before the reply is sent, on success and failure alike, so a
             // finished request leaves no flag behind in the map.
             if (rid) {
               std::lock_guard lock(shared->mu);
               shared->cancel.erase(*rid);
             }
             if (!resp.ok()) return std::move(reply).reject(resp.message());
             json headers = json::array();
             // A list of pairs instead of an object, so that a name which occurs more than once,
             // such as Set-Cookie, keeps each of its values.
             for (auto& [k, v] : resp->headers) headers.push_back({k, v});
             json out = {{"status", resp->status},
                         {"statusText", resp->status_text},
                         {"url", resp->url},
                         {"headers", std::move(headers)}};
             if (as_url) {
               auto token = shared->store(std::move(resp->body), false);
               if (!token.ok()) return std::move(reply).reject(token.message());
               out["bodyUrl"] = std::string(kMainOrigin) + "/__tq/http/body/" + *token;
             } else {
               out["bodyB64"] = detail_http::to_base64(resp->body);
             }
             std::move(reply).resolve(std::move(out));
           }).detach();
         }},
        {"plugin:http|fetch_cancel",
         [shared](Shell&, const Invocation& inv, Reply reply) {
           auto rid = shell::detail::arg_opt_int(inv, "rid");
           if (!rid.ok() || !*rid)
             return std::move(reply).reject(
                 inv.command + ": missing or invalid argument `rid` (expected an integer)");
           // Cancelling only raises the flag; the fetch call still gets its own answer from its
           // worker. An unknown or already finished `rid` also resolves with null, so a late
           // cancel is no error.
           std::lock_guard lock(shared->mu);
           if (auto it = shared->cancel.find(**rid); it != shared->cancel.end())
             it->second->store(true);
           std::move(reply).resolve(nullptr);
         }},
    };
  }

 private:
  // Bodies parked for the page's own fetch() of the main origin, so that
  // large bodies skip base64. Each is named by a random token, taken once,
  // and dropped after a minute.
  struct Parked {
    std::string bytes;
    bool upload = false;  // from the page (a request body) or for it
    std::chrono::steady_clock::time_point expires;
  };
  // The limit of 1 GiB is on the sum of all parked bodies, uploads and responses together, not on
  // a single one.
  static constexpr std::uint64_t kMaxParked = 1ull << 30;

  struct Shared {
    explicit Shared(HttpScope s) : scope(s) {}
    HttpScopeMatcher scope;
    std::mutex mu;
    std::map<std::int64_t, std::shared_ptr<std::atomic<bool>>> cancel;  // guarded by mu
    std::map<std::string, Parked> parked;                               // guarded by mu
    // Must equal the total size of the bodies in `parked`, so each insert and erase adjusts it
    // under the same lock.
    std::uint64_t parked_bytes = 0;                                     // guarded by mu

    // The caller holds mu. No timer runs: stale bodies are dropped when store or take next calls
    // this.
    void expire_locked() {
      auto now = std::chrono::steady_clock::now();
      for (auto it = parked.begin(); it != parked.end();) {
        if (it->second.expires < now) {
          parked_bytes -= it->second.bytes.size();
          it = parked.erase(it);
        } else {
          ++it;
        }
      }
    }
    Result<std::string> store(std::string bytes, bool upload) {
      unsigned char raw[32];
      randombytes_buf(raw, sizeof raw);
      // 32 random bytes make 64 hex digits, plus the terminating NUL.
      char hex[65];
      sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
      std::lock_guard lock(mu);
      // Stale bodies go first, so that they don't count against the limit below.
      expire_locked();
      // With 700 MiB parked, a body of 324 MiB still fits exactly, while one of 400 MiB is
      // refused.
      if (parked_bytes + bytes.size() > kMaxParked)
        return make_error(ErrorCode::kUnavailable, "too many bodies waiting to be read");
      // The size is added before the next statement moves the bytes away.
      parked_bytes += bytes.size();
      parked[hex] = Parked{std::move(bytes), upload,
                           std::chrono::steady_clock::now() + std::chrono::minutes(1)};
      return std::string(hex);
    }
    std::optional<std::string> take(const std::string& token, bool upload) {
      std::lock_guard lock(mu);
      expire_locked();
      auto it = parked.find(token);
      // A token works in one direction only: an upload cannot be read back through the route, nor
      // a response sent as a request body. A mismatch leaves the entry parked.
      if (it == parked.end() || it->second.upload != upload) return std::nullopt;
      std::string out = std::move(it->second.bytes);
      // Counted from `out`, because the entry's own string has been moved from.
      parked_bytes -= out.size();
      parked.erase(it);
      return out;
    }
  };

  // POST /__tq/http/body parks a request body and answers its token;
  // GET /__tq/http/body/<token> hands a parked response body out once.
  static void serve_body_route(Shared& shared, Shell& shell, SchemeRequest req,
                               SchemeResponder res) {
    const std::string base = "/__tq/http/body";
    auto path = req.url.substr(req.url.find("://") + 3);
    path = path.substr(path.find('/') == std::string::npos ? path.size() : path.find('/'));
    path = path.substr(0, path.find_first_of("?#"));
    std::string origin, referer;
    for (auto& [k, v] : req.headers) {
      if (strcasecmp(k.c_str(), "Origin") == 0) origin = v;
      if (strcasecmp(k.c_str(), "Referer") == 0) referer = v;
    }
    // Only the main window's own page may park or take bodies: a frame of
    // another origin (an app) is refused even though it lives in the same
    // view.
    const std::string main_origin(kMainOrigin);
    // Both headers may be absent, but one that is present must name the main origin. The slash
    // added for the Referer test keeps out a longer host that merely begins with the same text.
    bool from_main = req.window_label == shell.config().main_window.label &&
                     (origin.empty() || origin == main_origin) &&
                     (referer.empty() || referer.rfind(main_origin + "/", 0) == 0);
    // The capability check needs a page URL; without a Referer the root of the main origin stands
    // in.
    std::string page = referer.empty() ? main_origin + "/" : referer;
    // The route asks for the same permission as the fetch command, so a window that may not fetch
    // cannot park bodies either.
    if (!from_main || !shell.capability_allows("plugin:http|fetch", req.window_label, page)) {
      std::move(res).respond({403, {}, "Forbidden"});
      return;
    }
    if (path == base && req.method == "POST") {
      auto token = shared.store(std::move(req.body), true);
      // The size limit is the one way store fails, hence 503: room returns once bodies are taken
      // or expire.
      if (!token.ok()) return std::move(res).respond({503, {}, token.message()});
      std::move(res).respond(
          {200,
           {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}},
           *token});
      return;
    }
    if (path.rfind(base + "/", 0) == 0 && req.method == "GET") {
      // What follows the slash is the token. An empty, unknown, expired or already used one gives
      // 404.
      auto body = shared.take(path.substr(base.size() + 1), false);
      if (!body) return std::move(res).respond({404, {}, "Not found"});
      std::move(res).respond(
          {200,
           {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "no-store"}},
           std::move(*body)});
      return;
    }
    std::move(res).respond({404, {}, "Not found"});
  }

  static Result<HttpRequest> read_request(const Invocation& inv, Shared& shared) {
    HttpRequest r;
    auto url = shell::detail::arg_string(inv, "url");
    if (!url.ok()) return url.error();
    r.url = *url;
    auto method = shell::detail::arg_opt_string(inv, "method");
    if (!method.ok()) return method.error();
    r.method = method->value_or("GET");
    // An object or a list of pairs is taken; the list form keeps its order and can repeat a name.
    if (auto it = inv.args.find("headers"); it != inv.args.end() && !it->is_null()) {
      auto bad = [&] {
        return make_error(
            ErrorCode::kInvalidArgument,
            inv.command + ": invalid argument `headers` (expected an object or a list of pairs)");
      };
      if (it->is_object()) {
        for (auto& [k, v] : it->items()) {
          if (!v.is_string()) return bad();
          r.headers.emplace_back(k, v.get<std::string>());
        }
      } else if (it->is_array()) {
        for (auto& pair : *it) {
          if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            return bad();
          r.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
      } else {
        return bad();
      }
    }
    auto body = shell::detail::arg_opt_string(inv, "body");
    if (!body.ok()) return body.error();
    auto body64 = shell::detail::arg_opt_string(inv, "bodyB64");
    if (!body64.ok()) return body64.error();
    auto token = shell::detail::arg_opt_string(inv, "bodyToken");
    if (!token.ok()) return token.error();
    // Counts the sources that are present, not those with content: an empty `body` next to a
    // `bodyB64` is still refused. With none given, the request keeps its default body.
    if ((*body ? 1 : 0) + (*body64 ? 1 : 0) + (*token ? 1 : 0) > 1)
      return make_error(ErrorCode::kInvalidArgument,
                        inv.command + ": give one of `body`, `bodyB64` or `bodyToken`");
    if (*body) r.body = **body;
    if (*body64) {
      auto bytes = detail_http::from_base64(**body64);
      if (!bytes.ok())
        return make_error(ErrorCode::kInvalidArgument, inv.command + ": bad base64 in `bodyB64`");
      r.body = std::move(bytes).value();
    }
    for (auto [key, field] : {std::pair{"maxRedirections", 0}, std::pair{"connectTimeout", 1},
                              std::pair{"timeout", 2}}) {
      auto v = shell::detail::arg_opt_int(inv, key);
      if (!v.ok()) return v.error();
      // An absent or null value leaves the default of HttpRequest in place.
      if (!*v) continue;
      if (**v < 0)
        return make_error(ErrorCode::kInvalidArgument,
                          inv.command + ": `" + key + "` must not be negative");
      // Capped as a 64-bit value before the cast, so a huge number cannot wrap in the int: 5000
      // becomes 100.
      if (field == 0) r.max_redirects = static_cast<int>(std::min<std::int64_t>(**v, 100));
      if (field == 1) r.connect_timeout_ms = static_cast<long>(**v);
      if (field == 2) r.timeout_ms = static_cast<long>(**v);
    }
    // Taking uses the token up, so it comes last: a call refused for another argument leaves the
    // upload parked, and the page can retry with the same token.
    if (*token) {
      auto parked = shared.take(**token, true);
      if (!parked)
        return make_error(ErrorCode::kInvalidArgument,
                          inv.command + ": unknown or used `bodyToken`");
      r.body = std::move(*parked);
    }
    return r;
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<Plugin> http(HttpScope scope) { return std::make_unique<Http>(std::move(scope)); }

}  // namespace tq::shell::plugins
