#include "lolwatch/testing/fake_lol.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <future>
#include <list>
#include <thread>

namespace lolwatch::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct FakeLoL::impl {
  explicit impl(FakeLoL& owner) : owner(owner) {}

  bool listen() {
    boost::system::error_code ec;
    acc = std::make_unique<tcp::acceptor>(ioc);
    acc->open(tcp::v4(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind({asio::ip::make_address("127.0.0.1"), owner.port_}, ec);
    if (!ec) acc->listen(64, ec);
    if (ec) {
      acc.reset();
      return false;
    }
    owner.port_ = acc->local_endpoint().port();
    asio::co_spawn(ioc, accept(acc.get()), asio::detached);
    return true;
  }

  // close runs on the server's thread.
  void close() {
    boost::system::error_code ec;
    if (acc) acc->close(ec);
    for (auto* s : socks) s->close(ec);
  }

  asio::awaitable<void> accept(tcp::acceptor* a) {
    for (;;) {
      auto [ec, sock] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      owner.connections_++;
      asio::co_spawn(ioc, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    beast::ssl_stream<beast::tcp_stream> s(std::move(sock), ctx);
    auto* raw = &beast::get_lowest_layer(s).socket();
    socks.push_back(raw);
    owner.serving_++;
    struct forget {
      std::list<tcp::socket*>& l;
      tcp::socket* s;
      std::atomic<int>& serving;
      ~forget() {
        l.remove(s);
        serving--;
      }
    } f{socks, raw, owner.serving_};
    if (auto [ec] = co_await s.async_handshake(ssl::stream_base::server, tok); ec) co_return;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    if (auto [ec, n] = co_await http::async_read(s, buf, req, tok); ec) co_return;
    owner.requests_++;
    const std::string path(req.target());
    Reply r{404, "<html>not found</html>"};
    {
      std::lock_guard lk(owner.mu_);
      owner.paths_.push_back(path);
      constexpr std::string_view base = "/liveclientdata";
      if (path.rfind(base, 0) == 0) {
        auto it = owner.replies_.find(path.substr(base.size()));
        if (it != owner.replies_.end()) r = it->second;
      }
    }
    asio::steady_timer t(ioc);
    if (owner.stall_) {
      owner.held_++;
      struct release {
        std::atomic<int>& n;
        ~release() { n--; }
      } held{owner.held_};
      while (owner.stall_) {
        t.expires_after(20ms);
        if (auto [ec] = co_await t.async_wait(tok); ec) co_return;
        if (!raw->is_open()) co_return;
      }
    }
    if (r.status == 200 && owner.oversize_) r.body.resize(5u << 20, ' ');
    http::response<http::string_body> res(static_cast<http::status>(r.status), 11);
    res.set(http::field::content_type, r.status == 200 ? "application/json" : "text/html");
    res.body() = std::move(r.body);
    res.prepare_payload();
    co_await http::async_write(s, res, tok);
    co_await s.async_shutdown(tok);
  }

  // onThread runs fn on the server's thread and waits for it.
  template <typename F>
  auto onThread(F fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto done = task.get_future();
    asio::post(ioc, [&task] { task(); });
    return done.get();
  }

  FakeLoL& owner;
  // Before the io_context: its coroutines, destroyed with it, still use
  // these.
  std::list<tcp::socket*> socks;
  ssl::context ctx{ssl::context::tls_server};
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::unique_ptr<tcp::acceptor> acc;
  std::thread th;
};

FakeLoL::FakeLoL(const platform::testing::PKI& pki, unsigned short port)
    : port_(port), impl_(std::make_unique<impl>(*this)) {
  impl_->ctx.use_certificate_chain_file(pki.cert.string());
  impl_->ctx.use_private_key_file(pki.key.string(), ssl::context::pem);
  impl_->listen();
  impl_->th = std::thread([this] { impl_->ioc.run(); });
}

FakeLoL::~FakeLoL() {
  Close();
  impl_->ioc.stop();
  impl_->th.join();
}

bool FakeLoL::Listening() const {
  return impl_->onThread([this] { return impl_->acc != nullptr && impl_->acc->is_open(); });
}

std::string FakeLoL::BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/liveclientdata"; }

void FakeLoL::Set(const std::string& path, Reply r) {
  std::lock_guard lk(mu_);
  replies_[path] = std::move(r);
}

void FakeLoL::Clear() {
  std::lock_guard lk(mu_);
  replies_.clear();
}

void FakeLoL::Stall(bool on) { stall_ = on; }
void FakeLoL::Oversize(bool on) { oversize_ = on; }

void FakeLoL::Close() {
  impl_->onThread([this] {
    impl_->close();
    return 0;
  });
}

bool FakeLoL::Open() {
  return impl_->onThread([this] { return impl_->listen(); });
}

std::vector<std::string> FakeLoL::Paths() const {
  std::lock_guard lk(mu_);
  return paths_;
}

}  // namespace lolwatch::testing
