// The HTTP plugin: scope matching on the parsed URL, redirects checked hop by
// hop, bodies, cancellation. A local cpp-httplib server on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <thread>

#include "http_scope.h"
#include "tq/shell/headless.h"
#include "tq/shell/plugins.h"

namespace tq::shell {
namespace {

// Runs the URL scope matcher alone over tables of URLs, then drives the http plugin end to end
// against a real server on a free local port. The fixture registers the plugin in a headless shell
// and grants plugin:http commands, so an invoke passes the capability check, reaches the server
// and comes back as a JSON value or an error text. Server handlers run off the test thread and
// share the atomic hits counter with it; tests compare that counter before and after to show that
// nothing arrived. SetUp waits until the server is listening before it builds the shell, and
// TearDown stops the server before joining its thread.
const HttpScope kScope{{"https://tovrin.example/*", "https://*.tovrin.example/*",
                        "http://localhost:*/*", "http://127.0.0.1:*/*"},
                       {}};

TEST(HttpScope, MatchesTheParsedUrl) {
  HttpScopeMatcher m(kScope);
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://tovrin.example/api/workspaces", true},
      {"https://tovrin.example", true},
      {"https://api.tovrin.example/x?y=1", true},
      {"https://a.b.tovrin.example/", true},
      {"https://TOVRIN.example/", true},
      {"http://localhost:8787/api/x", true},
      {"http://LOCALHOST:5/", true},
      {"http://localhost/", true},
      {"http://127.0.0.1:1/cb", true},
      // user information: the host curl would contact is other.example
      {"http://localhost:1@other.example/", false},
      {"http://user:pw@localhost:1/", false},
      {"https://tovrin.example@evil.example/", false},
      // look-alike hosts
      {"https://eviltovrin.example/", false},
      {"https://tovrin.example.evil.com/", false},
      {"https://tovrin.example./", false},
      {"http://127.0.0.1.nip.io/", false},
      {"http://[::1]:80/", false},
      {"http://localhost%2eevil.example/", false},
      // schemes and ports
      {"http://tovrin.example/", false},
      {"https://localhost:443/", false},
      {"https://tovrin.example:8443/", false},
      {"ws://localhost:1/", false},
      {"file:///etc/passwd", false},
      {"ftp://localhost/", false},
      // not URLs
      {"", false},
      {"localhost:1", false},
      {"http://localhost:1/a b", false},
      {"http://local\nhost/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.check(c.url).ok(), c.allowed) << c.url;
}

TEST(HttpScope, DenyWinsAndPathsAreGlobs) {
  HttpScopeMatcher m({{"https://tovrin.example/api/*", "http://localhost:8787/*"},
                      {"https://tovrin.example/api/admin/*"}});
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://tovrin.example/api/x", true},
      {"https://tovrin.example/other", false},
      {"https://tovrin.example/api/admin/users", false},
      {"http://localhost:8787/x", true},
      {"http://localhost:8788/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.check(c.url).ok(), c.allowed) << c.url;
}

// Percent-encodes everything but letters, digits, `-._~` and the slash, so a whole URL fits in the
// `to` query parameter without its own `?`, `&` or `%` being read as part of the outer URL.
std::string pct(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned because std::isalnum is undefined for negative values and hex[c
  // >> 4] needs an index from 0 to 15. For example ':' is 0x3A: the high half gives 3, the low
  // half 10, so the output is %3A.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so the port, hit count and shell state
// start fresh every time.
class HttpPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Answer", "42");
      res.set_content("hello", "text/plain");
    });
    server.Get("/bin", [](const httplib::Request&, httplib::Response& res) {
      std::string bytes;
      // Cycles through all 256 byte values, NUL and high bytes included, so damage from treating
      // the body as text would show up.
      for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i % 256));
      res.set_content(bytes, "application/octet-stream");
    });
    server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + ":" + req.body, "application/octet-stream");
    });
    server.Put("/type", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("type=" + req.get_header_value("Content-Type"), "text/plain");
    });
    server.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
    });
    // httplib has already decoded the query parameter, so Location carries the plain URL that the
    // test passed through pct().
    server.Get("/redirect", [this](const httplib::Request& req, httplib::Response& res) {
      std::string to = req.get_param_value("to");
      res.status = 302;
      res.set_header("Location", to);
    });
    server.Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
      res.status = 303;
      res.set_header("Location", "/ok");
    });
    // Redirects to itself, so only the caller's redirect limit can end the chain.
    server.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/loop");
    });
    server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        // offset counts the bytes sent so far. One byte goes out per 100 ms for offsets 0 to 200,
        // that is 201 bytes in about 20 seconds, which leaves ample time to cancel midway.
        if (offset > 200) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sink.write("x", 1);
        return true;
      });
    });
    // Runs before routing, so a request to an unknown path is counted too. Returning Unhandled
    // lets the normal routes answer afterwards.
    server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++hits;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Binding is separate from listening so that the port is known before the server thread
    // starts; url() and the redirect targets are built from it.
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // listen_after_bind() blocks until the server is stopped, hence the thread of its own. The
    // loop below keeps a test from sending its first request too early.
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    shell.add_plugin(plugins::http({{"http://127.0.0.1:*/*", "http://localhost:*/*"}, {}}));
    Config cfg;
    // Plugin commands are refused when no capability check is set. rfind with position 0 is a
    // prefix test, so fetch and fetch_cancel both pass.
    cfg.capability = [](const CapabilityQuery& q) {
      return q.command.rfind("plugin:http|", 0) == 0;
    };
    ASSERT_TRUE(shell.build(cfg).ok());
  }
  void TearDown() override {
    // Stopping first makes listen_after_bind() return; joining first would wait forever.
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // Base64 text is longer than the bytes it stands for, so a buffer of text.size() is enough. It
  // is then cut to the decoded length: "aGVsbG8=" is 8 characters and yields the 5 bytes of
  // "hello".
  std::string decode(const json& b64) {
    std::string text = b64.get<std::string>();
    std::string out(text.size(), '\0');
    size_t len = 0;
    EXPECT_EQ(
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
        0);
    out.resize(len);
    return out;
  }

  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Written by server threads and read by the test thread, hence atomic.
  std::atomic<int> hits{0};
  HeadlessShell shell;
};

