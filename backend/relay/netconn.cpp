// The only file that instantiates Asio's SSL stream.
#include "relay/netconn.h"

#include "common/deadline.h"
#include "rtmp/error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>

namespace relay {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = rtmp::Transport::Clock;

namespace {

constexpr std::size_t kTLSStage = 64 << 10;
// How long Close waits for the peer to close its side.
constexpr auto kLinger = std::chrono::seconds(3);

// conn holds the stream S (a TCP socket or an SSL stream over one) and
// bounds its operations by the deadlines.
template <typename S>
class conn final : public NetConn, public std::enable_shared_from_this<conn<S>> {
 public:
  template <typename... A>
  explicit conn(tcp::socket s, A&&... a)
      : ex_(s.get_executor()),
        s_(std::move(s), std::forward<A>(a)...),
        read_(ex_, *this, &conn::Abort),
        write_(ex_, *this, &conn::Abort),
        linger_(ex_) {}

  asio::any_io_executor Executor() override { return ex_; }
  S& Stream() { return s_; }
  boost::system::error_code setupErr;  // a TLS setup failure, reported by Handshake

  awaitable<error_code> ReadSome(asio::mutable_buffer b, std::size_t& n) override {
    if (closing_) co_return make_error_code(asio::error::operation_aborted);
    if (Clock::now() >= readDeadline_) co_return make_error_code(rtmp::Errc::Timeout);
    read_.Begin(readDeadline_);
    auto [ec, got] = co_await s_.async_read_some(b, asio::as_tuple(asio::use_awaitable));
    n = got;
    co_return end(read_, ec);
  }

  awaitable<error_code> Write(std::span<const asio::const_buffer> bufs, Clock::time_point deadline) override {
    if (closing_) co_return make_error_code(asio::error::operation_aborted);
    if (Clock::now() >= deadline) co_return make_error_code(rtmp::Errc::Timeout);
    write_.Begin(deadline);
    error_code ec;
    if constexpr (std::is_same_v<S, tcp::socket>) {
      std::tie(ec, std::ignore) = co_await asio::async_write(s_, bufs, asio::as_tuple(asio::use_awaitable));
    } else {
      // TLS copies every byte into records anyway; one staging buffer turns
      // many small pieces into few records.
      std::size_t i = 0, off = 0;
      while (!ec && i < bufs.size()) {
        stage_.clear();
        while (i < bufs.size() && stage_.size() < kTLSStage) {
          auto* p = static_cast<const std::uint8_t*>(bufs[i].data());
          std::size_t take = std::min(bufs[i].size() - off, kTLSStage - stage_.size());
          stage_.insert(stage_.end(), p + off, p + off + take);
          off += take;
          if (off == bufs[i].size()) i++, off = 0;
        }
        std::tie(ec, std::ignore) =
            co_await asio::async_write(s_, asio::buffer(stage_), asio::as_tuple(asio::use_awaitable));
      }
    }
    co_return end(write_, ec);
  }

  std::size_t TryWrite(std::span<const asio::const_buffer> bufs, error_code& ec) override {
    if constexpr (!std::is_same_v<S, tcp::socket>) {
      return 0;  // TLS records are written by the SSL stream's own operations
    } else {
      if (closing_ || write_.Active()) return 0;
      if (!s_.non_blocking()) {
        error_code failed;
        s_.non_blocking(true, failed);  // for these writes; Asio's own operations do not depend on it
        if (failed) return 0;
      }
      // A socket write takes at most 64 pieces; a short one means the
      // socket's buffer is full.
      constexpr std::size_t kPieces = 64;
      std::size_t total = 0;
      for (std::size_t i = 0; i < bufs.size(); i += kPieces) {
        const auto part = bufs.subspan(i, std::min(kPieces, bufs.size() - i));
        const std::size_t wrote = s_.write_some(part, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          ec = {};
          break;
        }
        if (ec) break;
        total += wrote;
        if (wrote < asio::buffer_size(part)) break;
      }
      return total;
    }
  }

  awaitable<error_code> Handshake() override {
    if constexpr (std::is_same_v<S, tcp::socket>) {
      co_return error_code{};
    } else {
      if (setupErr) co_return setupErr;
      if (Clock::now() >= readDeadline_) co_return make_error_code(rtmp::Errc::Timeout);
      read_.Begin(readDeadline_);
      auto [ec] = co_await s_.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      co_return end(read_, ec);
    }
  }

  void SetReadDeadline(Clock::time_point t) override {
    readDeadline_ = t;
    if (read_.Active()) read_.Move(t);
  }

  void Close() override {
    if (closing_) return;
    closing_ = true;
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    socket().cancel(ignored);
    if (!socket().is_open()) return;
    linger_.expires_after(kLinger);
    linger_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->Abort();
    });
    drain();
  }

  void Abort() override {
    closing_ = true;
    error_code ignored;
    socket().close(ignored);
    linger_.cancel();
  }

 private:
  tcp::socket& socket() {
    if constexpr (std::is_same_v<S, tcp::socket>) {
      return s_;
    } else {
      return s_.next_layer();
    }
  }

  // drain reads and drops what the peer sends after Close, on the socket
  // beneath any TLS, until the peer closes.
  void drain() {
    socket().async_read_some(asio::buffer(drain_), [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        self->Abort();
      } else {
        self->drain();
      }
    });
  }

  // end ends an operation timed by d: a timeout when it passed its due time.
  static error_code end(common::Deadline<conn>& d, error_code ec) {
    return d.End() ? make_error_code(rtmp::Errc::Timeout) : ec;
  }

  asio::any_io_executor ex_;
  S s_;
  common::Deadline<conn> read_, write_;  // each closes the connection when its operation is overdue
  Clock::time_point readDeadline_ = Never;
  std::vector<std::uint8_t> stage_;
  bool closing_ = false;
  asio::steady_timer linger_;
  std::array<std::uint8_t, 4096> drain_;
};

using tlsStream = ssl::stream<tcp::socket>;

}  // namespace

std::shared_ptr<NetConn> NewTCPConn(tcp::socket s) { return std::make_shared<conn<tcp::socket>>(std::move(s)); }

std::shared_ptr<NetConn> NewTLSConn(tcp::socket s, const std::string& host) {
  ssl::context ctx(ssl::context::tls_client);
  error_code setup;
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_default_verify_paths(setup);
  ctx.set_verify_mode(ssl::verify_peer);
  // The SSL stream keeps its own reference to the context's handle.
  auto c = std::make_shared<conn<tlsStream>>(std::move(s), ctx);
  c->setupErr = setup;
  SSL* h = c->Stream().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(h);
  error_code notIP;
  asio::ip::make_address(host, notIP);
  if (notIP) {
    SSL_set_tlsext_host_name(h, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) c->setupErr = asio::error::invalid_argument;
  } else if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    c->setupErr = asio::error::invalid_argument;
  }
  return c;
}

}  // namespace relay
