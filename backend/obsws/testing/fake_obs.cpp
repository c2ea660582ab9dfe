// FakeOBS: the server side of OBS's WebSocket protocol, and RawClient.
//
// Everything of the server runs on its one thread, so connections share
// the thread without strands; the state the tests read and change is
// guarded by one mutex.
#include "obsws/testing/fake_obs.h"

#include "common/json.h"
#include "common/testing/slowdown.h"
#include "core/testing/harness.h"
#include "obsws/internal.h"
#include "platform/platform.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace obsws::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kOversize = 9u << 20;

// OBS's close codes and request status codes.
enum : int {
  kDecodeError = 4002,
  kMissingDataField = 4003,
  kInvalidDataFieldType = 4004,
  kUnknownOpCode = 4006,
  kNotIdentified = 4007,
  kAlreadyIdentified = 4008,
  kAuthFailed = 4009,
  kUnsupportedRpc = 4010,
};
enum : int {
  kSuccess = 100,
  kUnknownRequestType = 204,
  kMissingRequestField = 300,
  kInvalidRequestFieldType = 401,
  kRequestFieldEmpty = 403,
  kOutputRunning = 500,
  kOutputNotRunning = 501,
  kResourceNotFound = 600,
  kResourceAlreadyExists = 601,
  kInvalidInputKind = 605,
  kResourceCreationFailed = 700,
};

std::string randomBase64() {
  unsigned char b[32];
  RAND_bytes(b, sizeof b);
  std::string out(44, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b, sizeof b);
  return out;
}

// reply is one request's outcome.
struct reply {
  int code = kSuccess;
  std::string comment;
  json data;  // sent when an object
};

reply fail(int code, std::string comment = {}) { return {code, std::move(comment), json()}; }

// field checks a required request field the way OBS does.
std::optional<reply> field(const json& data, const char* key, json::value_t want) {
  const json* v = data.is_object() && data.contains(key) ? &data.at(key) : nullptr;
  if (!v || v->is_null()) return fail(kMissingRequestField, std::string("Your request is missing the `") + key + "` field.");
  if (v->type() != want && !(want == json::value_t::number_integer && v->is_number_integer())) {
    return fail(kInvalidRequestFieldType, std::string("The field value of `") + key + "` has the wrong type.");
  }
  return std::nullopt;
}

std::string textOf(const beast::flat_buffer& b) { return {static_cast<const char*>(b.data().data()), b.size()}; }

}  // namespace

struct conn;

struct FakeOBS::impl {
  explicit impl(FakeOptions o) : opt(std::move(o)), state(opt.State) {}

  // on runs f on the server's thread and waits for it.
  template <typename F>
  auto on(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(ioc, [&task] { task(); });
    return fut.get();
  }

  bool listen(int want);        // server thread
  void dropAll();               // server thread
  awaitable<void> accept(std::shared_ptr<tcp::acceptor> a);
  reply handle(const std::string& type, const json& data);  // server thread
  void stopStream();            // server thread

  void log(int c, bool in, std::string text, bool closed = false) {
    std::lock_guard lk(mu);
    frames.push_back({c, in, std::move(text), closed});
    cv.notify_all();
  }

  const FakeOptions opt;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  FakeState state;
  FakeFaults faults;
  std::vector<FakeFrame> frames;
  std::vector<FakeHandshake> handshakes;
  int conns = 0;
  int port = 0;
  bool v6 = false;

  // Server thread only.
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::map<int, std::weak_ptr<conn>> live;
  common::testing::TempDir dir{"zd-fakeobs"};
  std::unique_ptr<core::testing::Child> ffmpeg;
  std::vector<std::unique_ptr<core::testing::Child>> stopped;  // reaped when the server goes
};

struct conn : std::enable_shared_from_this<conn> {
  conn(tcp::socket s, FakeOBS::impl* o, int n) : ws(std::move(s)), obs(o), id(n) {}