TEST_F(HttpPluginTest, FetchAnswersStatusHeadersAndBody) {
  auto r = shell.invoke("plugin:http|fetch",
                        {{"url", url("/ok")}, {"headers", {{"Accept", "text/plain"}}}});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ok) << r->error;
  EXPECT_EQ(r->value["status"], 200);
  EXPECT_EQ(r->value["statusText"], "OK");
  EXPECT_EQ(r->value["url"], url("/ok"));
  EXPECT_EQ(decode(r->value["bodyB64"]), "hello");
  bool found = false;
  // Headers come back as a list of name and value pairs, not as an object, so the test has to
  // search for the one it wants.
  for (auto& h : r->value["headers"])
    if (h[0] == "X-Answer" && h[1] == "42") found = true;
  EXPECT_TRUE(found);
}

TEST_F(HttpPluginTest, BinaryBodiesRoundTrip) {
  auto bin = shell.invoke("plugin:http|fetch", {{"url", url("/bin")}});
  ASSERT_TRUE(bin && bin->ok);
  std::string bytes = decode(bin->value["bodyB64"]);
  ASSERT_EQ(bytes.size(), 70000u);
  // Position 257 holds 257 % 256 = 1, which shows that the pattern goes on correctly past the
  // first 256 bytes.
  EXPECT_EQ(static_cast<unsigned char>(bytes[257]), 1);

  auto echo = shell.invoke("plugin:http|fetch",
                           {{"url", url("/echo")}, {"method", "POST"}, {"bodyB64", "AAEC/w=="}});
  ASSERT_TRUE(echo && echo->ok) << echo->error;
  // The base64 sent above is the bytes 00 01 02 ff. The explicit length 9 (5 for "POST:" and 4 for
  // the body) is needed because the literal contains a NUL that would otherwise end the string.
  EXPECT_EQ(decode(echo->value["bodyB64"]), std::string("POST:\x00\x01\x02\xff", 9));
}

