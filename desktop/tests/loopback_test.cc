/*
 * Tests the loopback HTTP server over real sockets, then its request-head reader on plain byte
 * strings. A typical socket test binds a server, sends a request, takes it on the test thread with
 * poll_loopback_request() and answers by moving it into respond(). A client that waits for such an
 * answer runs on its own thread, because the test thread is the one that polls and replies.
 * Requests the reader refuses are answered without a poll, so those clients can run on the test
 * thread. The descriptor test lowers a limit of the whole process and has to restore it before
 * other tests run.
 */
#include "loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <future>
#include <thread>

#include "loopback_client.h"

namespace tq::host {
namespace {
using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::connect_to;
using testing::http_get;
using testing::port_closes_within;
using testing::raw_exchange;

TEST(Loopback, QueuedRequestsComeBackOldestFirstAndAreAnsweredOnce) {
  auto bound = bind_loopback_server();
  ASSERT_TRUE(bound.ok()) << bound.message();
  auto& server = **bound;
  ASSERT_NE(server.port(), 0);

  // The first client blocks in its worker until the serving thread answers.
  auto first =
      std::async(std::launch::async, [&] { return http_get(server.port(), "/one?x=%41+b"); });
  auto got = poll_loopback_request(server);
  ASSERT_EQ(got.kind, LoopbackServer::PollKind::kRequest);
  EXPECT_EQ(got.request->method(), "GET");
  EXPECT_EQ(got.request->target(), "/one?x=%41+b");  // as sent, not decoded
  // Started after /one has been polled, so the order of arrival does not depend on how the two
  // client threads are scheduled.
  auto second = std::async(std::launch::async, [&] { return http_get(server.port(), "/two"); });
  auto next = poll_loopback_request(server);
  ASSERT_EQ(next.kind, LoopbackServer::PollKind::kRequest);
  EXPECT_EQ(next.request->target(), "/two");

  // Answered in reverse order of arrival: "second" must reach the /two client and "first" the /one
  // client, so a reply belongs to its request and not to a place in the queue.
  std::move(*next.request).respond(LoopbackReply{201, {{"Content-Type", "text/plain"}}, "second"});
  std::move(*got.request).respond(LoopbackReply{200, {{"Content-Type", "text/html"}}, "first"});
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "first");
  EXPECT_EQ(a->content_type, "text/html");
  EXPECT_EQ(b->status, 201);
  EXPECT_EQ(b->body, "second");
}

TEST(Loopback, RequestsQueuedWhileNobodyWaitsComeBackOldestFirst) {
  auto bound = bind_loopback_server();
  ASSERT_TRUE(bound.ok());
  auto& server = **bound;
  // Declared after `bound` and so destroyed before it. The destructor of a std::async future
  // blocks until its client ends, which means that the server still exists while clients finish,
  // even when an assertion leaves the test early.
  std::vector<std::future<std::optional<testing::Got>>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::async(std::launch::async, [&server, i] {
      return http_get(server.port(), "/r" + std::to_string(i));
    }));
    // Each request is queued before the next one is sent.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server.queued() < static_cast<size_t>(i + 1) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Tells the two ways out of the wait apart: for i = 0 it goes on with one queued request,
    // while a passed deadline leaves the count at 0 and stops the test here.
    ASSERT_EQ(server.queued(), static_cast<size_t>(i + 1));
  }
  for (int i = 0; i < 3; ++i) {
    auto got = poll_loopback_request(server);
    ASSERT_EQ(got.kind, LoopbackServer::PollKind::kRequest);
    EXPECT_EQ(got.request->target(), "/r" + std::to_string(i));
    std::move(*got.request).respond(LoopbackReply{200, {}, std::to_string(i)});
  }
  for (int i = 0; i < 3; ++i) {
    auto r = clients[i].get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::to_string(i));
  }
}

TEST(Loopback, NothingWhenNoRequestCame) {
  auto bound = bind_loopback_server();
  ASSERT_TRUE(bound.ok());
  // An empty queue is an ordinary result and not an error, which lets later tests poll again until
  // their client has arrived.
  EXPECT_EQ(poll_loopback_request(**bound).kind, LoopbackServer::PollKind::kNothing);
}

TEST(Loopback, AnUnansweredRequestGets500AndDroppingTheServerClosesThePort) {
  auto bound = bind_loopback_server();
  ASSERT_TRUE(bound.ok());
  // Copied now because the server is gone after reset(), when the port is probed.
  const uint16_t port = (*bound)->port();
  auto client = std::async(std::launch::async, [&] { return http_get(port, "/x"); });
  {
    // The inner scope ends the life of `got` before client.get(). Without it the request would
    // stay open and the client would wait for its read timeout instead of getting the 500.
    auto got = poll_loopback_request(**bound);
    ASSERT_EQ(got.kind, LoopbackServer::PollKind::kRequest);
  }  // dropped without an answer
  const auto r = client.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  bound->reset();
  EXPECT_TRUE(port_closes_within(port, std::chrono::seconds(2)));
}