  awaitable<void> run();
  awaitable<void> request(json d);
  awaitable<void> writer();
  void send(std::string text);
  void closeWith(int code, std::string reason);
  void drop() {
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }
  // identify checks an Identify as OBS does; 0 when it passes.
  int identify(const internal::Envelope& env);
  int message(const std::string& text);
  void answer(std::string msg);

  websocket::stream<tcp::socket> ws;
  FakeOBS::impl* const obs;
  const int id;
  std::string challenge = randomBase64();
  bool identified = false;
  // The write queue: a message, or a close frame when code is set.
  struct item {
    std::string text;
    int code = 0;
  };
  std::deque<item> out;
  bool writing = false;
  std::vector<std::string> held;
};

void conn::send(std::string text) {
  out.push_back({std::move(text), 0});
  if (writing) return;
  writing = true;
  asio::co_spawn(ws.get_executor(), shared_from_this()->writer(), asio::detached);
}

void conn::closeWith(int code, std::string reason) {
  out.push_back({std::move(reason), code});
  if (writing) return;
  writing = true;
  asio::co_spawn(ws.get_executor(), shared_from_this()->writer(), asio::detached);
}

awaitable<void> conn::writer() {
  auto self = shared_from_this();
  while (!out.empty()) {
    item it = std::move(out.front());
    out.pop_front();
    if (it.code != 0) {
      obs->log(id, false, "close " + std::to_string(it.code) + " " + it.text);
      websocket::close_reason cr(static_cast<websocket::close_code>(it.code), it.text);
      co_await ws.async_close(cr, tuple);
      drop();
      break;
    }
    obs->log(id, false, it.text.size() >= kOversize ? "<" + std::to_string(it.text.size()) + " bytes>" : it.text);
    auto [ec, n] = co_await ws.async_write(asio::buffer(it.text), tuple);
    if (ec) break;
  }
  out.clear();
  writing = false;
}

awaitable<void> conn::run() {
  auto self = shared_from_this();
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(0);
  if (auto [ec, n] = co_await http::async_read(ws.next_layer(), buf, parser, tuple); ec) co_return;
  req = parser.release();
  {
    std::lock_guard lk(obs->mu);
    obs->handshakes.push_back({id, std::string(req[http::field::host]),
                               std::string(req[http::field::sec_websocket_protocol]),
                               std::string(req[http::field::sec_websocket_extensions])});
  }
  ws.read_message_max(1u << 20);
  if (auto [ec] = co_await ws.async_accept(req, tuple); ec) co_return;

  FakeFaults f;
  {
    std::lock_guard lk(obs->mu);
    f = obs->faults;
  }
  if (!f.Hello.empty()) {
    send(f.Hello);
  } else if (!f.NoHello) {
    json d{{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}};
    if (!obs->opt.Password.empty()) d["authentication"] = {{"challenge", challenge}, {"salt", obs->opt.Salt}};
    send(common::WriteJSON(json{{"op", 0}, {"d", std::move(d)}}, -1));
  }
  int requests = 0;
  for (;;) {
    if (requests == f.StopReadingAfter) {
      // Leave the client's bytes in the socket until it goes.
      asio::steady_timer t(ws.get_executor());
      while (beast::get_lowest_layer(ws).is_open()) {
        t.expires_after(std::chrono::milliseconds(50));
        co_await t.async_wait(tuple);
      }
      break;
    }
    buf.consume(buf.size());
    auto [ec, n] = co_await ws.async_read(buf, tuple);
    if (ec) break;
    std::string text = textOf(buf);
    obs->log(id, true, text);
    if (f.NoHello || f.SilentAfterHello) continue;
    if (!ws.got_text()) {
      closeWith(kDecodeError, "Your session encoding is set to Json, but a binary message was received.");
      continue;
    }
    const bool wasIdentified = identified;
    if (int code = message(text)) closeWith(code, "refused");
    if (wasIdentified) ++requests;
  }
  drop();
  obs->log(id, false, "", true);
}

