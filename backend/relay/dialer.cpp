/*
 * Opens an outgoing RTMP or RTMPS publish connection in timed stages: TCP connect, TLS for rtmps,
 * then the RTMP exchange. Each stage has its own limit, cut short by the context's deadline, and a
 * closer tears the connection down when the context is cancelled. That teardown surfaces as an
 * ordinary I/O error, so after a failure the context is asked first and its error is preferred. On
 * success the socket, now inside a NetConn, is handed over in the Upstream with its deadline
 * lifted.
 */
#include "relay/dialer.h"

#include "common/json.h"
#include "rtmp/url.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

namespace relay {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = Context::Clock;
using namespace std::chrono_literals;

namespace {

constexpr int kKeepAliveSeconds = 15;

class dialCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "relay.dial"; }
  std::string message(int ev) const override {
    switch (static_cast<DialErrc>(ev)) {
      case DialErrc::InvalidURL: return "invalid destination URL";
      case DialErrc::UnsupportedScheme: return "unsupported scheme";
      case DialErrc::PublishRefused: return "publish refused";
    }
    return "unknown dial error";
  }
};

class contextCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "relay.context"; }
  std::string message(int ev) const override {
    switch (static_cast<ContextErrc>(ev)) {
      case ContextErrc::Canceled: return "context canceled";
      case ContextErrc::DeadlineExceeded: return "context deadline exceeded";
    }
    return "unknown context error";
  }
};

// closer runs `close` on the executor once the context is cancelled or the
// deadline passes, until it is disarmed (at the latest when it goes away).
// Its handlers share its state, so one that is already queued when the
// closer goes away finds it disarmed and does nothing.
class closer {
 public:
  closer(const Context& ctx, const asio::any_io_executor& ex, Clock::time_point deadline, std::function<void()> close)
      : st_(std::make_shared<state>(ex, std::move(close))) {
    // Shared by both waits. Whichever ends first clears armed, so close runs at most once.
    auto fire = [st = st_](bool timeout) {
      if (!st->armed) return;
      st->armed = false;
      st->fired = true;
      st->timedOut = timeout;
      st->close();
    };
    // The context may be cancelled from any thread, so the handler is bound to ex. The slot lets
    // Disarm end this wait.
    ctx.Done()->AsyncWait(
        asio::bind_cancellation_slot(st_->cancel.slot(), asio::bind_executor(ex, [fire, st = st_](error_code ec) {
                                       if (!ec) fire(false);
                                     })));
    if (deadline != Clock::time_point::max()) {
      st_->timer.expires_at(deadline);
      st_->timer.async_wait([fire](error_code ec) {
        if (!ec) fire(true);
      });
    }
  }
  ~closer() { Disarm(); }
  closer(const closer&) = delete;
  closer& operator=(const closer&) = delete;

  void Disarm() {
    if (!st_->armed) return;
    // Cleared before the waits are cancelled: a handler already queued with success must find it
    // false, since close may refer to objects that are about to go away.
    st_->armed = false;
    st_->timer.cancel();
    st_->cancel.emit(asio::cancellation_type::all);
  }
  bool Fired() const { return st_->fired; }
  bool TimedOut() const { return st_->timedOut; }

 private:
  struct state {
    state(const asio::any_io_executor& ex, std::function<void()> c) : close(std::move(c)), timer(ex) {}
    bool armed = true;
    bool fired = false;
    bool timedOut = false;
    std::function<void()> close;
    asio::steady_timer timer;
    asio::cancellation_signal cancel;  // ends the wait on the context
  };
  std::shared_ptr<state> st_;
};

Clock::time_point earlier(Clock::time_point a, Clock::time_point b) { return std::min(a, b); }

