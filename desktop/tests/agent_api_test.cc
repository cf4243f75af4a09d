/*
 * Tests the agent access server from both ends: HTTP requests go in over loopback, the event an
 * accepted request emits is picked up, and agent_respond supplies the answer that ends the waiting
 * request. The AgentServer fixture plays the page with queues filled by its emit callback, while
 * AgentCommands runs the exchange through the shell's commands and events. A request that needs an
 * answer is posted from another thread, because the post returns only after the test has answered.
 * Request numbers are checked throughout, as they show which requests were handed on.
 */
#include "agent_api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <sstream>
#include <thread>

#include "host_fixture.h"
#include "loopback_client.h"
#include "test_util.h"

namespace tq::host {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::connect_to;
using testing::port_closes_within;
using testing::raw_exchange;
using testing::RawReply;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The CRLF in the first line makes a line-end conversion on the way to the file show up when the
// two are compared.
constexpr std::string_view kCliText = "#!/usr/bin/env node\r\nconsole.log('cli')\n";
constexpr std::string_view kMcpText = "#!/usr/bin/env node\nconsole.log('mcp')\n";

// ---------------------------------------------------------------------------
// A server with a test environment: a temporary home, an event channel the
// test reads (or makes fail) and small tool texts.

class AgentServer : public ::testing::Test {
 protected:
  // Only prepares the environment. Each test calls enable itself, so it can first change env_ or
  // put files in the home folder.
  void SetUp() override {
    env_.home = [this]() -> Result<std::string> { return home_.str(); };
    env_.emit = [this](std::string_view event, std::string payload) -> Result<void> {
      std::lock_guard lock(mu_);
      if (fail_emit_) return make_error(ErrorCode::kUnavailable, "no page");
      EXPECT_EQ(event, "tq://agent-request");
      // The payload is kept both parsed and as text, because the parsed form sorts object members
      // and loses the order the page receives. Parsing comes first, since the next line moves the
      // text away.
      events_.push_back(json::parse(payload));
      texts_.push_back(std::move(payload));
      cv_.notify_all();
      return ok_result();
    };
    // Longer than the client's own wait of 15 s, so under this setting a 504 that reaches a client
    // comes from a stop and not from the limit running out.
    env_.reply_timeout = 60s;
    env_.tools = AgentToolTexts{kCliText, kMcpText};
  }
  // Stops the server while the queues, the lock and the home folder used by the callbacks still
  // exist. Tests that have already disabled it may pass here again, as disabling twice is allowed.
  void TearDown() override { agent_disable(api_, env_); }

  // A failure is recorded, but the test goes on with an empty endpoint: gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  AgentEndpoint enable() {
    auto e = agent_enable(api_, env_);
    EXPECT_TRUE(e.ok()) << e.message();
    return e.ok() ? *e : AgentEndpoint{};
  }

  // Puts the request together by hand so that header lines go out in the given order with their
  // exact blanks and letter case. The length is taken from the string's size, so bodies holding
  // NULs or broken UTF-8 are sent whole.
  std::string request(const std::string& body, const std::vector<std::string>& headers) const {
    std::string r = "POST / HTTP/1.1\r\n";
    for (const auto& h : headers) r += h + "\r\n";
    r += "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
  }
  std::vector<std::string> good_headers(const AgentEndpoint& e) const {
    return {"Host: 127.0.0.1:" + std::to_string(e.port), "Authorization: Bearer " + e.token};
  }
  std::optional<RawReply> post(const AgentEndpoint& e, const std::string& body) const {
    return raw_exchange(e.port, request(body, good_headers(e)));
  }
  // The endpoint and body are copied into the task, since the caller's temporaries are gone before
  // it runs. The future's destructor waits for the task, so a test that leaves early still sits
  // out the post before the fixture is torn down.
  std::future<std::optional<RawReply>> post_async(const AgentEndpoint& e, std::string body) const {
    return std::async(std::launch::async, [this, e, body] { return post(e, body); });
  }

