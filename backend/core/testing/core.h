// Test support for the core's session tests: a settings store in a
// temporary folder, the log hub as the process log, an App with its RTMP
// input on a free loopback port, a destination RTMP server inside the test
// that records every publish it gets, and encoders speaking RTMP from a
// plain socket. Everything stays on 127.0.0.1.
#pragma once

#include "common/iopool.h"
#include "common/testing/files.h"
#include "common/testing/slowdown.h"
#include "core/app.h"
#include "relay/testing/peer.h"
#include "rtmp/testing/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace core::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using relay::testing::Peer;
using rtmp::testing::Bytes;
using rtmp::testing::ClientBytes;
using Clock = std::chrono::steady_clock;

// ScaledDelay is a delay in whole seconds that a slow machine gets more of
// (ZD_TEST_SLOWDOWN): for footage that must outlast what the test does.
inline int ScaledDelay(std::chrono::seconds s) {
  return static_cast<int>(common::testing::Scaled(s).count() / 1000);
}

// WaitFor polls pred every 10 ms until it holds or wait (scaled by
// ZD_TEST_SLOWDOWN) passes.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds wait = 5s) {
  for (auto end = Clock::now() + common::testing::Scaled(wait); Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    if (pred()) return true;
  }
  return pred();
}

// LoopbackOnly dials like the product but refuses every host other than
// 127.0.0.1, so a test can never reach a real platform.
inline relay::Dialer LoopbackOnly() {
  return [](relay::Context ctx, std::string url) -> asio::awaitable<relay::DialResult> {
    if (url.rfind("rtmp://127.0.0.1:", 0) != 0 && url.rfind("rtmps://127.0.0.1:", 0) != 0) {
      relay::DialResult r;
      r.second = relay::Error(boost::asio::error::access_denied, "test dialer: not a loopback destination");
      co_return r;
    }
    co_return co_await relay::DialRTMP(ctx, url);
  };
}

// Dest is the destination platform: an RTMP server that accepts every
// publish and records it.
class Dest {
 public:
  struct Publish {
    std::string app, key;
    int tags = 0;
    int video = 0;
    std::vector<std::uint32_t> videoTimes;
    Clock::time_point begun, last, ended;
    bool done = false;
  };

