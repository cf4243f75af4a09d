// The one loopback HTTP module behind the sign-in listener and the agent
// server. Each accepted connection gets a thread of its own that reads one
// request against a deadline for the whole request and queues it; the
// serving thread takes them one at a time with a bounded wait and answers,
// while the connection's thread blocks until then. A slow client holds only
// its own thread, never one a valid request needs.
//
// A server may screen each request on its connection's thread before it is
// queued, so that refusals are answered at once and never wait behind a
// request the serving thread is busy with. A server may also have a queued
// request dropped once its client goes away (`drop_abandoned`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tq/shell/result.h"

namespace tq::host {

// The longest single wait of a serving thread for its next request, so that
// it reads its stop flag at least this often.
inline constexpr std::chrono::milliseconds kLoopbackPollTimeout{400};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct LoopbackReply {
  int status = 500;
  HeaderList headers;
  std::string body;
};

namespace detail {
struct PendingRequest;
struct LoopbackCore;
}  // namespace detail

struct LoopbackOptions;
class LoopbackRequest;
namespace detail {
// Runs the options' screen over a request that has been read (loopback.cc).
std::optional<LoopbackReply> run_screen(const LoopbackOptions& options,
                                        const std::shared_ptr<PendingRequest>& p);
}  // namespace detail

// One request handed to the serving thread. Move-only; answered once. An
// unanswered request is answered 500 when it is dropped, so the connection
// never hangs.
class LoopbackRequest {
 public:
  explicit LoopbackRequest(std::shared_ptr<detail::PendingRequest> p);
  LoopbackRequest(LoopbackRequest&&) noexcept;
  LoopbackRequest& operator=(LoopbackRequest&&) noexcept;
  LoopbackRequest(const LoopbackRequest&) = delete;
  LoopbackRequest& operator=(const LoopbackRequest&) = delete;
  ~LoopbackRequest();

  const std::string& method() const;
  // The request target as sent: path and query, not decoded.
  const std::string& target() const;
  const HeaderList& headers() const;
  // The first value of a header (names compared without letter case).
  std::optional<std::string> header(std::string_view name) const;
  const std::string& body() const;
  // The body was longer than the server's `max_body` and only its first
  // `max_body` bytes were read (servers made with `truncate_long_bodies`).
  bool body_truncated() const;
  // Reading the body failed (the client stalled or went away mid-body).
  bool body_failed() const;

  void respond(LoopbackReply reply) &&;

  // The client closed its connection (or it broke) while the request
  // waited: no reply can reach it, so the request should not be acted on.
  // Looks at the connection now, not only at what its thread last saw.
  bool client_gone() const;

 private:
  friend std::optional<LoopbackReply> detail::run_screen(
      const LoopbackOptions&, const std::shared_ptr<detail::PendingRequest>&);
  // Gives up the request without answering it (the screen's view).
  void release() noexcept { p_.reset(); }
  std::shared_ptr<detail::PendingRequest> p_;
};

struct LoopbackOptions {
  // Bodies above this are refused by the server (413) before they queue,
  // unless `truncate_long_bodies` is set.
  size_t max_body = 4 * 1024 * 1024;
  // Read at most `max_body` bytes of a body and queue the request with what
  // was read, marked truncated. The rest stays unread and the connection is
  // closed after the reply, so it can never be taken for a next request.
  bool truncate_long_bodies = false;
  // The time a client has to send its whole request (headers and body),
  // counted from the connection, not per read: a client that trickles is
  // dropped when it passes, and never reaches the serving thread.
  std::chrono::milliseconds request_timeout{5000};
  // Connections served at once; more are closed as they arrive.
  size_t max_connections = 64;
  // Runs on the connection's thread once the request has been read: a reply
  // refuses the request there and then, without queueing it; nothing lets
  // it queue for the serving thread. Must be safe to call from many threads.
  std::function<std::optional<LoopbackReply>(const LoopbackRequest&)> screen;
  // While a request waits in the queue, look whether its client is still
  // there, and take the request out of the queue once it has gone. For a
  // server whose requests act on something: a client that gave up (and may
  // try again) must not have its request carried out after all.
  bool drop_abandoned = false;
};

namespace detail {
// Heads larger than this are refused (431).
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;

struct RequestHead {
  std::string method;
  std::string target;
  HeaderList headers;
};

// What the bytes a connection has received so far make of its request's
// head: not enough yet, a refusal, or a request whose body follows. Pure, so
// that the reader of outside input can be tested and fuzzed without sockets.
struct HeadReading {
  enum class Kind { kNeedMore, kRefuse, kRequest };
  Kind kind = Kind::kNeedMore;
  int status = 0;          // kRefuse: the reply's status
  RequestHead head;        // kRequest; for a refusal, the method once the request line was read
  size_t body_start = 0;   // kRequest: where the body begins in the bytes
  size_t body_length = 0;  // kRequest: the body bytes to read (at most the server's max_body)
  bool truncated = false;  // kRequest: the declared body is longer and only its start is read
};
HeadReading read_request_head(std::string_view received, const LoopbackOptions& options);
}  // namespace detail

// A server listening on 127.0.0.1 at a port the system chose. Owned by its
// serving thread; dropping it closes the port and answers 503 to anything
// still queued.
class LoopbackServer {
 public:
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const noexcept { return port_; }

  enum class PollKind { kRequest, kNothing, kError };
  struct PollOutcome {
    PollKind kind = PollKind::kNothing;
    std::optional<LoopbackRequest> request;
  };
  // Waits at most kLoopbackPollTimeout for the next request (queued ones come
  // back at once, oldest first). kError once the server accepts no more.
  PollOutcome poll();

  // How many requests wait in the queue (diagnostics and tests).
  size_t queued() const;

 private:
  friend Result<std::unique_ptr<LoopbackServer>> bind_loopback_server(LoopbackOptions);
  LoopbackServer() = default;
  std::shared_ptr<detail::LoopbackCore> core_;
  uint16_t port_ = 0;
};

Result<std::unique_ptr<LoopbackServer>> bind_loopback_server(LoopbackOptions options = {});

inline LoopbackServer::PollOutcome poll_loopback_request(LoopbackServer& server) {
  return server.poll();
}

}  // namespace tq::host