  // The next event the server emitted, waiting up to 10 s.
  std::optional<json> next_event() {
    std::unique_lock lock(mu_);
    // The condition is tested before waiting as well, so an event that arrived before this call is
    // found at once.
    if (!cv_.wait_for(lock, 10s, [&] { return !events_.empty(); })) return std::nullopt;
    json e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  // The text of the next event's payload, as the page receives it.
  std::optional<std::string> next_event_text() {
    // Takes the event out of both queues, whereas next_event leaves texts_ alone. A test must keep
    // to one of the two: after next_event, the front of texts_ is still the event already taken.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return !texts_.empty(); })) return std::nullopt;
    std::string t = std::move(texts_.front());
    texts_.pop_front();
    events_.pop_front();
    return t;
  }
  // Counts requests handed on and not yet settled; 0 also when access is off. The server's lock is
  // taken first and held while its pending table is locked, so the server cannot be taken away in
  // between.
  size_t waiting() {
    std::lock_guard lock(api_.mu);
    if (!api_.server) return 0;
    std::lock_guard plock(api_.server->pending->mu);
    return api_.server->pending->entries.size();
  }

  TempDir home_;
  AgentApi api_;
  AgentEnv env_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> events_;        // guarded by mu_
  std::deque<std::string> texts_;  // guarded by mu_; the same events as written
  bool fail_emit_ = false;         // guarded by mu_
};

// The ASSERT leaves only this helper, so the calling test continues after a missing reply. Replies
// must be JSON by type, which is why the empty 503 of a closing server is checked elsewhere.
void expect_reply(const std::optional<RawReply>& got, int status, const std::string& body,
                  const std::string& what) {
  ASSERT_TRUE(got.has_value()) << what;
  EXPECT_EQ(got->status, status) << what;
  EXPECT_EQ(got->content_type, "application/json") << what;
  EXPECT_EQ(got->body, body) << what;
}

// Some cases break two rules at once and expect the reply of the earlier check: a bad Host
// together with an Origin yields the origin error, and a bad Host without a token yields the host
// error. Adding a check to the server means keeping this order.
TEST_F(AgentServer, RefusalsComeInTheirOrderAndTakeNoNumber) {
  const AgentEndpoint e = enable();
  const std::string p = std::to_string(e.port);
  const std::string host = "Host: 127.0.0.1:" + p;
  const std::string auth = "Authorization: Bearer " + e.token;
  const std::string op = R"({"op":"status"})";
  std::string wrong_token = e.token;
  // Swapping the first character gives a token that surely differs but has the right length, so
  // the comparison itself is tested and not just a length check.
  wrong_token[0] = wrong_token[0] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string origin = R"({"error":"origin not allowed"})";
  const std::string bad_host = R"({"error":"bad host"})";
  const std::string unauthorized = R"({"error":"unauthorized"})";
  const std::string unreadable = R"({"error":"unreadable body"})";
  const std::string invalid = R"({"error":"invalid json"})";
  const std::string missing = R"({"error":"missing op"})";
  // The NUL inside the value needs the explicit length 16: 14 bytes up to the closing quote of
  // "status", the NUL and the brace. Without it the string would end at the NUL and test a cut
  // object instead.
  const Case cases[] = {
      {"origin null", {host, auth, "Origin: null"}, op, 403, origin},
      {"origin lower-case name", {host, auth, "origin: http://127.0.0.1:" + p}, op, 403, origin},
      {"origin before a bad host", {"Host: evil.example", "Origin: x"}, op, 403, origin},
      {"empty origin", {host, auth, "Origin:"}, op, 403, origin},
      {"origin of blanks", {host, auth, "Origin:  "}, op, 403, origin},
      {"no host", {auth}, op, 403, bad_host},
      {"host in capitals", {"Host: LOCALHOST:" + p, auth}, op, 403, bad_host},
      {"ipv6 loopback", {"Host: [::1]:" + p, auth}, op, 403, bad_host},
      {"other port", {"Host: 127.0.0.1:" + std::to_string(e.port + 1), auth}, op, 403, bad_host},
      {"host without port", {"Host: 127.0.0.1", auth}, op, 403, bad_host},
      {"bad host before a missing token", {"Host: evil.example:" + p}, op, 403, bad_host},
      {"no authorization", {host}, op, 401, unauthorized},
      {"scheme in lower case", {host, "Authorization: bearer " + e.token}, op, 401, unauthorized},
      {"two spaces", {host, "Authorization: Bearer  " + e.token}, op, 401, unauthorized},
      {"a space after the token", {host, auth + " "}, op, 401, unauthorized},
      {"a tab after the token", {host, auth + "\t"}, op, 401, unauthorized},
      {"other token", {host, "Authorization: Bearer " + wrong_token}, op, 401, unauthorized},
      {"token prefix",
       {host, "Authorization: Bearer " + e.token.substr(0, 42)},
       op,
       401,
       unauthorized},
      {"invalid utf-8", {host, auth}, "{\"op\":\"\xff\"}", 400, unreadable},
      {"empty body", {host, auth}, "", 400, invalid},
      {"cut object", {host, auth}, "{\"op\":", 400, invalid},
      {"trailing text", {host, auth}, op + " x", 400, invalid},
      // Found by fuzzing (desktop/fuzz): the JSON reader stops at a NUL, so
      // what followed one was dropped unseen.
      {"a NUL and text after the value",
       {host, auth},
       op + std::string(1, '\0') + "{\"x\":1}",
       400,
       invalid},
      {"a NUL inside the value",
       {host, auth},
       std::string("{\"op\":\"status\"\0}", 16),
       400,
       invalid},
      {"nested too deep", {host, auth}, std::string(200000, '['), 400, invalid},
      {"array", {host, auth}, "[]", 400, missing},
      {"string", {host, auth}, "\"status\"", 400, missing},
      {"numeric op", {host, auth}, R"({"op":5})", 400, missing},
      {"no op", {host, auth}, R"({"args":{}})", 400, missing},
  };
  for (const auto& c : cases)
    expect_reply(raw_exchange(e.port, request(c.body, c.headers)), c.status, c.reply, c.name);
  // None of them reached the web client or used a number.
  auto f = post_async(e, op);
  auto ev = next_event();
  ASSERT_TRUE(ev.has_value());
  // Number 1 is still free after all the refusals, which proves that none of them was counted.
  EXPECT_EQ((*ev)["id"], 1);
  agent_respond(api_, 1, true, std::nullopt, std::nullopt);
  expect_reply(f.get(), 200, R"({"data":null,"ok":true})", "first accepted");
}

// Twelve clients keep an unfinished header alive with single bytes while one valid request is
// sent. That request must be answered within 2 s, and the slow connections must end by their total
// time, as they never fall silent long enough for a read timeout.
TEST_F(AgentServer, TricklingClientsHoldNoWorkerAValidRequestNeedsAndAreCutAtTheDeadline) {
  const AgentEndpoint e = enable();
  constexpr int kSlow = 12;
  const std::string head =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.port) + "\r\nX-Slow: ";
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = connect_to(e.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    slow.push_back(fd);
  }
  // Taken after the last connection, so the 12 s bound at the end runs from the youngest of them.
  const auto connected = std::chrono::steady_clock::now();
  // One byte every 3 s on each: never silent for a whole read timeout.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      // The server closes these sockets while the thread is still sending: MSG_NOSIGNAL keeps that
      // from raising SIGPIPE, and MSG_DONTWAIT keeps a full buffer from blocking the loop.
      for (int fd : slow) (void)::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      // The 3 s pause is cut into 30 steps of 100 ms so that the thread notices stop quickly and
      // the join does not wait long.
      for (int i = 0; i < 30 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  const auto asked = std::chrono::steady_clock::now();
  auto f = post_async(e, R"({"op":"status"})");
  auto ev = next_event();
  ASSERT_TRUE(ev.has_value());
  agent_respond(api_, (*ev)["id"].get<uint64_t>(), true, std::nullopt, std::nullopt);
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  expect_reply(f.get(), 200, R"({"data":null,"ok":true})", "valid request among trickling ones");

  // Each trickling connection is closed when its whole request's time is up
  // (5 s from the connection), although it never paused for a whole read timeout.
  for (int fd : slow) {
    char buf[256];
    ssize_t n = 0;
    // Drops whatever the server sends before closing. At the end n is 0 for an orderly close and
    // -1 for an error or a timeout, which the check below tells apart.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << "closed by the server, not timed out here";
  }
  // The deadlines run side by side, so all twelve end about 5 s after connecting. Were they served
  // one after the other, 12 times 5 s would take a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - connected, 12s);
  stop = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
}

// Each row goes through a full exchange: post, check the event, answer, check the reply. The rows
// that fill in both data and error show that ok alone decides which one is used: the error is
// dropped on success and the data on failure.
TEST_F(AgentServer, AnswersBecomeRepliesAndRequestsAreNumberedFromOne) {
  const AgentEndpoint e = enable();
  struct Case {
    std::string name;
    std::string body;
    json args;  // as the event carries them
    bool ok;
    std::optional<json> data;
    std::optional<std::string> error;
    int status;
    std::string reply;
  };
  // The number -9007199254740993 lies just beyond 2^53 in size, so a detour through a double would
  // change it; 18446744073709551615 is the largest unsigned 64-bit value. Both must come through
  // digit for digit.
  const Case cases[] = {
      {"data sorted at every depth",
       R"({"op":"read","args":{"z":1,"a":{"y":[{"b":1,"a":2}],"x":null}}})",
       json::parse(R"({"a":{"x":null,"y":[{"a":2,"b":1}]},"z":1})"), true,
       json::parse(R"({"path":"a.md","content":"q\"\n\u00e9\u0001/"})"), std::nullopt, 200,
       "{\"data\":{\"content\":\"q\\\"\\n\xc3\xa9\\u0001/\",\"path\":\"a.md\"},\"ok\":true}"},
      {"no args, no data", R"({"op":"status"})", nullptr, true, std::nullopt, std::nullopt, 200,
       R"({"data":null,"ok":true})"},
      {"ok with an error text", R"({"args":{},"op":"ls"})", json::object(), true, json::array({1}),
       std::string("ignored"), 200, R"({"data":[1],"ok":true})"},
      {"failure text", R"({"op":"rm","args":{"path":"x"}})", json{{"path", "x"}}, false,
       json{{"also", "ignored"}}, std::string("not found: x"), 400, R"({"error":"not found: x"})"},
      {"failure without text", R"({"op":"rm"})", nullptr, false, std::nullopt, std::nullopt, 400,
       R"({"error":"operation failed"})"},
      {"empty failure text", R"({"op":"rm"})", nullptr, false, std::nullopt, std::string(), 400,
       R"({"error":""})"},
      {"odd op relayed", "{\"op\":\"a\\\"b\\\\c\\nd\"}", nullptr, false, std::nullopt,
       std::string("unknown op"), 400, R"({"error":"unknown op"})"},
      {"big integers and floats",
       R"({"op":"x","args":{"n":-9007199254740993,"u":18446744073709551615,"f":0.5}})",
       json::parse(R"({"f":0.5,"n":-9007199254740993,"u":18446744073709551615})"), true,
       json::parse(R"({"n":-9007199254740993,"f":1e300})"), std::nullopt, 200,
       R"({"data":{"f":1e+300,"n":-9007199254740993},"ok":true})"},
  };
  uint64_t id = 0;
  for (const auto& c : cases) {
    auto f = post_async(e, c.body);
    auto ev = next_event();
    ASSERT_TRUE(ev.has_value()) << c.name;
    // Counted here and not read from the event, so a skipped or repeated number fails the test.
    ++id;
    EXPECT_EQ((*ev)["id"], id) << c.name;
    EXPECT_EQ((*ev)["op"], json::parse(c.body)["op"]) << c.name;
    EXPECT_EQ((*ev)["args"], c.args) << c.name;
    // Exactly id, op and args: a further member in the event fails here.
    EXPECT_EQ(ev->size(), 3u) << c.name;
    agent_respond(api_, id, c.ok, c.data, c.error);
    expect_reply(f.get(), c.status, c.reply, c.name);
    // The answered request must also have left the pending table, otherwise entries would pile up
    // over a long run.
    EXPECT_EQ(waiting(), 0u) << c.name;
  }
}

