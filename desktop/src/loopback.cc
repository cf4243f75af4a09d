#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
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
  // Set by the connection's thread when the client went away while the
  // request waited; read by the serving thread.
  std::atomic<bool> gone{false};
  // A descriptor of the connection of its own, so the serving thread can
  // look whether the client is still there; -1 when none could be made.
  int watch_fd = -1;

  PendingRequest() = default;
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest() {
    if (watch_fd >= 0) ::close(watch_fd);
  }
};

// What the client side of a connection that has sent its whole request is
// doing now: still there and quiet, gone (closed or broken), or sending
// more, which leaves its state unknown (a pipelined request, or the unread
// rest of a long body).
enum class PeerState { kThere, kGone, kUnknown };
PeerState peer_state(int fd) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return PeerState::kThere;
  if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return PeerState::kGone;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return PeerState::kGone;
  if (n < 0) {
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? PeerState::kThere
                                                                       : PeerState::kGone;
  }
  return PeerState::kUnknown;
}

struct LoopbackCore {
  // Drops the requests at the front of the queue whose client has gone.
  void drop_gone_front() {
    while (!queue.empty() && queue.front()->gone.load()) queue.pop_front();
  }

  LoopbackOptions options;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // written once to end the accept loop
  std::thread acceptor;
  std::atomic<size_t> connections{0};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<PendingRequest>> queue;  // guarded by mu
  bool closed = false;                                // guarded by mu
  bool failed = false;                                // guarded by mu

