// A tiny HTTP client for the loopback tests.
#pragma once

#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace tq::host::testing {

struct Got {
  int status = 0;
  std::string body;
  std::string content_type;
};

// A GET of `target` exactly as given (no re-encoding); nullopt when the
// connection fails.
inline std::optional<Got> http_get(uint16_t port, const std::string& target) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_url_encode(false);
  cli.set_connection_timeout(2, 0);
  cli.set_read_timeout(5, 0);
  auto res = cli.Get(target.c_str());
  if (!res) return std::nullopt;
  return Got{res->status, res->body, res->get_header_value("Content-Type")};
}

// Waits until the port refuses connections or `limit` passes; true if it did.
inline bool port_closes_within(uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(0, 200000);
    if (!cli.Get("/probe")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace tq::host::testing
