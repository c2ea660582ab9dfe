// The HTTP/1.1 connection loop. This is the only file that instantiates the
// HTTP library's parser and serializer; handlers see Request and Response.
#include "api/api.h"
#include "api/departure.h"

#include "api/guard.h"
#include "api/path.h"
#include "api/upgrade.h"
#include "config/store.h"
#include "core/tasks.h"
#include "logs/logs.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <tuple>

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator&&;

namespace {

constexpr std::size_t HeaderLimit = 64 * 1024;
constexpr auto LingerLimit = 1s;  // how long a closing connection drains what the client still sends
constexpr auto AcceptPauseMin = 5ms;
constexpr auto AcceptPauseMax = 1s;
constexpr auto ShutdownPoll = 20ms;
constexpr std::size_t StreamPiece = 128 * 1024;  // bytes a body stream reads at a time

bool transientAccept(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::connection_aborted || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

// malformed: the parser refused what the client sent (as opposed to the
// client leaving early).
bool malformed(const boost::system::error_code& ec) {
  return ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Idle: waiting for the first byte of a request. Evicted: chosen to make
// room for a new connection; its close is on the way.
enum class ConnState : std::uint8_t { Active, Idle, Upgraded, Evicted };

struct conn {
  explicit conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  ConnState state = ConnState::Active;  // under the server's lock
  std::uint64_t idleSince = 0;          // under the server's lock: when it became idle, in idle order
  common::SignalPtr gone;               // the running handler's; strand only
};

// refuse answers a connection there is no room for, without waiting: a
// fresh socket's send buffer takes the few bytes at once or not at all.
template <typename Socket>
void refuse(Socket& s) {
  static constexpr std::string_view busy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ::send(s.native_handle(), busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ignored;
  s.close(ignored);
}

}  // namespace

struct Server::impl : std::enable_shared_from_this<impl> {
  impl(Options o, Router r, core::Tasks t)
      : opts(std::move(o)),
        router(std::move(r)),
        acceptEx(asio::make_strand(opts.Executor)),
        acceptor(acceptEx),
        tasks(std::move(t)) {}

  asio::awaitable<std::error_code> acceptLoop();
  asio::awaitable<void> serve(std::shared_ptr<conn> c);
  asio::awaitable<bool> handle(conn& c, http::request_parser<http::empty_body>& hp, bool& close);
  asio::awaitable<void> runHandler(const Route& route, const Request& r, Response& w, asio::cancellation_signal& stop,
                                   bool& done);
  // write sends the answer; false when the connection cannot go on (a
  // body stream that failed or ended short).
  asio::awaitable<bool> write(conn& c, const Response& w, bool head, bool keepAlive);
  asio::awaitable<bool> writeStream(conn& c, const Response& w, bool head, bool keepAlive);
  static asio::awaitable<void> watchGone(conn& c, asio::cancellation_slot slot, const bool& handlerDone);
  static asio::awaitable<void> lingeringClose(conn& c);
  bool setState(const std::shared_ptr<conn>& c, ConnState s);
  void forget(const std::shared_ptr<conn>& c);
  bool makeRoomLocked();

  const Options opts;
  const Router router;
  asio::strand<asio::any_io_executor> acceptEx;
  tcp::acceptor acceptor;
  asio::thread_pool blocking{2};
  // File work has its own pool: log reads and bundles never occupy the
  // threads that settings saves and delay actions need.
  asio::thread_pool files{FileWorkTurns};
  const std::shared_ptr<Turns> fileTurns = Turns::Make(FileWorkTurns);
  core::Tasks tasks;
  std::atomic<std::uint16_t> port{0};

  std::mutex mu;
  bool shutting = false;
  std::map<conn*, std::shared_ptr<conn>> conns;
  std::size_t evicted = 0;     // conns in state Evicted
  std::uint64_t idleSeq = 0;  // orders idle connections
};

std::shared_ptr<Server> Server::New(Options opts) {
  // The system route reports the connection tasks: it shares their counter.
  core::Tasks connections;
  Router r;
  routes(r, opts, connections);
  return std::shared_ptr<Server>(new Server(std::make_shared<impl>(std::move(opts), std::move(r), connections)));
}

std::shared_ptr<Server> Server::New(Options opts, Router router) {
  return std::shared_ptr<Server>(new Server(std::make_shared<impl>(std::move(opts), std::move(router), core::Tasks{})));
}

Server::~Server() = default;

std::uint16_t Server::Port() const { return impl_->port.load(); }

int Server::ConnectionTasks() const { return impl_->tasks.Count(); }

std::error_code Server::Listen(std::uint16_t port) {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  auto& a = impl_->acceptor;
  if (a.open(ep.protocol(), ec) || a.set_option(tcp::acceptor::reuse_address(true), ec) || a.bind(ep, ec) ||
      a.listen(asio::socket_base::max_listen_connections, ec)) {
    a.close();
    return ec;
  }
  impl_->port = a.local_endpoint(ec).port();
  return {};
}

asio::awaitable<std::error_code> Server::Serve() {
  auto self = impl_;
  co_return co_await asio::co_spawn(self->acceptEx, self->acceptLoop(), asio::use_awaitable);
}

asio::awaitable<std::error_code> Server::ListenAndServe(std::uint16_t port) {
  if (auto ec = Listen(port)) co_return ec;
  co_return co_await Serve();
}

asio::awaitable<std::error_code> Server::impl::acceptLoop() {
  auto self = shared_from_this();
  auto pause = AcceptPauseMin;
  asio::steady_timer timer(acceptEx);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(opts.Executor), tuple);
    {
      std::lock_guard lk(mu);
      if (shutting) co_return std::error_code{};
      if (!ec && !makeRoomLocked()) {
        refuse(sock);
      } else if (!ec) {
        auto c = std::make_shared<conn>(std::move(sock));
        conns.emplace(c.get(), c);
        tasks.Spawn(c->stream.get_executor(), "api connection", serve(c));
      }
    }
    if (!ec) {
      pause = AcceptPauseMin;
      continue;
    }
    if (!transientAccept(ec)) co_return std::error_code(ec);
    logs::Printf("[API] accept: %s; retrying", ec.message().c_str());
    timer.expires_after(pause);
    co_await timer.async_wait(tuple);
    pause = std::min<std::chrono::milliseconds>(pause * 2, AcceptPauseMax);
  }
}

asio::awaitable<std::error_code> Server::Shutdown(std::chrono::milliseconds limit) {
  auto self = impl_;
  {
    std::lock_guard lk(self->mu);
    self->shutting = true;
  }
  asio::post(self->acceptEx, [self] {
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const bool late = std::chrono::steady_clock::now() >= deadline;
    bool busy = false;
    {
      std::lock_guard lk(self->mu);
      for (const auto& entry : self->conns) {
        std::shared_ptr<conn> c = entry.second;
        if (c->state == ConnState::Upgraded) continue;
        busy = true;
        // Closing runs on the connection's strand; it checks the state
        // again there, since the connection may have woken meanwhile.
        asio::post(c->stream.get_executor(), [self, c, late] {
          {
            std::lock_guard lk(self->mu);
            if (c->state == ConnState::Upgraded || (c->state == ConnState::Active && !late)) return;
          }
          if (c->gone) c->gone->Fire();
          c->stream.close();
        });
      }
    }
    if (!busy) co_return std::error_code{};
    if (late) co_return std::make_error_code(std::errc::timed_out);
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(ShutdownPoll, deadline - std::chrono::steady_clock::now()));
    co_await timer.async_wait(tuple);
  }
}

bool Server::impl::setState(const std::shared_ptr<conn>& c, ConnState s) {
  std::lock_guard lk(mu);
  if ((shutting && s == ConnState::Idle) || c->state == ConnState::Evicted) return false;
  c->state = s;
  if (s == ConnState::Idle) c->idleSince = ++idleSeq;
  return true;
}

void Server::impl::forget(const std::shared_ptr<conn>& c) {
  std::lock_guard lk(mu);
  if (c->state == ConnState::Evicted) evicted--;
  conns.erase(c.get());
}

// makeRoomLocked says whether one more connection may open. At the limit
// it closes the connection that has waited longest for a request; when
// every connection is busy there is no room.
bool Server::impl::makeRoomLocked() {
  if (conns.size() - evicted < opts.MaxConnections) return true;
  std::shared_ptr<conn> oldest;
  for (const auto& [p, c] : conns) {
    if (c->state == ConnState::Idle && (!oldest || c->idleSince < oldest->idleSince)) oldest = c;
  }
  if (!oldest) return false;
  oldest->state = ConnState::Evicted;
  evicted++;
  asio::post(oldest->stream.get_executor(), [oldest] { oldest->stream.close(); });
  return true;
}

asio::awaitable<void> Server::impl::serve(std::shared_ptr<conn> c) {
  auto self = shared_from_this();
  bool first = true;
  for (;;) {
    if (c->buf.size() == 0) {
      // Waiting for a request the connection is idle: shutdown, or a new
      // connection when there are too many, may close it. The first
      // request's wait counts towards its header's deadline.
      if (!setState(c, ConnState::Idle)) break;
      c->stream.expires_after(first ? opts.HeaderTimeout : opts.IdleTimeout);
      auto [ec, n] = co_await c->stream.async_read_some(c->buf.prepare(4096), tuple);
      c->buf.commit(n);
      if (!setState(c, ConnState::Active) || ec) break;
      if (!first) c->stream.expires_after(opts.HeaderTimeout);
    } else {
      c->stream.expires_after(opts.HeaderTimeout);
    }
    first = false;
    http::request_parser<http::empty_body> hp;
    hp.header_limit(HeaderLimit);
    hp.body_limit(boost::none);  // judged by the route, once the header is through
    auto [ec, n] = co_await http::async_read_header(c->stream, c->buf, hp, tuple);
    if (ec == http::error::header_limit) {
      Response w;
      writePlain(w, 431, "431 Request Header Fields Too Large");
      co_await write(*c, w, false, false);
      co_await lingeringClose(*c);
      break;
    }
    if (malformed(ec)) {
      Response w;
      writePlain(w, 400, "400 Bad Request");
      co_await write(*c, w, false, false);
      co_await lingeringClose(*c);
      break;
    }
    if (ec) break;  // the client left, or the header did not arrive in time
    c->stream.expires_never();
    bool close = false;
    if (!co_await handle(*c, hp, close)) {
      // Taken over by an upgrade: whoever took it closes it.
      forget(c);
      co_return;
    }
    {
      std::lock_guard lk(mu);
      close = close || shutting;
    }
    if (close) {
      co_await lingeringClose(*c);
      break;
    }
  }
  c->stream.close();
  forget(c);
}

// handle answers one request whose header has been read. It returns false
// when a handler took the connection over; close says the connection ends
// after the answer.
asio::awaitable<bool> Server::impl::handle(conn& c, http::request_parser<http::empty_body>& hp, bool& close) {
  http::request<http::empty_body> header = hp.get();
  Request r;
  Response w;
  r.Method = std::string(header.method_string());
  r.Target = std::string(header.target());
  const bool head = r.Method == "HEAD";
  bool keepAlive = header.keep_alive();
  auto bad = [&]() -> asio::awaitable<bool> {
    writePlain(w, 400, "400 Bad Request");
    close = true;
    co_await write(c, w, head, false);
    co_return true;
  };

  // Host: exactly one header for HTTP/1.1; an absolute target's authority
  // takes its place.
  const auto hosts = header.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && header.version() >= 11)) co_return co_await bad();
  auto target = splitTarget(r.Target);
  if (!target || (target->rawPath == "*" && r.Method != "OPTIONS")) co_return co_await bad();
  r.Host = target->authority ? *target->authority : std::string(header[http::field::host]);
  if (!validHost(r.Host)) co_return co_await bad();
  if (target->rawPath == "*") r.Path = "*";
  else if (!percentDecode(target->rawPath, r.Path)) co_return co_await bad();
  r.RawQuery = std::move(target->rawQuery);
  for (const auto& f : header) r.Headers.push_back(Field{std::string(f.name_string()), std::string(f.value())});
  r.Blocking = blocking.get_executor();
  r.Files = files.get_executor();
  r.FileTurns = fileTurns;

  const bool expectContinue =
      header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue");
  const auto length = hp.content_length();

  bool bodyPending = !hp.is_done();
  if (guard(r, opts.Store->Get(), w)) {
    Match m = router.Find(r.Method, r.Path, r.RawQuery);
    switch (m.kind) {
      case Match::Found: {
        r.Params = std::move(m.params);
        if (m.route->bodyLimit != NoBody) {
          const std::size_t limit = m.route->bodyLimit;
          r.BodyState = BodyStatus::Read;
          if (!bodyPending) {
          } else if (length && *length > limit) {
            r.BodyState = BodyStatus::TooLarge;
          } else {
            c.stream.expires_after(opts.BodyTimeout);
            if (expectContinue) {
              static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
              auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(cont), tuple);
              if (ec) co_return true;
            }
            http::request_parser<http::string_body> bp(std::move(hp));
            bp.body_limit(limit);
            auto [ec, n] = co_await http::async_read(c.stream, c.buf, bp, tuple);
            c.stream.expires_never();
            if (ec == http::error::body_limit) {
              r.BodyState = BodyStatus::TooLarge;
            } else if (malformed(ec)) {
              r.BodyState = BodyStatus::Bad;
            } else if (ec) {
              close = true;  // the client left mid-body: nobody to answer
              co_return true;
            } else {
              r.Body = std::move(bp.get().body());
              bodyPending = false;
            }
          }
          if (bodyPending) close = true;  // what is left of the body cannot be trusted
        }
        asio::cancellation_signal stop;
        bool done = false;
        r.Gone = common::Signal::Make();
        c.gone = r.Gone;
        co_await (runHandler(*m.route, r, w, stop, done) && watchGone(c, stop.slot(), done));
        c.gone.reset();
        if (w.Upgrade) {
          if (!c.stream.socket().is_open()) co_return true;
          {
            std::lock_guard lk(mu);
            c.state = ConnState::Upgraded;
          }
          Upgraded up{c.stream, c.buf, std::move(header)};
          try {
            co_await w.Upgrade(up);
          } catch (const std::exception& e) {
            logs::Printf("[API] upgraded connection on %s failed: %s", m.route->pattern.c_str(), e.what());
          }
          co_return false;
        }
        break;
      }
      case Match::NotFound:
        writePlain(w, 404, "404 page not found");
        break;
      case Match::MethodNotAllowed:
        w.Set("Allow", m.allow);
        writePlain(w, 405, "Method Not Allowed");
        break;
      case Match::Redirect:
        w.Set("Location", m.location);
        w.Status = 301;
        break;
    }
  }

  // A body nobody read is drained when small, so the connection can serve
  // the next request; otherwise the connection closes after the answer.
  if (bodyPending && !close) {
    if (expectContinue || (length && *length > DefaultBodyLimit)) {
      close = true;
    } else {
      http::request_parser<http::string_body> drain(std::move(hp));
      drain.body_limit(DefaultBodyLimit);
      c.stream.expires_after(opts.BodyTimeout);
      auto [ec, n] = co_await http::async_read(c.stream, c.buf, drain, tuple);
      if (ec) close = true;
    }
  }
  {
    std::lock_guard lk(mu);
    close = close || shutting || !keepAlive;
  }
  const bool whole = co_await write(c, w, head, !close);
  close = close || !whole;
  co_return true;
}

