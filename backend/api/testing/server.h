// Test pieces for the API server: a server on a free loopback port with a
// temporary settings store and a core over it, and a raw-socket client
// that writes exactly the bytes a test gives it (any Host, any Origin,
// broken requests).
#pragma once

#include "api/api.h"
#include "common/testing/files.h"
#include "common/testing/net.h"
#include "common/testing/slowdown.h"
#include "config/store.h"
#include "core/testing/core.h"
#include "web/tree.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace api::testing {

inline constexpr const char* Token = "0123456789abcdef0123456789abcdef";
inline constexpr std::int64_t ConfiguredPort = 3333;

// Reply is one parsed response.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // header is the first value of name (any case), "" when absent.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return "";
  }
  bool has(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
    return false;
  }
};

// Client is one blocking connection to 127.0.0.1; every read gives up
// after timeout (scaled by ZD_TEST_SLOWDOWN).
class Client {
 public:
  explicit Client(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    fd_ = common::testing::DialLoopback(port, connected_, common::testing::Scaled(timeout));
  }
  // This one connects fd, a socket the caller made earlier, and owns it.
  Client(int fd, std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) : fd_(fd) {
    connected_ = common::testing::ConnectLoopback(fd_, port, common::testing::Scaled(timeout));
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }  // for a test that reads by hand

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // read parses the next response; head: it has no body whatever its
  // Content-Length says. nullopt when the connection ends first.
  std::optional<Reply> read(bool head = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Reply r;
    std::string_view h(buf_.data(), end);
    auto line = h.substr(0, h.find("\r\n"));
    if (line.size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(line.substr(9, 3)));
    std::size_t pos = line.size() + 2;
    while (pos < h.size()) {
      auto next = h.find("\r\n", pos);
      if (next == std::string_view::npos) next = h.size();
      auto field = h.substr(pos, next - pos);
      auto colon = field.find(':');
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
      pos = next + 2;
    }
    buf_.erase(0, end + 4);
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (r.has("Content-Length")) {
      const std::size_t n = std::stoul(r.header("Content-Length"));
      while (buf_.size() < n)
        if (!fill()) return std::nullopt;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // closed waits until the server ends the connection (EOF or reset)
  // and says whether it did before the receive timeout.
  bool closed() {
    char b[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

 private:
  bool fill() {
    char b[16384];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// request builds a request; extra holds whole header lines without CRLF.
inline std::string request(std::string_view method, std::string_view target, std::string_view host,
                           std::vector<std::string> extra = {}, std::string_view body = {}) {
  std::string s = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!host.empty()) s += "Host: " + std::string(host) + "\r\n";
  for (const auto& e : extra) s += e + "\r\n";
  if (!body.empty()) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s += "\r\n";
  s += body;
  return s;
}

// Table is the control API's route table serving web, for tests that call
// no control handler (it has no core behind it).
inline Router Table(std::shared_ptr<const web::Tree> web = nullptr) {
  Options o;
  o.Web = std::move(web);
  Router r;
  routes(r, o);
  return r;
}

// exchange sends raw on a fresh connection and reads one response.
inline std::optional<Reply> exchange(std::uint16_t port, const std::string& raw, bool head = false) {
  Client c(port);
  if (!c.connected() || !c.send(raw)) return std::nullopt;
  return c.read(head);
}

// Harness runs a Server on a free port over a fresh settings store whose
// api.token is Token and network.httpPort ConfiguredPort, and a core (not
// started: its RTMP input opens at ingestAddr on Start) whose publishers
// reach loopback only, with an io_context on two threads.
class Harness {
 public:
  explicit Harness(std::optional<Router> router = std::nullopt, std::function<void(Options&)> tweak = {},
                   std::string ingestAddr = "127.0.0.1:0", std::function<void(core::Options&)> coreTweak = {}) {
    std::optional<config::StoreError> err;
    store_ = config::Store::Open(dir_ / "config.json", err);
    EXPECT_TRUE(store_) << (err ? err->message : "");
    err = store_->Update([](config::Config& c) -> std::optional<config::StoreError> {
      c.api.token = Token;
      c.network.httpPort = ConfiguredPort;
      return std::nullopt;
    });
    EXPECT_FALSE(err) << err->message;
    core::Options co;
    co.Store = store_.get();
    co.IngestAddr = std::move(ingestAddr);
    co.Dial = core::testing::LoopbackOnly();
    co.Executor = io_.get_executor();
    // No OBS runs unless a test says so, whatever this machine runs.
    co.ProcessRunning = [](const std::vector<std::string>&) { return false; };
    if (coreTweak) coreTweak(co);
    app_ = core::App::New(std::move(co));
    Options o;
    o.App = app_;
    o.Store = store_.get();
    o.Executor = io_.get_executor();
    o.Web = web::Embedded();
    if (tweak) tweak(o);
    srv_ = router ? Server::New(std::move(o), std::move(*router)) : Server::New(std::move(o));
    auto ec = srv_->Listen(0);
    EXPECT_FALSE(ec) << ec.message();
    served_ = boost::asio::co_spawn(io_, srv_->Serve(), boost::asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~Harness() {
    if (!shut_) shutdown(std::chrono::milliseconds(0));
    app_->Close();
    // The core's tasks end soon after Close; stopping the io_context under
    // them would strand their frames (and what they hold) on signals.
    for (auto end = std::chrono::steady_clock::now() + common::testing::Scaled(std::chrono::seconds(5));
         app_->RunningTasks() > 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return srv_->Port(); }
  Server& server() { return *srv_; }
  config::Store& store() { return *store_; }
  core::App& app() { return *app_; }

  // shutdown runs the server's Shutdown and waits for it.
  std::error_code shutdown(std::chrono::milliseconds limit) {
    shut_ = true;
    return boost::asio::co_spawn(io_, srv_->Shutdown(limit), boost::asio::use_future).get();
  }
  // served is what Serve returned, waiting up to 5 s (scaled) for it.
  std::optional<std::error_code> served() {
    if (served_.wait_for(common::testing::Scaled(std::chrono::seconds(5))) != std::future_status::ready) return std::nullopt;
    return served_.get();
  }

 private:
  common::testing::TempDir dir_{"zd-api"};
  std::unique_ptr<config::Store> store_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<core::App> app_;
  std::shared_ptr<Server> srv_;
  std::future<std::error_code> served_;
  std::vector<std::thread> threads_;
  bool shut_ = false;
};

// Answer is one reply with its body read as JSON (discarded when it is
// not JSON) and as text.
struct Answer {
  int status = 0;
  nlohmann::ordered_json body;
  std::string text;
  std::string type;  // Content-Type
};

// call sends one request to 127.0.0.1:port on a fresh connection; status 0
// when no reply came.
inline Answer call(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body = {},
                   std::vector<std::string> extra = {}) {
  auto r = api::testing::exchange(port, request(method, target, "127.0.0.1", std::move(extra), body));
  if (!r) return {};
  return {r->status, nlohmann::ordered_json::parse(r->body, nullptr, false), r->body, r->header("Content-Type")};
}
inline Answer call(Harness& h, std::string_view method, std::string_view target, std::string_view body = {},
                   std::vector<std::string> extra = {}) {
  return call(h.port(), method, target, body, std::move(extra));
}

// update changes the harness's settings through the store.
inline void update(Harness& h, const std::function<void(config::Config&)>& fn) {
  auto err = h.store().Update([&](config::Config& c) -> std::optional<config::StoreError> {
    fn(c);
    return std::nullopt;
  });
  ASSERT_FALSE(err) << err->message;
}

// expectError checks an error answer {"error", "detail"}; detail "" means
// any that is not empty.
inline void expectError(const Answer& a, int status, std::string_view code, std::string_view detail = {}) {
  EXPECT_EQ(a.status, status) << a.text;
  ASSERT_TRUE(a.body.is_object()) << a.text;
  EXPECT_EQ(a.body.value("error", ""), code) << a.text;
  if (detail.empty()) {
    EXPECT_FALSE(a.body.value("detail", "").empty()) << a.text;
  } else {
    EXPECT_EQ(a.body.value("detail", ""), detail) << a.text;
  }
}

// keys lists an object's member names in order.
inline std::vector<std::string> keys(const nlohmann::ordered_json& v) {
  std::vector<std::string> out;
  for (const auto& [k, m] : v.items()) out.push_back(k);
  return out;
}

}  // namespace api::testing
