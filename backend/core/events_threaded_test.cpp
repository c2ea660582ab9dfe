#include "core/events.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace core {
namespace {

namespace asio = boost::asio;

// Senders on many threads while listeners come, read and go.
TEST(EventsThreaded, StressSendersAndListeners) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { io.run(); });
  auto hub = Hub::Make();
  std::atomic<bool> stop{false};
  std::atomic<long> received{0};

  std::thread listeners([&] {
    while (!stop) {
      auto sub = hub->Subscribe(asio::make_strand(io));
      asio::co_spawn(
          sub->Events.get_executor(),
          [sub, &received]() -> asio::awaitable<void> {
            for (;;) {
              auto [ec, e] = co_await sub->Events.async_receive(asio::as_tuple(asio::use_awaitable));
              if (ec) co_return;
              ++received;
            }
          },
          asio::detached);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      sub->Close();
      sub->Events.close();
      sub->Changed.close();
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 12500; ++i) {
        if (i % 2) {
          hub->Notify();
        } else {
          hub->Emit("t" + std::to_string(t), {{"i", i}});
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  stop = true;
  listeners.join();
  work.reset();
  for (auto& t : pool) t.join();
  EXPECT_GT(received.load(), 0);
}

}  // namespace
}  // namespace core
