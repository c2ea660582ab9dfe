// One thread pushes a recorded frame pattern at real pace while a reader
// coroutine on an io_context waits on the buffer's and the reader's signals
// and releases every frame exactly once, in order.
#include "engine/reader.h"
#include "engine/testing/stream.h"
#include "common/testing/slowdown.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

namespace engine {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<void> consume(Reader& r, std::vector<std::uint64_t>& got, int& discs) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    Step s = r.Next(Now());
    if (s.Eof) co_return;
    if (s.OK) {
      std::uint64_t id;
      std::memcpy(&id, s.Frame.Data->data(), sizeof id);
      got.push_back(id);
      discs += s.Discontinuity;
      continue;
    }
    if (s.Wait > 0ns) {
      timer.expires_after(s.Wait);
      co_await (s.BufferWake->AsyncWait(asio::use_awaitable) || s.Changed->AsyncWait(asio::use_awaitable) ||
                timer.async_wait(asio::use_awaitable));
    } else {
      co_await (s.BufferWake->AsyncWait(asio::use_awaitable) || s.Changed->AsyncWait(asio::use_awaitable));
    }
  }
}

TEST(ReaderThreaded, RealPaceReleasesEveryFrameOnce) {
  const auto tags = testing::Pattern(30);
  auto b = NewBuffer(5s, 0);
  auto reader = NewReader(b, 300ms);
  Reader& r = *reader;
  std::vector<std::uint64_t> got;
  int discs = 0;

  asio::io_context io;
  std::promise<void> done;
  // Cancellation slots are not thread-safe: a coroutine racing several
  // operations on a pool runs on its own strand.
  asio::co_spawn(asio::make_strand(io), consume(r, got, discs), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done.set_value();
  });
  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { io.run(); });

  std::atomic<bool> stop{false};
  std::thread core([&] {  // the core's concurrent calls
    while (!stop) {
      (void)r.Status(Now());
      (void)b->Stats(Now());
      r.Hold();
      std::this_thread::sleep_for(7ms);
    }
  });

  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < tags.size(); ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(tags[i].atMs));
    std::vector<std::uint8_t> body(std::max<std::size_t>(tags[i].size, sizeof i));
    std::memcpy(body.data(), &i, sizeof i);
    b->Push(Frame{.Type = 9, .Flags = tags[i].flags, .Time = static_cast<std::uint32_t>(tags[i].atMs), .Recv = Now(),
                  .Data = common::MakeBody(std::move(body))});
  }
  b->Close();

  // A lost wake-up would leave the reader waiting forever.
  const bool finished = done.get_future().wait_for(common::testing::Scaled(20s)) == std::future_status::ready;
  stop = true;
  core.join();
  if (!finished) io.stop();
  for (auto& t : pool) t.join();
  ASSERT_TRUE(finished) << "reader did not reach the end";
  EXPECT_TRUE(r.AtEOF());
  ASSERT_EQ(got.size(), tags.size());
  for (std::uint64_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i);
  EXPECT_EQ(discs, 0);
}

}  // namespace
}  // namespace engine