// The payload is a record: `id`, `op`, `args` in that order, compact, written
// once; `args` keeps its value, with object members in ascending key order.
TEST_F(AgentServer, ThePayloadTextIsIdOpArgsInThatOrder) {
  // Compares text and not parsed values, as parsing would hide the order of the members. The
  // bodies put args first, or use unsorted keys such as "z" before "a", to show that the request's
  // own order does not carry over.
  const AgentEndpoint e = enable();
  const std::pair<std::string, std::string> cases[] = {
      {R"({"args":{"path":"a.md"},"op":"read"})", R"({"id":1,"op":"read","args":{"path":"a.md"}})"},
      {R"({"op":"status"})", R"({"id":2,"op":"status","args":null})"},
      {R"({"op":"w","args":{"z":[{"b":1,"a":2}],"a":"x"}})",
       R"({"id":3,"op":"w","args":{"a":"x","z":[{"a":2,"b":1}]}})"},
      {R"({"op":"ls","args":[3,"two",null]})", R"({"id":4,"op":"ls","args":[3,"two",null]})"},
      {"{ \"op\" : \"q\\\"\\n\u00e9\" , \"args\" : 7 }",
       "{\"id\":5,\"op\":\"q\\\"\\n\u00e9\",\"args\":7}"},
  };
  uint64_t id = 0;
  for (const auto& [body, text] : cases) {
    auto f = post_async(e, body);
    auto got = next_event_text();
    ASSERT_TRUE(got.has_value()) << body;
    EXPECT_EQ(*got, text) << body;
    agent_respond(api_, ++id, true, std::nullopt, std::nullopt);
    expect_reply(f.get(), 200, R"({"data":null,"ok":true})", body);
  }
}

