#include "core/app.h"

#include "common/testing/files.h"
#include "common/testing/slowdown.h"
#include "sysinfo/testing/port_holder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <thread>

namespace core {
namespace {

namespace asio = boost::asio;
using sysinfo::testing::Holder;

// freePort finds a loopback port nobody listens on.
std::uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// connects tells whether a TCP connection to host:port is accepted.
bool connects(const char* host, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len;
  if (std::string(host).find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, host, &a->sin6_addr);
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, host, &a->sin_addr);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM, 0);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  close(fd);
  return ok;
}

// Fixture: a settings store in a temporary folder and an io_context run by
// one thread.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<config::StoreError> err;
    store_ = config::Store::Open(dir_ / "config.json", err);
    ASSERT_TRUE(store_) << err->message;
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (app_) app_->Close();
    work_.reset();
    thread_.join();
  }
  void update(const std::function<void(config::Config&)>& fn) {
    auto err = store_->Update([&](config::Config& c) -> std::optional<config::StoreError> {
      fn(c);
      return std::nullopt;
    });
    ASSERT_FALSE(err) << err->message;
  }
  std::shared_ptr<App> makeApp(std::string ingestAddr = "") {
    Options o;
    o.Store = store_.get();
    o.IngestAddr = std::move(ingestAddr);
    o.Executor = io_.get_executor();
    app_ = App::New(std::move(o));
    return app_;
  }
  static int changes(Subscription& s) {
    int n = 0;
    while (s.Changed.try_receive([](boost::system::error_code) {})) ++n;
    return n;
  }

  common::testing::TempDir dir_;
  std::unique_ptr<config::Store> store_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<App> app_;
};

TEST_F(AppTest, ListeningAddress) {
  struct Case {
    const char* name;
    bool option, lan;
    std::string bind;
    std::string wantHost;          // the address is wantHost:port
    const char* reachable;         // accepts a connection
    const char* unreachable;       // refuses it
  };
  const std::vector<Case> cases = {
      {"option", true, false, "", "127.0.0.1", "127.0.0.1", "127.0.0.2"},
      {"LAN off ignores the bind address", false, false, "127.0.0.2", "127.0.0.1", "127.0.0.1", "127.0.0.2"},
      {"LAN on, empty: every interface", false, true, "", "", "127.0.0.2", "::1"},
      {"LAN on, IPv6", false, true, "::1", "[::1]", "::1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto port = freePort();
    update([&](config::Config& cfg) {
      cfg.network.rtmpPort = port;
      cfg.network.lan = c.lan;
      cfg.network.bindAddress = c.bind;
    });
    auto app = makeApp(c.option ? "127.0.0.1:" + std::to_string(port) : "");
    app->Start();
    auto in = app->Ingest();
    EXPECT_TRUE(in.Listening) << in.Error;
    EXPECT_EQ(in.Addr, c.wantHost + ":" + std::to_string(port));
    EXPECT_TRUE(connects(c.reachable, port));
    EXPECT_FALSE(connects(c.unreachable, port));
    app->Close();
    EXPECT_FALSE(app->Ingest().Listening);
  }
}

TEST_F(AppTest, TakenPortIsReportedAndRetried) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6 holder" : "IPv4 holder");
    Holder h("obs64.exe", v6);
    update([&](config::Config& cfg) {
      cfg.network.rtmpPort = h.port;
      cfg.network.lan = v6;
      cfg.network.bindAddress = v6 ? "::1" : "";
    });
    auto app = makeApp();
    app->Start();  // returns although the port is taken
    auto in = app->Ingest();
    EXPECT_FALSE(in.Listening);
    EXPECT_EQ(in.Error, "port_in_use");
    ASSERT_TRUE(in.Conflict);
    EXPECT_EQ(in.Conflict->PID, h.pid);
    EXPECT_EQ(in.Conflict->Process, "OBS Studio");

    auto sub = app->Subscribe(io_.get_executor());
    h.Stop();
    app->RetryIngest();
    in = app->Ingest();
    EXPECT_TRUE(in.Listening);
    EXPECT_EQ(in.Error, "");
    EXPECT_FALSE(in.Conflict);
    EXPECT_EQ(changes(*sub), 1);
    app->RetryIngest();  // already listening: nothing happens
    EXPECT_EQ(changes(*sub), 0);
    app->Close();
    app->Close();
  }
}

TEST_F(AppTest, RouteRecordsFollowTheSettings) {
  auto app = makeApp("127.0.0.1:" + std::to_string(freePort()));
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : app->Routes()) out.push_back(r.Cfg.id + (r.Cfg.enabled ? "" : "(off)"));
    return out;
  };
  const auto defaults = ids();
  ASSERT_EQ(defaults.size(), 4u);

  auto sub = app->Subscribe(io_.get_executor());
  update([](config::Config& c) {
    c.routes->push_back({"mine", "Mine", "custom", true, "rtmp://127.0.0.1/live", false});
    std::swap(c.routes->at(0), c.routes->at(1));
  });
  auto now = ids();  // already in line when Update returns
  ASSERT_EQ(now.size(), 5u);
  EXPECT_EQ(now[0], defaults[1]);
  EXPECT_EQ(now[1], defaults[0]);
  EXPECT_EQ(now[4], "mine");
  EXPECT_EQ(changes(*sub), 1);

  update([](config::Config& c) {
    c.routes->erase(c.routes->begin());
    c.routes->back().enabled = false;
  });
  now = ids();
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(now[0], defaults[0]);
  EXPECT_EQ(now[3], "mine(off)");

  app->Close();
  app->Close();
  app->Start();  // a closed core does not listen again
  EXPECT_FALSE(app->Ingest().Listening);
}

// A publish the core cannot take is refused with its reason, and the
// refusal goes out as an event.
TEST_F(AppTest, RefusedPublishEmitsEvent) {
  const auto port = freePort();
  update([](config::Config& c) {
    for (auto& r : *c.routes) {
      if (r.id == "youtube") r.enabled = false;
    }
  });
  auto app = makeApp("127.0.0.1:" + std::to_string(port));
  app->Start();
  auto sub = app->Subscribe(io_.get_executor());
  struct Case {
    std::string path, wantPath, wantReason;
  };
  const std::vector<Case> cases = {
      {"nowhere/k", "nowhere", "unknown_route"},
      {"YouTube/k", "youtube", "route_disabled"},
      {"live", "live", "no_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string cmd = "ffmpeg -v quiet -f lavfi -i testsrc2=size=160x120:rate=10 -t 2 -c:v libx264 -f flv "
                            "rtmp://127.0.0.1:" + std::to_string(port) + "/" + c.path + " </dev/null";
    EXPECT_NE(std::system(cmd.c_str()), 0);
    std::string path, reason;
    for (const auto end = std::chrono::steady_clock::now() + common::testing::Scaled(std::chrono::seconds(2));
         path.empty() && std::chrono::steady_clock::now() < end;) {
      sub->Events.try_receive([&](boost::system::error_code, EventPtr e) {
        EXPECT_EQ(e->Type, "publish_rejected");
        path = e->Data["path"];
        reason = e->Data["reason"];
      });
      if (path.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(path, c.wantPath);
    EXPECT_EQ(reason, c.wantReason);
  }
}

}  // namespace
}  // namespace core
