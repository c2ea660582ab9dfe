// Package testing holds FakeOBS, a test peer that speaks OBS's WebSocket
// protocol (obs-websocket 5.1.0 in OBS 29.0.2) the way OBS does, with
// settable state, a log of every frame and faults to switch on.
//
//   obsws::testing::FakeOBS obs({.Password = "pw"});
//   ASSERT_TRUE(obs.Start());                       // 127.0.0.1 and ::1, one free port
//   obs.Update([](auto& s) { s.Streaming = true; });
//   obs.SetFaults({.Fail = {{"StartStream", {500, ""}}}});
//   ... dial 127.0.0.1:obs.Port() with "pw" ...
//   for (const auto& r : obs.Requests()) ...       // each request's d, in arrival order
//   obs.Crash();                                    // connections dropped, nothing listens
//   obs.Restart();                                  // the same port again
//
// Requests answered: GetVersion, GetStreamServiceSettings,
// SetStreamServiceSettings (500 while streaming, 403 for empty settings;
// merged key by key into the settings for the same type, so no key goes;
// replacing them for another type, 700 for a type OBS 29 does not have),
// GetStreamStatus, StartStream and StopStream
// (500 when already on, 501 when already off), GetCurrentProgramScene,
// GetInputList, GetInputSettings (600 for an unknown input), CreateInput
// (600 unknown scene, 601 name taken, 605 unknown input kind); any other
// type gets 204, a missing field 300. Identify is checked as OBS checks
// it: another message first closes with 4007, rpcVersion other than 1 with
// 4010, missing or wrong authentication with 4009, a message that does not
// decode with 4002.
//
// With FFmpeg set, StartStream runs ffmpeg (a test picture and tone, at
// real time) to the service's server and key until StopStream, Crash or
// the end of ffmpeg, so a stream switch reaches a real RTMP server.
//
// The server runs on a thread of its own; every method may be called from
// any thread. fake_obs (the program) runs one and prints its port.
#pragma once

#include "obsws/obsws.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace obsws::testing {

using json = nlohmann::ordered_json;

struct FakeInput {
  std::string Name;
  std::string Kind;  // "browser_source", "image_source", ...
  json Settings = json::object();
  std::string Scene = "Scene";
};

// FakeState is what OBS holds. The default is a fresh OBS: Twitch by
// service name, not streaming, one scene "Scene", no inputs.
struct FakeState {
  StreamService Service{"rtmp_common", json{{"server", "auto"}, {"service", "Twitch"}}};
  bool Streaming = false;
  std::string Scene = "Scene";
  std::vector<std::string> Scenes{"Scene"};
  std::vector<FakeInput> Inputs{};
  std::string Version = "29.0.2";
};

// FakeFaults are what the server does wrong; the defaults do nothing. The
// first four are read when a connection opens, the rest at each request.
struct FakeFaults {
  bool NoHello = false;           // accept the WebSocket connection, send nothing
  std::string Hello{};            // sent in place of the Hello when not empty
  bool SilentAfterHello = false;  // send Hello, then answer nothing at all
  int StopReadingAfter = -1;      // read nothing more after this many requests
  std::map<std::string, std::chrono::milliseconds> Delay{};  // request type: wait before doing it
  std::map<std::string, std::chrono::milliseconds> Late{};   // request type: wait after doing it, before replying
  // Fail answers the request type with this code and comment instead.
  std::map<std::string, std::pair<int, std::string>> Fail{};
  // Vanished inputs are listed by GetInputList but unknown to every other
  // request (600), as when one is removed between the two.
  std::set<std::string> Vanished{};
  bool Interleave = false;  // before every reply, an event (op 5) and a reply for id "999"
  // Garbage replaces the next reply with a text that is not JSON, or with
  // a 9 MiB message.
  enum class Garbage { None, NotJSON, Oversize } Garbage = Garbage::None;
  // HoldReplies keeps replies until this many wait on a connection, then
  // sends them newest first; with DropHeld the connection is dropped
  // instead.
  int HoldReplies = 0;
  bool DropHeld = false;
  bool KeepOldServerOnce = false;  // the next SetStreamServiceSettings keeps the old server
  bool NoBrowserSource = false;    // "browser_source" is an unknown kind (605), as in Debian's OBS
};

struct FakeOptions {
  std::string Password{};  // empty: no authentication
  std::string Salt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
  bool FFmpeg = false;
  FakeState State{};
};

// FakeFrame is one whole message on the wire, or the end of a connection
// (Closed). Conn numbers connections from 1 in the order they were
// accepted.
struct FakeFrame {
  int Conn = 0;
  bool In = false;  // sent by the client
  std::string Text;
  bool Closed = false;
};