TEST_F(AgentServer, AnAnswerOnlyReachesTheRequestWaitingUnderItsNumber) {
  const AgentEndpoint e = enable();
  auto f = post_async(e, R"({"op":"status"})");
  ASSERT_TRUE(next_event().has_value());
  // The count stays at 1 afterwards, so an answer under an unknown number neither ends the waiting
  // request nor removes it.
  agent_respond(api_, 2, true, json("wrong request"), std::nullopt);  // never issued
  EXPECT_EQ(waiting(), 1u);
  agent_respond(api_, 1, true, json("first"), std::nullopt);
  // Whether or not the waiting side has already picked up the first answer, the second must not
  // replace it; the reply below has to carry "first".
  agent_respond(api_, 1, true, json("second"), std::nullopt);  // reaches no one
  expect_reply(f.get(), 200, R"({"data":"first","ok":true})", "answered once");
}

TEST_F(AgentServer, FailedEmitRepliesWebviewUnavailableAndUsesItsNumber) {
  const AgentEndpoint e = enable();
  {
    // The flag is read by the emit callback under the same lock, and that callback may run on a
    // server thread.
    std::lock_guard lock(mu_);
    fail_emit_ = true;
  }
  // Can be posted directly, without another thread, because a failed emit ends the request with no
  // answer from the test.
  expect_reply(post(e, R"({"op":"status"})"), 500, R"({"error":"webview unavailable"})",
               "emit fails");
  EXPECT_EQ(waiting(), 0u);
  {
    std::lock_guard lock(mu_);
    fail_emit_ = false;
  }
  auto f = post_async(e, R"({"op":"status"})");
  auto ev = next_event();
  ASSERT_TRUE(ev.has_value());
  // The failed request has used up number 1, so an answer to it could not be mistaken for one to
  // this request.
  EXPECT_EQ((*ev)["id"], 2);
  agent_respond(api_, 2, true, std::nullopt, std::nullopt);
  expect_reply(f.get(), 200, R"({"data":null,"ok":true})", "after the failure");
}

TEST_F(AgentServer, NoAnswerTimesOutAndALateAnswerChangesNothing) {
  // Must be set before enable, which receives the environment. It is short enough for the server's
  // limit to run out well before the client's 15 s.
  env_.reply_timeout = 300ms;
  const AgentEndpoint e = enable();
  expect_reply(post(e, R"({"op":"status"})"), 504, R"({"error":"timeout"})", "no answer");
  // The request was emitted although nobody answered it. Its event has to be taken out here, or
  // the next call of next_event would return it in place of the second request's.
  ASSERT_TRUE(next_event().has_value());
  EXPECT_EQ(waiting(), 0u);
  // Number 1 has left the pending table by now, so this answer finds nothing; the next reply must
  // carry "fresh" and not "late".
  agent_respond(api_, 1, true, json("late"), std::nullopt);
  // The next request is served normally under the next number.
  auto f = post_async(e, R"({"op":"status"})");
  auto ev = next_event();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)["id"], 2);
  agent_respond(api_, 2, true, json("fresh"), std::nullopt);
  expect_reply(f.get(), 200, R"({"data":"fresh","ok":true})", "next request");
}

TEST_F(AgentServer, DisableEndsAWaitingRequestAtOnceAndClosesThePort) {
  const AgentEndpoint e = enable();  // the answer limit is 60 s here
  auto f = post_async(e, R"({"op":"status"})");
  ASSERT_TRUE(next_event().has_value());
  // Disabling has to wake the waiting request itself. If it only closed the port, the client would
  // give up after 15 s without a reply and the check below would fail.
  agent_disable(api_, env_);
  // The client's own limit is 15 s, far below the 60 s answer limit.
  expect_reply(f.get(), 504, R"({"error":"timeout"})", "disabled while waiting");
  agent_respond(api_, 1, true, std::nullopt, std::nullopt);  // access is off: dropped
  // The port gets up to 3 s to close, so the test does not demand that it is already shut when
  // agent_disable returns.
  EXPECT_TRUE(port_closes_within(e.port, 3s));
  EXPECT_FALSE(fs::exists(home_.path() / ".tovrin" / "agent.prod.json"));
}

TEST_F(AgentServer, ARequestArrivingJustAfterDisableIsNeverHandedOn) {
  // The thread sits in its 400 ms wait for a request when access is turned
  // off; a request that arrives within that wait is taken, but must not be
  // emitted: its answer could reach no one, or a later run's request with
  // the same number.
  for (int round = 0; round < 5; ++round) {
    // A new server in each round. Where the request lands relative to the stop depends on timing,
    // so the round is repeated.
    const AgentEndpoint e = enable();
    std::this_thread::sleep_for(50ms);  // the thread is inside a wait now
    agent_disable(api_, env_);
    // Three outcomes are accepted: no reply at all, as when the port is already closed, a 504 or
    // an empty 503. What counts in each round is that no event was emitted.
    auto got = post(e, R"({"op":"status"})");
    // Taken after the stop (504), or still queued when the server closed (503, empty): both refuse
    // it.
    if (got && got->status != 503)
      expect_reply(got, 504, R"({"error":"timeout"})", "taken after the stop");
    if (got && got->status == 503) EXPECT_EQ(got->body, "") << "refused by the closing server";
    std::lock_guard lock(mu_);
    EXPECT_TRUE(events_.empty()) << "round " << round;
  }
}

