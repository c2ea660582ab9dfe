// Test support: a running IngestServer whose callback records every
// publish and its tags, for the ingest tests.
#pragma once

#include "relay/ingest.h"
#include "relay/testing/peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace relay::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rtmp::testing::ClientBytes;

struct Published {
  std::string app, key, remote;
  std::vector<rtmp::Message> tags;
  boost::system::error_code end;
  bool ended = false;
};

class Ingest : public ::testing::Test {
 public:
  void Start(IngestOptions opt = {}) {
    opt.Log = [this](const std::string& line) {
      std::lock_guard lk(mu_);
      logs_.push_back(line);
      cv_.notify_all();
    };
    srv_ = std::make_unique<IngestServer>(
        ioc_.get_executor(), "127.0.0.1:0", [this](PublishRequest r) { return handle(std::move(r)); }, opt);
    ASSERT_FALSE(srv_->Listen());
    asio::co_spawn(ioc_, srv_->Serve(), [this](std::exception_ptr) {
      std::lock_guard lk(mu_);
      serveDone_ = true;
      cv_.notify_all();
    });
    for (int i = 0; i < 3; i++) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    if (srv_) srv_->Close();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::awaitable<void> handle(PublishRequest req) {
    std::size_t idx;
    {
      std::lock_guard lk(mu_);
      pubs_.push_back({req.App, req.Key, req.Remote, {}, {}, false});
      idx = pubs_.size() - 1;
      conns_.push_back(req.Conn);
      cv_.notify_all();
    }
    if (!reject_.empty()) {
      co_await req.Reject(reject_);
      co_return;
    }
    auto ec = co_await req.Accept();
    rtmp::Message tag;
    while (!ec && !(ec = co_await req.Conn->ReadTag(tag))) {
      std::lock_guard lk(mu_);
      pubs_[idx].tags.push_back(tag);
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    pubs_[idx].end = ec;
    pubs_[idx].ended = true;
    cv_.notify_all();
  }

  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds wait = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, common::testing::Scaled(wait), pred);
  }
  bool logged(const std::string& line) {
    return waitFor([&] { return std::find(logs_.begin(), logs_.end(), line) != logs_.end(); });
  }

  // handshake sends C0+C1, takes S0+S1+S2 and sends C2.
  static bool handshake(Peer& p) {
    Bytes s;
    if (!p.Send(ClientBytes::C0C1()) || !p.Read(s, 3073, 5s) || s.size() != 3073) return false;
    return p.Send(ClientBytes::C2());
  }

  // publish runs the handshake and sends connect and publish (or play) of
  // name on the application "live".
  static bool publish(Peer& p, const std::string& name, const char* cmd = "publish") {
    if (!handshake(p)) return false;
    ClientBytes c;
    c.Connect("live", "rtmp://127.0.0.1/live");
    c.Publish(name, cmd);
    return p.Send(c.Take());
  }

  // readUntil collects server messages until one satisfies pred.
  template <typename Pred>
  static bool readUntil(Peer& p, rtmp::testing::ServerReader& rd, Pred pred) {
    Bytes b;
    for (int i = 0; i < 100; i++) {
      bool open = p.Read(b, b.size() + 1, 100ms);
      for (const auto& m : rd.Read(b)) {
        if (pred(m)) return true;
      }
      b.clear();
      if (!open) return false;
    }
    return false;
  }

  asio::io_context ioc_;
  std::vector<std::thread> threads_;
  std::unique_ptr<IngestServer> srv_;
  std::string reject_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> logs_;
  std::vector<Published> pubs_;
  std::vector<std::shared_ptr<rtmp::ServerConn>> conns_;
  bool serveDone_ = false;
};

}  // namespace relay::testing