// FakeHandshake is what a client's upgrade request carried.
struct FakeHandshake {
  int Conn = 0;
  std::string Host;
  std::string Protocol;    // Sec-WebSocket-Protocol
  std::string Extensions;  // Sec-WebSocket-Extensions
};

class FakeOBS {
 public:
  explicit FakeOBS(FakeOptions opt = {});
  ~FakeOBS();
  FakeOBS(const FakeOBS&) = delete;
  FakeOBS& operator=(const FakeOBS&) = delete;

  // Start listens on 127.0.0.1 and, when the machine has it, on ::1 with
  // the same port (port 0: a free one).
  bool Start(int port = 0);
  int Port() const;
  bool HasIPv6() const;
  // Crash drops every connection and the listeners at once, as a crashed
  // OBS would; the stream stops. Restart listens on the same port again
  // with the state kept.
  void Crash();
  bool Restart();

  FakeState State() const;
  void Update(const std::function<void(FakeState&)>& change);
  void SetFaults(FakeFaults f);

  std::vector<FakeFrame> Frames() const;
  // Requests gives the d of every request (op 6) received, in order.
  std::vector<json> Requests() const;
  std::vector<FakeHandshake> Handshakes() const;
  // Connections counts the WebSocket connections accepted so far.
  int Connections() const;
  // WaitFor waits until pred holds for the frames, at most `limit`.
  bool WaitFor(const std::function<bool(const std::vector<FakeFrame>&)>& pred, std::chrono::milliseconds limit) const;

  // FFmpegLog is the last stream process's standard error.
  std::string FFmpegLog() const;

  struct impl;

 private:
  std::shared_ptr<impl> impl_;
};

// Runner runs an io_context on threads of its own, for calling the client
// from a test's thread. Clients must be closed or gone before it goes.
//
//   Runner r(2);
//   auto [c, err] = r.Run(obsws::Dial(ctx, "127.0.0.1", obs.Port(), ""));
//   auto [live, serr] = r.Run(c.Streaming(ctx));
class Runner {
 public:
  explicit Runner(int threads = 1) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Runner() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  boost::asio::io_context& IOContext() { return ioc_; }
  // Spawn starts a coroutine; its future holds the result.
  template <typename T>
  std::future<T> Spawn(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(ioc_, std::move(a), boost::asio::use_future);
  }
  template <typename T>
  T Run(boost::asio::awaitable<T> a) {
    return Spawn(std::move(a)).get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
};

// PublishRecorder is a local RTMP input (relay::IngestServer on
// 127.0.0.1, a free port) that accepts every publish and counts its tags,
// to see where a stream started through OBS lands.
//
//   PublishRecorder rec;
//   ASSERT_TRUE(rec.Start());
//   ... point OBS at rec.Server("twitch") with key "k", start the stream ...
//   EXPECT_TRUE(rec.WaitFor([](const auto& ps) { return !ps.empty() && ps[0].Tags > 0; }, 10s));
class PublishRecorder {
 public:
  struct Publish {
    std::string App;
    std::string Key;
    int Tags = 0;
    bool Ended = false;
  };

  PublishRecorder();
  ~PublishRecorder();
  PublishRecorder(const PublishRecorder&) = delete;
  PublishRecorder& operator=(const PublishRecorder&) = delete;

  bool Start();
  int Port() const;
  // Server is rtmp://127.0.0.1:<port>/<app>.
  std::string Server(const std::string& app) const;
  std::vector<Publish> Publishes() const;
  bool WaitFor(const std::function<bool(const std::vector<Publish>&)>& pred, std::chrono::milliseconds limit) const;

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

// ExpectStreamServiceAsOBS sends the stream-service requests whose outcome
// OBS 29 fixes over c, which must not be streaming, and checks the
// outcomes: settings for the type OBS has are merged key by key (a key
// sent before stays), another type replaces them, empty settings (403)
// and a type OBS does not have (700) are refused. The same steps run
// against FakeOBS and against the real OBS, so the two cannot drift. OBS
// is left with an rtmp_custom service.
void ExpectStreamServiceAsOBS(Runner& r, const Client& c);

// ReadLine reads the first line a child process prints (without its line
// break), waiting at most `limit`.
std::string ReadLine(int fd, std::chrono::milliseconds limit);

// RawClient is a bare WebSocket client for checking what a server does
// with messages our client never sends. Every wait is bounded.
class RawClient {
 public:
  RawClient();
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connect(const std::string& host, int port);
  bool Send(const std::string& text);
  // Read gives the next message; nullopt when the connection ended (then
  // CloseCode holds the peer's close code, 0 for none) or at the limit.
  std::optional<std::string> Read(std::chrono::milliseconds limit = std::chrono::seconds(5));
  int CloseCode() const;

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace obsws::testing