// What fails the Origin, Host, token or body checks is refused on its own
// connection at once, not after the request the page is still working on.
TEST_F(AgentServer, RefusalsDoNotWaitBehindARequestWaitingForThePage) {
  const AgentEndpoint e = enable();  // the answer limit is 60 s here
  auto slow = post_async(e, R"({"op":"write"})");
  // Taking the event proves that the first request is with the page before the refusals are tried;
  // without it they might simply arrive first and prove nothing.
  auto first = next_event();
  ASSERT_TRUE(first.has_value());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(e.port);
  const std::string auth = "Authorization: Bearer " + e.token;
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"an Origin",
       R"({"op":"x"})",
       {"Origin: http://evil.test", host, auth},
       403,
       R"({"error":"origin not allowed"})"},
      {"another host", R"({"op":"x"})", {"Host: evil.test", auth}, 403, R"({"error":"bad host"})"},
      {"no token", R"({"op":"x"})", {host}, 401, R"({"error":"unauthorized"})"},
      {"a wrong token",
       R"({"op":"x"})",
       {host, "Authorization: Bearer nope"},
       401,
       R"({"error":"unauthorized"})"},
      {"a body that is not UTF-8", "\xff\xfe", {host, auth}, 400, R"({"error":"unreadable body"})"},
      {"a body that is not JSON", "{op", {host, auth}, 400, R"({"error":"invalid json"})"},
      {"no op", R"({"args":{}})", {host, auth}, 400, R"({"error":"missing op"})"},
  };
  for (const auto& c : cases) {
    // The client waits up to 15 s; served behind the first request, no
    // reply would come before its answer limit of 60 s.
    expect_reply(raw_exchange(e.port, request(c.body, c.headers)), c.status, c.reply, c.what);
  }
  // The first request is answered only after all refusals were received, and must still be waiting
  // under its number to get its data.
  agent_respond(api_, (*first)["id"].get<uint64_t>(), true, json("done"), std::nullopt);
  expect_reply(slow.get(), 200, R"({"data":"done","ok":true})", "the slow request");
  // The refusals took no number and reached no page.
  auto next = post_async(e, R"({"op":"status"})");
  auto ev = next_event();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)["id"], 2);
  EXPECT_EQ((*ev)["op"], "status");
  agent_respond(api_, 2, true, std::nullopt, std::nullopt);
  expect_reply(next.get(), 200, R"({"data":null,"ok":true})", "the next request");
}

// A request whose client closed its connection while it waited in the queue
// is never handed to the page: the client has given up and may try again,
// and the operation must not happen twice.
TEST_F(AgentServer, AQueuedRequestWhoseClientHasGoneIsNeverHandedOn) {
  const AgentEndpoint e = enable();
  auto busy = post_async(e, R"({"op":"first"})");
  auto first = next_event();
  ASSERT_TRUE(first.has_value());
  for (const char* op : {"gave up", "gave up too"}) {
    // Uses a bare socket in place of post, because the client has to hang up after sending and
    // never read a reply.
    const int fd = connect_to(e.port);
    ASSERT_GE(fd, 0);
    const std::string req = request(std::string(R"({"op":")") + op + R"("})", good_headers(e));
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::this_thread::sleep_for(150ms);  // read and queued behind the first
    ::close(fd);
  }
  // Leaves time for the second close to arrive before the first request is answered, as the answer
  // lets the queue move on.
  std::this_thread::sleep_for(150ms);
  agent_respond(api_, (*first)["id"].get<uint64_t>(), true, std::nullopt, std::nullopt);
  expect_reply(busy.get(), 200, R"({"data":null,"ok":true})", "the first request");
  auto next = post_async(e, R"({"op":"still here"})");
  auto ev = next_event();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)["op"], "still here");
  // Number 2 follows directly on the first request, so the two abandoned ones were dropped before
  // they were given a number.
  EXPECT_EQ((*ev)["id"], 2);
  agent_respond(api_, (*ev)["id"].get<uint64_t>(), true, std::nullopt, std::nullopt);
  expect_reply(next.get(), 200, R"({"data":null,"ok":true})", "the request after");
  std::lock_guard lock(mu_);
  EXPECT_TRUE(events_.empty());
}

TEST_F(AgentServer, ALongBodyIsJudgedOnItsFirstFourMebibytesAndTheConnectionCloses) {
  const AgentEndpoint e = enable();
  const std::string head = R"({"op":"write","args":{"content":")";
  // Builds a body of exactly total bytes: the opening, a filler of "a", then fill_end and tail.
  // The last two are separate so that a case can place chosen bytes right at the limit.
  auto sized = [&](size_t total, std::string_view fill_end, std::string_view tail) {
    std::string body = head;
    body.append(total - head.size() - fill_end.size() - tail.size(), 'a');
    body.append(fill_end);
    body.append(tail);
    return body;
  };
  // Exactly the limit, and valid: handed on.
  {
    auto f = post_async(e, sized(kAgentBodyLimit, "", "\"}}"));
    auto ev = next_event();
    ASSERT_TRUE(ev.has_value());
    // The 3 is the length of the tail, a quote and two braces; what remains after it and the
    // opening is the content.
    EXPECT_EQ((*ev)["args"]["content"].get<std::string>().size(),
              kAgentBodyLimit - head.size() - 3);
    agent_respond(api_, (*ev)["id"].get<uint64_t>(), true, std::nullopt, std::nullopt);
    expect_reply(f.get(), 200, R"({"data":null,"ok":true})", "at the limit");
  }
  struct Case {
    std::string name;
    std::string body;
    std::string reply;
  };
  // In the first case the body is two bytes too long and ends in a quote and two braces. The cut
  // keeps the quote and drops both braces, so the JSON stays open, and the blanks sent after it
  // change nothing.
  const Case cases[] = {
      {"object ends beyond the limit",
       sized(kAgentBodyLimit + 2, "", "\"}}") + std::string(1 << 20, ' '),
       R"({"error":"invalid json"})"},
      // The cut falls between the two bytes of "é".
      {"cut inside a character", sized(kAgentBodyLimit + 1, "\xc3\xa9", "") + "\"}}",
       R"({"error":"unreadable body"})"},
  };
  for (const auto& c : cases) {
    auto got = post(e, c.body);
    expect_reply(got, 400, c.reply, c.name);
    ASSERT_TRUE(got.has_value());
    // The server has not read the rest of the body. On a connection kept open, those bytes would
    // be taken for the start of another request.
    EXPECT_TRUE(got->closed) << c.name;
  }
  // The unread rest was not taken for a next request.
  EXPECT_TRUE(events_.empty());
  auto f = post_async(e, R"({"op":"status"})");
  auto ev = next_event();
  ASSERT_TRUE(ev.has_value());
  agent_respond(api_, (*ev)["id"].get<uint64_t>(), true, std::nullopt, std::nullopt);
  expect_reply(f.get(), 200, R"({"data":null,"ok":true})", "after long bodies");
}