  // port 0: a free one.
  explicit Dest(int port = 0) {
    srv_ = std::make_unique<relay::IngestServer>(
        io_.get_executor(), "127.0.0.1:" + std::to_string(port), [this](relay::PublishRequest req) { return handle(std::move(req)); },
        relay::IngestOptions{std::chrono::milliseconds(5000), 32, [](const std::string&) {}, {}, {}});
    EXPECT_FALSE(srv_->Listen());
    asio::co_spawn(io_, srv_->Serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Dest() {
    srv_->Close();
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) c->Close();
    }
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Server is the route server of application "dest".
  std::string Server() const { return "rtmp://127.0.0.1:" + std::to_string(srv_->Port()) + "/dest"; }
  int Port() const { return srv_->Port(); }
  std::vector<Publish> Publishes() const {
    std::lock_guard lk(mu_);
    return pubs_;
  }
  // Count is how many publishes arrived so far.
  std::size_t Count() const {
    std::lock_guard lk(mu_);
    return pubs_.size();
  }

 private:
  asio::awaitable<void> handle(relay::PublishRequest req) {
    std::size_t i = 0;
    {
      std::lock_guard lk(mu_);
      i = pubs_.size();
      Publish p;
      p.app = req.App;
      p.key = req.Key;
      pubs_.push_back(std::move(p));
      pubs_[i].begun = pubs_[i].last = Clock::now();
      conns_.push_back(req.Conn);
    }
    if (co_await req.Accept()) co_return;
    rtmp::Message m;
    while (!co_await req.Conn->ReadTag(m)) {
      std::lock_guard lk(mu_);
      auto& p = pubs_[i];
      ++p.tags;
      if (m.Type == 9 && m.Body && m.Body->size() > 1 && ((*m.Body)[1] == 1)) {
        ++p.video;
        p.videoTimes.push_back(m.Timestamp);
      }
      p.last = Clock::now();
    }
    std::lock_guard lk(mu_);
    pubs_[i].done = true;
    pubs_[i].ended = Clock::now();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::unique_ptr<relay::IngestServer> srv_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Publish> pubs_;
  std::vector<std::shared_ptr<rtmp::ServerConn>> conns_;
};

// Encoder publishes to the App's RTMP input from a plain socket and sends
// a small synthetic stream: an AVC and an AAC header, then 25 video frames
// a second with a keyframe every second and audio in between.
class Encoder {
 public:
  explicit Encoder(int port) : peer_(port) {}
  ~Encoder() { Stop(); }

  // Publish connects to app and publishes key; it gives the onStatus code
  // and description the input answered.
  std::pair<std::string, std::string> Publish(const std::string& app, const std::string& key) {
    Bytes s;
    if (!peer_.Send(ClientBytes::C0C1()) || !peer_.Read(s, 3073, 5s) || s.size() != 3073) return {"no handshake", ""};
    peer_.Send(ClientBytes::C2());
    ClientBytes c;
    c.Connect(app, "rtmp://127.0.0.1/" + app);
    c.Publish(key);
    peer_.Send(c.Take());
    std::pair<std::string, std::string> out;
    Bytes b;
    for (int i = 0; i < 100 && out.first.empty(); i++) {
      const bool open = peer_.Read(b, b.size() + 1, 100ms);
      for (const auto& m : reader_.Read(b)) {
        auto v = rtmp::testing::Decode(m);
        if (v.size() == 4 && v[0].String == "onStatus") {
          out = {v[3].Get("code")->String, v[3].Get("description") ? v[3].Get("description")->String : ""};
        }
      }
      b.clear();
      if (!open) break;
    }
    return out;
  }

  // Start sends the stream from a thread of its own, from the frame number
  // first on, until Stop or until the input hangs up.
  void Start(int first = 0) {
    next_ = first;
    sending_ = std::thread([this] {
      send(9, 0, {0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1f, 0xff, 0xe1, 0, 4, 0x67, 0x64, 0, 0x1f, 1, 0, 4, 0x68, 0xee, 0x3c, 0x80});
      send(8, 0, {0xaf, 0, 0x12, 0x10});
      const auto begin = Clock::now();
      for (int n = 0; !stop_; ++n) {
        const int frame = next_++;
        const std::uint32_t ts = static_cast<std::uint32_t>(n * 40);
        const bool key = frame % 25 == 0;
        Bytes v = {static_cast<std::uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0, 0, 0, 0, 8, key ? std::uint8_t{0x65} : std::uint8_t{0x41}};
        v.resize(300 + (key ? 1500 : 0), static_cast<std::uint8_t>(frame));
        if (!send(9, ts, v) || !send(8, ts + 20, Bytes(64, 0x21))) break;
        std::this_thread::sleep_until(begin + std::chrono::milliseconds((n + 1) * 40));
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (sending_.joinable()) sending_.join();
  }
  // Close stops sending and hangs up.
  void Close() {
    Stop();
    peer_.ShutdownSend();
  }
  Peer& Socket() { return peer_; }
  void Raw(const Bytes& b) { peer_.Send(b); }
  int Sent() const { return next_; }

 private:
  // send writes one tag; returns whether the input still takes bytes.
  bool send(std::uint8_t type, std::uint32_t ts, const Bytes& body) {
    ClientBytes c;
    c.Tag(type, ts, body);
    if (peer_.Send(c.Take())) return true;
    stop_ = true;
    return false;
  }

  Peer peer_;
  rtmp::testing::ServerReader reader_;
  std::thread sending_;
  std::atomic<bool> stop_{false};
  std::atomic<int> next_{0};
};

// CoreTest: the store, the log hub as the process log, and a core whose
// publishers may only reach loopback destinations.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<config::StoreError> err;
    store_ = config::Store::Open(dir_ / "config.json", err);
    ASSERT_TRUE(store_) << err->message;
    std::error_code ec;
    logs_ = logs::Hub::Open(dir_ / "logs", ec);
    ASSERT_TRUE(logs_) << ec.message();
    logs::SetOutput(logs_);
    for (int i = 0; i < 4; i++) threads_.emplace_back([this] { io_.run(); });
  }
  // The core goes once its work has run out: the I/O threads may still be
  // in its calls (handing work to its file pool, say) after a test's last
  // answer came.
  void TearDown() override {
    if (app_) app_->Close();
    work_.reset();
    for (auto& t : threads_) t.join();
    app_.reset();
    streams_.Stop();
    logs::SetOutput(nullptr);
    logs_->Close();
  }

  void update(const std::function<void(config::Config&)>& fn) {
    auto err = store_->Update([&](config::Config& c) -> std::optional<config::StoreError> {
      fn(c);
      return std::nullopt;
    });
    ASSERT_FALSE(err) << err->message;
  }
  // reopen writes the settings file by hand, as a user editing it would
  // (no validation), and opens the store again.
  void reopen(const std::function<void(config::Config&)>& fn) {
    config::Config c = store_->Get();
    fn(c);
    common::testing::WriteFile(dir_ / "config.json", config::Encode(c));
    std::optional<config::StoreError> err;
    store_ = config::Store::Open(dir_ / "config.json", err);
    ASSERT_TRUE(store_) << err->message;
  }
  // route gives the route of that id in c, which must exist.
  static config::Route& route(config::Config& c, const std::string& id) {
    for (auto& r : *c.routes) {
      if (r.id == id) return r;
    }
    throw std::runtime_error("no route " + id);
  }
  // useOnly enables exactly the routes listed, each sending to server.
  void useOnly(const std::vector<std::string>& ids, const std::string& server) {
    update([&](config::Config& c) {
      for (auto& r : *c.routes) {
        r.enabled = std::find(ids.begin(), ids.end(), r.id) != ids.end();
        r.server = server;
      }
    });
  }
  std::shared_ptr<App> start(std::string fallbackKey = "") {
    Options o;
    o.Store = store_.get();
    o.Logs = logs_;
    o.FallbackKey = std::move(fallbackKey);
    o.IngestAddr = "127.0.0.1:0";
    o.Dial = LoopbackOnly();
    o.Executor = io_.get_executor();
    o.StreamExecutor = [this] { return streams_.Next(); };
    // No OBS runs unless a test says so, whatever this machine runs.
    o.ProcessRunning = [](const std::vector<std::string>&) { return false; };
    if (configure_) configure_(o);
    app_ = App::New(std::move(o));
    app_->Start();
    sub_ = app_->Subscribe(asio::make_strand(io_));
    return app_;
  }
  int port() const { return app_->Ingest().Port; }

  // events drains the subscription's events seen so far into seen_.
  const std::vector<std::pair<std::string, nlohmann::ordered_json>>& events() {
    while (sub_->Events.try_receive([&](boost::system::error_code, EventPtr e) { seen_.push_back({e->Type, e->Data}); })) {
    }
    return seen_;
  }
  // waitEvent waits for an event of that type whose data has every member
  // of want; it gives that event's data, or null.
  nlohmann::ordered_json waitEvent(const std::string& type, const nlohmann::ordered_json& want = {},
                                   std::chrono::milliseconds wait = 5s) {
    nlohmann::ordered_json found;
    WaitFor(
        [&] {
          for (const auto& [t, d] : events()) {
            if (t != type) continue;
            bool all = true;
            if (want.is_object()) {
              for (const auto& [k, v] : want.items()) all = all && d.contains(k) && d[k] == v;
            }
            if (all) {
              found = d;
              return true;
            }
          }
          return false;
        },
        wait);
    return found;
  }
  // openSessionLogs counts the session logs still open.
  int openSessionLogs() const {
    int n = 0;
    for (const auto& f : logs_->List()) n += f.Active ? 1 : 0;
    return n;
  }
  std::string appLog() const { return common::testing::ReadFile(dir_ / "logs" / "app.log"); }
  bool logged(const std::string& text, std::chrono::milliseconds wait = 5s) const {
    return WaitFor([&] { return appLog().find(text) != std::string::npos; }, wait);
  }

  common::testing::TempDir dir_;
  std::unique_ptr<config::Store> store_;
  std::shared_ptr<logs::Hub> logs_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  // Encoder connections and their publishers, pinned as the program pins
  // them; stopped once io_ ran out of work.
  common::IOPool streams_{2};
  std::vector<std::thread> threads_;
  std::function<void(Options&)> configure_;  // adjusts the options of start()
  std::shared_ptr<App> app_;
  std::shared_ptr<Subscription> sub_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> seen_;
};

}  // namespace core::testing
