// The WebSocket client. This is the package's only file that instantiates
// the WebSocket templates.
//
// Everything of one connection runs on its strand and shares the state
// without locks: the reader, the writer that drains the write queue, the
// callers' waits (each call hops onto the strand) and Close. A request's
// reply slot is shared by its caller and the reader, so a reply that comes
// after its caller gave up lands in a slot nobody reads, and the reader
// never waits for anyone.
#include "common/signal.h"
#include "obsws/internal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <unordered_map>

namespace obsws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = Context::Clock;
using json = nlohmann::ordered_json;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
using callResult = std::pair<json, Error>;

// slot is where one request's outcome lands: the reply's d, or the error
// that ended it (its write failed, or the reader ended).
struct slot {
  common::SignalPtr done = common::Signal::Make();
  std::optional<json> reply;
  Error err;
};

struct outgoing {
  std::string text;
  std::shared_ptr<slot> to;
};

std::string_view text(const beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}

Error unreachable(const std::string& why) {
  return Error(ErrUnreachable, Error(ErrUnreachable).Message() + ": " + why);
}

}  // namespace

struct Client::state {
  explicit state(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), ws(strand), writeTimer(strand) {}

  void closeSocket() {
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }
  bool open() const { return !ended && beast::get_lowest_layer(ws).is_open(); }

  asio::strand<asio::any_io_executor> strand;
  websocket::stream<tcp::socket> ws;
  asio::steady_timer writeTimer;  // of the write under way; max between writes
  std::deque<outgoing> queue;
  bool writing = false;
  std::unordered_map<std::string, std::shared_ptr<slot>> pending;
  std::uint64_t nextID = 0;
  bool ended = false;  // the reader ended

  // Set while dialling, read-only afterwards.
  std::string obsVersion;
  std::string wsVersion;
};

namespace {

using statePtr = std::shared_ptr<Client::state>;

// guard closes the connection (and runs `also`) once the context is
// cancelled or `until` passes, as long as it exists. It lives on the
// strand; a handler queued when it goes finds it disarmed.
class guard {
 public:
  guard(const statePtr& st, const Context& ctx, Clock::time_point until, std::function<void()> also = {})
      : g_(std::make_shared<shared>(st, std::move(also))) {
    ctx.Done()->AsyncWait(asio::bind_cancellation_slot(
        g_->cancel.slot(), asio::bind_executor(st->strand, [g = g_](error_code ec) {
          if (!ec) g->fire(false);
        })));
    if (until != Clock::time_point::max()) {
      g_->timer.expires_at(until);
      g_->timer.async_wait([g = g_](error_code ec) {
        if (!ec) g->fire(true);
      });
    }
  }
  ~guard() {
    if (!g_->armed) return;
    g_->armed = false;
    g_->timer.cancel();
    g_->cancel.emit(asio::cancellation_type::all);
  }
  guard(const guard&) = delete;
  guard& operator=(const guard&) = delete;

  bool Canceled() const { return g_->fired && !g_->timedOut; }
  bool TimedOut() const { return g_->fired && g_->timedOut; }