TEST_F(AgentServer, ASilentClientDoesNotHoldTheServer) {
  const AgentEndpoint e = enable();
  const int silent = connect_to(e.port);
  ASSERT_GE(silent, 0);
  const int half = connect_to(e.port);  // headers, then only part of the body
  ASSERT_GE(half, 0);
  const std::string full = request(std::string(100, ' '), good_headers(e));
  // Keeps the headers, the 4 bytes of the blank line and 10 of the 100 body bytes announced, so
  // the server is left waiting for 90 more.
  const std::string partial = full.substr(0, full.find("\r\n\r\n") + 4 + 10);
  ASSERT_EQ(::send(half, partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  // Posted while both connections are still open; they are closed only after this request has been
  // answered.
  auto f = post_async(e, R"({"op":"status"})");
  auto ev = next_event();
  ASSERT_TRUE(ev.has_value());
  agent_respond(api_, (*ev)["id"].get<uint64_t>(), true, std::nullopt, std::nullopt);
  expect_reply(f.get(), 200, R"({"data":null,"ok":true})", "beside silent clients");
  ::close(silent);
  ::close(half);
}

// ---------------------------------------------------------------------------
// Enable, disable, status and the files

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits that st_mode also holds, leaving the permissions together
  // with the setuid, setgid and sticky bits. A directory can thus be compared with plain 0700.
  return st.st_mode & 07777;
}

TEST_F(AgentServer, EndpointFileHasSixLinesAndOnlyTheUserMayReadIt) {
  const AgentEndpoint e = enable();
  const fs::path dir = home_.path() / ".tovrin";
  const std::string p = std::to_string(e.port);
  const std::string text = read_file(dir / "agent.prod.json");
  // Compared as a whole, including the indentation and the missing line end after the last brace.
  EXPECT_EQ(text, "{\n  \"channel\": \"prod\",\n  \"port\": " + p + ",\n  \"token\": \"" + e.token +
                      "\",\n  \"url\": \"http://127.0.0.1:" + p + "\"\n}");
  // The refusal test cuts the token to 42 characters to be one short, so it depends on this
  // length.
  EXPECT_EQ(e.token.size(), 43u);
  EXPECT_EQ(
      e.token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "agent.prod.json"), 0600u);
  EXPECT_EQ(read_file(dir / "tq.mjs"), kCliText);
  EXPECT_EQ(read_file(dir / "tq-mcp.mjs"), kMcpText);
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The tool texts hold no secret and get the usual mode for new files. With a mask of 022 that is
  // 0644, in contrast to the endpoint file's 0600.
  EXPECT_EQ(mode_of(dir / "tq.mjs"), 0666u & ~mask);
}

TEST_F(AgentServer, AnOlderEndpointFileIsReplacedAndNarrowed) {
  const fs::path file = home_.path() / ".tovrin" / "agent.prod.json";
  // Longer than the new content, so if the old file were overwritten without being cut, some "x"
  // would remain at the end; the check for a closing brace finds that. The wide mode set next
  // matters because a mode given on opening applies only to newly created files.
  write_file(file, std::string(500, 'x'));
  ::chmod(file.c_str(), 0644);
  const AgentEndpoint e = enable();
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_NE(read_file(file).find(e.token), std::string::npos);
  EXPECT_EQ(read_file(file).back(), '}');
}

TEST_F(AgentServer, EnableTwiceKeepsOneServerAndWritesNothing) {
  const AgentEndpoint first = enable();
  const fs::path dir = home_.path() / ".tovrin";
  // Both changes serve as markers: had the second enable written its files again, the text would
  // be back and the endpoint file would exist.
  write_file(dir / "tq.mjs", "changed");
  fs::remove(dir / "agent.prod.json");  // deleted by hand while on
  const AgentEndpoint again = enable();
  EXPECT_EQ(again.port, first.port);
  EXPECT_EQ(again.token, first.token);
  EXPECT_EQ(read_file(dir / "tq.mjs"), "changed");
  EXPECT_FALSE(fs::exists(dir / "agent.prod.json"));
  agent_disable(api_, env_);
  const AgentEndpoint next = enable();
  // A new run makes a new token, so one handed out in an earlier run stops working once access has
  // been turned off.
  EXPECT_NE(next.token, first.token);
  EXPECT_EQ(read_file(dir / "tq.mjs"), kCliText);
  EXPECT_TRUE(fs::exists(dir / "agent.prod.json"));
}

TEST_F(AgentServer, StatusFollowsEnableAndDisable) {
  EXPECT_EQ(agent_status(api_).dump(), R"({"running":false})");
  // Disabling before access was ever turned on must leave the status as it is.
  agent_disable(api_, env_);
  EXPECT_EQ(agent_status(api_).dump(), R"({"running":false})");
  const AgentEndpoint e = enable();
  EXPECT_EQ(agent_status(api_).dump(),
            "{\"port\":" + std::to_string(e.port) + ",\"running\":true}");
  // A second enable on a running server must not move it to another port.
  enable();
  EXPECT_EQ(agent_status(api_)["port"], e.port);
  agent_disable(api_, env_);
  EXPECT_EQ(agent_status(api_).dump(), R"({"running":false})");
  const AgentEndpoint next = enable();
  EXPECT_EQ(agent_status(api_)["port"], next.port);
}

