// The desktop sign-in's loopback callback listener: one-shot, on 127.0.0.1,
// checks the state value of the sign-in the web client started, shows a short
// result page and hands the token (or the failure) to `tq_oauth_await`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tq/shell/result.h"

namespace tq::host {

// What the listener thread sends, once.
struct SignInResult {
  bool ok = false;
  std::string text;  // the token, or the error text
};

// A one-message channel between a listener thread and the await.
class SignInChannel {
 public:
  void send(SignInResult r);
  void close_sender();  // the thread ended without (further) message
  // The message, or nothing when the deadline passed or the sender is gone.
  std::optional<SignInResult> receive_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<SignInResult> msg_;  // guarded by mu_
  bool sender_gone_ = false;         // guarded by mu_
};

struct PendingSignIn {
  std::shared_ptr<SignInChannel> results;
  std::shared_ptr<std::atomic<bool>> stop;
};

// Managed state: the sign-in in progress, if any.
//
// No lock poisoning is emulated: the lock guards one optional that is only
// moved in or out (noexcept); listen takes the old listener out before it
// does anything that can fail, so an exception leaves the state empty, which
// is what a failed listen leaves anyway.
class OAuthListener {
 public:
  std::mutex mu;
  std::optional<PendingSignIn> pending;  // guarded by mu
};

struct ListenInfo {
  uint16_t port = 0;
  std::string state;
};

inline constexpr std::chrono::seconds kSignInAwaitTimeout{300};

Result<ListenInfo> oauth_listen(OAuthListener& listener);
// Takes the pending listener and waits for its result (up to `timeout`).
// Returns the token.
Result<std::string> oauth_await(OAuthListener& listener,
                                std::chrono::milliseconds timeout = kSignInAwaitTimeout);
// Takes the pending listener out, if any; the caller then waits with
// `oauth_wait` off the main thread.
std::optional<PendingSignIn> oauth_take(OAuthListener& listener);
Result<std::string> oauth_wait(PendingSignIn pending, std::chrono::milliseconds timeout);
void oauth_cancel(OAuthListener& listener);

// The value of `name` in a query text, percent-decoded, or nothing.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The result page for one of the fixed messages.
std::string result_page(std::string_view message);

}  // namespace tq::host
