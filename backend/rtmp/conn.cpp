#include "rtmp/conn.h"

#include "rtmp/error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <cstring>

namespace rtmp {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;

namespace {
constexpr std::size_t kServerReadBuffer = 64 << 10;
}

ServerConn::ServerConn(boost::beast::tcp_stream stream, SessionOptions opt)
    : stream_(std::move(stream)), session_(opt), in_(kServerReadBuffer), idleDeadline_(stream_.get_executor(), *this, &ServerConn::idleOverdue) {}

void ServerConn::feed() {
  std::size_t used = session_.Feed(in_.data(), have_);
  std::memmove(in_.data(), in_.data() + used, have_ - used);
  have_ -= used;
}

awaitable<error_code> ServerConn::flush() {
  auto& out = session_.Output();
  if (out.empty()) co_return error_code{};
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  out.clear();
  co_return ec;
}

awaitable<error_code> ServerConn::readMore() {
  if (!session_.Output().empty()) {
    if (auto ec = co_await flush()) co_return ec;
  }
  // The session consumes every whole header and all payload it is given,
  // so the buffer only fills while input is paused, and then no read happens.
  if (have_ == in_.size()) co_return make_error_code(Errc::BadState);
  const auto room = asio::buffer(in_.data() + have_, in_.size() - have_);
  // Under an idle timeout of its own a read goes straight to the socket,
  // past the stream's timer and rate bookkeeping.
  auto [ec, n] = idleDeadline_.Active()
                     ? co_await stream_.socket().async_read_some(room, asio::as_tuple(asio::use_awaitable))
                     : co_await stream_.async_read_some(room, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec;
  have_ += n;
  feed();
  co_return session_.Err();
}

awaitable<error_code> ServerConn::Setup() {
  while (session_.State() != SessionState::Ready) {
    if (auto ec = co_await readMore()) co_return ec;
  }
  co_return co_await flush();
}

awaitable<error_code> ServerConn::Accept() {
  if (session_.State() != SessionState::Ready) co_return make_error_code(Errc::BadState);
  session_.Accept();
  feed();  // bytes that came right behind the publish
  co_return co_await flush();
}

awaitable<error_code> ServerConn::Reject(std::string_view reason) {
  if (session_.State() != SessionState::Ready) co_return make_error_code(Errc::BadState);
  session_.Reject(reason);
  co_return co_await flush();
}

awaitable<error_code> ServerConn::ReadTag(Message& out) {
  if (session_.PopTag(out)) co_return error_code{};
  if (idle_.count() > 0) idleDeadline_.Begin(std::chrono::steady_clock::now() + idle_);
  error_code ec;
  for (;;) {
    if (session_.PopTag(out)) break;
    if (session_.Err()) {
      ec = session_.Err();
      break;
    }
    if (session_.State() != SessionState::Publishing) {
      ec = make_error_code(Errc::BadState);
      break;
    }
    if ((ec = co_await readMore())) {
      if (session_.PopTag(out)) ec = {};  // deliver what came before the end
      break;
    }
  }
  if (idleDeadline_.End() && ec) ec = boost::beast::error::timeout;
  co_return ec;
}

void ServerConn::idleOverdue() { stream_.close(); }

void ServerConn::Close() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->stream_.close(); });
}

}  // namespace rtmp
