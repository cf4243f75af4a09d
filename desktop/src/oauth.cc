/*
 * Runs a browser sign-in through a short-lived local HTTP server. Listening draws a random state,
 * starts a detached thread that serves the callback, and keeps a pending record under the
 * listener's mutex. That thread and the waiting caller share just a one-message channel and a stop
 * flag, both held by shared pointers, so either side may finish first. Awaiting takes the pending
 * record out of the listener, blocks until a result or the deadline, then raises the flag so that
 * the thread ends and its port closes.
 */
#include "oauth.h"

#include <sodium.h>

#include <thread>

#include "base64.h"
#include "loopback.h"
#include "text.h"

namespace tq::host {
namespace {

constexpr std::string_view kMsgNotFound = "Not found.";
constexpr std::string_view kMsgUnverified = "Sign-in could not be verified.";
constexpr std::string_view kMsgError =
    "Sign-in didn't complete. You can close this window and try again in Tovrin.";
constexpr std::string_view kMsgSignedIn =
    "You're signed in. You can close this window and return to Tovrin.";
constexpr std::string_view kMsgNoSession =
    "No session was returned. You can close this window and try again.";

LoopbackReply page(int status, std::string_view message) {
  return LoopbackReply{
      status, {{"Content-Type", "text/html; charset=utf-8"}}, result_page(message)};
}

bool same_state(std::string_view got, std::string_view want) {
  // Constant time, so the answer's timing tells nothing about how much of a
  // guessed state was right.
  return got.size() == want.size() && sodium_memcmp(got.data(), want.data(), want.size()) == 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void oauth_serve(std::unique_ptr<LoopbackServer> server, std::string state,
                 std::shared_ptr<SignInChannel> results, std::shared_ptr<std::atomic<bool>> stop) {
  // Each poll waits a bounded time, so a raised stop flag is noticed within about
  // kLoopbackPollTimeout even when no request comes.
  while (!stop->load(std::memory_order_relaxed)) {
    auto outcome = poll_loopback_request(*server);
    if (outcome.kind == LoopbackServer::PollKind::kNothing) continue;
    if (outcome.kind == LoopbackServer::PollKind::kError) break;
    LoopbackRequest req = std::move(*outcome.request);
    const std::string& target = req.target();
    const size_t q = target.find('?');
    // Both views point into the target string owned by the request, so the parameters are read
    // before respond gives the request up. Without a '?', q is npos and the path is the whole
    // target.
    const std::string_view path = std::string_view(target).substr(0, q);
    const std::string_view query =
        q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
    if (path != "/cb") {
      std::move(req).respond(page(200, kMsgNotFound));
      continue;
    }
    const auto got = query_param(query, "state");
    // A wrong path or state is answered but leaves the loop running, so a stray request cannot use
    // up the sign-in. The state is checked before error or token is looked at.
    if (!got || !same_state(*got, state)) {
      std::move(req).respond(page(403, kMsgUnverified));
      continue;
    }
    if (auto error = query_param(query, "error")) {
      std::move(req).respond(page(200, kMsgError));
      results->send(SignInResult{false, *error});
    } else if (auto token = query_param(query, "token"); token && !token->empty()) {
      std::move(req).respond(page(200, kMsgSignedIn));
      results->send(SignInResult{true, *token});
    } else {
      std::move(req).respond(page(200, kMsgNoSession));
      results->send(SignInResult{false, "no token in callback"});
    }
    results->close_sender();
    return;  // the server is dropped here and the port closes
  }
  // Reached when the flag was raised or the server failed. The result goes out before
  // close_sender, because send drops anything that comes after it.
  results->send(SignInResult{false, "cancelled"});
  results->close_sender();
}

}  // namespace

void SignInChannel::send(SignInResult r) {
  {
    std::lock_guard lock(mu_);
    if (msg_ || sender_gone_) return;  // exactly one message
    msg_ = std::move(r);
  }
  cv_.notify_all();
}

void SignInChannel::close_sender() {
  {
    std::lock_guard lock(mu_);
    sender_gone_ = true;
  }
  cv_.notify_all();
}

std::optional<SignInResult> SignInChannel::receive_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The predicate covers results sent before the wait began as well as spurious wakeups.
  cv_.wait_until(lock, deadline, [&] { return msg_.has_value() || sender_gone_; });
  if (msg_) {
    auto r = std::move(msg_);
    // A moved-from optional still counts as holding a value, so it is emptied explicitly.
    msg_.reset();
    return r;
  }
  return std::nullopt;
}

// The message goes into the markup as it stands, so it has to be fixed text or already escaped.
std::string result_page(std::string_view message) {
  std::string out =
      "<!doctype html><meta charset=utf-8><title>Tovrin</title><body style=\""
      "font-family:system-ui,sans-serif;padding:3rem;text-align:center;color:#333"
      "\"><h2>Tovrin</h2><p>";
  out.append(message);
  out.append("</p></body>");
  return out;
}

// Returns the first parameter with this name, decoded; a name without '=' gives an empty string,
// while an absent one gives nullopt. Names are compared undecoded.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    // Moved on before the key test so that continue reaches the next piece; after the last piece
    // it is size + 1, which ends the loop.
    start = end + 1;
    const size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    if (key != name) continue;
    const std::string_view raw =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::string bytes;
    bytes.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '+') {
        bytes.push_back(' ');
      } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
                 hex_value(raw[i + 2]) >= 0) {
        // "%2B" becomes 2 * 16 + 11 = 43, a '+'. An incomplete or non-hex escape such as "%4" is
        // kept literally.
        bytes.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
        i += 2;
      } else {
        bytes.push_back(c);
      }
    }
    // Converted only once the whole value is decoded, since one character may span several
    // escapes, as in "%C3%A9".
    return utf8_lossy(bytes);
  }
  return std::nullopt;
}