// message handles one incoming message; a close code refuses it.
int conn::message(const std::string& text) {
  json doc;
  if (common::ParseJSON(text, doc) || !doc.is_object()) return kDecodeError;
  if (!doc.contains("op") || !doc["op"].is_number()) return kUnknownOpCode;
  const json d = doc.contains("d") ? doc["d"] : json();
  if (d.is_null()) return kMissingDataField;
  if (!d.is_object()) return kInvalidDataFieldType;
  const auto op = doc["op"].get<double>();
  if (!identified && op != 1) return kNotIdentified;
  if (op == 1) {
    if (identified) return kAlreadyIdentified;
    internal::Envelope env{1, d};
    if (int code = identify(env)) return code;
    identified = true;
    send(common::WriteJSON(json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}}, -1));
    return 0;
  }
  if (op == 6) {
    if (!d.contains("requestId")) return kMissingDataField;
    if (!d.contains("requestType")) return kMissingDataField;
    if (!d["requestType"].is_string()) return kInvalidDataFieldType;
    asio::co_spawn(ws.get_executor(), shared_from_this()->request(d), asio::detached);
    return 0;
  }
  return kUnknownOpCode;
}

int conn::identify(const internal::Envelope& env) {
  const json& d = env.D;
  if (!obs->opt.Password.empty()) {
    if (!d.contains("authentication") || !d["authentication"].is_string()) return kAuthFailed;
    if (d["authentication"].get<std::string>() != internal::AuthString(obs->opt.Password, obs->opt.Salt, challenge)) {
      return kAuthFailed;
    }
  }
  if (!d.contains("rpcVersion")) return kMissingDataField;
  if (!d["rpcVersion"].is_number_unsigned()) return kInvalidDataFieldType;
  if (d["rpcVersion"].get<std::uint64_t>() != 1) return kUnsupportedRpc;
  if (d.contains("eventSubscriptions") && !d["eventSubscriptions"].is_number_unsigned()) return kInvalidDataFieldType;
  return 0;
}

awaitable<void> conn::request(json d) {
  auto self = shared_from_this();
  const std::string type = d["requestType"].get<std::string>();
  const json data = d.contains("requestData") ? d["requestData"] : json();
  std::chrono::milliseconds delay{0}, late{0};
  std::optional<std::pair<int, std::string>> forced;
  {
    std::lock_guard lk(obs->mu);
    if (auto it = obs->faults.Delay.find(type); it != obs->faults.Delay.end()) delay = it->second;
    if (auto it = obs->faults.Late.find(type); it != obs->faults.Late.end()) late = it->second;
    if (auto it = obs->faults.Fail.find(type); it != obs->faults.Fail.end()) forced = it->second;
  }
  asio::steady_timer timer(ws.get_executor());
  if (delay.count() > 0) {
    timer.expires_after(delay);
    co_await timer.async_wait(tuple);
  }
  reply r = forced ? fail(forced->first, forced->second) : obs->handle(type, data);
  if (late.count() > 0) {
    timer.expires_after(late);
    co_await timer.async_wait(tuple);
  }
  json rd{{"requestType", type}, {"requestId", d["requestId"]}};
  rd["requestStatus"] = {{"result", r.code == kSuccess}, {"code", r.code}};
  if (!r.comment.empty()) rd["requestStatus"]["comment"] = r.comment;
  if (r.data.is_object()) rd["responseData"] = r.data;
  answer(common::WriteJSON(json{{"op", 7}, {"d", std::move(rd)}}, -1));
}

// answer sends a reply through the faults that touch replies.
void conn::answer(std::string msg) {
  FakeFaults f;
  {
    std::lock_guard lk(obs->mu);
    f = obs->faults;
    obs->faults.Garbage = FakeFaults::Garbage::None;
  }
  if (f.Garbage == FakeFaults::Garbage::NotJSON) return send("this is not json {");
  if (f.Garbage == FakeFaults::Garbage::Oversize) return send("\"" + std::string(kOversize, 'x') + "\"");
  if (f.Interleave) {
    send(R"({"op":5,"d":{"eventType":"CurrentProgramSceneChanged","eventIntent":4,"eventData":{"sceneName":"Scene"}}})");
    send(R"({"op":7,"d":{"requestType":"GetVersion","requestId":"999","requestStatus":{"result":true,"code":100}}})");
  }
  if (f.HoldReplies <= 0) return send(std::move(msg));
  held.push_back(std::move(msg));
  if (static_cast<int>(held.size()) < f.HoldReplies) return;
  if (f.DropHeld) {
    obs->log(id, false, "drop");
    drop();
    return;
  }
  for (auto it = held.rbegin(); it != held.rend(); ++it) send(std::move(*it));
  held.clear();
}

