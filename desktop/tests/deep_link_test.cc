/*
 * Follows deep links from their two sources, a second program instance and open-URL events, to the
 * page. A delivered link goes out as an event and is also kept in a single pending slot, which the
 * page empties with tq_take_pending_deep_link. The tests compare both outlets, since a page that
 * missed the event relies on the slot.
 */
#include "deep_link.h"

#include <gtest/gtest.h>

#include "host_fixture.h"

namespace tq::host {
namespace {
using nlohmann::json;
using testing::HostShell;

class DeepLinks : public HostShell {
 protected:
  // Returns every link event the current shell has recorded, oldest first, not just those since
  // the last call.
  std::vector<std::string> deep_link_events() const {
    shell_->run_pending();  // events reach the page through posted tasks
    std::vector<std::string> out;
    for (const auto& e : shell_->events()) {
      if (e.name == kDeepLinkEvent) out.push_back(e.payload.get<std::string>());
    }
    return out;
  }
};

TEST_F(DeepLinks, PendingLinkIsTakenOnce) {
  deliver_deep_link(*shell_, "tq://w/abc");
  auto first = call("tq_take_pending_deep_link");
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.value, json("tq://w/abc"));
  auto second = call("tq_take_pending_deep_link");
  ASSERT_TRUE(second.ok);
  // Taking empties the slot, and an empty slot is a successful call with a null value, not an
  // error.
  EXPECT_TRUE(second.value.is_null());
}

TEST_F(DeepLinks, ALaterLinkReplacesOneNotYetTaken) {
  deliver_deep_link(*shell_, "tq://w/one");
  deliver_deep_link(*shell_, "tq://w/two");
  EXPECT_EQ(call("tq_take_pending_deep_link").value, json("tq://w/two"));
  // The slot keeps the newest link alone, but the events are not merged: a listening page sees
  // both.
  EXPECT_EQ(deep_link_events(), (std::vector<std::string>{"tq://w/one", "tq://w/two"}));
}

TEST_F(DeepLinks, SecondInstanceHandsOverItsLink) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::string> delivered;
  };
  // The first argument that starts with "tq:" is handed over exactly as given, so "tq:w/x" passes
  // without slashes. The match is by case here, unlike for open-URL events, which lower-case the
  // scheme.
  const Case cases[] = {
      {"link argument",
       {"/usr/bin/tovrin", "tq://w/abc/app/notes?v=1.2.0"},
       "tq://w/abc/app/notes?v=1.2.0"},
      {"first of several", {"tovrin", "--flag", "tq:w/x", "tq://w/y"}, "tq:w/x"},
      {"no link", {"tovrin", "--automation"}, std::nullopt},
      {"upper-case scheme is not taken", {"tovrin", "TQ://w/abc"}, std::nullopt},
      {"too short", {"tovrin", "tq"}, std::nullopt},
      {"exactly the prefix", {"tovrin", "tq:"}, "tq:"},
  };
  for (const auto& c : cases) {
    // Starts each case anew, so events and a pending link from the case before cannot count
    // towards this one.
    build({});
    on_second_instance(*shell_, c.argv, "/");
    const auto w = shell_->window("main");
    ASSERT_TRUE(w) << c.name;
    // The window must be shown and restored even when the arguments hold no link.
    EXPECT_TRUE(w->visible) << c.name;
    EXPECT_FALSE(w->minimized) << c.name;
    const auto events = deep_link_events();
    const auto taken = call("tq_take_pending_deep_link").value;
    if (c.delivered) {
      EXPECT_EQ(events, std::vector<std::string>{*c.delivered}) << c.name;
      EXPECT_EQ(taken, json(*c.delivered)) << c.name;
    } else {
      EXPECT_TRUE(events.empty()) << c.name;
      EXPECT_TRUE(taken.is_null()) << c.name;
    }
  }
}

TEST_F(DeepLinks, WindowFailuresDoNotStopTheDelivery) {
  // Bringing up the window may fail, but the link must still reach both the event and the slot.
  shell_->fail_window_ops("main", true);
  deliver_deep_link(*shell_, "tq://settings");
  EXPECT_EQ(deep_link_events(), std::vector<std::string>{"tq://settings"});
  EXPECT_EQ(call("tq_take_pending_deep_link").value, json("tq://settings"));
}

TEST_F(DeepLinks, OpenUrlEventsDeliverEachUrlOrNothing) {
  struct Case {
    const char* name;
    json payload;
    std::vector<std::string> delivered;
  };
  const Case cases[] = {
      {"two urls in order", json::array({"tq://w/a", "tq://w/b"}), {"tq://w/a", "tq://w/b"}},
      {"scheme is lower-cased", json::array({"TQ://w/abc"}), {"tq://w/abc"}},
      {"surrounding space and tabs", json::array({"  tq://w/\tabc\n"}), {"tq://w/abc"}},
      {"not an array", json("tq://w/a"), {}},
      {"a non-text element drops all", json::array({"tq://w/a", 3}), {}},
      {"a relative url drops all", json::array({"tq://w/a", "/w/a"}), {}},
      {"no scheme", json::array({"://x"}), {}},
      {"empty", json::array(), {}},
  };
  for (const auto& c : cases) {
    build({});
    on_open_url(*shell_, c.payload);
    EXPECT_EQ(deep_link_events(), c.delivered) << c.name;
  }
}

TEST(PendingDeepLinkState, EmptyAtStart) {
  PendingDeepLink p;
  EXPECT_FALSE(p.take());
  p.replace("tq://w");
  // The first take hands the link over and clears the state, so the next one finds nothing.
  EXPECT_EQ(p.take(), "tq://w");
  EXPECT_FALSE(p.take());
}

}  // namespace
}  // namespace tq::host