// Requests the reader refuses itself, before anything is queued.
TEST(Loopback, MalformedOrUnsupportedRequestsAreRefusedBeforeTheyQueue) {
  LoopbackOptions options;
  // Small enough that the 17-byte body below is one byte past the limit.
  options.max_body = 16;
  auto bound = bind_loopback_server(options);
  ASSERT_TRUE(bound.ok());
  const uint16_t port = (*bound)->port();
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // Rows with a NUL use the s suffix, since a plain literal would end at the first NUL when it
  // becomes a std::string. The 0xff target is split in two literals because the "a" that follows
  // would otherwise be read as a further hex digit of the escape. The differing lengths are also
  // spelled in different case, so the 400 depends on header names being compared without regard to
  // case.
  const Case cases[] = {
      {"no version", "GET /x\r\n\r\n", 400},
      {"not HTTP/1", "GET /x HTTP/2.0\r\n\r\n", 400},
      {"a blank in a header name", "GET /x HTTP/1.1\r\nBad Name: v\r\n\r\n", 400},
      {"a folded header line", "GET /x HTTP/1.1\r\nA: v\r\n  more\r\n\r\n", 400},
      {"a header without a colon", "GET /x HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"an unknown method", "BREW /pot HTTP/1.1\r\n\r\n", 405},
      {"a chunked body", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411},
      {"a length that is not a number", "POST /x HTTP/1.1\r\nContent-Length: 1a\r\n\r\nx", 400},
      {"a body above the limit",
       "POST /x HTTP/1.1\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'), 413},
      {"headers above 64 KiB", "GET /x HTTP/1.1\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n",
       431},
      // Found by fuzzing the reader (desktop/fuzz): each was queued before.
      {"a byte above 0x7e in the target",
       "GET /cb?st\xff\xff"
       "ate=s1 HTTP/1.1\r\nHost: a\r\n\r\n",
       400},
      {"a control byte in the target", "GET /cb?state=\x01 HTTP/1.1\r\n\r\n", 400},
      {"a NUL before a header name", "GET /x HTTP/1.1\r\n\0Content-Length: 1\r\n\r\nx"s, 400},
      {"a NUL in a header value", "GET /x HTTP/1.1\r\nHost: \x01\0 127.0.0.1:5000\r\n\r\n"s, 400},
      {"a bare CR in a header value", "GET /x HTTP/1.1\r\nAuthorization: Bearer a\rb\r\n\r\n", 400},
      {"two different lengths",
       "POST /x HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 5\r\n\r\nabcde", 400},
  };
  for (const auto& c : cases) {
    // Nobody polls in this test. A request that was queued instead of refused would get no answer
    // from it, and raw_exchange would give up at its 15 s receive timeout.
    auto got = raw_exchange(port, c.request);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->status, c.status) << c.name;
  }
  EXPECT_EQ((*bound)->queued(), 0u);
}

TEST(Loopback, HeaderValuesAreKeptAsSentAfterTheColonsBlanks) {
  auto bound = bind_loopback_server();
  ASSERT_TRUE(bound.ok());
  const uint16_t port = (*bound)->port();
  auto client = std::async(std::launch::async, [&] {
    return raw_exchange(port,
                        "POST /p?q=1 HTTP/1.1\r\nX-Empty:\r\nX-Trail:  v "
                        "\r\nX-Tab:\tw\t\r\nContent-Length: 3\r\n\r\nabc");
  });
  auto got = poll_loopback_request(**bound);
  ASSERT_EQ(got.kind, LoopbackServer::PollKind::kRequest);
  // Refers into got.request, so every check through `r` has to come before the request is moved
  // into respond().
  const LoopbackRequest& r = *got.request;
  EXPECT_EQ(r.method(), "POST");
  EXPECT_EQ(r.target(), "/p?q=1");
  // Lookup ignores case. Blanks and tabs after the colon are dropped while trailing ones stay: ":
  // v " gives "v " and ":\tw\t" gives "w\t". A header that is present but empty gives "", which
  // differs from the nullopt of a missing one.
  EXPECT_EQ(r.header("x-empty"), std::optional<std::string>(""));
  EXPECT_EQ(r.header("X-TRAIL"), std::optional<std::string>("v "));
  EXPECT_EQ(r.header("x-tab"), std::optional<std::string>("w\t"));
  EXPECT_EQ(r.header("x-missing"), std::nullopt);
  EXPECT_EQ(r.body(), "abc");
  std::move(*got.request).respond(LoopbackReply{201, {{"Content-Type", "application/json"}}, "{}"});
  const auto reply = client.get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->content_type, "application/json");
  EXPECT_EQ(reply->body, "{}");
  // The request did not ask for the connection to be closed; the server closes it after the reply,
  // which raw_exchange sees as a recv of 0.
  EXPECT_TRUE(reply->closed);
}

