// The client against FakeOBS, on an io_context run by two threads.
#include "obsws/obsws.h"
#include "obsws/testing/fake_obs.h"

#include "common/testing/slowdown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace obsws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeFaults;
using testing::FakeFrame;
using testing::FakeOBS;
using testing::FakeOptions;
using json = nlohmann::ordered_json;

class ClientTest : public ::testing::Test {
 protected:
  template <typename T>
  T Run(asio::awaitable<T> a) {
    return runner_.Run(std::move(a));
  }
  template <typename T>
  std::future<T> Spawn(asio::awaitable<T> a) {
    return runner_.Spawn(std::move(a));
  }
  std::pair<Client, Error> DialObs(const FakeOBS& obs, const std::string& pw = "", std::string host = "127.0.0.1",
                                   std::chrono::milliseconds limit = 5s) {
    return Run(Dial(Context(Clock::now() + limit), std::move(host), obs.Port(), pw));
  }
  static Context Ctx(std::chrono::milliseconds limit = 20s) { return Context(Clock::now() + limit); }

  testing::Runner runner_{2};
};

// Identify gives the d of each Identify the server received.
std::vector<json> Identifies(const FakeOBS& obs) {
  std::vector<json> out;
  for (const auto& f : obs.Frames()) {
    json doc = json::parse(f.Text, nullptr, false);
    if (f.In && doc.is_object() && doc.value("op", -1) == 1) out.push_back(doc["d"]);
  }
  return out;
}

bool ClosedSeen(const FakeOBS& obs) {
  return obs.WaitFor(
      [](const auto& frames) {
        return std::any_of(frames.begin(), frames.end(), [](const auto& f) { return f.Closed; });
      },
      3s);
}

// Asked counts the requests of type that OBS has received.
std::size_t Asked(const std::vector<FakeFrame>& frames, const std::string& type) {
  std::size_t n = 0;
  for (const auto& f : frames) {
    json doc = json::parse(f.Text, nullptr, false);
    if (!f.In || !doc.is_object() || doc.value("op", -1) != 6 || !doc.contains("d") || !doc["d"].is_object()) continue;
    if (doc["d"].value("requestType", "") == type) ++n;
  }
  return n;
}

// WaitAsked waits until OBS has received n requests of type in all.
bool WaitAsked(const FakeOBS& obs, const std::string& type, std::size_t n) {
  return obs.WaitFor([&](const auto& frames) { return Asked(frames, type) >= n; }, 5s);
}