 private:
  struct shared {
    shared(const statePtr& s, std::function<void()> a) : st(s), also(std::move(a)), timer(s->strand) {}
    void fire(bool timeout) {
      if (!armed) return;
      armed = false;
      fired = true;
      timedOut = timeout;
      if (also) also();
      st->closeSocket();
    }
    statePtr st;
    std::function<void()> also;
    asio::steady_timer timer;
    asio::cancellation_signal cancel;
    bool armed = true;
    bool fired = false;
    bool timedOut = false;
  };
  std::shared_ptr<shared> g_;
};

// identify connects and runs Hello, Identify and Identified on the strand.
awaitable<Error> identify(statePtr st, Context ctx, std::string host, int port, std::string password) {
  const std::string portText = std::to_string(port);
  const bool v6 = host.find(':') != std::string::npos;
  const std::string hostHeader = (v6 ? "[" + host + "]" : host) + ":" + portText;
  auto& sock = beast::get_lowest_layer(st->ws);

  {
    tcp::resolver res(st->strand);
    guard g(st, ctx, std::min(Clock::now() + HandshakeTimeout, ctx.Deadline()), [&res] { res.cancel(); });
    auto [ec, eps] = co_await res.async_resolve(host, portText, tuple);
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_connect(sock, eps, tuple);
    if (!ec) {
      st->ws.read_message_max(MaxMessageBytes);
      std::tie(ec) = co_await st->ws.async_handshake(hostHeader, "/", tuple);
    }
    if (g.Canceled() || g.TimedOut() || ec) {
      st->closeSocket();
      if (auto cerr = ctx.Err(Clock::now())) co_return unreachable(cerr.Message());
      if (g.TimedOut()) co_return unreachable("websocket handshake timed out");
      co_return unreachable(ec.message());
    }
  }

  // Hello and Identified share one deadline.
  guard g(st, ctx, ctx.Deadline() != Clock::time_point::max() ? ctx.Deadline() : Clock::now() + HelloTimeout);
  beast::flat_buffer buf;
  internal::Hello hello;
  {
    auto [ec, n] = co_await st->ws.async_read(buf, tuple);
    internal::Envelope env;
    if (ec || internal::DecodeEnvelope(text(buf), env) || env.Op != 0 || !internal::DecodeHello(env.D, hello)) {
      st->closeSocket();
      if (g.Canceled()) co_return Error(relay::ErrCanceled);
      co_return unreachable("no hello");
    }
  }

  std::optional<std::string> auth;
  if (hello.HasAuth) {
    if (password.empty()) {
      st->closeSocket();
      co_return Error(ErrAuth);
    }
    auth = internal::AuthString(password, hello.Salt, hello.Challenge);
  }
  const std::string identifyMsg = internal::IdentifyMessage(auth);
  auto [wec, wn] = co_await st->ws.async_write(asio::buffer(identifyMsg), tuple);
  if (!wec) {
    buf.consume(buf.size());
    auto [ec, n] = co_await st->ws.async_read(buf, tuple);
    internal::Envelope env;
    if (!ec && !internal::DecodeEnvelope(text(buf), env) && env.Op == 2) {
      st->wsVersion = hello.WebSocketVersion;
      co_return Error();
    }
  }
  st->closeSocket();
  if (g.Canceled()) co_return Error(relay::ErrCanceled);
  // OBS refuses a wrong password by closing at once, so silence refused
  // nothing: the server is not answering.
  if (g.TimedOut()) co_return unreachable("no answer to identify");
  if (wec) co_return Error(wec);
  co_return Error(ErrAuth);
}

// readLoop hands each reply to its caller until the connection ends, then
// ends every request still waiting.
awaitable<void> readLoop(statePtr st) {
  beast::flat_buffer buf;
  for (;;) {
    buf.consume(buf.size());
    auto [ec, n] = co_await st->ws.async_read(buf, tuple);
    if (ec) break;
    internal::Routed r = internal::RouteMessage(text(buf));
    if (r.Kind == internal::Routed::End) break;
    if (r.Kind == internal::Routed::Ignore) continue;
    auto it = st->pending.find(r.ID);
    if (it == st->pending.end()) continue;
    std::shared_ptr<slot> to = std::move(it->second);
    st->pending.erase(it);
    to->reply = std::move(r.D);
    to->done->Fire();
  }
  st->ended = true;
  st->closeSocket();
  for (auto& [id, to] : st->pending) {
    to->err = Error(ErrClosed);
    to->done->Fire();
  }
  st->pending.clear();
}

// writeLoop sends the queued messages one at a time. A write that outlives
// WriteTimeout has its socket closed under it.
awaitable<void> writeLoop(statePtr st) {
  while (!st->queue.empty()) {
    outgoing o = std::move(st->queue.front());
    st->queue.pop_front();
    st->writeTimer.expires_after(WriteTimeout);
    st->writeTimer.async_wait([w = std::weak_ptr<Client::state>(st)](error_code ec) {
      auto s = w.lock();
      // The expiry check skips a wake-up that was already queued when the
      // write finished.
      if (!ec && s && s->writeTimer.expiry() <= Clock::now()) s->closeSocket();
    });
    auto [ec, n] = co_await st->ws.async_write(asio::buffer(o.text), tuple);
    st->writeTimer.expires_at(Clock::time_point::max());
    if (ec) {
      // A failed write leaves the WebSocket unusable: end it all.
      o.to->err = Error(ec);
      o.to->done->Fire();
      st->closeSocket();
    }
  }
  st->writing = false;
}

awaitable<std::pair<json, Error>> call(statePtr st, Context ctx, std::string type, std::optional<json> data) {
  if (auto err = ctx.Err(Clock::now())) co_return callResult(json(), std::move(err));
  if (!st->open()) co_return callResult(json(), Error(ErrClosed));
  const std::string id = std::to_string(++st->nextID);
  auto to = std::make_shared<slot>();
  st->pending.emplace(id, to);
  st->queue.push_back({internal::RequestMessage(type, id, data), to});
  if (!st->writing) {
    st->writing = true;
    asio::co_spawn(st->strand, writeLoop(st), asio::detached);
  }

  const Clock::time_point limit = Clock::now() + RequestTimeout;
  asio::steady_timer timer(st->strand, std::min(limit, ctx.Deadline()));
  {
    using namespace asio::experimental::awaitable_operators;
    co_await (to->done->AsyncWait(tuple) || ctx.Done()->AsyncWait(tuple) || timer.async_wait(tuple));
  }
  st->pending.erase(id);

  if (to->reply) {
    internal::Response r;
    if (auto err = internal::DecodeResponse(*to->reply, r)) co_return callResult(json(), std::move(err));
    co_return internal::Result(type, std::move(r));
  }
  if (to->err) co_return callResult(json(), to->err);
  if (auto err = ctx.Err(Clock::now())) co_return callResult(json(), std::move(err));
  if (Clock::now() >= limit) co_return callResult(json(), Error(ErrTimedOut, "OBS " + type + " timed out"));
  co_return callResult(json(), Error(ErrClosed));
}

// callOn runs one request on the connection's strand; the caller resumes
// on its own executor.
awaitable<std::pair<json, Error>> callOn(statePtr st, Context ctx, std::string type, std::optional<json> data) {
  if (!st) co_return callResult(json(), Error(ErrClosed));
  auto strand = st->strand;
  co_return co_await asio::co_spawn(strand, call(std::move(st), std::move(ctx), std::move(type), std::move(data)),
                                    asio::use_awaitable);
}

// The requests' data are built outside the coroutines: gcc 12 cannot keep
// an initializer list's array in a coroutine frame.
json inputListData() { return json{{"inputKind", "browser_source"}}; }
json inputSettingsData(const std::string& name) { return json{{"inputName", name}}; }

json createInputData(const std::string& scene, const std::string& name, const std::string& url) {
  json settings{{"url", url},         {"width", 1920},     {"height", 1080},
                {"reroute_audio", false}, {"shutdown", false}, {"restart_when_active", false}};
  return json{{"sceneName", scene},
              {"inputName", name},
              {"inputKind", "browser_source"},
              {"inputSettings", std::move(settings)},
              {"sceneItemEnabled", true}};
}

}  // namespace