TEST_F(AgentServer, DisableRemovesTheEndpointFileAlsoWhenOff) {
  const fs::path file = home_.path() / ".tovrin" / "agent.prod.json";
  write_file(file, "{}");  // left behind by an earlier run
  agent_disable(api_, env_);
  EXPECT_FALSE(fs::exists(file));
  agent_disable(api_, env_);  // no file: still fine
  // Only the endpoint file goes; the data folder stays.
  EXPECT_TRUE(fs::exists(home_.path() / ".tovrin"));
}

// Each case breaks one step of enabling and expects the error to name that step. Afterwards the
// status must still say not running, so a failure halfway leaves no server behind.
TEST_F(AgentServer, EnableFailuresStoreNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string prefix;
  };
  // A directory in place of the endpoint file makes opening it for writing fail, and a plain file
  // in place of the folder does the same for creating the folder.
  const fs::path dir = home_.path() / ".tovrin";
  const Case cases[] = {
      {"no home",
       [&] {
         env_.home = [] {
           return Result<std::string>(make_error(ErrorCode::kNotFound, "HOME is not set"));
         };
       },
       "no home dir: HOME is not set"},
      {"empty home", [&] { env_.home = [] { return Result<std::string>(std::string()); }; },
       "no home dir: the home folder is an empty path"},
      {"data folder is a file", [&] { write_file(dir, "file"); }, "mkdir: "},
      {"endpoint file cannot be opened", [&] { fs::create_directories(dir / "agent.prod.json"); },
       "write creds: "},
  };
  for (const auto& c : cases) {
    const auto saved_home = env_.home;
    c.arrange();
    auto r = agent_enable(api_, env_);
    ASSERT_FALSE(r.ok()) << c.name;
    // Only the start of the message is compared, because for some cases the text after it comes
    // from the system.
    EXPECT_EQ(r.message().rfind(c.prefix, 0), 0u) << c.name << ": " << r.message();
    EXPECT_EQ(agent_status(api_).dump(), R"({"running":false})") << c.name;
    // Undoes what the case arranged, so the next one starts from a working home without a data
    // folder. The error code form of remove_all keeps a failed removal from throwing.
    env_.home = saved_home;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

TEST_F(AgentServer, AToolFileThatCannotBeWrittenDoesNotStopTheOther) {
  const fs::path dir = home_.path() / ".tovrin";
  // A directory under the tool file's name makes the write fail even for root, whom permission
  // bits would not stop.
  fs::create_directories(dir / "tq.mjs");
  enable();
  EXPECT_EQ(read_file(dir / "tq-mcp.mjs"), kMcpText);
  EXPECT_EQ(agent_status(api_)["running"], true);
}

TEST(AgentPaths, DataFolderAndEndpointFile) {
  const char* cases[][2] = {
      {"/home/u", "/home/u/.tovrin/agent.prod.json"},
      {"/home/u/", "/home/u/.tovrin/agent.prod.json"},
  };
  for (const auto& c : cases) {
    // Only home is filled in, as working out the path needs no other part of the environment. The
    // second row shows that a trailing slash on the home folder is not doubled.
    AgentEnv env;
    const std::string home = c[0];
    env.home = [home]() -> Result<std::string> { return home; };
    auto p = agent_creds_path(env);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->string(), c[1]);
  }
}

TEST(AgentTools, TheProgramCarriesBothToolTextsByteForByte) {
  const AgentToolTexts& t = embedded_agent_tools();
  // The expected bytes come from the tool files themselves, whose paths the build passes in as
  // macros.
  EXPECT_EQ(t.cli, read_file(TOVRIN_TOOL_CLI_FILE));
  EXPECT_EQ(t.mcp, read_file(TOVRIN_TOOL_MCP_FILE));
  // The first 20 bytes are the 19 characters of the line and a plain LF. A CR there would become
  // part of the interpreter's name on Linux and the tool would not start.
  for (std::string_view text : {t.cli, t.mcp})
    EXPECT_EQ(text.substr(0, 20), "#!/usr/bin/env node\n");
}

// ---------------------------------------------------------------------------
// Through the dispatcher and the shell's events, as the web client sees it

class AgentCommands : public testing::HostShell {
 protected:
  // The commands find the home folder through HOME, so it is pointed at a temporary folder to keep
  // the tests out of the user's own files.
  void SetUp() override {
    HostShell::SetUp();
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.str().c_str(), 1);
  }
  void TearDown() override {
    // Runs before HOME is put back, so the endpoint file is looked for in the temporary folder
    // where it was written.
    call("tq_agent_disable");
    setenv("HOME", old_home_.c_str(), 1);
  }
  std::optional<json> agent_event(size_t index) {
    // Runs the shell until more than index requests have been emitted: index 0 needs one, index 1
    // needs two. The shell's list is not emptied by reading, so callers must raise the index to
    // reach a later request.
    if (!shell_->run_until([&] {
          size_t n = 0;
          for (const auto& ev : shell_->events()) n += ev.name == "tq://agent-request";
          return n > index;
        })) {
      return std::nullopt;
    }
    size_t n = 0;
    for (const auto& ev : shell_->events()) {
      if (ev.name != "tq://agent-request") continue;
      if (n++ == index) return ev.payload;
    }
    return std::nullopt;
  }
  TempDir home_;
  std::string old_home_;
};

