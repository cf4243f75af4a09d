/*
 * Tests the browser sign-in: a local listener with a one-time state, the callback that carries a
 * token or an error, and the await that hands over the result. oauth_listen() gives the port and
 * state, a GET of /cb with that state concludes the sign-in, and oauth_await() returns the token
 * or fails with a message. The callback may come before the await. A finished, cancelled, replaced
 * or timed-out sign-in must also give up its port, which the tests check by probing it.
 */
#include "oauth.h"

#include <gtest/gtest.h>

#include "loopback_client.h"

namespace tq::host {
namespace {
using namespace std::chrono_literals;
using testing::http_get;
using testing::port_closes_within;

// Written out here and not taken from the code under test, so a change of wording shows up as a
// failure. The case tables below point at these strings.
const std::string kNotFound = "Not found.";
const std::string kUnverified = "Sign-in could not be verified.";
const std::string kError =
    "Sign-in didn't complete. You can close this window and try again in Tovrin.";
const std::string kSignedIn = "You're signed in. You can close this window and return to Tovrin.";
const std::string kNoSession = "No session was returned. You can close this window and try again.";

TEST(QueryParam, FirstPieceDecoded) {
  struct Case {
    std::string query, name;
    std::optional<std::string> value;
  };
  // The query is split first and the value decoded afterwards: "%2b" gives "+" while a bare "+"
  // gives a space. Names are compared as sent, so "st%61te" is not "state". Malformed escapes stay
  // as they are, and a byte that is not valid UTF-8 becomes U+FFFD. A name without "=" gives "",
  // not nullopt, and "a=1=2" is cut at the first "=".
  const Case cases[] = {
      {"state=abc&token=t", "state", "abc"},
      {"state=first&state=second", "state", "first"},
      {"token=a+b", "token", "a b"},
      {"token=%41%62%2b", "token", "Ab+"},
      {"token=100%", "token", "100%"},
      {"token=%zz%4", "token", "%zz%4"},
      {"error", "error", ""},
      {"error=", "error", ""},
      {"&&state=x", "state", "x"},
      {"st%61te=x", "state", std::nullopt},
      {"State=x", "state", std::nullopt},
      {"", "state", std::nullopt},
      {"token=%ff", "token", "\xEF\xBF\xBD"},
      {"a=1=2", "a", "1=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.query, c.name), c.value) << c.query;
}

TEST(ResultPage, IsTheFixedDocument) {
  // Pins the exact text of the page. The other tests compare bodies with result_page() itself and
  // would not notice a change in it.
  EXPECT_EQ(result_page("Not found."),
            "<!doctype html><meta charset=utf-8><title>Tovrin</title><body style=\"font-family:"
            "system-ui,sans-serif;padding:3rem;text-align:center;color:#333\"><h2>Tovrin</h2>"
            "<p>Not found.</p></body>");
}

// Handed around by unique_ptr, so the listener keeps its address while the sign-in is running.
struct Listening {
  OAuthListener listener;
  ListenInfo info;
};

std::unique_ptr<Listening> listen_ok() {
  auto l = std::make_unique<Listening>();
  auto info = oauth_listen(l->listener);
  // A failed listen is recorded but does not stop the caller, who then sees a default `info`.
  EXPECT_TRUE(info.ok()) << info.message();
  if (info.ok()) l->info = *info;
  return l;
}

void expect_page(const std::optional<testing::Got>& got, int status, const std::string& message) {
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, status);
  EXPECT_EQ(got->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(got->body, result_page(message));
}

TEST(SignInListener, ListenGivesPortAndA43CharacterState) {
  auto l = listen_ok();
  EXPECT_NE(l->info.port, 0);
  EXPECT_EQ(l->info.state.size(), 43u);
  oauth_cancel(l->listener);
}

TEST(SignInListener, WrongPathsAndStatesKeepItWaiting) {
  auto l = listen_ok();
  const uint16_t port = l->info.port;
  const std::string& st = l->info.state;
  struct Case {
    std::string target;
    int status;
    const std::string* message;
  };
  // The path is compared exactly and before the state, so "/cb/" and "/CB" get the not-found page
  // even with the right state. On /cb the whole state has to match: one character more or one less
  // (42 of 43) is refused, and of two states the first one counts.
  const Case cases[] = {
      {"/favicon.ico", 200, &kNotFound},
      {"/cb/?state=" + st + "&token=t", 200, &kNotFound},
      {"/CB?state=" + st + "&token=t", 200, &kNotFound},
      {"/cb", 403, &kUnverified},
      {"/cb?token=t", 403, &kUnverified},
      {"/cb?state=wrong&token=t", 403, &kUnverified},
      {"/cb?state=" + st + "x&token=t", 403, &kUnverified},
      {"/cb?state=" + st.substr(0, 42) + "&token=t", 403, &kUnverified},
      {"/cb?state=wrong&state=" + st + "&token=t", 403, &kUnverified},
  };
  for (const auto& c : cases) expect_page(http_get(port, c.target), c.status, *c.message);
  // Still waiting: the right state is accepted afterwards.
  expect_page(http_get(port, "/cb?state=" + st + "&token=tok"), 200, kSignedIn);
  auto token = oauth_await(l->listener, 5s);
  ASSERT_TRUE(token.ok()) << token.message();
  EXPECT_EQ(*token, "tok");
  EXPECT_TRUE(port_closes_within(port, 2s));
}

TEST(SignInListener, ConclusiveCallbacks) {
  struct Case {
    const char* name;
    std::string query_after_state;
    const std::string* page;
    bool ok;
    std::string text;
  };
  // An error beats a token whichever comes first, and a bare "error" fails with an empty message.
  // An empty token counts as none. All of these end the sign-in, and the browser gets status 200
  // even for a failure.
  const Case cases[] = {
      {"token", "&token=abc%2Bdef", &kSignedIn, true, "abc+def"},
      {"error wins over token", "&token=abc&error=denied", &kError, false, "denied"},
      {"error before token", "&error=access+denied&token=abc", &kError, false, "access denied"},
      {"bare error", "&error", &kError, false, ""},
      {"empty token", "&token=", &kNoSession, false, "no token in callback"},
      {"neither", "", &kNoSession, false, "no token in callback"},
  };
  for (const auto& c : cases) {
    auto l = listen_ok();
    // State sent percent-encoded still matches once decoded.
    std::string encoded;
    // Encodes every character as two hex digits: "A" is 0x41 and becomes "%41". The cast keeps a
    // negative char from giving a negative index after the shift.
    for (char ch : l->info.state) {
      static const char* hex = "0123456789ABCDEF";
      encoded += '%';
      encoded += hex[static_cast<unsigned char>(ch) >> 4];
      encoded += hex[ch & 15];
    }
    expect_page(http_get(l->info.port, "/cb?state=" + encoded + c.query_after_state), 200, *c.page);
    // The callback came before the await: its result waits in the channel.
    auto r = oauth_await(l->listener, 5s);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(r.ok() ? *r : r.message(), c.text) << c.name;
    EXPECT_TRUE(port_closes_within(l->info.port, 2s)) << c.name;
  }
}

TEST(SignInListener, PlusInStateNoLongerMatches) {
  auto l = listen_ok();
  // URL-safe base64 has no "+", so a "+" turns into a space and cannot match.
  std::string st = l->info.state;
  // The length stays the same, so the refusal comes from the content and not from a length check.
  st[5] = '+';
  expect_page(http_get(l->info.port, "/cb?state=" + st + "&token=t"), 403, kUnverified);
  oauth_cancel(l->listener);
}

TEST(SignInListener, AwaitWithoutListenerAndSecondAwait) {
  OAuthListener none;
  // Fails for want of a listener and not by waiting: the message differs from the one for a
  // timeout.
  auto r = oauth_await(none, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "no sign-in in progress");

  auto l = listen_ok();
  expect_page(http_get(l->info.port, "/cb?state=" + l->info.state + "&token=x"), 200, kSignedIn);
  ASSERT_TRUE(oauth_await(l->listener, 5s).ok());
  // The first await used up the sign-in, so a second one finds nothing, although the first
  // succeeded.
  auto again = oauth_await(l->listener, 1s);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "no sign-in in progress");
}

TEST(SignInListener, CancelStopsItWithinOneWait) {
  auto l = listen_ok();
  oauth_cancel(l->listener);
  EXPECT_TRUE(port_closes_within(l->info.port, 1s));
  auto r = oauth_await(l->listener, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "no sign-in in progress");
  oauth_cancel(l->listener);  // nothing pending: still fine
}

TEST(SignInListener, SecondListenStopsTheFirst) {
  OAuthListener listener;
  auto first = oauth_listen(listener);
  ASSERT_TRUE(first.ok());
  // Listening again on the same OAuthListener replaces the sign-in in progress, with a new state
  // and a new port.
  auto second = oauth_listen(listener);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(first->state, second->state);
  EXPECT_TRUE(port_closes_within(first->port, 1s));
  // Only the second state is accepted on the second port.
  expect_page(http_get(second->port, "/cb?state=" + first->state + "&token=t"), 403, kUnverified);
  expect_page(http_get(second->port, "/cb?state=" + second->state + "&token=t2"), 200, kSignedIn);
  auto r = oauth_await(listener, 5s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "t2");
}

TEST(SignInListener, AwaitTimesOutAndThenTheListenerCloses) {
  auto l = listen_ok();
  // No callback is sent, so the wait runs out. That ends the sign-in too: the port must close
  // without a call to oauth_cancel().
  auto r = oauth_await(l->listener, 300ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "timed out waiting for the browser sign-in");
  EXPECT_TRUE(port_closes_within(l->info.port, 1s));
}

}  // namespace
}  // namespace tq::host
