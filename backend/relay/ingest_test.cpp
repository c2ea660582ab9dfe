#include "relay/ingest.h"

#include "relay/testing/ingest.h"
#include "rtmp/error.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <future>
#include <thread>

namespace relay {
namespace {

using namespace std::chrono_literals;
using rtmp::testing::Bytes;
using rtmp::testing::ClientBytes;
using testing::Ingest;
using testing::Peer;
namespace asio = boost::asio;

TEST(SplitPublishURL, Cases) {
  struct Case {
    const char* path;
    const char* query;
    const char* app;
    const char* key;
  };
  std::vector<Case> cases = {
      {"/Twitch/live_k1", "", "twitch", "live_k1"},
      {"/Twitch/live_k1", "x=1", "twitch", "live_k1?x=1"},
      {"/YouTube/sub/Key%2FAbC", "", "youtube", "sub/Key%2FAbC"},  // app with a slash; no decoding
      {"/live/", "", "live", ""},                                  // no stream name
      {"/live", "", "live", ""},
      {"", "", "", ""},
      {"/LIVE/", "a=b", "live", "?a=b"},
  };
  for (const auto& c : cases) {
    rtmp::URL u;
    u.Path = c.path;
    u.RawQuery = c.query;
    auto [app, key] = SplitPublishURL(&u);
    EXPECT_EQ(app, c.app) << c.path;
    EXPECT_EQ(key, c.key) << c.path;
  }
  EXPECT_EQ(SplitPublishURL(nullptr), (std::pair<std::string, std::string>{}));
}

TEST_F(Ingest, ListenPortAndClose) {
  IngestServer idle(ioc_.get_executor(), "127.0.0.1:0", nullptr);
  EXPECT_EQ(idle.Port(), 0);
  Start();
  int port = srv_->Port();
  ASSERT_GT(port, 0);

  IngestServer other(ioc_.get_executor(), "127.0.0.1:" + std::to_string(port), nullptr);
  Error err = other.Listen();
  EXPECT_TRUE(err.Is(ErrPortInUse)) << err.Message();
  EXPECT_EQ(err.Message().rfind("port in use: ", 0), 0u) << err.Message();
  EXPECT_EQ(other.Port(), 0);

  srv_->Close();
  EXPECT_EQ(srv_->Port(), 0);
  EXPECT_TRUE(waitFor([&] { return serveDone_; }));
}

TEST_F(Ingest, PublishDeliversTagsUnchanged) {
  Start();
  Peer p(srv_->Port());
  ASSERT_TRUE(p.Connected());
  ASSERT_TRUE(handshake(p));
  ClientBytes c;
  c.Connect("Twitch", "rtmp://127.0.0.1/Twitch");
  c.SetChunkSize(0x7FFFFFFF);  // valid: no allocation follows from it
  c.Publish("live_k1?x=1");
  ASSERT_TRUE(p.Send(c.Take()));
  rtmp::testing::ServerReader rd;
  ASSERT_TRUE(readUntil(p, rd, [](const rtmp::Message& m) {
    auto v = rtmp::testing::Decode(m);
    return v.size() == 4 && v[0].String == "onStatus" && v[3].Get("code")->String == "NetStream.Publish.Start";
  }));
  ASSERT_TRUE(waitFor([&] { return pubs_.size() == 1; }));
  EXPECT_EQ(pubs_[0].app, "twitch");
  EXPECT_EQ(pubs_[0].key, "live_k1?x=1");
  EXPECT_EQ(pubs_[0].remote, "127.0.0.1:" + std::to_string(p.LocalPort()));

  std::vector<Bytes> bodies = {Bytes{2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'}, Bytes(100000, 0x17),
                               Bytes{0xAF, 0, 0x11, 0x90}, Bytes(7000, 0x27)};
  std::vector<std::uint8_t> types = {18, 9, 8, 9};
  for (std::size_t i = 0; i < bodies.size(); i++) {
    bodies[i][bodies[i].size() / 2] = static_cast<std::uint8_t>(i);
    c.Tag(types[i], static_cast<std::uint32_t>(i * 33), bodies[i]);
  }
  c.Command({rtmp::Value::Str("deleteStream"), rtmp::Value::Num(9), rtmp::Value::Null(), rtmp::Value::Num(1)});
  ASSERT_TRUE(p.Send(c.Take()));
  ASSERT_TRUE(waitFor([&] { return pubs_[0].ended; }));
  EXPECT_EQ(pubs_[0].end, make_error_code(rtmp::Errc::StreamClosed));
  ASSERT_EQ(pubs_[0].tags.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); i++) {
    EXPECT_EQ(pubs_[0].tags[i].Type, types[i]);
    EXPECT_EQ(pubs_[0].tags[i].Timestamp, i * 33);
    EXPECT_EQ(*pubs_[0].tags[i].Body, bodies[i]);
  }
  EXPECT_TRUE(p.WaitClosed(5s));  // closed once the callback returned
}

// Tags whose bytes come in pieces, some at once and some after a pause,
// arrive whole; a reset in the middle of the next one ends the publish
// with an error after the whole ones.
TEST_F(Ingest, TagsInPiecesThenAReset) {
  Start();
  Peer p(srv_->Port());
  ASSERT_TRUE(publish(p, "k"));
  ASSERT_TRUE(waitFor([&] { return pubs_.size() == 1; }));
  ClientBytes c;
  std::vector<Bytes> bodies = {Bytes(300000, 0x17), Bytes{0xAF, 1, 0x21, 0x22}, Bytes(20000, 0x27)};
  for (std::size_t i = 0; i < bodies.size(); i++) {
    bodies[i][bodies[i].size() / 3] = static_cast<std::uint8_t>(i + 1);
    c.Tag(i == 1 ? 8 : 9, static_cast<std::uint32_t>(i * 40), bodies[i]);
  }
  Bytes all = c.Take();
  // Cuts: inside the first chunk header, inside payloads, at chunk edges.
  std::size_t cuts[] = {5, 8, 4000, 70000, 140000, 300500, 300600};
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    ASSERT_TRUE(p.Send(Bytes(all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(cut))));
    at = cut;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(p.Send(Bytes(all.begin() + static_cast<std::ptrdiff_t>(at), all.end())));
  ASSERT_TRUE(waitFor([&] { return pubs_[0].tags.size() == bodies.size(); }));
  for (std::size_t i = 0; i < bodies.size(); i++) EXPECT_EQ(*pubs_[0].tags[i].Body, bodies[i]) << i;

  c.Tag(9, 200, Bytes(50000, 0x27));
  Bytes half = c.Take();
  half.resize(half.size() / 2);
  ASSERT_TRUE(p.Send(half));
  std::this_thread::sleep_for(20ms);
  p.Reset();
  ASSERT_TRUE(waitFor([&] { return pubs_[0].ended; }));
  EXPECT_TRUE(pubs_[0].end);
  EXPECT_EQ(pubs_[0].tags.size(), bodies.size());
}

TEST_F(Ingest, CloseFromAnotherTask) {
  Start();
  Peer p(srv_->Port());
  ASSERT_TRUE(publish(p, "k"));
  ASSERT_TRUE(waitFor([&] { return conns_.size() == 1; }));
  conns_[0]->Close();
  ASSERT_TRUE(waitFor([&] { return pubs_[0].ended; }));
  EXPECT_TRUE(pubs_[0].end);
  EXPECT_TRUE(p.WaitClosed(5s));
}

// An encoder that completes the publish and then sends nothing (frozen,
// or gone without a FIN) ends its publish like a disconnect; the socket
// probes the peer with keep-alive.
TEST_F(Ingest, SilentPublisherTimesOut) {
  IngestOptions opt;
  opt.IdleTimeout = 300ms;
  Start(opt);
  Peer p(srv_->Port());
  ASSERT_TRUE(publish(p, "k"));
  ClientBytes c;
  c.Tag(9, 0, Bytes(100, 0x17));
  ASSERT_TRUE(p.Send(c.Take()));
  ASSERT_TRUE(waitFor([&] { return pubs_.size() == 1 && pubs_[0].tags.size() == 1; }));

  std::promise<std::pair<bool, int>> opts;
  asio::post(conns_[0]->Stream().get_executor(), [&] {
    auto& sock = conns_[0]->Stream().socket();
    asio::socket_base::keep_alive on;
    boost::system::error_code ec;
    sock.get_option(on, ec);
    int idle = 0;
    socklen_t len = sizeof idle;
    ::getsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    opts.set_value({on.value(), idle});
  });
  auto [keepAlive, idle] = opts.get_future().get();
  EXPECT_TRUE(keepAlive);
  EXPECT_EQ(idle, 10);

  ASSERT_TRUE(waitFor([&] { return pubs_[0].ended; }));
  EXPECT_EQ(pubs_[0].end, make_error_code(boost::beast::error::timeout)) << pubs_[0].end.message();
  EXPECT_TRUE(p.WaitClosed(5s));
}

TEST_F(Ingest, RejectAnswersWithTheReason) {
  reject_ = "no_key";
  Start();
  Peer p(srv_->Port());
  ASSERT_TRUE(publish(p, ""));
  rtmp::testing::ServerReader rd;
  std::vector<rtmp::Value> status;
  ASSERT_TRUE(readUntil(p, rd, [&](const rtmp::Message& m) {
    auto v = rtmp::testing::Decode(m);
    if (v.size() == 4 && v[0].String == "onStatus") status = v;
    return !status.empty();
  }));
  EXPECT_EQ(status[3].Get("level")->String, "status");
  EXPECT_EQ(status[3].Get("code")->String, "NetStream.Publish.Failed");
  EXPECT_EQ(status[3].Get("description")->String, "no_key");
  EXPECT_TRUE(p.WaitClosed(5s));
  ASSERT_TRUE(waitFor([&] { return pubs_.size() == 1; }));
  EXPECT_EQ(pubs_[0].key, "");
}

TEST_F(Ingest, BadInputClosesOnlyThatConnection) {
  IngestOptions opt;
  opt.SetupTimeout = 300ms;
  Start(opt);
  for (const auto& bad : rtmp::testing::BadInputs()) {
    Peer p(srv_->Port());
    ASSERT_TRUE(p.Connected());
    p.Send(bad.bytes);
    if (bad.name == "truncated c1" || bad.name == "16 MiB message header then eof") p.ShutdownSend();
    EXPECT_TRUE(p.WaitClosed(5s)) << bad.name;
  }
  {
    Peer silent(srv_->Port());
    EXPECT_TRUE(silent.WaitClosed(5s)) << "silence after accept";
  }
  {
    Peer player(srv_->Port());
    ASSERT_TRUE(publish(player, "k", "play"));
    std::string line = "[Ingest] 127.0.0.1:" + std::to_string(player.LocalPort()) +
                       " tried to play, only publishing is supported";
    rtmp::testing::ServerReader rd;
    bool status = readUntil(player, rd, [](const rtmp::Message& m) {
      auto v = rtmp::testing::Decode(m);
      return !v.empty() && v[0].String == "onStatus";
    });
    EXPECT_FALSE(status) << "play got an answer";
    EXPECT_TRUE(logged(line));
  }
  EXPECT_TRUE(pubs_.empty());

  // The next connection is served.
  Peer good(srv_->Port());
  ASSERT_TRUE(publish(good, "k"));
  EXPECT_TRUE(waitFor([&] { return pubs_.size() == 1; }));
}

TEST_F(Ingest, ThirtyThirdConnectionDropped) {
  Start();
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 32; i++) {
    peers.push_back(std::make_unique<Peer>(srv_->Port()));
    Bytes s;
    ASSERT_TRUE(peers.back()->Send(ClientBytes::C0C1()));
    ASSERT_TRUE(peers.back()->Read(s, 3073, 5s));
    ASSERT_EQ(s.size(), 3073u) << i;
  }
  Peer extra(srv_->Port());
  EXPECT_TRUE(extra.WaitClosed(5s));
  EXPECT_TRUE(logged("[Ingest] too many connections, dropping 127.0.0.1:" + std::to_string(extra.LocalPort())));
  for (auto& p : peers) {
    Bytes b;
    EXPECT_TRUE(p->Read(b, 1, 10ms)) << "an idle connection was closed";
  }
  // A freed slot serves the next connection.
  peers.pop_back();
  bool served = false;
  for (int i = 0; i < 50 && !served; i++) {
    Peer next(srv_->Port());
    Bytes s;
    served = next.Send(ClientBytes::C0C1()) && next.Read(s, 3073, 1s) && s.size() == 3073;
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace relay
