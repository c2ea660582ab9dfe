// The ingest list's HTTPS exchange: the only Beast code of the package.
#include "platform/ingest_internal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace platform::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

asio::awaitable<std::pair<error_code, std::string>> FetchIngestList(FetchOptions opt) {
  auto ex = co_await asio::this_coro::executor;
  auto tok = asio::as_tuple(asio::use_awaitable);
  ssl::context ctx(ssl::context::tls_client);
  error_code ec;
  ctx.set_default_verify_paths(ec);  // the system store; SSL_CERT_FILE and SSL_CERT_DIR override it
  if (ec) co_return std::pair(ec, std::string());
  ctx.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
  stream.set_verify_callback(ssl::host_name_verification(opt.Host));
  asio::ip::make_address(opt.Host, ec);
  if (ec && !SSL_set_tlsext_host_name(stream.native_handle(), opt.Host.c_str())) {
    co_return std::pair(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()), std::string());
  }

  // One deadline for the whole exchange: it cancels the lookup and closes
  // the socket, which ends whatever is pending on it.
  tcp::resolver resolver(ex);
  asio::steady_timer deadline(ex, opt.Timeout);
  bool expired = false;
  deadline.async_wait([&](error_code e) {
    if (e) return;
    expired = true;
    resolver.cancel();
    beast::get_lowest_layer(stream).socket().close(e);
  });
  auto fail = [&](error_code e) {
    deadline.cancel();
    return std::pair(expired ? error_code(asio::error::timed_out) : e, std::string());
  };

  auto [rec, eps] = co_await resolver.async_resolve(opt.Host, opt.Port, tok);
  if (rec || expired) co_return fail(rec);
  auto [cec, ep] = co_await beast::get_lowest_layer(stream).async_connect(eps, tok);
  if (cec || expired) co_return fail(cec);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, tok);
  if (hec) co_return fail(hec);

  http::request<http::empty_body> req(http::verb::get, "/ingests", 11);
  req.set(http::field::host, opt.Host);
  req.set(http::field::user_agent, "ZentuDelay");
  auto [wec, wn] = co_await http::async_write(stream, req, tok);
  if (wec) co_return fail(wec);

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(MaxListBytes);
  auto [rdec, rn] = co_await http::async_read(stream, buf, parser, tok);
  if (rdec) co_return fail(rdec);
  deadline.cancel();
  co_return std::pair(error_code(), std::move(parser.release().body()));
}

}  // namespace platform::internal