reply FakeOBS::impl::handle(const std::string& type, const json& data) {
  std::lock_guard lk(mu);
  if (ffmpeg && !ffmpeg->Running()) {
    // The stream process ended: OBS's output stopped.
    stopped.push_back(std::move(ffmpeg));
    state.Streaming = false;
  }
  auto inputNamed = [&](const std::string& name) -> FakeInput* {
    if (faults.Vanished.count(name)) return nullptr;
    for (auto& in : state.Inputs) {
      if (in.Name == name) return &in;
    }
    return nullptr;
  };

  if (type == "GetVersion") {
    return {kSuccess, "",
            json{{"obsVersion", state.Version},
                 {"obsWebSocketVersion", "5.1.0"},
                 {"rpcVersion", 1},
                 {"availableRequests",
                  {"GetVersion", "GetStreamServiceSettings", "SetStreamServiceSettings", "GetStreamStatus",
                   "StartStream", "StopStream", "GetCurrentProgramScene", "GetInputList", "GetInputSettings",
                   "CreateInput"}},
                 {"supportedImageFormats", json::array()},
                 {"platform", "linux"},
                 {"platformDescription", "fake"}}};
  }
  if (type == "GetStreamServiceSettings") return {kSuccess, "", ToJSON(state.Service)};
  if (type == "SetStreamServiceSettings") {
    // As OBS does it: refused while streaming; settings for the type OBS
    // has are merged into its settings, key by key at the top level; another
    // type replaces the service and must be one OBS knows.
    if (state.Streaming) return fail(kOutputRunning, "You cannot change stream service settings while streaming.");
    if (auto r = field(data, "streamServiceType", json::value_t::string)) return *r;
    if (auto r = field(data, "streamServiceSettings", json::value_t::object)) return *r;
    if (data["streamServiceSettings"].empty()) {
      return fail(kRequestFieldEmpty, "The parameter `streamServiceSettings` must not be empty.");
    }
    const std::string t = data["streamServiceType"].get<std::string>();
    if (t != state.Service.Type && t != "rtmp_common" && t != "rtmp_custom") {
      return fail(kResourceCreationFailed,
                  "Failed to create the stream service with the requested streamServiceType. It may be an invalid type.");
    }
    const json oldServer = state.Service.Settings.value("server", json());
    if (t == state.Service.Type) {
      for (const auto& [k, v] : data["streamServiceSettings"].items()) state.Service.Settings[k] = v;
    } else {
      state.Service.Type = t;
      state.Service.Settings = data["streamServiceSettings"];
    }
    if (faults.KeepOldServerOnce) {
      faults.KeepOldServerOnce = false;
      if (!oldServer.is_null()) state.Service.Settings["server"] = oldServer;
    }
    state.Service.Settings = internal::Canonical(state.Service.Settings);
    return {};
  }
  if (type == "GetStreamStatus") {
    return {kSuccess, "",
            json{{"outputActive", state.Streaming},
                 {"outputReconnecting", false},
                 {"outputTimecode", "00:00:00.000"},
                 {"outputDuration", 0},
                 {"outputCongestion", 0},
                 {"outputBytes", 0},
                 {"outputSkippedFrames", 0},
                 {"outputTotalFrames", 0}}};
  }
  if (type == "StartStream") {
    if (state.Streaming) return fail(kOutputRunning);
    state.Streaming = true;
    if (opt.FFmpeg) {
      const std::string url = platform::JoinKey(ServiceServer(state.Service), state.Service.Settings.value("key", ""));
      ffmpeg = std::make_unique<core::testing::Child>(
          std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-loglevel", "warning", "-re",
                                   "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000", "-c:v", "libx264", "-preset", "ultrafast",
                                   "-tune", "zerolatency", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f",
                                   "flv", url},
          dir.path() / "ffmpeg.log");
    }
    return {};
  }
  if (type == "StopStream") {
    if (!state.Streaming) return fail(kOutputNotRunning);
    stopStream();
    return {};
  }
  if (type == "GetCurrentProgramScene") return {kSuccess, "", json{{"currentProgramSceneName", state.Scene}}};
  if (type == "GetInputList") {
    std::string kind;
    if (data.is_object() && data.contains("inputKind") && data["inputKind"].is_string()) kind = data["inputKind"];
    json list = json::array();
    for (const auto& in : state.Inputs) {
      if (!kind.empty() && in.Kind != kind) continue;
      list.push_back({{"inputKind", in.Kind}, {"inputName", in.Name}, {"unversionedInputKind", in.Kind}});
    }
    return {kSuccess, "", json{{"inputs", std::move(list)}}};
  }
  if (type == "GetInputSettings") {
    if (auto r = field(data, "inputName", json::value_t::string)) return *r;
    const FakeInput* in = inputNamed(data["inputName"].get<std::string>());
    if (!in) return fail(kResourceNotFound, "No source was found by the name of `" + data["inputName"].get<std::string>() + "`.");
    return {kSuccess, "", json{{"inputSettings", in->Settings}, {"inputKind", in->Kind}}};
  }
  if (type == "CreateInput") {
    for (const char* k : {"sceneName", "inputName", "inputKind"}) {
      if (auto r = field(data, k, json::value_t::string)) return *r;
    }
    const std::string scene = data["sceneName"], name = data["inputName"], kind = data["inputKind"];
    if (std::find(state.Scenes.begin(), state.Scenes.end(), scene) == state.Scenes.end()) {
      return fail(kResourceNotFound, "No scene was found by the name of `" + scene + "`.");
    }
    for (const auto& in : state.Inputs) {
      if (in.Name == name) return fail(kResourceAlreadyExists, "A source already exists by that input name.");
    }
    static const std::set<std::string> kinds{"browser_source", "image_source", "color_source_v3",
                                             "text_ft2_source_v2", "ffmpeg_source"};
    if (!kinds.count(kind) || (kind == "browser_source" && faults.NoBrowserSource)) {
      return fail(kInvalidInputKind,
                  "Your specified input kind is not supported by OBS. Check that your specified kind is properly "
                  "versioned and that any necessary plugins are loaded.");
    }
    json settings = data.contains("inputSettings") && data["inputSettings"].is_object() ? data["inputSettings"]
                                                                                       : json::object();
    state.Inputs.push_back({name, kind, std::move(settings), scene});
    return {kSuccess, "", json{{"sceneItemId", static_cast<int>(state.Inputs.size())}}};
  }
  return fail(kUnknownRequestType, "Your request type is not valid.");
}

