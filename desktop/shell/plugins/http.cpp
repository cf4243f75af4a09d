#include <sodium.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "args.h"
#include "http_client.h"
#include "http_scope.h"
#include "tq/shell/plugins.h"

namespace tq::shell::plugins {

namespace detail_http {

std::string to_base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> from_base64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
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
  Result<void> setup(Shell&) override {
    if (sodium_init() < 0) return make_error(ErrorCode::kInternal, "libsodium failed to start");
    return {};
  }

  std::vector<std::pair<std::string, PluginCommand>> commands() override {
    auto shared = shared_;
    return {
        {"plugin:http|fetch",
         [shared](Shell&, const Invocation& inv, Reply reply) {
           auto req = read_request(inv);
           if (!req.ok()) return std::move(reply).reject(req.message());
           auto rid = shell::detail::arg_opt_int(inv, "rid");
           if (!rid.ok()) return std::move(reply).reject(rid.message());
           auto flag = std::make_shared<std::atomic<bool>>(false);
           if (*rid) {
             std::lock_guard lock(shared->mu);
             shared->cancel[**rid] = flag;
           }
           HttpRequest r = std::move(req).value();
           // Every hop, the first included, is checked against the scope
           // before any traffic goes out.
           r.allow = [shared](const std::string& url) { return shared->scope.check(url); };
           r.cancelled = [flag] { return flag->load(); };
           std::thread([shared, r = std::move(r), reply = std::move(reply), rid = *rid]() mutable {
             auto resp = http_perform(r);
             if (rid) {
               std::lock_guard lock(shared->mu);
               shared->cancel.erase(*rid);
             }
             if (!resp.ok()) return std::move(reply).reject(resp.message());
             json headers = json::array();
             for (auto& [k, v] : resp->headers) headers.push_back({k, v});
             json out = {{"status", resp->status},
                         {"statusText", resp->status_text},
                         {"url", resp->url},
                         {"headers", std::move(headers)},
                         {"bodyB64", detail_http::to_base64(resp->body)}};
             std::move(reply).resolve(std::move(out));
           }).detach();
         }},
        {"plugin:http|fetch_cancel",
         [shared](Shell&, const Invocation& inv, Reply reply) {
           auto rid = shell::detail::arg_opt_int(inv, "rid");
           if (!rid.ok() || !*rid)
             return std::move(reply).reject(inv.command + ": missing or invalid argument `rid` (expected an integer)");
           std::lock_guard lock(shared->mu);
           if (auto it = shared->cancel.find(**rid); it != shared->cancel.end()) it->second->store(true);
           std::move(reply).resolve(nullptr);
         }},
    };
  }

 private:
  struct Shared {
    explicit Shared(HttpScope s) : scope(s) {}
    HttpScopeMatcher scope;
    std::mutex mu;
    std::map<std::int64_t, std::shared_ptr<std::atomic<bool>>> cancel;  // guarded by mu
  };

  static Result<HttpRequest> read_request(const Invocation& inv) {
    HttpRequest r;
    auto url = shell::detail::arg_string(inv, "url");
    if (!url.ok()) return url.error();
    r.url = *url;
    auto method = shell::detail::arg_opt_string(inv, "method");
    if (!method.ok()) return method.error();
    r.method = method->value_or("GET");
    if (auto it = inv.args.find("headers"); it != inv.args.end() && !it->is_null()) {
      auto bad = [&] {
        return make_error(ErrorCode::kInvalidArgument,
                          inv.command + ": invalid argument `headers` (expected an object or a list of pairs)");
      };
      if (it->is_object()) {
        for (auto& [k, v] : it->items()) {
          if (!v.is_string()) return bad();
          r.headers.emplace_back(k, v.get<std::string>());
        }
      } else if (it->is_array()) {
        for (auto& pair : *it) {
          if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return bad();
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
    if (*body && *body64)
      return make_error(ErrorCode::kInvalidArgument, inv.command + ": give `body` or `bodyB64`, not both");
    if (*body) r.body = **body;
    if (*body64) {
      auto bytes = detail_http::from_base64(**body64);
      if (!bytes.ok()) return make_error(ErrorCode::kInvalidArgument, inv.command + ": bad base64 in `bodyB64`");
      r.body = std::move(bytes).value();
    }
    for (auto [key, field] : {std::pair{"maxRedirections", 0}, std::pair{"connectTimeout", 1}, std::pair{"timeout", 2}}) {
      auto v = shell::detail::arg_opt_int(inv, key);
      if (!v.ok()) return v.error();
      if (!*v) continue;
      if (**v < 0) return make_error(ErrorCode::kInvalidArgument, inv.command + ": `" + key + "` must not be negative");
      if (field == 0) r.max_redirects = static_cast<int>(std::min<std::int64_t>(**v, 100));
      if (field == 1) r.connect_timeout_ms = static_cast<long>(**v);
      if (field == 2) r.timeout_ms = static_cast<long>(**v);
    }
    return r;
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<Plugin> http(HttpScope scope) { return std::make_unique<Http>(std::move(scope)); }

}  // namespace tq::shell::plugins