  ~LoopbackCore() {
    for (int fd : {listen_fd, wake[0], wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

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
    const char byte = 1;
    (void)!::write(wake[1], &byte, 1);
    // The port is closed when this returns: the accept loop closes it on its way out.
    if (acceptor.joinable() && acceptor.get_id() != std::this_thread::get_id()) acceptor.join();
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

bool LoopbackRequest::client_gone() const {
  if (!p_) return true;
  if (p_->gone.load()) return true;
  return p_->watch_fd >= 0 && detail::peer_state(p_->watch_fd) == detail::PeerState::kGone;
}

std::optional<LoopbackReply> detail::run_screen(const LoopbackOptions& options,
                                                const std::shared_ptr<PendingRequest>& p) {
  if (!options.screen) return std::nullopt;
  LoopbackRequest view(p);
  std::optional<LoopbackReply> out;
  try {
    out = options.screen(view);
  } catch (const std::exception&) {
    out = LoopbackReply{500, {}, ""};
  }
  view.release();
  return out;
}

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
  core_->cv.wait_for(lock, kLoopbackPollTimeout, [&] {
    core_->drop_gone_front();
    return !core_->queue.empty() || core_->failed;
  });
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

using Clock = std::chrono::steady_clock;

using detail::HeadReading;
using detail::kMaxHeaderBytes;
using Head = detail::RequestHead;
// The pause after an accept that failed for want of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptBackoff{75};
// Time to hand a reply to a client that does not read.
constexpr std::chrono::milliseconds kWriteTimeout{5000};

// One connection: its socket and the deadline of the request on it.
class Connection {
 public:
  Connection(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Appends what arrives to `into`; false at the deadline, on an error or
  // when the client has closed.
  bool read_some(std::string& into) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r <= 0) return false;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  void write_all(std::string_view data) {
    const auto until = Clock::now() + kWriteTimeout;
    while (!data.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return;
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Ends the connection so that the reply is not lost to a reset: what the
  // client still sends is read and thrown away for a moment.
  void finish() {
    ::shutdown(fd_, SHUT_WR);
    deadline_ = Clock::now() + std::chrono::milliseconds(200);
    std::string sink;
    for (size_t total = 0; total < 1024 * 1024 && read_some(sink); total += sink.size())
      sink.clear();
  }

 private:
  int fd_;
  Clock::time_point deadline_;
};

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void send_reply(Connection& c, const std::string& method, LoopbackReply reply) {
  std::string type = "text/plain";
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) {
    const std::string name = ascii_lower(k);
    if (name == "content-type") {
      type = v;
    } else if (name != "content-length" && name != "connection") {
      head += k + ": " + v + "\r\n";
    }
  }
  head += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(reply.body.size()) +
          "\r\nConnection: close\r\n\r\n";
  c.write_all(head);
  if (method != "HEAD") c.write_all(reply.body);
}

bool is_token_char(char ch) {
  // strchr also finds the string's terminating NUL: a NUL byte is no token character.
  return std::isalnum(static_cast<unsigned char>(ch)) ||
         (ch != '\0' && std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr);
}

// Parses the request line and headers (the text before the blank line).
// Header values keep what follows the blanks after the colon exactly as
// sent, trailing blanks included, so a token with a space after it is not
// taken for the token, and an empty header still counts as present.
std::optional<Head> parse_head(std::string_view text) {
  Head h;
  bool first = true;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      const size_t a = line.find(' ');
      const size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      if (b == std::string_view::npos || line.substr(b + 1).rfind("HTTP/1.", 0) != 0)
        return std::nullopt;
      h.method = std::string(line.substr(0, a));
      h.target = std::string(line.substr(a + 1, b - a - 1));
      if (h.method.empty() || h.target.empty()) return std::nullopt;
      // A target is visible ASCII (a client percent-encodes the rest); a raw
      // control byte or byte above 0x7e would reach the callback's query.
      for (unsigned char ch : h.target) {
        if (ch < 0x21 || ch > 0x7e) return std::nullopt;
      }
      continue;
    }
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    for (char ch : name) {
      if (!is_token_char(ch)) return std::nullopt;  // also refuses folded lines
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    // No control character but the tab in a value: a bare CR or a NUL is how
    // one header is made to read as another by whoever reads it next.
    for (unsigned char ch : value) {
      if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return std::nullopt;
    }
    h.headers.emplace_back(std::string(name), std::string(value));
  }
  return h;
}

std::optional<std::string> first_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (ascii_lower(k) == name) return v;
  }
  return std::nullopt;
}

// How often a connection whose request waits in the queue looks whether its
// client is still there.
constexpr std::chrono::milliseconds kGoneCheck{50};

// Queues one request for the serving thread and waits for its answer (or
// the server's end). Nothing when the client went away meanwhile: the
// request has then left the queue, or is marked so the serving thread can
// leave it alone.
std::optional<LoopbackReply> queue_and_wait(const std::weak_ptr<LoopbackCore>& weak,
                                            std::shared_ptr<PendingRequest> pending, int fd,
                                            bool watch) {
  auto core = weak.lock();
  if (!core) return LoopbackReply{503, {}, ""};
  if (watch) pending->watch_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::future<LoopbackReply> answer = pending->reply.get_future();
  {
    std::lock_guard lock(core->mu);
    if (core->closed) return LoopbackReply{503, {}, ""};
    core->queue.push_back(pending);
  }
  core->cv.notify_all();
  core.reset();  // let the server go while this connection waits
  bool watching = watch;
  for (;;) {
    if (!watching) return answer.get();
    if (answer.wait_for(kGoneCheck) == std::future_status::ready) return answer.get();
    switch (detail::peer_state(fd)) {
      case detail::PeerState::kThere: break;
      case detail::PeerState::kUnknown: watching = false; break;
      case detail::PeerState::kGone: {
        pending->gone.store(true);
        if (auto c = weak.lock()) {
          std::lock_guard lock(c->mu);
          std::erase(c->queue, pending);
        }
        return std::nullopt;
      }
    }
  }
}

}  // namespace

HeadReading detail::read_request_head(std::string_view in, const LoopbackOptions& options) {
  HeadReading r;
  const size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string_view::npos && in.size() <= kMaxHeaderBytes) return r;
  auto refuse = [&](int status) {
    r.kind = HeadReading::Kind::kRefuse;
    r.status = status;
    return r;
  };
  // Also when the whole of a long head arrived in the reads that found its end.
  if (head_end == std::string_view::npos || head_end > kMaxHeaderBytes) return refuse(431);
  auto head = parse_head(in.substr(0, head_end));
  if (!head) return refuse(400);
  r.head.method = head->method;
  static constexpr std::string_view kMethods[] = {"GET",   "HEAD",   "POST",   "PUT",
                                                  "PATCH", "DELETE", "OPTIONS"};
  bool known = false;
  for (auto m : kMethods) known = known || head->method == m;
  if (!known) return refuse(405);
  if (first_header(head->headers, "transfer-encoding")) return refuse(411);
  size_t length = 0;
  if (auto cl = first_header(head->headers, "content-length")) {
    if (cl->empty() || cl->size() > 15 ||
        cl->find_first_not_of("0123456789") != std::string::npos) {
      return refuse(400);
    }
    // Two different lengths leave the body's end in doubt: refused, not the first believed.
    for (const auto& [k, v] : head->headers) {
      if (v != *cl && ascii_lower(k) == "content-length") return refuse(400);
    }
    length = std::stoull(*cl);
  }
  if (length > options.max_body) {
    if (!options.truncate_long_bodies) return refuse(413);
    // The rest stays unread; the connection closes after the reply.
    length = options.max_body;
    r.truncated = true;
  }
  r.kind = HeadReading::Kind::kRequest;
  r.head = std::move(*head);
  r.body_start = head_end + 4;
  r.body_length = length;
  return r;
}