// The first URL is in scope in every row; only the redirect target differs. A failing row
// therefore shows that the scope is applied again to the Location value.
TEST_F(HttpPluginTest, RedirectsAreFollowedAndEachHopIsChecked) {
  struct Case {
    const char* name;
    std::string to;
    bool ok;
  } cases[] = {
      {"same origin", "/ok", true},
      {"to localhost", "http://localhost:" + std::to_string(port) + "/ok", true},
      {"out of scope host", "http://other.invalid:" + std::to_string(port) + "/ok", false},
      {"userinfo trick", "http://localhost:1@other.invalid:" + std::to_string(port) + "/ok", false},
      {"https elsewhere", "https://evil.invalid/", false},
      {"file scheme", "file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto r = shell.invoke("plugin:http|fetch", json{{"url", url("/redirect?to=" + pct(c.to))}});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->ok, c.ok) << c.name << ": " << r->error;
    if (c.ok) {
      EXPECT_EQ(decode(r->value["bodyB64"]), "hello") << c.name;
    } else {
      // A substring search, because the message may carry more text around this phrase.
      EXPECT_NE(r->error.find("url not allowed by the http scope"), std::string::npos)
          << c.name << ": " << r->error;
    }
  }
}

TEST_F(HttpPluginTest, OutOfScopeRequestsSendNothing) {
  int before = hits;
  for (const std::string u :
       {"http://localhost:1@127.0.0.2:" + std::to_string(port) + "/ok",
        "https://127.0.0.1:" + std::to_string(port) + "/ok", std::string("ftp://127.0.0.1/")}) {
    auto r = shell.invoke("plugin:http|fetch", {{"url", u}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok) << u;
  }
  EXPECT_EQ(hits, before);
}

TEST_F(HttpPluginTest, BodyContentTypeIsOnlyWhatTheCallerSays) {
  auto none = shell.invoke("plugin:http|fetch",
                           {{"url", url("/type")}, {"method", "PUT"}, {"bodyB64", "AAE="}});
  ASSERT_TRUE(none && none->ok) << none->error;
  // The server echoes the header it received, so nothing after the `=` means that the plugin added
  // no type of its own to the two-byte body.
  EXPECT_EQ(decode(none->value["bodyB64"]), "type=");
  auto json_type =
      shell.invoke("plugin:http|fetch", {{"url", url("/type")},
                                         {"method", "PUT"},
                                         {"body", "{}"},
                                         {"headers", {{"Content-Type", "application/json"}}}});
  EXPECT_EQ(decode(json_type->value["bodyB64"]), "type=application/json");
}

// /ok is registered for GET only, so getting "hello" back from a POST to /see-other proves that
// the method changed on the 303.
TEST_F(HttpPluginTest, SeeOtherTurnsIntoGetAndLoopsEnd) {
  auto r = shell.invoke("plugin:http|fetch",
                        {{"url", url("/see-other")}, {"method", "POST"}, {"body", "x"}});
  ASSERT_TRUE(r && r->ok) << r->error;
  EXPECT_EQ(decode(r->value["bodyB64"]), "hello");
  auto loop = shell.invoke("plugin:http|fetch", {{"url", url("/loop")}, {"maxRedirections", 3}});
  ASSERT_TRUE(loop);
  EXPECT_FALSE(loop->ok);
  EXPECT_EQ(loop->error.rfind("too many redirects", 0), 0u) << loop->error;
  // With a limit of 0 the very first redirect is an error; the 302 is not handed back as a
  // successful answer.
  auto none =
      shell.invoke("plugin:http|fetch", {{"url", url("/redirect?to=/ok")}, {"maxRedirections", 0}});
  EXPECT_FALSE(none->ok);
}

TEST_F(HttpPluginTest, CredentialsAreDroppedOnCrossOriginRedirects) {
  std::string same = url("/redirect?to=/headers");
  std::string cross =
      url("/redirect?to=" + pct("http://localhost:" + std::to_string(port) + "/headers"));
  auto a = shell.invoke("plugin:http|fetch",
                        {{"url", same}, {"headers", {{"Authorization", "Bearer s"}}}});
  auto b = shell.invoke("plugin:http|fetch",
                        {{"url", cross}, {"headers", {{"Authorization", "Bearer s"}}}});
  ASSERT_TRUE(a && a->ok && b && b->ok);
  EXPECT_EQ(decode(a->value["bodyB64"]), "auth=Bearer s");
  EXPECT_EQ(decode(b->value["bodyB64"]), "auth=");
}

// The rows with a valid URL point at port 1, not at the test server. Comparing the exact error
// text shows that the argument check answered, since a connection attempt would have failed with
// another message.
TEST_F(HttpPluginTest, ArgumentErrorsComeBeforeAnyTraffic) {
  int before = hits;
  struct Case {
    const char* name;
    json args;
    const char* error;
  } cases[] = {
      {"no url", json::object(),
       "plugin:http|fetch: missing or invalid argument `url` (expected a string)"},
      {"url not text",
       {{"url", 5}},
       "plugin:http|fetch: missing or invalid argument `url` (expected a string)"},
      {"bad headers",
       {{"url", "http://127.0.0.1:1/"}, {"headers", 3}},
       "plugin:http|fetch: invalid argument `headers` (expected an object or a list of pairs)"},
      {"bad base64",
       {{"url", "http://127.0.0.1:1/"}, {"bodyB64", "***"}},
       "plugin:http|fetch: bad base64 in `bodyB64`"},
      {"both bodies",
       {{"url", "http://127.0.0.1:1/"}, {"body", "a"}, {"bodyB64", "YQ=="}},
       "plugin:http|fetch: give one of `body`, `bodyB64` or `bodyToken`"},
  };
  for (const auto& c : cases) {
    auto r = shell.invoke("plugin:http|fetch", c.args);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->error, c.error) << c.name;
  }
  EXPECT_EQ(hits, before);
}

// The body is first posted to the shell's own origin, which answers with a token. The fetch names
// that token instead of carrying the bytes, and with responseBody set to "url" it returns an
// address from which the response can be read once.
TEST_F(HttpPluginTest, BodiesTravelThroughTheMainOriginWithoutBase64) {
  std::string bytes("\x00\x01\xfe\xff", 4);
  auto up = shell.request("tqshell://localhost/__tq/http/body", "POST",
                          {{"Referer", "tqshell://localhost/w/1"}}, bytes);
  ASSERT_TRUE(up && up->status == 200);
  auto r = shell.invoke("plugin:http|fetch", {{"url", url("/echo")},
                                              {"method", "POST"},
                                              {"bodyToken", up->body},
                                              {"responseBody", "url"}});
  ASSERT_TRUE(r && r->ok) << r->error;
  EXPECT_FALSE(r->value.contains("bodyB64"));
  std::string body_url = r->value["bodyUrl"];
  ASSERT_EQ(body_url.rfind("tqshell://localhost/__tq/http/body/", 0), 0u);
  auto down = shell.request(body_url);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 200);
  EXPECT_EQ(down->body, "POST:" + bytes);
  EXPECT_EQ(shell.request(body_url)->status, 404);  // taken once
  // A token is good for one request body only.
  auto reuse = shell.invoke("plugin:http|fetch",
                            {{"url", url("/echo")}, {"method", "POST"}, {"bodyToken", up->body}});
  EXPECT_EQ(reuse->error, "plugin:http|fetch: unknown or used `bodyToken`");
}