// stopStream ends the stream; mu is held.
void FakeOBS::impl::stopStream() {
  state.Streaming = false;
  if (ffmpeg) {
    ffmpeg->Signal(SIGINT);
    stopped.push_back(std::move(ffmpeg));
  }
}

bool FakeOBS::impl::listen(int want) {
  std::vector<std::shared_ptr<tcp::acceptor>> made;
  auto open = [&](const asio::ip::address& addr, int p) -> int {
    auto a = std::make_shared<tcp::acceptor>(ioc);
    tcp::endpoint ep(addr, static_cast<unsigned short>(p));
    error_code ec;
    a->open(ep.protocol(), ec);
    if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && addr.is_v6()) a->set_option(asio::ip::v6_only(true), ec);
    if (!ec) a->bind(ep, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return 0;
    made.push_back(a);
    return a->local_endpoint().port();
  };
  int p = open(asio::ip::make_address("127.0.0.1"), want);
  if (p == 0) return false;
  bool six = open(asio::ip::make_address("::1"), p) != 0;
  {
    std::lock_guard lk(mu);
    port = p;
    v6 = six;
  }
  for (auto& a : made) asio::co_spawn(ioc, accept(a), asio::detached);
  acceptors = std::move(made);
  return true;
}

awaitable<void> FakeOBS::impl::accept(std::shared_ptr<tcp::acceptor> a) {
  for (;;) {
    auto [ec, sock] = co_await a->async_accept(tuple);
    if (ec) co_return;
    int n;
    {
      std::lock_guard lk(mu);
      n = ++conns;
    }
    auto c = std::make_shared<conn>(std::move(sock), this, n);
    live[n] = c;
    asio::co_spawn(ioc, c->run(), [this, n](std::exception_ptr) { live.erase(n); });
  }
}

