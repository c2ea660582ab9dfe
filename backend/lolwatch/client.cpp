// The HTTPS exchange with the game client: the only Beast code of the
// package.
#include "lolwatch/lolwatch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <charconv>

namespace lolwatch {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

struct target {
  tcp::endpoint ep;
  std::string host, path;
};

// parseURL reads "https://<IPv4 or [IPv6]>:<port><path>"; the poller only
// ever talks to a literal loopback address, so no name is resolved.
bool parseURL(std::string_view url, target& out) {
  constexpr std::string_view scheme = "https://";
  if (url.substr(0, scheme.size()) != scheme) return false;
  url.remove_prefix(scheme.size());
  const std::size_t slash = std::min(url.find('/'), url.size());
  const std::string_view hostport = url.substr(0, slash);
  out.path = slash < url.size() ? std::string(url.substr(slash)) : "/";
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = hostport.substr(0, colon);
  const std::string_view port = hostport.substr(colon + 1);
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) return false;
  out.host = std::string(hostport);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code aec;
  const auto addr = asio::ip::make_address(std::string(host), aec);
  if (aec) return false;
  out.ep = tcp::endpoint(addr, static_cast<unsigned short>(p));
  return true;
}

using Stream = beast::ssl_stream<beast::tcp_stream>;

// exchange sends the request and reads the reply; true with the body of a
// 200 reply.
asio::awaitable<bool> exchange(Stream& stream, const target& t, std::string& body) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  auto [cec] = co_await beast::get_lowest_layer(stream).socket().async_connect(t.ep, tok);
  if (cec) co_return false;
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, tok);
  if (hec) co_return false;
  http::request<http::empty_body> req(http::verb::get, t.path, 11);
  req.set(http::field::host, t.host);
  req.set(http::field::user_agent, "ZentuDelay");
  req.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(stream, req, tok);
  if (wec) co_return false;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Set before the header: a declared length above it fails right there.
  parser.body_limit(MaxBodyBytes);
  auto [rhec, rhn] = co_await http::async_read_header(stream, buf, parser, tok);
  if (rhec) co_return false;
  if (parser.get().result() != http::status::ok) {
    // Any other reply is drained only so far, then the connection goes.
    std::size_t drained = buf.size();
    char scrap[16384];
    while (drained < MaxDrainBytes) {
      auto [dec, n] = co_await stream.async_read_some(asio::buffer(scrap), tok);
      if (dec) break;
      drained += n;
    }
    co_return false;
  }
  auto [rec, rn] = co_await http::async_read(stream, buf, parser, tok);
  if (rec) co_return false;
  body = std::move(parser.get().body());
  co_return true;
}

// watch ends when the context ends or the deadline passes, then closes the
// socket so that whatever the exchange awaits fails at once.
asio::awaitable<void> watch(const relay::Context& ctx, std::chrono::steady_clock::time_point deadline, Stream& stream) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
            ctx.Done()->AsyncWait(asio::as_tuple(asio::use_awaitable)));
  error_code ignored;
  beast::get_lowest_layer(stream).socket().close(ignored);
}

asio::awaitable<bool> get(relay::Context ctx, std::chrono::milliseconds timeout, std::string url, std::string& body) {
  using namespace asio::experimental::awaitable_operators;
  target t;
  if (!parseURL(url, t) || ctx.Done()->Fired()) co_return false;
  ssl::context sctx(ssl::context::tls_client);
  // The game's certificate is self-signed; the address is loopback only.
  sctx.set_verify_mode(ssl::verify_none);
  Stream stream(co_await asio::this_coro::executor, sctx);
  const auto deadline = std::min(ctx.Deadline(), std::chrono::steady_clock::now() + timeout);
  std::string got;
  auto r = co_await (exchange(stream, t, got) || watch(ctx, deadline, stream));
  if (r.index() != 0 || !std::get<0>(r)) co_return false;
  body = std::move(got);
  co_return true;
}

}  // namespace

asio::awaitable<bool> Client::Get(relay::Context ctx, std::string url, std::string& body) const {
  // On a strand of its own: the exchange and its watch share the socket.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::string got;
  const bool ok = co_await asio::co_spawn(strand, get(std::move(ctx), Timeout, std::move(url), got), asio::use_awaitable);
  if (ok) body = std::move(got);
  co_return ok;
}

}  // namespace lolwatch