Result<ListenInfo> oauth_listen(OAuthListener& listener) {
  std::lock_guard lock(listener.mu);
  // A new sign-in replaces one nobody has taken yet: its thread is told to stop, and the new
  // server gets its own port and state.
  if (listener.pending) {
    listener.pending->stop->store(true, std::memory_order_relaxed);
    listener.pending.reset();
  }
  auto state = random_token();
  if (!state.ok()) return state.error();
  auto server = bind_loopback_server(LoopbackOptions{65536});
  if (!server.ok()) return make_error(ErrorCode::kIo, "bind: " + server.message());
  ListenInfo info{(*server)->port(), *state};
  auto results = std::make_shared<SignInChannel>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The thread owns the server and its own copy of the state, so it needs nothing from the
  // listener after this call returns.
  std::thread(oauth_serve, std::move(*server), *state, results, stop).detach();
  listener.pending = PendingSignIn{std::move(results), std::move(stop)};
  return info;
}

// Leaves the listener empty, so one sign-in is awaited at most once, and the mutex is not held
// during the long wait.
std::optional<PendingSignIn> oauth_take(OAuthListener& listener) {
  std::lock_guard lock(listener.mu);
  std::optional<PendingSignIn> out = std::move(listener.pending);
  listener.pending.reset();
  return out;
}

// A result with ok false becomes kFailedPrecondition carrying its text; no result by the deadline
// becomes kDeadlineExceeded.
Result<std::string> oauth_wait(PendingSignIn pending, std::chrono::milliseconds timeout) {
  auto got = pending.results->receive_until(std::chrono::steady_clock::now() + timeout);
  // Whatever came back, the listener has no one to report to any more.
  pending.stop->store(true, std::memory_order_relaxed);
  if (!got) {
    return make_error(ErrorCode::kDeadlineExceeded, "timed out waiting for the browser sign-in");
  }
  if (got->ok) return std::move(got->text);
  return make_error(ErrorCode::kFailedPrecondition, std::move(got->text));
}

Result<std::string> oauth_await(OAuthListener& listener, std::chrono::milliseconds timeout) {
  auto pending = oauth_take(listener);
  if (!pending) return make_error(ErrorCode::kFailedPrecondition, "no sign-in in progress");
  return oauth_wait(std::move(*pending), timeout);
}

void oauth_cancel(OAuthListener& listener) {
  auto pending = oauth_take(listener);
  if (pending) pending->stop->store(true, std::memory_order_relaxed);
}

}  // namespace tq::host