TEST_F(ClientTest, Dial) {
  struct Case {
    const char* name;
    std::string serverPassword;
    FakeFaults faults;
    std::string password;
    std::chrono::milliseconds limit;
    const char* want;  // the error's text; empty: connected
  } cases[] = {
      {"nothing asked, nothing set", "", {}, "", 5s, ""},
      {"nothing asked, a password set", "", {}, "pw", 5s, ""},
      {"asked, nothing set", "pw", {}, "", 5s, "obs-websocket rejected the password"},
      {"wrong password", "pw", {}, "nope", 5s, "obs-websocket rejected the password"},
      {"right password", "supersecretpassword", {}, "supersecretpassword", 5s, ""},
      {"silent after hello", "", {.SilentAfterHello = true}, "", 1s,
       "OBS WebSocket server not reachable: no answer to identify"},
      {"no hello", "", {.NoHello = true}, "", 1s, "OBS WebSocket server not reachable: no hello"},
      {"hello not JSON", "", {.Hello = "hello"}, "", 5s, "OBS WebSocket server not reachable: no hello"},
      {"identified first", "", {.Hello = R"({"op":2,"d":{"negotiatedRpcVersion":1}})"}, "", 5s,
       "OBS WebSocket server not reachable: no hello"},
      {"hello's d not an object", "", {.Hello = R"({"op":0,"d":"5.1.0"})"}, "", 5s,
       "OBS WebSocket server not reachable: no hello"},
      {"hello with odd fields asks no password", "",
       {.Hello = R"({"op":0,"d":{"obsWebSocketVersion":5,"authentication":{"challenge":1}}})"}, "pw", 5s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOBS obs({.Password = c.serverPassword});
    obs.SetFaults(c.faults);
    ASSERT_TRUE(obs.Start());
    // The dial ends by its own deadline, not by a request's 10 s limit.
    const auto start = Clock::now();
    auto [cl, err] = DialObs(obs, c.password, "127.0.0.1", c.limit);
    EXPECT_LT(Clock::now() - start, c.limit + 4s);
    EXPECT_EQ(err.Message(), c.want);
    const std::vector<json> ids = Identifies(obs);
    if (!*c.want) {
      EXPECT_EQ(cl.OBSVersion(), "29.0.2");
      EXPECT_EQ(cl.WebSocketVersion(), c.faults.Hello.empty() ? "5.1.0" : "");
      ASSERT_EQ(ids.size(), 1u);
      json want{{"rpcVersion", 1}};
      if (!c.serverPassword.empty()) {
        ASSERT_TRUE(ids[0].contains("authentication"));
        want["authentication"] = ids[0]["authentication"];
      }
      want["eventSubscriptions"] = 0;
      EXPECT_EQ(ids[0], want) << ids[0].dump();
      continue;
    }
    EXPECT_TRUE(c.want[0] == 'o' ? err.Is(ErrAuth) : err.Is(ErrUnreachable));
    if (c.serverPassword == "pw" && c.password.empty()) {
      // Refused before anything is sent.
      EXPECT_TRUE(ClosedSeen(obs));
      for (const auto& f : obs.Frames()) EXPECT_FALSE(f.In && !f.Closed) << f.Text;
    }
  }
}

TEST_F(ClientTest, ManyConnectionsAtOnce) {
  FakeOBS obs({.Password = "pw"});
  ASSERT_TRUE(obs.Start());
  std::vector<std::future<std::pair<Client, Error>>> dials;
  for (int i = 0; i < 10; ++i) dials.push_back(Spawn(Dial(Ctx(5s), "127.0.0.1", obs.Port(), "pw")));
  std::vector<Client> clients;
  for (auto& d : dials) {
    auto [c, err] = d.get();
    EXPECT_FALSE(err) << err.Message();
    clients.push_back(std::move(c));
  }
  for (auto& c : clients) EXPECT_EQ(Run(c.CurrentScene(Ctx())).first, "Scene");
  EXPECT_EQ(obs.Connections(), 10);
}

TEST_F(ClientTest, DialNothingListening) {
  FakeOBS obs;
  ASSERT_TRUE(obs.Start());
  obs.Crash();
  auto [cl, err] = DialObs(obs);
  EXPECT_TRUE(err.Is(ErrUnreachable)) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("OBS WebSocket server not reachable: ")) << err.Message();
}

TEST_F(ClientTest, DialHostHeaderAndIPv6) {
  FakeOBS obs;
  ASSERT_TRUE(obs.Start());
  const std::string port = std::to_string(obs.Port());
  {
    auto [cl, err] = DialObs(obs);
    ASSERT_FALSE(err) << err.Message();
  }
  if (obs.HasIPv6()) {
    auto [cl, err] = DialObs(obs, "", "::1");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(cl.OBSVersion(), "29.0.2");
  }
  auto hs = obs.Handshakes();
  ASSERT_GE(hs.size(), 1u);
  EXPECT_EQ(hs[0].Host, "127.0.0.1:" + port);
  if (obs.HasIPv6()) {
    ASSERT_EQ(hs.size(), 2u);
    EXPECT_EQ(hs[1].Host, "[::1]:" + port);
  }
  for (const auto& h : hs) {
    EXPECT_EQ(h.Protocol, "");    // no subprotocol
    EXPECT_EQ(h.Extensions, "");  // no compression
  }
}

TEST_F(ClientTest, RequestIdsAndData) {
  FakeOBS obs;
  ASSERT_TRUE(obs.Start());
  auto [c, err] = DialObs(obs);
  ASSERT_FALSE(err);
  auto [live, lerr] = Run(c.Streaming(Ctx()));
  EXPECT_FALSE(lerr);
  EXPECT_FALSE(live);
  auto [scene, serr] = Run(c.CurrentScene(Ctx()));
  EXPECT_FALSE(serr);
  EXPECT_EQ(scene, "Scene");
  auto reqs = obs.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const char* types[] = {"GetVersion", "GetStreamStatus", "GetCurrentProgramScene"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i]["requestId"], std::to_string(i + 1));
    EXPECT_EQ(reqs[i]["requestType"], types[i]);
    EXPECT_FALSE(reqs[i].contains("requestData")) << reqs[i].dump();
  }
}