void FakeOBS::impl::dropAll() {
  for (auto& a : acceptors) {
    error_code ignored;
    a->close(ignored);
  }
  acceptors.clear();
  for (auto& [n, w] : live) {
    if (auto c = w.lock()) c->drop();
  }
  std::lock_guard lk(mu);
  if (ffmpeg) ffmpeg->Signal(SIGKILL);
  stopStream();
}

FakeOBS::FakeOBS(FakeOptions opt) : impl_(std::make_shared<impl>(std::move(opt))) {
  impl_->thread = std::thread([i = impl_.get()] { i->ioc.run(); });
}

FakeOBS::~FakeOBS() {
  impl_->on([i = impl_.get()] { i->dropAll(); });
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->thread.join();
}

bool FakeOBS::Start(int port) {
  return impl_->on([i = impl_.get(), port] { return i->listen(port); });
}

int FakeOBS::Port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->port;
}

bool FakeOBS::HasIPv6() const {
  std::lock_guard lk(impl_->mu);
  return impl_->v6;
}

void FakeOBS::Crash() {
  impl_->on([i = impl_.get()] { i->dropAll(); });
}

bool FakeOBS::Restart() {
  return impl_->on([i = impl_.get()] { return i->listen(i->port); });
}

FakeState FakeOBS::State() const {
  std::lock_guard lk(impl_->mu);
  return impl_->state;
}

void FakeOBS::Update(const std::function<void(FakeState&)>& change) {
  std::lock_guard lk(impl_->mu);
  change(impl_->state);
}

void FakeOBS::SetFaults(FakeFaults f) {
  std::lock_guard lk(impl_->mu);
  impl_->faults = std::move(f);
}

std::vector<FakeFrame> FakeOBS::Frames() const {
  std::lock_guard lk(impl_->mu);
  return impl_->frames;
}

std::vector<json> FakeOBS::Requests() const {
  std::vector<json> out;
  for (const auto& f : Frames()) {
    json doc;
    if (!f.In || common::ParseJSON(f.Text, doc) || !doc.is_object()) continue;
    if (doc.value("op", 0) == 6 && doc.contains("d")) out.push_back(doc["d"]);
  }
  return out;
}

std::vector<FakeHandshake> FakeOBS::Handshakes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->handshakes;
}

int FakeOBS::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns;
}

bool FakeOBS::WaitFor(const std::function<bool(const std::vector<FakeFrame>&)>& pred,
                      std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, common::testing::Scaled(limit), [&] { return pred(impl_->frames); });
}

std::string FakeOBS::FFmpegLog() const { return common::testing::ReadFile(impl_->dir.path() / "ffmpeg.log"); }

