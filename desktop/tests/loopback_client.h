// A tiny HTTP client for the loopback tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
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

// A raw HTTP/1.1 exchange, so that tests choose every header (or leave Host
// out) and see the connection close.

struct RawReply {
  int status = 0;
  std::string content_type;
  std::string body;
  bool closed = false;  // the server closed the connection after the reply
};

inline int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline std::optional<RawReply> raw_exchange(uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return std::nullopt;
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may stop reading a long body early
    sent += static_cast<size_t>(n);
  }
  std::string in;
  char buf[65536];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos || in.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
  RawReply r;
  r.status = std::stoi(in.substr(9, 3));
  r.closed = n == 0;
  std::istringstream head(in.substr(0, head_end));
  std::string line;
  size_t length = 0;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    if (name == "Content-Type") r.content_type = line.substr(colon + 2);
    if (name == "Content-Length") length = std::stoul(line.substr(colon + 2));
  }
  r.body = in.substr(head_end + 4);
  EXPECT_EQ(r.body.size(), length);
  return r;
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