asio::awaitable<void> Server::impl::runHandler(const Route& route, const Request& r, Response& w,
                                               asio::cancellation_signal& stop, bool& done) {
  try {
    co_await route.handler(r, w);
  } catch (const std::exception& e) {
    logs::Printf("[API] handler of %s %s failed: %s", route.method.c_str(), route.pattern.c_str(), e.what());
    w = Response{};
    writeErr(w, 500, "internal_error");
  }
  // The watcher may not have started yet (a handler that never suspends).
  done = true;
  stop.emit(asio::cancellation_type::terminal);
}

asio::awaitable<bool> WaitDeparture(tcp::socket& sock, asio::cancellation_slot slot, const bool& over) {
  for (;;) {
    if (over) co_return false;
    auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, asio::bind_cancellation_slot(slot, tuple));
    if (ec || over) co_return false;
    char b;
    const ssize_t n = ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) co_return false;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    co_return true;
  }
}

// watchGone fires the handler's Gone signal when the client leaves while
// the handler runs; it stops when the handler ends.
asio::awaitable<void> Server::impl::watchGone(conn& c, asio::cancellation_slot slot, const bool& handlerDone) {
  // gcc 12 loses a coroutine's parameters when a co_await sits in a
  // condition, so the result goes to a local first.
  const bool gone = co_await WaitDeparture(c.stream.socket(), slot, handlerDone);
  if (gone && c.gone) c.gone->Fire();
}