// Best effort: an option that cannot be set is ignored and the dial goes on. An idle connection is
// probed after 15 s, then every 15 s while unanswered.
void tune(tcp::socket& s) {
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  int secs = kKeepAliveSeconds;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// connectTCP resolves host and connects to the first address that answers,
// within the limit and the context.
awaitable<Error> connectTCP(const Context& ctx, const std::string& host, const std::string& port,
                            std::chrono::milliseconds limit, tcp::socket& sock) {
  auto ex = sock.get_executor();
  tcp::resolver res(ex);
  // Declared after res so that it is destroyed first, as its callback refers to res. With a 10 s
  // limit and 4 s left in the context, it fires after 4 s.
  closer cl(ctx, ex, earlier(Clock::now() + limit, ctx.Deadline()), [&] {
    res.cancel();
    error_code ignored;
    sock.close(ignored);
  });
  auto [ec, eps] = co_await res.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  for (auto it = eps.begin(); !ec && it != eps.end(); ++it) {
    if (cl.Fired()) break;
    error_code ignored;
    sock.close(ignored);
    sock.open(it->endpoint().protocol(), ec);
    if (ec) continue;
    std::tie(ec) = co_await sock.async_connect(it->endpoint(), asio::as_tuple(asio::use_awaitable));
    if (!ec) break;
  }
  // Asked before TimedOut(), which is also true when the context's own deadline fired the closer.
  // With 4 s left the caller gets the deadline error; with 25 s left, the 10 s limit gives
  // timed_out.
  if (auto err = ctx.Err(Clock::now())) co_return err;
  if (cl.TimedOut()) co_return Error(asio::error::timed_out);
  // No error but no open socket is still a failure, so the caller must not go on to use it.
  if (!ec && !sock.is_open()) ec = asio::error::operation_aborted;
  co_return ec ? Error(ec) : Error();
}

// bounded runs op on nc within the limit (or the context's deadline when
// that comes first); the context's end aborts nc at once, and so does a
// failure.
awaitable<error_code> bounded(const Context& ctx, const std::shared_ptr<NetConn>& nc, std::chrono::milliseconds limit,
                              awaitable<error_code> op) {
  // The connection enforces the time limit, so the closer below gets no deadline and watches only
  // for cancellation. The deadline remains set after success; the next stage replaces it.
  nc->SetDeadline(earlier(Clock::now() + limit, ctx.Deadline()));
  error_code ec;
  {
    closer cl(ctx, nc->Executor(), Clock::time_point::max(), [nc] { nc->Abort(); });
    // An awaitable starts only when awaited, so op does nothing before the deadline and the closer
    // are in place.
    ec = co_await std::move(op);
  }
  if (ec) nc->Abort();
  co_return ec;
}

DialResult failed(Error err) { return {Upstream{}, std::move(err)}; }

// Keeps ec as the code, so callers can still match the cause, and adds the stage and any detail to
// the text only.
Error wrap(const char* what, const error_code& ec, const std::string& detail = {}) {
  std::string text = std::string(what) + ": " + ec.message();
  if (!detail.empty()) text += ": " + detail;
  return Error(ec, std::move(text));
}

}  // namespace

const boost::system::error_category& DialCategory() {
  // Error codes compare categories by address, so there must be one instance. Building it on first
  // call lets the header's constants use it during static initialisation.
  static const dialCategory c;
  return c;
}

const boost::system::error_category& ContextCategory() {
  static const contextCategory c;
  return c;
}


awaitable<DialResult> DialRTMP(Context ctx, std::string url) {
  co_return co_await DialRTMPWithin(std::move(ctx), std::move(url), {});
}

// gcc 12 takes the coroutine frame's sized delete for a mismatched one here
// (a false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<DialResult> DialRTMPWithin(Context ctx, std::string url, DialLimits lim) {
  rtmp::URL u;
  if (rtmp::ParseURL(url, u)) co_return failed(Error(ErrInvalidURL));
  // The scheme is checked only after TCP has connected, so an unsupported one without a port also
  // goes to 1935, and a connect error is reported before the scheme error.
  std::string port = !u.Port.empty() ? u.Port : u.Scheme == "rtmps" ? "443" : "1935";

  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  if (auto err = co_await connectTCP(ctx, u.Host, port, lim.Connect, sock)) co_return failed(std::move(err));
  tune(sock);

  std::shared_ptr<NetConn> nc;
  if (u.Scheme == "rtmps") {
    nc = NewTLSConn(std::move(sock), u.Host);
    if (auto ec = co_await bounded(ctx, nc, lim.TLS, nc->Handshake())) {
      if (auto err = ctx.Err(Clock::now())) co_return failed(Error(err.Code(), "TLS handshake: " + err.Message()));
      co_return failed(wrap("TLS handshake", ec));
    }
  } else if (u.Scheme == "rtmp") {
    nc = NewTCPConn(std::move(sock));
  } else {
    error_code ignored;
    sock.close(ignored);
    co_return failed(Error(ErrUnsupportedScheme, "unsupported scheme " + common::Quote(u.Scheme)));
  }

  auto conn = std::make_shared<rtmp::ClientConn>(nc, u);
  if (auto ec = co_await bounded(ctx, nc, lim.Exchange, conn->Publish())) {
    if (auto err = ctx.Err(Clock::now())) co_return failed(std::move(err));
    co_return failed(wrap("publish handshake", ec, conn->Detail()));
  }
  // Lifts the deadline left by the exchange, which would otherwise end the stream about 15 s after
  // it began.
  nc->SetDeadline(rtmp::Transport::Never);

  const rtmp::Value* code = conn->Status().Get("code");
  std::string codeText(code ? code->StringOr("") : "");
  // A missing or empty code counts as accepted. Any other code is a refusal:
  // NetStream.Publish.BadName with the description "in use" gives "publish refused:
  // NetStream.Publish.BadName in use".
  if (!codeText.empty() && codeText != "NetStream.Publish.Start") {
    nc->Abort();
    const rtmp::Value* desc = conn->Status().Get("description");
    co_return failed(
        Error(ErrPublishRefused, "publish refused: " + codeText + " " + std::string(desc ? desc->StringOr("") : "")));
  }
  co_return DialResult{Upstream{conn, nc, conn->WriterPtr()}, Error()};
}

#pragma GCC diagnostic pop

}  // namespace relay
