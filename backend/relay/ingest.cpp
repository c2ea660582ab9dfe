#include "relay/ingest.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cctype>
#include <tuple>
#include <iostream>

namespace relay {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

class category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "relay"; }
  std::string message(int ev) const override {
    return static_cast<Errc>(ev) == Errc::PortInUse ? "port in use" : "unknown relay error";
  }
};

constexpr auto kRejectGrace = std::chrono::seconds(2);
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(50);

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

// parseAddr splits "host:port"; an empty host means every address.
error_code parseAddr(const std::string& addr, tcp::endpoint& out) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return asio::error::invalid_argument;
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long p = 0;
  if (port.empty() || port.size() > 5) return asio::error::invalid_argument;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return asio::error::invalid_argument;
    p = p * 10 + static_cast<unsigned long>(c - '0');
  }
  if (p > 65535) return asio::error::invalid_argument;
  error_code ec;
  auto a = host.empty() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::make_address(host, ec);
  if (ec) return ec;
  out = tcp::endpoint(a, static_cast<unsigned short>(p));
  return {};
}

// setKeepAlive makes the kernel probe a connection after 10 s of silence,
// every 5 s, and give up after 3 unanswered probes: an encoder whose
// machine vanished is noticed without waiting for a write to fail.
void setKeepAlive(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  for (auto [opt, value] : {std::pair{TCP_KEEPIDLE, 10}, {TCP_KEEPINTVL, 5}, {TCP_KEEPCNT, 3}}) {
    ::setsockopt(fd, IPPROTO_TCP, opt, &value, sizeof value);
  }
}

}  // namespace

const boost::system::error_category& Category() {
  static const category c;
  return c;
}

std::pair<std::string, std::string> SplitPublishURL(const rtmp::URL* url) {
  if (!url) return {};
  std::string_view path = url->Path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto slash = path.find('/');
  std::string app(path.substr(0, slash));
  std::string key(slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1));
  for (char& c : app) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!url->RawQuery.empty()) key += "?" + url->RawQuery;
  return {std::move(app), std::move(key)};
}

awaitable<error_code> PublishRequest::Accept() { co_return co_await Conn->Accept(); }

awaitable<void> PublishRequest::Reject(std::string reason) {
  Conn->Stream().expires_after(kRejectGrace);
  co_await Conn->Reject(reason);
}

// shared is what the connection coroutines need; it outlives the server
// object while they run.
struct IngestServer::shared {
  Handler onPublish;
  IngestOptions opt;
  std::atomic<int> active{0};

  void log(const std::string& line) const {
    if (opt.Log) {
      opt.Log(line);
    } else {
      std::cerr << line << std::endl;
    }
  }

  // takeSlot never waits: it fails when all slots are taken.
  bool takeSlot() {
    int n = active.load();
    while (n < opt.MaxConns) {
      if (active.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }
};

// listener is an open acceptor; it is used only on its strand.
struct IngestServer::listener {
  explicit listener(asio::any_io_executor ex) : acceptor(asio::make_strand(ex)) {}
  tcp::acceptor acceptor;
  int port = 0;
  std::atomic<bool> closed{false};
};

IngestServer::IngestServer(asio::any_io_executor ex, std::string addr, Handler onPublish, IngestOptions opt)
    : Addr(std::move(addr)), ex_(std::move(ex)), shared_(std::make_shared<shared>()) {
  shared_->onPublish = std::move(onPublish);
  shared_->opt = std::move(opt);
}

IngestServer::~IngestServer() { Close(); }

Error IngestServer::Listen() {
  tcp::endpoint ep;
  if (auto ec = parseAddr(Addr, ep)) return Error(ec);
  auto lis = std::make_shared<listener>(ex_);
  error_code ec;
  auto& a = lis->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec == asio::error::address_in_use) return Error(ErrPortInUse, ErrPortInUse.message() + ": " + ec.message());
  if (ec) return Error(ec);
  lis->port = a.local_endpoint(ec).port();
  std::lock_guard lk(mu_);
  lis_ = std::move(lis);
  return {};
}

int IngestServer::Port() const {
  std::lock_guard lk(mu_);
  return lis_ ? lis_->port : 0;
}

void IngestServer::Close() {
  std::shared_ptr<listener> lis;
  {
    std::lock_guard lk(mu_);
    lis = std::move(lis_);
  }
  if (!lis) return;
  lis->closed = true;
  asio::post(lis->acceptor.get_executor(), [lis] {
    error_code ignored;
    lis->acceptor.close(ignored);
  });
}

namespace {

struct slotGuard {
  std::atomic<int>& active;
  ~slotGuard() { active--; }
};

}  // namespace

awaitable<void> IngestServer::Serve() {
  std::shared_ptr<listener> lis;
  {
    std::lock_guard lk(mu_);
    lis = lis_;
  }
  if (!lis) co_return;
  auto st = shared_;
  auto ex = ex_;

  // The connection task: setup under the deadline, then the callback.
  auto serveConn = [](std::shared_ptr<shared> st, tcp::socket sock, std::string remote) -> awaitable<void> {
    slotGuard slot{st->active};
    auto conn = std::make_shared<rtmp::ServerConn>(boost::beast::tcp_stream(std::move(sock)));
    conn->Stream().expires_after(st->opt.SetupTimeout);
    if (co_await conn->Setup()) co_return;  // closed without a log line
    conn->Stream().expires_never();
    conn->SetIdleTimeout(st->opt.IdleTimeout);
    if (!conn->Info().Publish) {
      st->log("[Ingest] " + remote + " tried to play, only publishing is supported");
      co_return;
    }
    // Built apart from the co_await: gcc 12 destroys a temporary aggregate
    // in a co_await expression twice.
    PublishRequest req;
    std::tie(req.App, req.Key) = SplitPublishURL(&conn->Info().Url);
    req.Remote = remote;
    req.Conn = conn;
    auto call = st->onPublish(std::move(req));
    co_await std::move(call);
    conn->Stream().close();
  };

  // The accept loop runs on the acceptor's strand, where Close closes it.
  auto acceptLoop = [](std::shared_ptr<listener> lis, std::shared_ptr<shared> st, asio::any_io_executor ex,
                       decltype(serveConn) serveConn) -> awaitable<void> {
    for (;;) {
      asio::any_io_executor connEx = st->opt.ConnExecutor ? st->opt.ConnExecutor() : asio::make_strand(ex);
      auto [ec, sock] = co_await lis->acceptor.async_accept(connEx, asio::as_tuple(asio::use_awaitable));
      if (lis->closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec) {
        // Pause so that a persistent failure (out of descriptors) does not spin.
        st->log("[Ingest] accept: " + ec.message());
        asio::steady_timer t(co_await asio::this_coro::executor, kAcceptErrorPause);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      error_code epErr;
      std::string remote = endpointText(sock.remote_endpoint(epErr));
      if (!st->takeSlot()) {
        st->log("[Ingest] too many connections, dropping " + remote);
        sock.close(epErr);
        continue;
      }
      setKeepAlive(sock.native_handle());
      auto sockEx = sock.get_executor();
      asio::co_spawn(sockEx, serveConn(st, std::move(sock), std::move(remote)), asio::detached);
    }
  };
  co_await asio::co_spawn(lis->acceptor.get_executor(), acceptLoop(lis, st, ex, serveConn), asio::use_awaitable);
}

}  // namespace relay
