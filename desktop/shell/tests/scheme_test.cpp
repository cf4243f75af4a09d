// Custom schemes and the main origin through the headless backend.
#include <gtest/gtest.h>

#include <thread>

#include "tq/shell/headless.h"

namespace tq::shell {
namespace {

// Sends requests through the headless shell and checks the responses. A handler given to
// register_scheme() receives the request and a responder, and what it passes to respond() is what
// shell.request() returns, even when that happens later on another thread. The shell's own tqshell
// scheme cannot be registered; its localhost host is answered from Config::assets by path.
// Failures come back as responses too: 500 when a handler drops the responder or throws, 404 for
// an unknown scheme, host or asset.
std::string header(const SchemeResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  // A missing header reads the same as an empty one, which the check on /app.js further down
  // relies on.
  return {};
}

TEST(Scheme, HandlerGetsTheFullRequestAndAnswers) {
  HeadlessShell shell;
  SchemeRequest seen;
  ASSERT_TRUE(shell
                  .register_scheme("tqapp",
                                   [&](SchemeRequest req, SchemeResponder res) {
                                     seen = req;
                                     // respond() is called on an rvalue: answering uses the
                                     // responder up, which is how one request gets one answer.
                                     std::move(res).respond(
                                         {200,
                                          {{"Content-Type", "text/plain"},
                                           {"Content-Security-Policy", "default-src 'self'"}},
                                          "hello"});
                                   })
                  .ok());
  ASSERT_TRUE(shell.build(Config{}).ok());
  // The body needs its explicit length of 5. Built from the literal alone, the string would end at
  // the NUL and hold just "bo".
  auto r = shell.request("tqapp://notes/sub/a%20b.txt?x=1#f", "POST", {{"X-Test", "1"}},
                         std::string("bo\0dy", 5));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(header(*r, "Content-Security-Policy"), "default-src 'self'");
  EXPECT_EQ(seen.url, "tqapp://notes/sub/a%20b.txt?x=1#f");  // as requested, host included
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, std::string("bo\0dy", 5));
  // Exactly the header that was sent: the shell adds none of its own.
  ASSERT_EQ(seen.headers.size(), 1u);
  EXPECT_EQ(seen.headers[0].first, "X-Test");
}

TEST(Scheme, AsynchronousAnswerFromAnotherThreadOnlyOnce) {
  HeadlessShell shell;
  // Lives outside the handler so that the test can join it; destroying a joinable std::thread ends
  // the program.
  std::thread worker;
  ASSERT_TRUE(shell
                  .register_scheme("tqapp",
                                   [&](SchemeRequest, SchemeResponder res) {
                                     // `mutable` is needed because respond() moves from the
                                     // captured responder.
                                     worker = std::thread([r = std::move(res)]() mutable {
                                       std::move(r).respond({200, {}, "late"});
                                     });
                                   })
                  .ok());
  ASSERT_TRUE(shell.build(Config{}).ok());
  auto r = shell.request("tqapp://x/");
  // Joined before the assertions, since a failing ASSERT returns at once and would destroy a
  // joinable thread. The answer is already in `r` by then, so request() itself waited for it.
  worker.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
}

TEST(Scheme, DroppedResponderAnswers500AndThrowingHandlerToo) {
  HeadlessShell shell;
  // The handler returns without answering. Destroying the responder has to produce a response, or
  // the request would wait forever.
  ASSERT_TRUE(shell.register_scheme("drop", [](SchemeRequest, SchemeResponder) {}).ok());
  ASSERT_TRUE(shell
                  .register_scheme(
                      "boom", [](SchemeRequest, SchemeResponder) { throw std::runtime_error("x"); })
                  .ok());
  ASSERT_TRUE(shell.build(Config{}).ok());
  EXPECT_EQ(shell.request("drop://a/")->status, 500);
  EXPECT_EQ(shell.request("boom://a/")->status, 500);
}

TEST(Scheme, RegistrationRules) {
  HeadlessShell shell;
  auto noop = [](SchemeRequest, SchemeResponder) {};
  struct Case {
    const char* name;
    const char* scheme;
    bool ok;
  } cases[] = {
      {"the shell's own scheme", "tqshell", false},
      {"empty", "", false},
      {"upper case", "TQAPP", false},
      {"with colon", "tq:app", false},
      {"fine", "tqapp", true},
      {"twice", "tqapp", false},
  };
  // The rows share one shell and depend on their order: "twice" is refused because the "fine" row
  // before it has registered tqapp.
  for (const auto& c : cases) EXPECT_EQ(shell.register_scheme(c.scheme, noop).ok(), c.ok) << c.name;
}

TEST(Scheme, MainOriginServesAssetsWithTypeAndPolicy) {
  HeadlessShell shell;
  std::vector<std::string> asked;
  Config cfg;
  cfg.assets = [&](std::string_view path) -> std::optional<Asset> {
    // Stores a copy, as the string_view may not outlive the call.
    asked.emplace_back(path);
    if (path == "/missing") return std::nullopt;
    if (path == "/app.js") return Asset{"js", "text/javascript", ""};
    return Asset{"<html>", "text/html; charset=utf-8",
                 "default-src 'self'; script-src 'self' 'sha256-x'"};
  };
  ASSERT_TRUE(shell.build(cfg).ok());
  auto html = shell.request("tqshell://localhost/w/abc?x=1#y");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->status, 200);
  EXPECT_EQ(header(*html, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(*html, "Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'sha256-x'");
  auto js = shell.request("tqshell://localhost/app.js");
  // The asset has an empty policy, so no policy text is sent with it, and the page's policy does
  // not carry over.
  EXPECT_EQ(header(*js, "Content-Security-Policy"), "");
  EXPECT_EQ(shell.request("tqshell://localhost/missing")->status, 404);
  EXPECT_EQ(shell.request("tqshell://localhost")->status, 200);
  // Another host on the main scheme is not the main origin.
  EXPECT_EQ(shell.request("tqshell://other/app.js")->status, 404);
  // The query and fragment are cut off before the lookup, and a URL without a path asks for "/".
  // /app.js appears once although two requests named it, so the one for host `other` never reached
  // the callback.
  EXPECT_EQ(asked, (std::vector<std::string>{"/w/abc", "/app.js", "/missing", "/"}));
}

TEST(Scheme, UnregisteredSchemeIs404) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.build(Config{}).ok());
  EXPECT_EQ(shell.request("nope://a/")->status, 404);
}

}  // namespace
}  // namespace tq::shell
