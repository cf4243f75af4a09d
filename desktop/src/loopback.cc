#include "loopback.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "text.h"

namespace tq::host {
namespace detail {

struct PendingRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
  bool body_truncated = false;
  bool body_failed = false;
  std::promise<LoopbackReply> reply;
  bool answered = false;  // touched only by the one owner of the request
};

struct LoopbackCore {
  httplib::Server server;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<PendingRequest>> queue;  // guarded by mu
  bool closed = false;                                // guarded by mu
  bool failed = false;                                // guarded by mu

  void close() {
    std::deque<std::shared_ptr<PendingRequest>> left;
    {
      std::lock_guard lock(mu);
      closed = true;
      left.swap(queue);
    }
    // Requests still queued are never served; their connections get a reply
    // instead of hanging until the client gives up.
    for (auto& p : left) {
      p->answered = true;
      p->reply.set_value(LoopbackReply{503, {}, ""});
    }
    server.stop();
  }
};

}  // namespace detail

using detail::LoopbackCore;
using detail::PendingRequest;

LoopbackRequest::LoopbackRequest(std::shared_ptr<PendingRequest> p) : p_(std::move(p)) {}
LoopbackRequest::LoopbackRequest(LoopbackRequest&&) noexcept = default;
LoopbackRequest& LoopbackRequest::operator=(LoopbackRequest&& other) noexcept {
  if (this != &other) {
    if (p_ && !p_->answered) {
      p_->answered = true;
      p_->reply.set_value(LoopbackReply{500, {}, ""});
    }
    p_ = std::move(other.p_);
  }
  return *this;
}
LoopbackRequest::~LoopbackRequest() {
  if (p_ && !p_->answered) {
    p_->answered = true;
    p_->reply.set_value(LoopbackReply{500, {}, ""});
  }
}

const std::string& LoopbackRequest::method() const { return p_->method; }
const std::string& LoopbackRequest::target() const { return p_->target; }
const HeaderList& LoopbackRequest::headers() const { return p_->headers; }
const std::string& LoopbackRequest::body() const { return p_->body; }
bool LoopbackRequest::body_truncated() const { return p_->body_truncated; }
bool LoopbackRequest::body_failed() const { return p_->body_failed; }

std::optional<std::string> LoopbackRequest::header(std::string_view name) const {
  const std::string want = ascii_lower(name);
  for (const auto& [k, v] : p_->headers) {
    if (ascii_lower(k) == want) return v;
  }
  return std::nullopt;
}

void LoopbackRequest::respond(LoopbackReply reply) && {
  if (!p_ || p_->answered) return;
  p_->answered = true;
  p_->reply.set_value(std::move(reply));
  p_.reset();
}

LoopbackServer::~LoopbackServer() {
  if (core_) core_->close();
}

size_t LoopbackServer::queued() const {
  std::lock_guard lock(core_->mu);
  return core_->queue.size();
}

LoopbackServer::PollOutcome LoopbackServer::poll() {
  std::unique_lock lock(core_->mu);
  // wait_for measures on the steady clock, so wall-clock changes do not
  // stretch or shorten the wait.
  core_->cv.wait_for(lock, kLoopbackPollTimeout,
                     [&] { return !core_->queue.empty() || core_->failed; });
  if (!core_->queue.empty()) {
    auto p = std::move(core_->queue.front());
    core_->queue.pop_front();
    PollOutcome out;
    out.kind = PollKind::kRequest;
    out.request.emplace(std::move(p));
    return out;
  }
  if (core_->failed) return PollOutcome{PollKind::kError, std::nullopt};
  return PollOutcome{PollKind::kNothing, std::nullopt};
}

