#include "update/testing/testing.h"

#include "platform/testing/tls.h"
#include "rtmp/testing/flv.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace update::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;

std::string Base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string AlterLine(const std::string& sigBase64, std::size_t n, const std::function<void(std::string&)>& fn) {
  std::string text(sigBase64.size(), '\0');
  std::size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), sigBase64.data(), sigBase64.size(),
                    nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  text.resize(len);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  if (n < lines.size()) fn(lines[n]);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return Base64(out);
}

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

Keys::Keys() : dir_(rtmp::testing::TempDir()) {
  ok_ = !dir_.empty() && rtmp::testing::Run({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s",
                                             (dir_ / "key.sec").string()})
                                 .Status == 0;
}

Keys::~Keys() {
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string Keys::PublicKey() const { return Base64(readFile(dir_ / "key.pub")); }

std::string Keys::Sign(std::string_view content, bool legacy, const std::string& comment) const {
  const auto file = dir_ / "content";
  std::ofstream(file, std::ios::binary) << content;
  return SignFile(file, legacy, comment);
}

std::string Keys::SignFile(const fs::path& file, bool legacy, const std::string& comment) const {
  const auto sig = dir_ / "sig.minisig";
  std::error_code ec;
  fs::remove(sig, ec);
  std::vector<std::string> args{"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                "-x", sig.string(), "-t", comment};
  if (legacy) args.push_back("-l");
  if (rtmp::testing::Run(args).Status != 0) return "";
  return Base64(readFile(sig));
}

struct UpdateServer::impl {
  explicit impl(UpdateServer& owner) : owner(owner) {}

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
    if (auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, tok); ec) co_return;
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    if (auto [ec, n] = co_await http::async_read(s, buf, req, tok); ec) co_return;
    const std::string path(req.target());
    Answer a;
    {
      std::lock_guard lk(owner.mu_);
      owner.log_.emplace_back(path, std::string(req[http::field::accept]));
      auto it = owner.answers_.find(path);
      a = it != owner.answers_.end() ? it->second : Answer{404, "<html>not here</html>"};
    }
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(a.status))) + "\r\n";
    for (const auto& h : a.headers) head += h + "\r\n";
    if (a.chunked)
      head += "Transfer-Encoding: chunked\r\n";
    else
      head += "Content-Length: " + std::to_string(a.body.size() * a.repeat) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), tok); ec) co_return;
    const std::string chunkHead = a.chunked ? [&] {
      std::ostringstream o;
      o << std::hex << a.body.size() << "\r\n";
      return o.str();
    }() : "";
    for (std::uint64_t i = 0; i < a.repeat && !a.body.empty(); ++i) {
      std::vector<asio::const_buffer> piece;
      if (a.chunked) piece.push_back(asio::buffer(chunkHead));
      piece.push_back(asio::buffer(a.body));
      if (a.chunked) piece.push_back(asio::buffer("\r\n", 2));
      if (auto [ec, n] = co_await asio::async_write(s, piece, tok); ec) co_return;
    }
    if (a.chunked)
      if (auto [ec, n] = co_await asio::async_write(s, asio::buffer("0\r\n\r\n", 5), tok); ec) co_return;
    co_await s.async_shutdown(tok);
  }

  UpdateServer& owner;
  platform::testing::PKI pki;
  asio::io_context ioc;
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  tcp::acceptor acc{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread th;
};

UpdateServer::UpdateServer() : impl_(std::make_unique<impl>(*this)) {
  if (!impl_->pki.ok) return;
  impl_->ctx.use_certificate_chain_file(impl_->pki.cert.string());
  impl_->ctx.use_private_key_file(impl_->pki.key.string(), asio::ssl::context::pem);
  ::setenv("SSL_CERT_FILE", impl_->pki.ca.c_str(), 1);
  asio::co_spawn(impl_->ioc, impl_->accept(), asio::detached);
  impl_->th = std::thread([this] { impl_->ioc.run(); });
}

UpdateServer::~UpdateServer() {
  impl_->ioc.stop();
  if (impl_->th.joinable()) impl_->th.join();
  ::unsetenv("SSL_CERT_FILE");
}

bool UpdateServer::Ok() const { return impl_->pki.ok; }

std::string UpdateServer::URL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->acc.local_endpoint().port()) + path;
}

void UpdateServer::Set(const std::string& path, Answer a) {
  std::lock_guard lk(mu_);
  answers_[path] = std::move(a);
}

std::vector<std::pair<std::string, std::string>> UpdateServer::Requests() const {
  std::lock_guard lk(mu_);
  return log_;
}

}  // namespace update::testing