// header is the answer's status line and header fields, without the body.
template <typename Body>
void header(http::response<Body>& res, const Response& w, bool keepAlive) {
  res.version(11);
  res.result(static_cast<unsigned>(w.Status));
  for (const auto& f : w.Headers) res.insert(f.Name, f.Value);
  res.keep_alive(keepAlive);
}

asio::awaitable<bool> Server::impl::write(conn& c, const Response& w, bool head, bool keepAlive) {
  const bool bodiless = w.Status == 204 || w.Status == 304 || (w.Status >= 100 && w.Status < 200);
  if (w.Stream && !bodiless) co_return co_await writeStream(c, w, head, keepAlive);
  http::response<http::string_body> res;
  header(res, w, keepAlive);
  if (!bodiless) {
    res.content_length(w.Body.size());
    if (!head) res.body() = w.Body;
  }
  http::response_serializer<http::string_body> sr(res);
  c.stream.expires_after(opts.WriteTimeout);
  boost::system::error_code ec;
  if (head || bodiless) {
    std::tie(ec, std::ignore) = co_await http::async_write_header(c.stream, sr, tuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(c.stream, sr, tuple);
  }
  co_return !ec;
}

// writeStream sends the header, then the body stream one piece at a time:
// each piece is read on the file pool and must be taken by the client
// within WriteTimeout, so memory stays one piece however large the body.
asio::awaitable<bool> Server::impl::writeStream(conn& c, const Response& w, bool head, bool keepAlive) {
  http::response<http::empty_body> res;
  header(res, w, keepAlive);
  BodyStream& body = *w.Stream;
  res.content_length(body.Length);
  http::response_serializer<http::empty_body> sr(res);
  c.stream.expires_after(opts.WriteTimeout);
  auto [ec, n] = co_await http::async_write_header(c.stream, sr, tuple);
  if (ec) co_return false;
  if (head) co_return true;
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(body.Length, StreamPiece)));
  for (std::uint64_t left = body.Length; left > 0;) {
    const std::span<char> room(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size())));
    const std::size_t got = co_await runOn(files.get_executor(), [&body, &room]() -> std::size_t {
      try {
        return std::min(body.Read(room), room.size());
      } catch (const std::exception&) {
        return 0;
      }
    });
    if (got == 0) co_return false;
    c.stream.expires_after(opts.WriteTimeout);
    auto [wec, wn] = co_await asio::async_write(c.stream, asio::buffer(piece.data(), got), tuple);
    if (wec) co_return false;
    left -= got;
  }
  co_return true;
}

// lingeringClose ends the sending side first and reads what the client
// still sends for a while: closing with unread bytes would reset the
// connection and the client could lose the answer it has not read yet.
asio::awaitable<void> Server::impl::lingeringClose(conn& c) {
  boost::system::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.stream.expires_after(LingerLimit);
  std::vector<char> sink(16384);
  for (;;) {
    auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(sink), tuple);
    if (ec) break;
  }
  c.stream.close();
}

}  // namespace api