// Replies held until all 20 wait, then sent newest first: each caller
// gets its own.
TEST_F(ClientTest, ConcurrentCallsAnsweredInReverse) {
  FakeOBS obs;
  obs.Update([](auto& s) {
    for (int i = 0; i < 20; ++i) {
      s.Inputs.push_back({"in" + std::to_string(i), "browser_source", {{"url", "http://x/" + std::to_string(i)}}});
    }
  });
  ASSERT_TRUE(obs.Start());
  auto [c, err] = DialObs(obs);
  ASSERT_FALSE(err);
  obs.SetFaults({.HoldReplies = 20});
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t, &c = c] {
      std::vector<std::pair<int, std::future<std::pair<json, Error>>>> calls;
      for (int k = 0; k < 5; ++k) {
        int n = t * 5 + k;
        calls.emplace_back(n, Spawn(c.Call(Ctx(), "GetInputSettings", json{{"inputName", "in" + std::to_string(n)}})));
      }
      for (auto& [n, f] : calls) {
        auto [data, e] = f.get();
        if (!e && data["inputSettings"]["url"] == "http://x/" + std::to_string(n)) ++right;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(right, 20);
  std::set<std::string> ids;
  for (const auto& r : obs.Requests()) ids.insert(r["requestId"].get<std::string>());
  EXPECT_EQ(ids.size(), 21u);  // with GetVersion's "1"
}

TEST_F(ClientTest, EventsAndStrangeIdsChangeNothing) {
  FakeOBS obs;
  obs.SetFaults({.Interleave = true});
  ASSERT_TRUE(obs.Start());
  auto [c, err] = DialObs(obs);
  ASSERT_FALSE(err);
  EXPECT_EQ(c.OBSVersion(), "29.0.2");
  for (int i = 0; i < 3; ++i) {
    auto [scene, serr] = Run(c.CurrentScene(Ctx()));
    EXPECT_FALSE(serr) << serr.Message();
    EXPECT_EQ(scene, "Scene");
  }
}

TEST_F(ClientTest, RequestFailures) {
  FakeOBS obs;
  obs.Update([](auto& s) { s.Streaming = true; });
  ASSERT_TRUE(obs.Start());
  auto [c, err] = DialObs(obs);
  ASSERT_FALSE(err);
  Error e = Run(c.StartStream(Ctx()));
  EXPECT_EQ(RequestCode(e), 500);
  EXPECT_EQ(e.Message(), "OBS StartStream failed (500): ");
  EXPECT_FALSE(Run(c.StopStream(Ctx())));
  EXPECT_EQ(RequestCode(Run(c.StopStream(Ctx()))), 501);
  obs.SetFaults({.Fail = {{"GetStreamStatus", {702, "boom"}}}});
  auto [live, lerr] = Run(c.Streaming(Ctx()));
  EXPECT_EQ(lerr.Message(), "OBS GetStreamStatus failed (702): boom");
  auto [data, uerr] = Run(c.Call(Ctx(), "NoSuchRequest"));
  EXPECT_EQ(RequestCode(uerr), 204);
}

TEST_F(ClientTest, SlowReplyTimesOutAndTheNextCallWorks) {
  FakeOBS obs;
  // The reply would come long after the call's 10 s limit.
  obs.SetFaults({.Delay = {{"GetStreamStatus", 30s}}});
  ASSERT_TRUE(obs.Start());
  auto [c, err] = DialObs(obs);
  ASSERT_FALSE(err);
  const auto start = Clock::now();
  auto [live, lerr] = Run(c.Streaming(Context()));
  const auto took = Clock::now() - start;
  EXPECT_TRUE(lerr.Is(ErrTimedOut));
  EXPECT_EQ(lerr.Message(), "OBS GetStreamStatus timed out");
  EXPECT_GE(took, 9900ms);
  EXPECT_LT(took, 20s);
  auto [scene, serr] = Run(c.CurrentScene(Ctx()));
  EXPECT_FALSE(serr) << serr.Message();
  EXPECT_EQ(scene, "Scene");
}

TEST_F(ClientTest, ConnectionLostWhileCallsWait) {
  struct Case {
    const char* name;
    FakeFaults faults;
    int calls;
  } cases[] = {
      {"dropped with two waiting", {.HoldReplies = 2, .DropHeld = true}, 2},
      {"a reply that is not JSON", {.Garbage = FakeFaults::Garbage::NotJSON}, 1},
      {"a 9 MiB reply", {.Garbage = FakeFaults::Garbage::Oversize}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOBS obs;
    ASSERT_TRUE(obs.Start());
    auto [cl, err] = DialObs(obs);
    ASSERT_FALSE(err);
    obs.SetFaults(c.faults);
    std::vector<std::future<std::pair<bool, Error>>> waits;
    for (int i = 0; i < c.calls; ++i) waits.push_back(Spawn(cl.Streaming(Ctx())));
    for (auto& w : waits) {
      ASSERT_EQ(w.wait_for(common::testing::Scaled(10s)), std::future_status::ready);
      Error e = w.get().second;
      EXPECT_TRUE(e.Is(ErrClosed));
      EXPECT_EQ(e.Message(), "OBS closed the connection");
    }
    EXPECT_TRUE(Run(cl.Streaming(Ctx())).second.Is(ErrClosed));
  }
}

// A write that OBS does not take within 5 s closes the connection; the
// call ends then, not at its 10 s limit.
TEST_F(ClientTest, StuckWriteClosesTheConnection) {
  FakeOBS obs;
  obs.SetFaults({.StopReadingAfter = 1});  // GetVersion while dialling
  ASSERT_TRUE(obs.Start());
  auto [c, err] = DialObs(obs);
  ASSERT_FALSE(err);
  StreamService big{"rtmp_custom", {{"server", "rtmp://x/app"}, {"blob", std::string(16u << 20, 'x')}}};
  const auto start = Clock::now();
  Error e = Run(c.SetStreamService(Context(), std::move(big)));
  const auto took = Clock::now() - start;
  EXPECT_TRUE(e);
  // Both limits start once the message is built: the 10 s one did not end it.
  EXPECT_FALSE(e.Is(ErrTimedOut)) << e.Message();
  EXPECT_GE(took, 4900ms);
  EXPECT_TRUE(Run(c.CurrentScene(Ctx())).second);
}

TEST_F(ClientTest, CloseAndContextEndWaitingCalls) {
  FakeOBS obs;
  obs.SetFaults({.Delay = {{"GetStreamStatus", 5s}}});
  ASSERT_TRUE(obs.Start());
  auto [c, err] = DialObs(obs);
  ASSERT_FALSE(err);

  auto stop = common::Signal::Make();
  auto canceled = Spawn(c.Streaming(Context(stop)));
  auto late = Spawn(c.Streaming(Context(Clock::now() + 300ms)));
  EXPECT_TRUE(WaitAsked(obs, "GetStreamStatus", 1));  // a call is waiting for its reply
  stop->Fire();
  ASSERT_EQ(canceled.wait_for(common::testing::Scaled(10s)), std::future_status::ready);
  EXPECT_TRUE(canceled.get().second.Is(relay::ErrCanceled));
  ASSERT_EQ(late.wait_for(common::testing::Scaled(10s)), std::future_status::ready);
  EXPECT_TRUE(late.get().second.Is(relay::ErrDeadlineExceeded));

  const std::size_t asked = Asked(obs.Frames(), "GetStreamStatus");
  auto waiting = Spawn(c.Streaming(Ctx()));
  EXPECT_TRUE(WaitAsked(obs, "GetStreamStatus", asked + 1));  // it waits for its reply
  std::thread([&c = c] { c.Close(); }).join();
  ASSERT_EQ(waiting.wait_for(common::testing::Scaled(10s)), std::future_status::ready);
  EXPECT_TRUE(waiting.get().second.Is(ErrClosed));
  EXPECT_TRUE(Run(c.CurrentScene(Ctx())).second.Is(ErrClosed));
  EXPECT_TRUE(ClosedSeen(obs));
}

TEST_F(ClientTest, StreamService) {
  FakeOBS obs;
  ASSERT_TRUE(obs.Start());
  auto [c, err] = DialObs(obs);
  ASSERT_FALSE(err);
  auto [svc, gerr] = Run(c.GetStreamService(Ctx()));
  ASSERT_FALSE(gerr);
  EXPECT_EQ(svc.Type, "rtmp_common");
  EXPECT_EQ(ServiceName(svc), "Twitch");

  const std::string local = "rtmp://127.0.0.1:1935/twitch";
  ASSERT_FALSE(Run(c.SetStreamService(Ctx(), PointService(svc, local))));
  auto [back, berr] = Run(c.GetStreamService(Ctx()));
  ASSERT_FALSE(berr);
  EXPECT_EQ(ServiceServer(back), local);
  EXPECT_EQ(ServiceName(back), "Twitch");  // merged into the same type

  obs.SetFaults({.KeepOldServerOnce = true});
  ASSERT_FALSE(Run(c.SetStreamService(Ctx(), {"rtmp_common", {{"server", "rtmp://127.0.0.1:1935/b"}}})));
  EXPECT_EQ(ServiceServer(Run(c.GetStreamService(Ctx())).first), local);

  ASSERT_FALSE(Run(c.SetStreamService(Ctx(), {"rtmp_custom", {{"server", "rtmp://x/app"}}})));
  auto [custom, cerr] = Run(c.GetStreamService(Ctx()));
  EXPECT_EQ(custom.Type, "rtmp_custom");
  EXPECT_EQ(ServiceName(custom), "");  // replaced for another type
}

TEST_F(ClientTest, BrowserSources) {
  FakeOBS obs;
  obs.Update([](auto& s) {
    s.Inputs = {{"Overlay", "browser_source", {{"url", "http://127.0.0.1:3333/overlay"}}},
                {"Gone", "browser_source", {{"url", "http://a"}}},
                {"Odd", "browser_source", {{"url", 5}}},
                {"Empty", "browser_source", json::object()},
                {"Logo", "image_source", {{"file", "/x.png"}}}};
  });
  obs.SetFaults({.Vanished = {"Gone"}});
  ASSERT_TRUE(obs.Start());
  auto [c, err] = DialObs(obs);
  ASSERT_FALSE(err);
  auto [urls, berr] = Run(c.BrowserSources(Ctx()));
  ASSERT_FALSE(berr) << berr.Message();
  EXPECT_EQ(urls, (std::map<std::string, std::string>{
                      {"Overlay", "http://127.0.0.1:3333/overlay"}, {"Odd", ""}, {"Empty", ""}}));

  obs.SetFaults({.Fail = {{"GetInputList", {702, "x"}}}});
  EXPECT_EQ(RequestCode(Run(c.BrowserSources(Ctx())).second), 702);
  // A failure that is not OBS's answer ends the operation.
  obs.SetFaults({.Delay = {{"GetInputSettings", 2s}}});
  auto [none, terr] = Run(c.BrowserSources(Ctx(500ms)));
  EXPECT_TRUE(terr.Is(relay::ErrDeadlineExceeded)) << terr.Message();
  EXPECT_TRUE(none.empty());
}

TEST_F(ClientTest, CreateBrowserSource) {
  FakeOBS obs;
  ASSERT_TRUE(obs.Start());
  auto [c, err] = DialObs(obs);
  ASSERT_FALSE(err);
  ASSERT_FALSE(Run(c.CreateBrowserSource(Ctx(), "Scene", "ZentuDelay Overlay", "http://127.0.0.1:3333/overlay")));
  auto st = obs.State();
  ASSERT_EQ(st.Inputs.size(), 1u);
  EXPECT_EQ(st.Inputs[0].Kind, "browser_source");
  EXPECT_EQ(st.Inputs[0].Settings,
            (json{{"url", "http://127.0.0.1:3333/overlay"}, {"width", 1920}, {"height", 1080},
                  {"reroute_audio", false}, {"shutdown", false}, {"restart_when_active", false}}));
  auto create = [&, &c = c](const std::string& scene, const std::string& name) {
    return RequestCode(Run(c.CreateBrowserSource(Ctx(), scene, name, "http://x")));
  };
  EXPECT_EQ(create("Scene", "ZentuDelay Overlay"), 601);
  EXPECT_EQ(create("Nope", "ZentuDelay Overlay 2"), 600);
  obs.SetFaults({.NoBrowserSource = true});
  EXPECT_EQ(create("Scene", "ZentuDelay Overlay 2"), 605);
}

TEST_F(ClientTest, CrashAndRestart) {
  FakeOBS obs;
  ASSERT_TRUE(obs.Start());
  const int port = obs.Port();
  auto [c, err] = DialObs(obs);
  ASSERT_FALSE(err);
  obs.Crash();
  // Either the write fails or the reader has seen the end first.
  EXPECT_TRUE(Run(c.Streaming(Ctx())).second);
  EXPECT_TRUE(DialObs(obs).second.Is(ErrUnreachable));
  ASSERT_TRUE(obs.Restart());
  EXPECT_EQ(obs.Port(), port);
  auto [again, aerr] = DialObs(obs);
  EXPECT_FALSE(aerr) << aerr.Message();
}

}  // namespace
}  // namespace obsws
