// One HTTP exchange with libcurl, following redirects ourselves so that the
// caller can check every URL before any traffic goes to it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tq/shell/result.h"
#include "tq/shell/shell.h"

namespace tq::shell {

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  Headers headers;
  std::string body;
  int max_redirects = 20;
  long connect_timeout_ms = 30000;
  long timeout_ms = 0;                  // 0 = none
  std::uint64_t max_body = 1ull << 32;  // larger responses fail
  // Asked before every request, redirects included; an error stops it.
  std::function<Result<void>(const std::string& url)> allow;
  // Polled during the transfer; true aborts with kCancelled.
  std::function<bool()> cancelled;
  // Called with (content length or -1, bytes of this chunk) as the body
  // arrives: first once with 0 bytes when the headers are in.
  std::function<void(std::int64_t content_length, std::size_t chunk)> on_body;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;
  std::string url;  // the final URL after redirects
  Headers headers;  // of the final response
  std::string body;
};

Result<HttpResponse> http_perform(const HttpRequest& request);

}  // namespace tq::shell