TEST(Loopback, ConnectionsPastTheBoundAreClosedAndASlowOneIsCutAtItsWholeDeadline) {
  LoopbackOptions options;
  options.max_connections = 2;
  // Counts for the whole request. A limit on the pause between bytes would never fire here, as 300
  // ms between sends is well below 1500 ms.
  options.request_timeout = 1500ms;
  auto bound = bind_loopback_server(options);
  ASSERT_TRUE(bound.ok());
  const uint16_t port = (*bound)->port();
  // Two connections that send a byte of headers every 300 ms, never a whole request.
  const int a = connect_to(port);
  const int b = connect_to(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    (void)::send(a, "GET /", 5, MSG_NOSIGNAL);
    (void)::send(b, "GET /", 5, MSG_NOSIGNAL);
    while (!stop) {
      // MSG_NOSIGNAL keeps a send to a connection the server has already cut from raising SIGPIPE
      // and ending the process. MSG_DONTWAIT keeps the thread from blocking, so that it can see
      // `stop`.
      for (int fd : {a, b}) (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(300ms);
    }
  });
  // Gives the server time to take `a` and `b`, so that both places are used when the third
  // connection comes.
  std::this_thread::sleep_for(200ms);
  // A third is closed at once, without an answer.
  const int c = connect_to(port);
  ASSERT_GE(c, 0);
  char buf[64];
  // 0 is an orderly close without a byte sent. A connection left open would give -1 after the 15 s
  // receive timeout that connect_to sets.
  EXPECT_EQ(::recv(c, buf, sizeof buf, 0), 0);
  ::close(c);
  // The slow ones end at their deadline, although they never paused.
  for (int fd : {a, b}) {
    ssize_t n = 0;
    // Skips whatever the server sends before it closes; what counts is that the loop ends with 0
    // and not with the -1 of a timeout or an error.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // The clock starts after both connections were made, so the server's deadlines may have begun a
  // little earlier; 100 ms of slack covers that. The upper bound stays well below the 15 s receive
  // timeout.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 8s);
  stop = true;
  // Joined before the descriptors are closed, or the thread could send to a number that has
  // meanwhile been given to another socket.
  trickle.join();
  ::close(a);
  ::close(b);
  // Their places are free again.
  auto client = std::async(std::launch::async, [&] { return http_get(port, "/after"); });
  auto got = poll_loopback_request(**bound);
  // The client may not have arrived at the first poll, so kNothing is tolerated for up to ten
  // more.
  for (int i = 0; i < 10 && got.kind != LoopbackServer::PollKind::kRequest; ++i)
    got = poll_loopback_request(**bound);
  ASSERT_EQ(got.kind, LoopbackServer::PollKind::kRequest);
  EXPECT_EQ(got.request->target(), "/after");
  std::move(*got.request).respond(LoopbackReply{200, {}, "ok"});
  ASSERT_TRUE(client.get().has_value());
}

// The reader itself, without sockets: what a head becomes, byte for byte.
// With every descriptor in use, accepting fails (EMFILE) while the
// connection waits in the backlog. The accept loop must not spin on it, and
// once descriptors are free again the waiting client is served.
TEST(Loopback, RunningOutOfDescriptorsDoesNotSpinAndServingGoesOnOnceTheyFree) {
  auto bound = bind_loopback_server();
  ASSERT_TRUE(bound.ok());
  auto& server = **bound;
  // Opened while descriptors are still to be had; the connect and send below then need no new one.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit goes down, to 256 at most, so that filling the table is quick. The hard
  // limit stays as it was, which lets the process raise the soft one again afterwards.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // Opens until the first failure. The check of errno that follows makes sure the loop ended at
  // the descriptor limit and not for another reason, such as a missing /dev/null.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds without an accept: the kernel completes the handshake and holds the connection in the
  // backlog, and the request sent next waits in the socket's buffer.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = "GET /waited HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(client, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));

  // A second of this process's CPU time: the accept loop spinning on a
  // connection it cannot take burns all of it.
  auto cpu = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto cpu_before = cpu();
  std::this_thread::sleep_for(1s);
  // Taken before the descriptors are released, so the work of serving the client is not counted.
  // The clock covers all threads of the process: a loop that spins through the sleep uses about
  // 1000 ms, far above the 250 ms allowed, while a sleeping thread adds next to nothing.
  const auto used = cpu() - cpu_before;
  EXPECT_EQ(server.queued(), 0u);
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(used).count(), 250)
      << "the accept loop spins while descriptors are exhausted";

  std::optional<LoopbackRequest> got;
  // Ends at the first request or after ten polls, so an accept loop that never recovers fails the
  // test instead of hanging it.
  for (int i = 0; i < 10 && !got; ++i) {
    auto polled = poll_loopback_request(server);
    if (polled.kind == LoopbackServer::PollKind::kRequest) got = std::move(polled.request);
  }
  ASSERT_TRUE(got.has_value()) << "the waiting client was never served";
  EXPECT_EQ(got->target(), "/waited");
  std::move(*got).respond(LoopbackReply{200, {}, "served"});
  timeval tv{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  char buf[4096];
  // Reads until the server closes the connection, or until the 5 s timeout makes recv return -1.
  for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;)
    in.append(buf, static_cast<size_t>(n));
  ::close(client);
  EXPECT_EQ(in.rfind("HTTP/1.1 200 ", 0), 0u) << in;
  EXPECT_NE(in.find("\r\n\r\nserved"), std::string::npos) << in;
}