awaitable<std::pair<Client, Error>> Dial(Context ctx, std::string host, int port, std::string password) {
  auto st = std::make_shared<Client::state>(co_await asio::this_coro::executor);
  Error err = co_await asio::co_spawn(st->strand, identify(st, ctx, std::move(host), port, std::move(password)),
                                      asio::use_awaitable);
  if (err) co_return std::pair<Client, Error>(Client(), std::move(err));
  asio::co_spawn(st->strand, readLoop(st), asio::detached);
  // The version is only for show: a failure here does not fail the dial.
  auto [data, verr] = co_await callOn(st, ctx, "GetVersion", std::nullopt);
  std::string version;
  if (!verr && !internal::DecodeText(data, "obsVersion", version)) st->obsVersion = std::move(version);
  co_return std::pair<Client, Error>(Client(std::move(st)), Error());
}

Client::~Client() { Close(); }

Client& Client::operator=(Client&& o) noexcept {
  if (this != &o) {
    Close();
    st_ = std::move(o.st_);
  }
  return *this;
}

const std::string& Client::OBSVersion() const {
  static const std::string none;
  return st_ ? st_->obsVersion : none;
}

const std::string& Client::WebSocketVersion() const {
  static const std::string none;
  return st_ ? st_->wsVersion : none;
}

