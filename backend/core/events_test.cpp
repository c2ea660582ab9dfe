#include "core/events.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>


namespace core {
namespace {

namespace asio = boost::asio;

int drainChanged(Subscription& s) {
  int n = 0;
  while (s.Changed.try_receive([](boost::system::error_code) {})) ++n;
  return n;
}

std::vector<std::string> drainEvents(Subscription& s) {
  std::vector<std::string> types;
  while (s.Events.try_receive([&](boost::system::error_code, EventPtr e) { types.push_back(e->Type); })) {
  }
  return types;
}

TEST(Events, ChangeSignalsMerge) {
  asio::io_context io;
  auto hub = Hub::Make();
  hub->Notify();  // nobody listens: nothing happens
  auto sub = hub->Subscribe(io.get_executor());
  for (int i = 0; i < 10; ++i) hub->Notify();
  EXPECT_EQ(drainChanged(*sub), 1);
  EXPECT_EQ(drainChanged(*sub), 0);
}

TEST(Events, FullQueueDropsForThatListenerOnly) {
  asio::io_context io;
  auto hub = Hub::Make();
  auto silent = hub->Subscribe(io.get_executor());
  auto reading = hub->Subscribe(io.get_executor());
  int got = 0;
  for (int i = 0; i < 33; ++i) {
    hub->Emit("e" + std::to_string(i));
    got += static_cast<int>(drainEvents(*reading).size());
  }
  EXPECT_EQ(got, 33);
  auto kept = drainEvents(*silent);
  ASSERT_EQ(kept.size(), Subscription::EventRoom);
  EXPECT_EQ(kept.front(), "e0");
  EXPECT_EQ(kept.back(), "e31");
}

TEST(Events, CloseStopsDeliveriesAndKeepsWhatIsQueued) {
  asio::io_context io;
  auto hub = Hub::Make();
  auto sub = hub->Subscribe(io.get_executor());
  hub->Emit("before");
  hub->Notify();
  sub->Close();
  sub->Close();
  hub->Emit("after");
  hub->Notify();
  EXPECT_EQ(drainEvents(*sub), std::vector<std::string>{"before"});
  EXPECT_EQ(drainChanged(*sub), 1);
}

TEST(Events, Json) {
  EXPECT_EQ(ToJson(Event{"source_connected", {}}).dump(), R"({"type":"source_connected"})");
  EXPECT_EQ(ToJson(Event{"source_connected", nlohmann::ordered_json::object()}).dump(), R"({"type":"source_connected"})");
  EXPECT_EQ(ToJson(Event{"clip.saved", {{"path", "/x.mp4"}, {"durationMs", 30000}, {"bytes", 5}}}).dump(),
            R"({"type":"clip.saved","data":{"path":"/x.mp4","durationMs":30000,"bytes":5}})");
}

// A waiting receiver is completed by a post to its executor, never inside
// the sender's call.
TEST(Events, ReceiversAreCompletedByPost) {
  asio::io_context io;
  auto hub = Hub::Make();
  auto sub = hub->Subscribe(io.get_executor());
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sub->Changed.async_receive(asio::use_awaitable);
        woke = true;
      },
      asio::detached);
  io.poll();  // the receiver now waits
  hub->Notify();
  EXPECT_FALSE(woke);
  io.poll();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace core
