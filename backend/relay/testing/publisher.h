// Test support for the publisher's tests: a virtual clock, a scripted RTMP
// destination on a loopback port that records every message it gets, and a
// fixture that runs one publisher against both on a strand of its own
// io_context. Header-only.
//
//   class MyTest : public relay::testing::PublisherTest {};
//   auto p = make("rtmp://127.0.0.1:" + std::to_string(dest.Port) + "/live/k", 0s);
//   start(p);
//   step();   // virtual time to the next sleeper's wake-up
#pragma once

#include "common/testing/slowdown.h"
#include "relay/publisher.h"

#include "rtmp/testing/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace relay::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rtmp::testing::ScriptBytes;

// fakeClock is virtual time: sleepers wake only when the test advances it.
class fakeClock : public PublishClock {
 public:
  std::int64_t Now() override { return now_; }
  asio::awaitable<void> Sleep(engine::Duration d) override {
    auto sig = common::Signal::Make();
    std::uint64_t id = next_++;
    sleepers_[id] = {now_ + d.count(), sig};
    co_await sig->AsyncWait(asio::as_tuple(asio::use_awaitable));
    sleepers_.erase(id);
  }
  // Next is the time until the earliest sleeper wakes; -1 when none waits.
  std::int64_t Next() const {
    std::int64_t best = -1;
    for (const auto& [id, s] : sleepers_)
      if (!s.second->Fired() && (best < 0 || s.first - now_ < best)) best = s.first - now_;
    return best;
  }
  void Advance(std::int64_t d) {
    now_ += d;
    for (auto& [id, s] : sleepers_)
      if (s.first <= now_) s.second->Fire();
  }

 private:
  std::int64_t now_ = engine::Now();
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::pair<std::int64_t, common::SignalPtr>> sleepers_;
};

inline common::Body bytes(std::vector<std::uint8_t> b) { return std::make_shared<const std::vector<std::uint8_t>>(b); }

inline engine::Frame frame(std::uint8_t type, std::uint8_t flags, std::uint32_t time, std::int64_t recv,
                    std::vector<std::uint8_t> body) {
  return engine::Frame{type, flags, time, recv, bytes(std::move(body))};
}

// destination is a scripted RTMP server on a loopback port, taking one
// connection after the other and recording the messages of each.
class destination {
 public:
  destination() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    Port = ntohs(a.sin_port);
    t_ = std::thread([this] { serve(); });
  }
  ~destination() {
    stop_ = true;
    t_.join();
    ::close(fd_);
  }
  // Conns gives the messages received on each connection so far.
  std::vector<std::vector<rtmp::Message>> Conns() {
    std::lock_guard lk(mu_);
    return conns_;
  }
  // Drop closes the current connection.
  void Drop() { drop_ = true; }

  int Port = 0;

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      rtmp::testing::ScriptedServer srv(rtmp::testing::Script{});
      std::size_t idx;
      {
        std::lock_guard lk(mu_);
        idx = conns_.size();
        conns_.emplace_back();
      }
      while (!stop_ && !drop_) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) continue;
        std::uint8_t buf[65536];
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        ScriptBytes out = srv.Feed(ScriptBytes(buf, buf + n));
        for (std::size_t pos = 0; pos < out.size();) {
          auto w = ::send(c, out.data() + pos, out.size() - pos, MSG_NOSIGNAL);
          if (w <= 0) break;
          pos += static_cast<std::size_t>(w);
        }
        std::lock_guard lk(mu_);
        conns_[idx] = srv.Received;
      }
      drop_ = false;
      ::close(c);
    }
  }

  int fd_ = -1;
  std::thread t_;
  std::atomic<bool> stop_{false}, drop_{false};
  std::mutex mu_;
  std::vector<std::vector<rtmp::Message>> conns_;
};

// media keeps the audio, video, data and user control messages.
inline std::vector<rtmp::Message> media(const std::vector<rtmp::Message>& in) {
  std::vector<rtmp::Message> out;
  for (const auto& m : in)
    if (m.Type == rtmp::MsgAudio || m.Type == rtmp::MsgVideo || m.Type == rtmp::MsgDataAMF0 ||
        m.Type == rtmp::MsgUserControl)
      out.push_back(m);
  return out;
}

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_ = std::make_shared<fakeClock>(); }

  std::shared_ptr<Publisher> make(const std::string& url, engine::Duration delay) {
    buf_ = engine::NewBuffer(60s, 0);
    reader_ = engine::NewReader(buf_, delay);
    auto p = NewPublisher("r1", url, buf_, reader_);
    p->Clock = clock_;
    p->Log = [this](const std::string& line) { logs_.push_back(line); };
    return p;
  }
  void start(const std::shared_ptr<Publisher>& p) { asio::co_spawn(strand_, p->Run(), asio::detached); }
  // settle runs the io_context for up to `wait` of real time, until cond.
  template <typename F>
  bool settle(F cond, std::chrono::milliseconds wait = 3s) {
    auto end = Clock::now() + common::testing::Scaled(wait);
    while (!cond() && Clock::now() < end) {
      ioc_.restart();  // an io_context that ran out of work stays stopped
      ioc_.run_one_for(5ms);
    }
    ioc_.restart();
    ioc_.poll();
    return cond();
  }
  void idle() {
    settle([] { return false; }, 30ms);
  }
  // step advances virtual time to the next sleeper's wake-up and lets the
  // publisher react; the step taken, or -1 when nothing slept.
  std::int64_t step() {
    ioc_.restart();
    ioc_.poll();
    std::int64_t d = clock_->Next();
    if (d < 0) return -1;
    clock_->Advance(d);
    ioc_.restart();
    ioc_.poll();
    return d;
  }
  bool logged(const std::string& text) const {
    for (const auto& l : logs_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  asio::io_context ioc_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(ioc_);
  std::shared_ptr<fakeClock> clock_;
  std::shared_ptr<engine::Buffer> buf_;
  std::shared_ptr<engine::Reader> reader_;
  std::vector<std::string> logs_;
};

constexpr std::int64_t kSec = 1000000000;

}  // namespace relay::testing
