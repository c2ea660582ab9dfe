/*
 * Makes a throw-away PKI by running openssl and serves HTTPS with it. HTTPSTest ties the two
 * together, with one PKI per suite and one server per test. Inside the server a single thread runs
 * the coroutines: accept() starts a serve() for each connection, which copies the current reply
 * under the mutex once it has read the request. A test should therefore call Set() before it sends
 * the request.
 */
#include "platform/testing/tls.h"

#include "rtmp/testing/flv.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace platform::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;

PKI::PKI() {
  dir = rtmp::testing::TempDir();
  ca = dir / "ca.pem";
  otherCA = dir / "other.pem";
  cert = dir / "srv.pem";
  key = dir / "srv.key";
  // Clients connect by IP address, so the certificate must carry it as a subjectAltName. The
  // temporary stream closes at the end of this statement, which completes the file before openssl
  // reads it.
  std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  auto run = [](std::vector<std::string> args) { return rtmp::testing::Run(std::move(args)).Status == 0; };
  auto caArgs = [&](const std::filesystem::path& pem, const std::filesystem::path& k, const char* cn) {
    return std::vector<std::string>{"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", k.string(), "-out",
                                    pem.string(), "-days", "2", "-subj", std::string("/CN=") + cn};
  };
  // Order matters: signing the server certificate needs the CA files and the request made by
  // earlier steps. The first failing step ends the chain and shows only as ok being false.
  ok = !dir.empty() && run(caArgs(ca, dir / "ca.key", "zd test ca")) &&
       run(caArgs(otherCA, dir / "other.key", "zd other ca")) &&
       run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            key.string(), "-out", (dir / "srv.csr").string(), "-subj", "/CN=127.0.0.1"}) &&
       run({"openssl", "x509", "-req", "-in", (dir / "srv.csr").string(), "-CA", ca.string(), "-CAkey",
            (dir / "ca.key").string(), "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile",
            (dir / "ext.cnf").string()});
}

PKI::~PKI() {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

struct HTTPSServer::impl {
  explicit impl(HTTPSServer& owner) : owner(owner) {}

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    beast::ssl_stream<beast::tcp_stream> s(std::move(sock), ctx);
    // A client that rejects the certificate ends here and is not counted as a request.
    if (auto [ec] = co_await s.async_handshake(ssl::stream_base::server, tok); ec) co_return;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    if (auto [ec, n] = co_await http::async_read(s, buf, req, tok); ec) co_return;
    owner.requests_++;
    Reply r;
    {
      // The lock covers only the copy; held across the wait below, it would block Set() for the
      // whole delay.
      std::lock_guard lk(owner.mu_);
      r = owner.reply_;
    }
    // Waiting on a timer leaves the thread free for other connections. A silent reply waits 60000
    // ms in place of its delay.
    asio::steady_timer t(ioc, r.silent ? std::chrono::milliseconds(60000) : r.delay);
    co_await t.async_wait(tok);
    http::response<http::string_body> res(static_cast<http::status>(r.status), 11);
    res.set(http::field::content_type, r.status == 200 ? "application/json" : "text/html");
    res.body() = r.body;
    res.prepare_payload();
    co_await http::async_write(s, res, tok);
    co_await s.async_shutdown(tok);
  }

  HTTPSServer& owner;
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_server};
  // Port 0 lets the system pick a free port. The acceptor listens from construction, so Port() is
  // valid before the thread starts.
  tcp::acceptor acc{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread th;
};

HTTPSServer::HTTPSServer(const PKI& pki) : impl_(std::make_unique<impl>(*this)) {
  impl_->ctx.use_certificate_chain_file(pki.cert.string());
  impl_->ctx.use_private_key_file(pki.key.string(), ssl::context::pem);
  // Queued before the thread starts, because run() returns at once when it has no work.
  asio::co_spawn(impl_->ioc, impl_->accept(), asio::detached);
  impl_->th = std::thread([this] { impl_->ioc.run(); });
}

HTTPSServer::~HTTPSServer() {
  // stop() makes run() return without waiting for open connections, so a delayed or silent reply
  // cannot hold up join().
  impl_->ioc.stop();
  impl_->th.join();
}

std::string HTTPSServer::Port() const { return std::to_string(impl_->acc.local_endpoint().port()); }

void HTTPSServer::Set(Reply r) {
  std::lock_guard lk(mu_);
  reply_ = std::move(r);
}

PKI* HTTPSTest::pki_ = nullptr;

void HTTPSTest::SetUpTestSuite() { pki_ = new PKI(); }

void HTTPSTest::TearDownTestSuite() {
  delete pki_;
  pki_ = nullptr;
  ::unsetenv("SSL_CERT_FILE");
}

void HTTPSTest::SetUp() {
  // Ends the setup before a server is built from certificate files that may not exist.
  ASSERT_TRUE(pki_->ok);
  ::setenv("SSL_CERT_FILE", pki_->ca.c_str(), 1);
  srv_ = std::make_unique<HTTPSServer>(*pki_);
}

}  // namespace platform::testing
