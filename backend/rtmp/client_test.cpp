#include "rtmp/client.h"
#include "rtmp/error.h"
#include "rtmp/testing/server.h"

#include <gtest/gtest.h>

namespace rtmp {
namespace {

using testing::Info;
using testing::Script;
using testing::ScriptBytes;
using testing::ScriptedServer;

URL parse(const std::string& s) {
  URL u;
  EXPECT_FALSE(ParseURL(s, u)) << s;
  return u;
}

// run plays the client against the server in memory until neither has
// anything more to say.
void run(ClientSession& c, ScriptedServer& s) {
  ScriptBytes toClient;
  for (int i = 0; i < 50; i++) {
    ScriptBytes out = std::exchange(c.Output(), {});
    ScriptBytes back = s.Feed(out);
    toClient.insert(toClient.end(), back.begin(), back.end());
    std::size_t used = c.Feed(toClient.data(), toClient.size());
    toClient.erase(toClient.begin(), toClient.begin() + static_cast<std::ptrdiff_t>(used));
    if (out.empty() && back.empty()) return;
  }
}

TEST(PublishTarget, PathSegmentsAndQuery) {
  struct Case {
    const char* url;
    const char* app;
    const char* stream;
    const char* tcUrl;
  } cases[] = {
      {"rtmp://127.0.0.1:1936/live/k1", "live", "k1", "rtmp://127.0.0.1:1936/live"},
      {"rtmp://127.0.0.1/live/k1?x=1", "live", "k1?x=1", "rtmp://127.0.0.1/live"},
      {"rtmps://h.example/live", "live", "", "rtmps://h.example/live"},
      {"rtmp://[::1]:5/a/b/c/d?q=1/2", "a/b", "c/d?q=1/2", "rtmp://[::1]:5/a/b"},
      {"rtmp://h/a/b/c", "a/b", "c", "rtmp://h/a/b"},
      {"rtmp://h/app?x=1", "app?x=1", "", "rtmp://h/app"},
      {"rtmp://h", "", "", "rtmp://h/"},
  };
  for (const auto& c : cases) {
    auto t = SplitTarget(parse(c.url));
    EXPECT_EQ(t.App, c.app) << c.url;
    EXPECT_EQ(t.Stream, c.stream) << c.url;
    EXPECT_EQ(t.TcURL, c.tcUrl) << c.url;
  }
}

TEST(ClientSession, PublishExchangeAsTheServerSeesIt) {
  Script sc;
  sc.Noise = true;  // onBWDone, answers to 2 and 3, onFCPublish, an early onStatus: all ignored
  ScriptedServer srv(sc);
  ClientSession c(parse("rtmp://127.0.0.1:1936/live/k1?x=1"));
  run(c, srv);
  ASSERT_FALSE(c.Err()) << c.Err().message();
  ASSERT_EQ(c.State(), ClientState::Publishing);
  EXPECT_EQ(c.StreamID(), 1u);
  EXPECT_EQ(c.Status().Get("code")->String, "NetStream.Publish.Start");

  // Protocol control first: window, peer bandwidth (dynamic), chunk size.
  ASSERT_GE(srv.Received.size(), 3u);
  EXPECT_EQ(srv.Received[0].Type, MsgWindowAckSize);
  EXPECT_EQ(*srv.Received[0].Body, UInt32Body(2500000));
  EXPECT_EQ(srv.Received[1].Type, MsgSetPeerBandwidth);
  EXPECT_EQ(*srv.Received[1].Body, PeerBandwidthBody(2500000, 2));
  EXPECT_EQ(srv.Received[2].Type, MsgSetChunkSize);
  EXPECT_EQ(*srv.Received[2].Body, UInt32Body(65536));

  auto cmds = srv.Commands();
  ASSERT_EQ(cmds.size(), 5u);
  const auto& connect = cmds[0];
  EXPECT_EQ(connect[0].String, "connect");
  EXPECT_EQ(connect[1].Number, 1);
  const Value& o = connect[2];
  EXPECT_EQ(o.Get("app")->String, "live");
  EXPECT_EQ(o.Get("flashVer")->String, "LNX 9,0,124,2");
  EXPECT_EQ(o.Get("tcUrl")->String, "rtmp://127.0.0.1:1936/live");
  EXPECT_EQ(o.Get("fpad")->Type, AMFType::Boolean);
  EXPECT_FALSE(o.Get("fpad")->Bool);
  EXPECT_EQ(o.Get("capabilities")->Number, 15);
  EXPECT_EQ(o.Get("audioCodecs")->Number, 4071);
  EXPECT_EQ(o.Get("videoCodecs")->Number, 252);
  EXPECT_EQ(o.Get("videoFunction")->Number, 1);
  const char* names[] = {"releaseStream", "FCPublish", "createStream", "publish"};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(cmds[i + 1][0].String, names[i]);
    EXPECT_EQ(cmds[i + 1][1].Number, i + 2);
  }
  EXPECT_EQ(cmds[1][3].String, "k1?x=1");
  EXPECT_EQ(cmds[2][3].String, "k1?x=1");
  EXPECT_EQ(cmds[4][3].String, "k1?x=1");
  EXPECT_EQ(cmds[4][4].String, "live");  // the application as the publishing type
  EXPECT_EQ(srv.Received.back().StreamID, 1u);
}

TEST(ClientSession, RefusalsAndBadAnswers) {
  struct Case {
    const char* name;
    Script script;
    Errc err;
    const char* detail;
  };
  Script connectLevel;
  connectLevel.ConnectInfo = Info("warning", "NetConnection.Connect.Success", "");
  Case cases[] = {
      {"connect _error", testing::ConnectRejected(), Errc::ConnectRejected,
       "NetConnection.Connect.Rejected no such app"},
      {"connect level warning", connectLevel, Errc::ConnectRejected, "NetConnection.Connect.Success"},
      {"publish level error", testing::PublishBadName(), Errc::Rejected,
       "NetStream.Publish.BadName Already publishing"},
  };
  for (const auto& c : cases) {
    ScriptedServer srv(c.script);
    ClientSession cl(parse("rtmp://127.0.0.1/live/k1"));
    run(cl, srv);
    EXPECT_EQ(cl.State(), ClientState::Ended) << c.name;
    EXPECT_EQ(cl.Err(), c.err) << c.name;
    EXPECT_EQ(cl.Detail(), c.detail) << c.name;
  }

  // A status answer with another code is the caller's to judge.
  ScriptedServer srv(testing::PublishDenied());
  ClientSession cl(parse("rtmp://127.0.0.1/live/k1"));
  run(cl, srv);
  EXPECT_EQ(cl.State(), ClientState::Publishing);
  EXPECT_EQ(cl.Status().Get("code")->String, "NetStream.Publish.Denied");
}

TEST(ClientSession, HandshakeEchoesS1BeforeS2) {
  ClientSession c(parse("rtmp://h/a/b"));
  ASSERT_EQ(c.Output().size(), 1537u);
  EXPECT_EQ(c.Output()[0], 3);
  c.Output().clear();
  ScriptBytes s0s1(1537);
  s0s1[0] = 3;
  for (std::size_t i = 1; i < s0s1.size(); i++) s0s1[i] = static_cast<std::uint8_t>(i * 13);
  EXPECT_EQ(c.Feed(s0s1.data(), 1000), 0u);  // S1 cut short: nothing taken
  EXPECT_EQ(c.Feed(s0s1.data(), s0s1.size()), 1537u);
  EXPECT_EQ(c.State(), ClientState::HandshakeS2);
  EXPECT_EQ(c.Output(), ScriptBytes(s0s1.begin() + 1, s0s1.end()));

  ClientSession bad(parse("rtmp://h/a/b"));
  ScriptBytes s0{6};
  bad.Feed(s0.data(), s0.size());
  EXPECT_EQ(bad.Err(), Errc::BadVersion);
}

TEST(ClientSession, AnswersPingsAcknowledgesAndTakesChunkSize) {
  Script sc;
  sc.ChunkSize = 60;  // every answer spans several chunks
  sc.AckWindow = 1000;
  sc.Ping = true;
  ScriptedServer srv(sc);
  ClientSession c(parse("rtmp://127.0.0.1/live/k1"));
  run(c, srv);
  ASSERT_EQ(c.State(), ClientState::Publishing) << c.Err().message();
  bool pong = false, ack = false;
  for (const auto& m : srv.Received) {
    if (m.Type == MsgUserControl) pong = *m.Body == UserControlBody(7, 0x01020304);
    if (m.Type == MsgAck) ack = true;
  }
  EXPECT_TRUE(pong);
  EXPECT_TRUE(ack);  // the handshake alone exceeds the 1000-byte window
}

TEST(ClientSession, CreateStreamWithoutStreamID) {
  // A server answering createStream with a text: the exchange fails instead
  // of publishing on a made-up stream.
  ClientSession c2(parse("rtmp://h/a/b"));
  ScriptBytes s0s1s2(1 + 2 * 1536, 0);
  s0s1s2[0] = 3;
  c2.Feed(s0s1s2.data(), s0s1s2.size());
  ChunkWriter w;
  ScriptBytes in;
  auto cmd = [&](std::vector<Value> v) {
    ScriptBytes body;
    for (auto& x : v) EncodeAMF0(body, x);
    w.Write(in, 3, MsgCommandAMF0, 0, 0, body);
  };
  cmd({Value::Str("_result"), Value::Num(1), Value::Null(), Info("status", "NetConnection.Connect.Success", "")});
  cmd({Value::Str("_result"), Value::Num(4), Value::Null(), Value::Str("one")});
  c2.Feed(in.data(), in.size());
  EXPECT_EQ(c2.Err(), Errc::BadCommand);
}

TEST(ChunkHeaders, ExtendedTimestampInEveryChunk) {
  // A 200 KB body at and around the 24-bit limit: every chunk of a message
  // carries the extended timestamp, and the reader gets the message whole.
  std::vector<std::uint8_t> body(200000);
  for (std::size_t i = 0; i < body.size(); i++) body[i] = static_cast<std::uint8_t>(i % 251);
  for (std::uint32_t ts : {0xFFFFFEu, 0xFFFFFFu, 0x1000000u, 0xFFFFFFFFu}) {
    ScriptBytes out;
    PutMessage(out, 65536, 6, MsgVideo, ts, 1, body);
    bool ext = ts >= 0xFFFFFF;
    std::size_t first = 12 + (ext ? 4 : 0);
    EXPECT_EQ(out[0], 0x06);  // type 0 on chunk stream 6
    EXPECT_EQ(out.size(), first + body.size() + 3 * (1 + (ext ? 4 : 0))) << ts;
    std::size_t second = first + 65536;
    EXPECT_EQ(out[second], 0xC6);  // type 3
    if (ext) {
      EXPECT_EQ((ScriptBytes(out.begin() + second + 1, out.begin() + second + 5)), UInt32Body(ts));
    }

    Message m;
    boost::system::error_code ec;
    std::size_t used = 0;
    // The reader needs the chunk size first.
    ScriptBytes all;
    PutMessage(all, 128, 2, MsgSetChunkSize, 0, 0, UInt32Body(65536));
    all.insert(all.end(), out.begin(), out.end());
    ChunkReader r2;
    ASSERT_TRUE(r2.Next(all.data(), all.size(), used, m, ec));
    ASSERT_TRUE(r2.Next(all.data(), all.size(), used, m, ec)) << ec.message();
    EXPECT_EQ(m.Timestamp, ts);
    EXPECT_EQ(*m.Body, body);
    EXPECT_EQ(used, all.size());
  }
}

}  // namespace
}  // namespace rtmp