// Each row posts the same one-byte body, so the status depends on the Origin or Referer header
// alone. Either header is enough to refuse an app frame.
TEST_F(HttpPluginTest, OnlyTheMainPageMayParkBodies) {
  struct Case {
    const char* name;
    Headers headers;
    int status;
  } cases[] = {
      {"main page", {{"Referer", "tqshell://localhost/"}}, 200},
      {"app frame origin", {{"Origin", "tqapp://notes"}}, 403},
      {"app frame referer", {{"Referer", "tqapp://notes/index.html"}}, 403},
      {"web origin", {{"Origin", "https://evil.example"}}, 403},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell.request("tqshell://localhost/__tq/http/body", "POST", c.headers, "x")->status,
              c.status)
        << c.name;
  // An upload token is not a download.
  auto up = shell.request("tqshell://localhost/__tq/http/body", "POST", {}, "x");
  EXPECT_EQ(shell.request("tqshell://localhost/__tq/http/body/" + up->body)->status, 404);
}

// rid is a number picked by the caller to tie fetch_cancel to its fetch; it is separate from the
// id that call() returns. The 150 ms pause lets the transfer begin, far short of the 20 seconds or
// so that /slow needs.
TEST_F(HttpPluginTest, CancelStopsAPendingFetch) {
  auto id = shell.call("plugin:http|fetch", {{"url", url("/slow")}, {"rid", 9}});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto c = shell.invoke("plugin:http|fetch_cancel", {{"rid", 9}});
  ASSERT_TRUE(c && c->ok);
  // The cancel command succeeds by itself; the fetch then ends as a rejection of its own, which
  // has to be waited for here.
  ASSERT_TRUE(shell.run_until([&] { return shell.result(id).has_value(); }));
  EXPECT_EQ(shell.result(id)->error, "cancelled");
}

}  // namespace
}  // namespace tq::shell
