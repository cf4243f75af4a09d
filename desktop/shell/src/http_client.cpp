/*
 * Sends an HTTP request with libcurl and follows redirects in its own loop. http_perform() gives
 * each hop a new curl handle and a new Exchange, which the callbacks share: on_header collects
 * headers, on_write gathers the body and on_progress polls for cancellation. Errors leave the loop
 * at once; a redirect resolves the next URL, drops credentials when the origin changes and may
 * turn the method into GET. The url, method, body and headers variables carry this from hop to
 * hop.
 */
#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <strings.h>

namespace tq::shell {

namespace {

// Global setup must not run twice at once, so concurrent first requests wait here until one of
// them has done it.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  const HttpRequest* req = nullptr;
  HttpResponse resp;
  bool headers_done = false;
  bool too_large = false;
  std::int64_t content_length = -1;
};

// Called by libcurl for each header line, line end included. Any result but size * n aborts the
// transfer, so lines without a colon, such as the closing blank one, still count as handled.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after 100-continue): start over.
    ex->resp.headers.clear();
    // The reason text follows the second space: "HTTP/1.1 404 Not Found" gives "Not Found", and
    // "HTTP/2 200" gives an empty text.
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    ex->resp.status_text = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    ex->resp.headers.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // Tested before appending, so body never grows past max_body. Returning 0 makes libcurl fail
  // with a write error, and too_large lets http_perform() tell that from other failures.
  if (ex->resp.body.size() + len > ex->req->max_body) {
    ex->too_large = true;
    return 0;
  }
  ex->resp.body.append(data, len);
  // While no length is known, each chunk looks for it in the headers. A value that does not parse
  // leaves -1.
  if (ex->content_length < 0) {
    for (const auto& [k, v] : ex->resp.headers) {
      if (k.size() == 14 && strncasecmp(k.c_str(), "content-length", 14) == 0) {
        try {
          ex->content_length = std::stoll(v);
        } catch (...) {
        }
      }
    }
  }
  if (ex->req->on_body) ex->req->on_body(ex->content_length, len);
  return len;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (dltotal > 0) ex->content_length = dltotal;
  return ex->req->cancelled && ex->req->cancelled() ? 1 : 0;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// A second URL set on the same handle is resolved against the first: with the base path "/x/y",
// the location "../z" gives "/z", while an absolute location replaces the base.
Result<std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  std::string out;
  bool ok = curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK;
  char* s = nullptr;
  if (ok && curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s)
    out = s;
  else
    ok = false;
  curl_free(s);
  curl_url_cleanup(u);
  if (!ok) return make_error(ErrorCode::kInvalidArgument, "bad redirect location: " + location);
  return out;
}

// Builds a key for comparison, such as "https|example.com|443|". CURLU_DEFAULT_PORT fills in an
// unstated port, so a URL with ":443" and one without it have the same origin.
std::string origin_of(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    for (auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* s = nullptr;
      if (curl_url_get(u, part, &s, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) == CURLUE_OK &&
          s)
        out += s;
      out += "|";
      curl_free(s);
    }
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

Result<HttpResponse> http_perform(const HttpRequest& request) {
  curl_init_once();
  std::string url = request.url;
  std::string method = upper(request.method.empty() ? "GET" : request.method);
  std::string body = request.body;
  bool send_body = !body.empty() || (method != "GET" && method != "HEAD");
  Headers headers = request.headers;
  // Hop 0 is the first request. With max_redirects at 20, up to 21 requests are made, and a
  // redirect from the last one is an error.
  for (int hop = 0;; ++hop) {
    if (request.allow) {
      if (auto r = request.allow(url); !r.ok()) return r.error();
    }
    // A new handle per hop carries over no options, and it also starts the time limits again for
    // each request.
    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return make_error(ErrorCode::kInternal, "curl_easy_init failed");
    Exchange ex;
    ex.req = &request;
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // each hop is checked above
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
    if (request.timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    if (method == "HEAD")
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    else if (method != "GET" || send_body)
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (send_body && method != "GET" && method != "HEAD") {
      // libcurl keeps this pointer without copying, so body must not change until
      // curl_easy_perform() returns. The explicit size allows zero bytes inside it.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    struct curl_slist* list = nullptr;
    bool has_expect = false, has_type = false;
    for (const auto& [k, v] : headers) {
      // A line break would start another header line, and a colon in the name would shift the
      // point where the value begins.
      if (k.find_first_of("\r\n:") != std::string::npos ||
          v.find_first_of("\r\n") != std::string::npos)
        return make_error(ErrorCode::kInvalidArgument, "bad header: " + k);
      std::string lk = k;
      std::transform(lk.begin(), lk.end(), lk.begin(), ::tolower);
      if (lk == "expect") has_expect = true;
      if (lk == "content-type") has_type = true;
      // An empty value must be sent as "Name;" to curl.
      list = curl_slist_append(list, (v.empty() ? k + ";" : k + ": " + v).c_str());
    }
    if (!has_expect) list = curl_slist_append(list, "Expect:");
    // A body without a stated type goes without one, as from a browser, not
    // as a form.
    if (!has_type) list = curl_slist_append(list, "Content-Type:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(list);
    // Cancellation and an oversized body also arrive as a failed rc, so they are tested before the
    // general branch, which would hide the cause.
    if (rc == CURLE_ABORTED_BY_CALLBACK) return make_error(ErrorCode::kCancelled, "cancelled");
    if (ex.too_large)
      return make_error(ErrorCode::kFailedPrecondition, "response body too large: " + url);
    if (rc != CURLE_OK) {
      ErrorCode code =
          rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kDeadlineExceeded : ErrorCode::kUnavailable;
      return make_error(code,
                        std::string("request to ") + url + " failed: " + curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    ex.resp.status = static_cast<int>(status);
    ex.resp.url = url;
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::string location;
    for (const auto& [k, v] : ex.resp.headers) {
      std::string lk = k;
      std::transform(lk.begin(), lk.end(), lk.begin(), ::tolower);
      if (lk == "location") location = v;
    }
    if (!redirect || location.empty()) return std::move(ex.resp);
    if (hop >= request.max_redirects)
      return make_error(ErrorCode::kFailedPrecondition, "too many redirects: " + request.url);
    auto next = resolve_location(url, location);
    if (!next.ok()) return next.error();
    // Credentials go to the origin they were meant for, not to wherever it
    // redirects.
    if (origin_of(*next) != origin_of(url)) {
      // The removal lasts: later hops use the same list, so a redirect back to the first origin
      // does not restore these headers.
      std::erase_if(headers, [](const auto& kv) {
        std::string lk = kv.first;
        std::transform(lk.begin(), lk.end(), lk.begin(), ::tolower);
        return lk == "authorization" || lk == "cookie";
      });
    }
    url = *next;
    // 303, and 301/302 after a POST, continue as GET without the body, as
    // browsers do.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      // HEAD stays HEAD after a 303. Statuses 307 and 308 skip this branch and repeat the method
      // and body unchanged.
      if (method != "HEAD") method = "GET";
      body.clear();
      send_body = false;
    }
  }
}

}  // namespace tq::shell