TEST(LoopbackReader, HeadsBecomeRequestsOrRefusals) {
  using detail::HeadReading;
  LoopbackOptions options;
  options.max_body = 8;
  LoopbackOptions truncating = options;
  // Differs from `options` in this flag alone: a declared length of 9 is refused with 413 under
  // `options`, and accepted as 8 bytes marked truncated under `truncating`.
  truncating.truncate_long_bodies = true;
  struct Case {
    std::string name;
    std::string bytes;
    const LoopbackOptions* options;
    HeadReading::Kind kind;
    int status;          // a refusal's
    size_t body_length;  // a request's
    bool truncated;
  };
  using K = HeadReading::Kind;
  // A request is reported as soon as its head is complete, whatever part of the body has come: the
  // "a body" row holds "ab" but declares 3, and body_length is 3. Equal repeated lengths count as
  // one, while differing ones are refused. Bytes above 0x7f pass in a header value but not in the
  // target.
  const Case cases[] = {
      {"half a head waits", "GET /x HTTP/1.1\r\nHost: a\r\n", &options, K::kNeedMore, 0, 0, false},
      {"a whole head", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", &options, K::kRequest, 0, 0, false},
      {"a body", "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", &options, K::kRequest, 0, 3,
       false},
      {"two equal lengths", "POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
       &options, K::kRequest, 0, 3, false},
      {"two different lengths",
       "POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\n", &options, K::kRefuse,
       400, 0, false},
      {"a long body refused", "POST /x HTTP/1.1\r\nContent-Length: 9\r\n\r\n", &options, K::kRefuse,
       413, 0, false},
      {"a long body cut", "POST /x HTTP/1.1\r\nContent-Length: 9\r\n\r\n", &truncating, K::kRequest,
       0, 8, true},
      {"a tab and bytes above 0x7f in a value", "GET /x HTTP/1.1\r\nX-Name: a\tb\xc3\xa9\r\n\r\n",
       &options, K::kRequest, 0, 0, false},
      {"a DEL in a value", "GET /x HTTP/1.1\r\nX: a\x7f\r\n\r\n", &options, K::kRefuse, 400, 0,
       false},
      {"a NUL in a header name", "GET /x HTTP/1.1\r\nX\0Y: a\r\n\r\n"s, &options, K::kRefuse, 400,
       0, false},
      {"a blank inside the target", "GET /a b HTTP/1.1\r\n\r\n", &options, K::kRefuse, 400, 0,
       false},
      {"a raw UTF-8 target", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", &options, K::kRefuse, 400, 0,
       false},
  };
  for (const auto& c : cases) {
    const HeadReading r = detail::read_request_head(c.bytes, *c.options);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    // status has a meaning for refusals and the body fields for requests, so a row's zeros in the
    // other columns are not compared.
    if (c.kind == K::kRefuse) EXPECT_EQ(r.status, c.status) << c.name;
    if (c.kind == K::kRequest) {
      // The body starts just after the blank line. In the "a body" row the head's last line ends
      // at offset 35, so body_start is 39, where "ab" begins.
      EXPECT_EQ(r.body_start, c.bytes.find("\r\n\r\n") + 4) << c.name;
      EXPECT_EQ(r.body_length, c.body_length) << c.name;
      EXPECT_EQ(r.truncated, c.truncated) << c.name;
    }
  }
}

}  // namespace
}  // namespace tq::host