void ExpectStreamServiceAsOBS(Runner& r, const Client& c) {
  auto ctx = [] { return Context(Clock::now() + std::chrono::seconds(10)); };
  const std::string server = "rtmp://127.0.0.1:9/app";
  struct Step {
    const char* what;
    StreamService send;
    int code;                   // 0: taken
    const char* type;           // what OBS has afterwards
    std::vector<std::string> has, lacks;  // setting keys
  } steps[] = {
      {"a listed service", {"rtmp_common", {{"service", "Twitch"}, {"server", "auto"}, {"key", "k1"}}}, 0,
       "rtmp_common", {"service", "key"}, {}},
      {"a custom server on it, merged", {"rtmp_common", {{"server", server}, {"using_custom_server", true}}}, 0,
       "rtmp_common", {"service", "key", "using_custom_server"}, {}},
      {"the first settings again: nothing goes",
       {"rtmp_common", {{"service", "Twitch"}, {"server", "auto"}, {"key", "k1"}}}, 0, "rtmp_common",
       {"using_custom_server"}, {}},
      {"another type replaces", {"rtmp_custom", {{"server", server}}}, 0, "rtmp_custom", {"server"},
       {"service", "key", "using_custom_server"}},
      {"empty settings", {"rtmp_custom", json::object()}, 403, "rtmp_custom", {"server"}, {}},
      {"an unknown type", {"no_such_service", {{"server", server}}}, 700, "rtmp_custom", {"server"}, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const Error err = r.Run(c.SetStreamService(ctx(), s.send));
    if (s.code == 0) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(RequestCode(err), s.code) << err.Message();
    }
    auto [now, gerr] = r.Run(c.GetStreamService(ctx()));
    ASSERT_FALSE(gerr) << gerr.Message();
    EXPECT_EQ(now.Type, s.type);
    for (const auto& k : s.has) EXPECT_TRUE(now.Settings.contains(k)) << k << " in " << now.Settings.dump();
    for (const auto& k : s.lacks) EXPECT_FALSE(now.Settings.contains(k)) << k << " in " << now.Settings.dump();
  }
}

// ---- RawClient ----

struct RawClient::impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buf;
  bool reading = false;
  bool readDone = false;
  error_code readErr;
  bool ended = false;

  // run runs the loop until done() or the limit.
  bool run(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    ioc.restart();
    const auto end = Clock::now() + common::testing::Scaled(limit);
    while (!done() && Clock::now() < end) {
      if (ioc.stopped()) ioc.restart();
      ioc.run_one_until(end);
    }
    return done();
  }
};

RawClient::RawClient() : impl_(std::make_unique<impl>()) {}
RawClient::~RawClient() {
  error_code ignored;
  beast::get_lowest_layer(impl_->ws).close(ignored);
}

bool RawClient::Connect(const std::string& host, int port) {
  bool done = false;
  error_code result;
  tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(port));
  beast::get_lowest_layer(impl_->ws).async_connect(ep, [&](error_code ec) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    std::string h = (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
    impl_->ws.async_handshake(h, "/", [&](error_code hec) {
      result = hec;
      done = true;
    });
  });
  if (!impl_->run([&] { return done; }, std::chrono::seconds(5))) {
    error_code ignored;
    beast::get_lowest_layer(impl_->ws).close(ignored);
    impl_->run([&] { return done; }, std::chrono::seconds(5));
    return false;
  }
  return !result;
}

bool RawClient::Send(const std::string& text) {
  bool done = false;
  error_code result;
  impl_->ws.async_write(asio::buffer(text), [&](error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  impl_->run([&] { return done; }, std::chrono::seconds(5));
  return done && !result;
}

std::optional<std::string> RawClient::Read(std::chrono::milliseconds limit) {
  if (impl_->ended) return std::nullopt;
  if (!impl_->reading) {
    impl_->reading = true;
    impl_->readDone = false;
    impl_->buf.consume(impl_->buf.size());
    impl_->ws.async_read(impl_->buf, [i = impl_.get()](error_code ec, std::size_t) {
      i->readErr = ec;
      i->readDone = true;
    });
  }
  if (!impl_->run([&] { return impl_->readDone; }, limit)) return std::nullopt;
  impl_->reading = false;
  if (impl_->readErr) {
    impl_->ended = true;
    return std::nullopt;
  }
  return textOf(impl_->buf);
}

int RawClient::CloseCode() const { return impl_->ended ? impl_->ws.reason().code : 0; }

}  // namespace obsws::testing