TEST_F(AgentCommands, RespondRefusesMistypedArgumentsAndHandsOverGoodOnes) {
  auto enabled = call("tq_agent_enable");
  ASSERT_TRUE(enabled.ok) << enabled.error;
  // Checked on the raw text, as the parsed value would not show that port comes before token.
  EXPECT_EQ(enabled.value_text.rfind("{\"port\":", 0), 0u) << enabled.value_text;
  EXPECT_LT(enabled.value_text.find("\"port\""), enabled.value_text.find("\"token\""));
  const uint16_t port = enabled.value["port"].get<uint16_t>();
  const std::string token = enabled.value["token"].get<std::string>();

  auto status = call("tq_agent_status", {{"ignored", 1}});
  EXPECT_EQ(status.value_text, "{\"port\":" + std::to_string(port) + ",\"running\":true}");

  // The request runs on its own thread because agent_event has to keep the shell running on this
  // one. The captures by reference hold because reply is collected before port and token go out of
  // scope.
  auto reply = std::async(std::launch::async, [&] {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(20, 0);
    auto res = cli.Post("/", {{"Authorization", "Bearer " + token}}, R"({"op":"ls","args":{}})",
                        "application/json");
    return res ? std::optional<std::pair<int, std::string>>({res->status, res->body})
               : std::nullopt;
  });
  auto ev = agent_event(0);
  ASSERT_TRUE(ev.has_value());
  const uint64_t id = (*ev)["id"].get<uint64_t>();
  EXPECT_EQ(id, 1u);
  // Through the shell the page receives the payload's fields in their order.
  std::string text;
  for (const auto& e : shell_->events()) {
    if (e.name == "tq://agent-request") text = e.payload_text;
  }
  EXPECT_EQ(text, R"({"id":1,"op":"ls","args":{}})");

  struct Case {
    std::string name;
    json args;
    std::string key;
    std::string kind;  // "invalid type" or "invalid value" or "missing required"
  };
  // 18446744073709551616 is one more than an unsigned 64-bit number can hold and is read as a
  // floating-point value, so it counts as a wrong type. -1 is an integer out of range and
  // therefore a wrong value.
  const Case cases[] = {
      {"id as text", {{"id", "1"}, {"ok", true}}, "id", "invalid type"},
      {"id with a fraction", json::parse(R"({"id":1.0,"ok":true})"), "id", "invalid type"},
      {"id with an exponent", json::parse(R"({"id":1e0,"ok":true})"), "id", "invalid type"},
      {"id beyond 64 bits", json::parse(R"({"id":18446744073709551616,"ok":true})"), "id",
       "invalid type"},
      {"negative id", {{"id", -1}, {"ok", true}}, "id", "invalid value"},
      {"ok as a number", {{"id", id}, {"ok", 1}}, "ok", "invalid type"},
      {"ok as text", {{"id", id}, {"ok", "true"}}, "ok", "invalid type"},
      {"error as a number", {{"id", id}, {"ok", true}, {"error", 5}}, "error", "invalid type"},
      {"empty arguments", json::object(), "id", "missing required"},
      {"no ok", {{"id", id}}, "ok", "missing required"},
  };
  for (const auto& c : cases) {
    auto r = call("tq_agent_respond", c.args);
    ASSERT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error.rfind("command tq_agent_respond: " + c.kind + " ", 0), 0u)
        << c.name << ": " << r.error;
    EXPECT_NE(r.error.find("key " + c.key), std::string::npos) << c.name << ": " << r.error;
  }
  // Nothing was handed over: the request still waits.
  EXPECT_EQ(reply.wait_for(200ms), std::future_status::timeout);

  // The data goes in with "b" before "a" and must come out sorted; the unknown argument is ignored
  // and does not cause an error.
  auto ok = call("tq_agent_respond",
                 {{"id", id}, {"ok", true}, {"data", {{"b", 2}, {"a", 1}}}, {"extra", "ignored"}});
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_TRUE(ok.value.is_null());
  auto got = reply.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, 200);
  EXPECT_EQ(got->second, R"({"data":{"a":1,"b":2},"ok":true})");

  auto again = call("tq_agent_respond", {{"id", id}, {"ok", false}});  // reaches no one
  // The page gets no error for an answer that comes too late, so it need not know whether the
  // client is still waiting.
  EXPECT_TRUE(again.ok) << again.error;

  auto off = call("tq_agent_disable");
  EXPECT_TRUE(off.ok);
  EXPECT_EQ(call("tq_agent_status").value_text, R"({"running":false})");
  EXPECT_FALSE(fs::exists(home_.path() / ".tovrin" / "agent.prod.json"));
}

TEST_F(AgentCommands, OkFalseWithEmptyOrMissingErrorThroughTheCommand) {
  auto enabled = call("tq_agent_enable");
  ASSERT_TRUE(enabled.ok) << enabled.error;
  const uint16_t port = enabled.value["port"].get<uint16_t>();
  const std::string token = enabled.value["token"].get<std::string>();
  struct Case {
    json respond;  // without id
    std::string body;
  };
  // Separates an empty error text, which is passed on as it is, from null, which counts as missing
  // and gives the default text.
  const Case cases[] = {
      {{{"ok", false}, {"error", ""}}, R"({"error":""})"},
      {{{"ok", false}, {"error", nullptr}}, R"({"error":"operation failed"})"},
      {{{"ok", true}, {"data", nullptr}}, R"({"data":null,"ok":true})"},
  };
  size_t index = 0;
  for (const auto& c : cases) {
    auto reply = std::async(std::launch::async, [&] {
      httplib::Client cli("localhost", port);
      cli.set_read_timeout(20, 0);
      auto res = cli.Post("/any/path", {{"Authorization", "Bearer " + token}}, R"({"op":"x"})",
                          "application/json");
      return res ? res->body : std::string("no reply");
    });
    // The index moves on with each case because the earlier cases' events are still in the shell's
    // list.
    auto ev = agent_event(index++);
    ASSERT_TRUE(ev.has_value());
    json args = c.respond;
    args["id"] = (*ev)["id"];
    ASSERT_TRUE(call("tq_agent_respond", args).ok);
    EXPECT_EQ(reply.get(), c.body) << c.respond.dump();
  }
}

}  // namespace
}  // namespace tq::host
