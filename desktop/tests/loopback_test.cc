#include "loopback.h"

#include <gtest/gtest.h>

#include <future>

#include "loopback_client.h"

namespace tq::host {
namespace {
using testing::http_get;
using testing::port_closes_within;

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
  auto second = std::async(std::launch::async, [&] { return http_get(server.port(), "/two"); });
  auto next = poll_loopback_request(server);
  ASSERT_EQ(next.kind, LoopbackServer::PollKind::kRequest);
  EXPECT_EQ(next.request->target(), "/two");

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
  EXPECT_EQ(poll_loopback_request(**bound).kind, LoopbackServer::PollKind::kNothing);
}

TEST(Loopback, AnUnansweredRequestGets500AndDroppingTheServerClosesThePort) {
  auto bound = bind_loopback_server();
  ASSERT_TRUE(bound.ok());
  const uint16_t port = (*bound)->port();
  auto client = std::async(std::launch::async, [&] { return http_get(port, "/x"); });
  {
    auto got = poll_loopback_request(**bound);
    ASSERT_EQ(got.kind, LoopbackServer::PollKind::kRequest);
  }  // dropped without an answer
  const auto r = client.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  bound->reset();
  EXPECT_TRUE(port_closes_within(port, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace tq::host