namespace {

void serve_connection(const std::weak_ptr<LoopbackCore>& weak, int fd, LoopbackOptions options) {
  Connection c(fd, Clock::now() + options.request_timeout);
  std::string in;
  HeadReading r;
  while ((r = detail::read_request_head(in, options)).kind == HeadReading::Kind::kNeedMore) {
    // Silent or slow past the deadline: dropped without an answer.
    if (!c.read_some(in)) return;
  }
  if (r.kind == HeadReading::Kind::kRefuse) {
    send_reply(c, r.head.method, LoopbackReply{r.status, {}, ""});
    return c.finish();
  }
  const size_t length = r.body_length;
  std::string body = in.substr(r.body_start);
  bool failed = false;
  while (body.size() < length) {
    if (!c.read_some(body)) {
      failed = true;
      break;
    }
  }
  if (body.size() > length) body.resize(length);
  if (failed && !options.truncate_long_bodies) return;  // a stalled body is dropped
  const std::string method = r.head.method;
  auto pending = std::make_shared<PendingRequest>();
  pending->method = std::move(r.head.method);
  pending->target = std::move(r.head.target);
  pending->headers = std::move(r.head.headers);
  pending->body = std::move(body);
  pending->body_truncated = r.truncated;
  pending->body_failed = failed;
  // A refusal is answered here, on this connection's own thread, and never
  // waits behind the request the serving thread is busy with.
  std::optional<LoopbackReply> reply = detail::run_screen(options, pending);
  if (!reply) reply = queue_and_wait(weak, std::move(pending), fd, options.drop_abandoned);
  if (!reply) return;  // the client has gone
  send_reply(c, method, std::move(*reply));
  c.finish();
}

// Accepts until the wake pipe is written; every connection is served on a
// thread of its own, at most `max_connections` at once.
void accept_loop(const std::shared_ptr<LoopbackCore>& core) {
  std::weak_ptr<LoopbackCore> weak = core;
  for (;;) {
    pollfd fds[2] = {{core->listen_fd, POLLIN, 0}, {core->wake[0], POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
      std::lock_guard lock(core->mu);
      if (!core->closed) core->failed = true;
      break;
    }
    if (fds[1].revents != 0) break;
    const int fd = ::accept4(core->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EWOULDBLOCK ||
          err == EPROTO)
        continue;
      // Out of descriptors or memory (EMFILE, ENFILE, ENOMEM, ENOBUFS): the
      // connection stays in the backlog and the socket stays readable, so
      // trying again at once would spin. Wait a moment, or for the close,
      // and go on once something has been freed.
      pollfd w{core->wake[0], POLLIN, 0};
      ::poll(&w, 1, static_cast<int>(kAcceptBackoff.count()));
      continue;
    }
    if (core->connections.fetch_add(1) >= core->options.max_connections) {
      core->connections.fetch_sub(1);
      ::close(fd);
      continue;
    }
    // The thread keeps the core's memory for its counter, but closing the
    // server neither waits for it nor lets it queue anything more.
    std::shared_ptr<std::atomic<size_t>> count(core, &core->connections);
    try {
      std::thread([weak, fd, options = core->options, count] {
        serve_connection(weak, fd, options);
        count->fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      core->connections.fetch_sub(1);
      ::close(fd);
    }
  }
  ::close(core->listen_fd);
  core->listen_fd = -1;
}

}  // namespace

Result<std::unique_ptr<LoopbackServer>> bind_loopback_server(LoopbackOptions options) {
  auto core = std::make_shared<LoopbackCore>();
  core->options = options;
  auto io_error = [](const char* what) {
    const int err = errno;
    return make_error(ErrorCode::kIo,
                      std::string(what) + ": " +
                          std::error_code(err ? err : EIO, std::generic_category()).message());
  };
  if (::pipe2(core->wake, O_CLOEXEC) != 0) return io_error("pipe");
  core->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (core->listen_fd < 0) return io_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;  // the system chooses
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(core->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return io_error("bind");
  if (::listen(core->listen_fd, 128) != 0) return io_error("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(core->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return io_error("getsockname");
  // The accept loop holds the core until it returns, which close() waits for.
  core->acceptor = std::thread([core] { accept_loop(core); });
  auto server = std::unique_ptr<LoopbackServer>(new LoopbackServer());
  server->core_ = std::move(core);
  server->port_ = ntohs(addr.sin_port);
  return server;
}

}  // namespace tq::host