Error Client::Close() {
  if (st_) asio::dispatch(st_->strand, [st = st_] { st->closeSocket(); });
  return {};
}

// The operations copy the state first, so they do not depend on this
// Client after their first suspension.

awaitable<std::pair<json, Error>> Client::Call(Context ctx, std::string requestType,
                                               std::optional<json> data) const {
  return callOn(st_, std::move(ctx), std::move(requestType), std::move(data));
}

awaitable<std::pair<StreamService, Error>> Client::GetStreamService(Context ctx) const {
  auto [data, err] = co_await callOn(st_, std::move(ctx), "GetStreamServiceSettings", std::nullopt);
  StreamService s;
  if (!err) err = DecodeStreamService(data, s);
  co_return std::pair<StreamService, Error>(err ? StreamService{} : std::move(s), std::move(err));
}

awaitable<Error> Client::SetStreamService(Context ctx, StreamService s) const {
  auto [data, err] = co_await callOn(st_, std::move(ctx), "SetStreamServiceSettings", ToJSON(s));
  co_return err;
}

awaitable<std::pair<bool, Error>> Client::Streaming(Context ctx) const {
  auto [data, err] = co_await callOn(st_, std::move(ctx), "GetStreamStatus", std::nullopt);
  bool active = false;
  if (!err) err = internal::DecodeBool(data, "outputActive", active);
  co_return std::pair<bool, Error>(!err && active, std::move(err));
}

awaitable<Error> Client::StartStream(Context ctx) const {
  auto [data, err] = co_await callOn(st_, std::move(ctx), "StartStream", std::nullopt);
  co_return err;
}

awaitable<Error> Client::StopStream(Context ctx) const {
  auto [data, err] = co_await callOn(st_, std::move(ctx), "StopStream", std::nullopt);
  co_return err;
}

awaitable<std::pair<std::string, Error>> Client::CurrentScene(Context ctx) const {
  auto [data, err] = co_await callOn(st_, std::move(ctx), "GetCurrentProgramScene", std::nullopt);
  std::string name;
  if (!err) err = internal::DecodeText(data, "currentProgramSceneName", name);
  co_return std::pair<std::string, Error>(err ? std::string() : std::move(name), std::move(err));
}

awaitable<std::pair<std::map<std::string, std::string>, Error>> Client::BrowserSources(Context ctx) const {
  using result = std::pair<std::map<std::string, std::string>, Error>;
  statePtr st = st_;
  callResult list = co_await callOn(st, ctx, "GetInputList", inputListData());
  std::vector<Input> inputs;
  if (!list.second) list.second = internal::DecodeInputs(list.first, inputs);
  if (list.second) co_return result(std::map<std::string, std::string>(), std::move(list.second));
  std::map<std::string, std::string> urls;
  for (const Input& in : inputs) {
    callResult r = co_await callOn(st, ctx, "GetInputSettings", inputSettingsData(in.Name));
    if (RequestCode(r.second)) continue;  // gone since the list, or refused: leave it out
    if (r.second && !r.second.Is(ErrDecode)) co_return result(std::map<std::string, std::string>(), std::move(r.second));
    urls[in.Name] = r.second ? std::string() : internal::DecodeInputURL(r.first).value_or("");
  }
  co_return result(std::move(urls), Error());
}

awaitable<Error> Client::CreateBrowserSource(Context ctx, std::string scene, std::string name,
                                             std::string url) const {
  auto [resp, err] = co_await callOn(st_, std::move(ctx), "CreateInput", createInputData(scene, name, url));
  co_return err;
}

}  // namespace obsws