namespace {

// Queues one request for the serving thread and blocks this worker until the
// serving thread has answered it (or the server has closed).
void queue_and_wait(const std::weak_ptr<LoopbackCore>& weak, const httplib::Request& req,
                    std::string body, bool truncated, bool failed, httplib::Response& res) {
  auto core = weak.lock();
  if (!core) {
    res.status = 503;
    return;
  }
  auto pending = std::make_shared<PendingRequest>();
  pending->method = req.method;
  pending->target = req.target;
  for (const auto& [k, v] : req.headers) {
    // httplib adds these itself; they were not sent by the client.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    pending->headers.emplace_back(k, v);
  }
  pending->body = std::move(body);
  pending->body_truncated = truncated;
  pending->body_failed = failed;
  std::future<LoopbackReply> answer = pending->reply.get_future();
  {
    std::lock_guard lock(core->mu);
    if (core->closed) {
      res.status = 503;
      return;
    }
    core->queue.push_back(std::move(pending));
  }
  core->cv.notify_all();
  core.reset();  // let the server go while this worker waits
  LoopbackReply reply = answer.get();
  res.status = reply.status;
  std::string type = "text/plain";
  for (auto& [k, v] : reply.headers) {
    if (ascii_lower(k) == "content-type") {
      type = v;
    } else {
      res.set_header(k, v);
    }
  }
  res.set_content(std::move(reply.body), type);
}

}  // namespace

Result<std::unique_ptr<LoopbackServer>> bind_loopback_server(LoopbackOptions options) {
  auto core = std::make_shared<LoopbackCore>();
  std::weak_ptr<LoopbackCore> weak = core;
  auto handler = [weak](const httplib::Request& req, httplib::Response& res) {
    queue_and_wait(weak, req, req.body, false, false, res);
  };
  auto& svr = core->server;
  if (options.truncate_long_bodies) {
    // The body is read here, up to the limit, instead of by httplib as a
    // whole; httplib's own length check is lifted so that it does not skip
    // and refuse a long body before this reader sees it.
    const size_t limit = options.max_body;
    auto reading = [weak, limit](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
      std::string body;
      bool truncated = false;
      const bool complete = reader([&](const char* data, size_t n) {
        const size_t room = limit - body.size();
        if (n > room) {
          body.append(data, room);
          truncated = true;
          return false;  // stop reading: the rest stays unread
        }
        body.append(data, n);
        return true;
      });
      queue_and_wait(weak, req, std::move(body), truncated, !complete && !truncated, res);
    };
    svr.Post(".*", reading);
    svr.Put(".*", reading);
    svr.Patch(".*", reading);
    svr.Delete(".*", reading);
    svr.set_payload_max_length(std::numeric_limits<size_t>::max());
  } else {
    svr.Post(".*", handler);
    svr.Put(".*", handler);
    svr.Patch(".*", handler);
    svr.Delete(".*", handler);
    svr.set_payload_max_length(options.max_body);
  }
  svr.Get(".*", handler);
  svr.Options(".*", handler);
  const auto read_us =
      std::chrono::duration_cast<std::chrono::microseconds>(options.read_timeout).count();
  svr.set_read_timeout(static_cast<time_t>(read_us / 1000000),
                       static_cast<time_t>(read_us % 1000000));
  // One request per connection: a kept-alive connection would hold a worker
  // (and the port's shutdown) for the keep-alive timeout.
  svr.set_keep_alive_max_count(1);

  const int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    const int err = errno;
    return make_error(
        ErrorCode::kIo,
        std::error_code(err ? err : EADDRNOTAVAIL, std::generic_category()).message());
  }
  // The listening thread owns a share of the core, so the httplib server is
  // destroyed only after its accept loop has returned; the serving thread
  // never waits for in-flight connections when it drops the server.
  std::thread([core] {
    const bool clean = core->server.listen_after_bind();
    (void)clean;
    {
      std::lock_guard lock(core->mu);
      if (!core->closed) core->failed = true;
    }
    core->cv.notify_all();
  }).detach();
  // stop() is ignored until the accept loop runs, so wait for it to start.
  while (!core->server.is_running()) {
    {
      std::lock_guard lock(core->mu);
      if (core->failed) return make_error(ErrorCode::kIo, "the server stopped at once");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto server = std::unique_ptr<LoopbackServer>(new LoopbackServer());
  server->core_ = std::move(core);
  server->port_ = static_cast<uint16_t>(port);
  return server;
}

}  // namespace tq::host
