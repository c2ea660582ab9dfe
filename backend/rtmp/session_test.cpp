#include "rtmp/session.h"

#include "rtmp/error.h"
#include "rtmp/testing/amf_bombs.h"
#include "rtmp/testing/client.h"

#include <gtest/gtest.h>

namespace rtmp {
namespace {

using testing::Bytes;
using testing::ClientBytes;

// feed offers the bytes in pieces of `step`, keeping what the session leaves.
void feed(ServerSession& s, Bytes& pending, const Bytes& in, std::size_t step = 977) {
  std::size_t pos = 0;
  do {
    std::size_t take = std::min(step, in.size() - pos);
    pending.insert(pending.end(), in.begin() + pos, in.begin() + pos + take);
    pos += take;
    std::size_t used = s.Feed(pending.data(), pending.size());
    pending.erase(pending.begin(), pending.begin() + used);
  } while (pos < in.size());
}

std::string code(const Message& m) {
  auto v = testing::Decode(m);
  if (v.size() < 4) return "";
  const Value* c = v[3].Get("code");
  return c ? c->String : "";
}

TEST(ServerSession, PublishExchange) {
  for (bool amf3 : {false, true}) {
    ServerSession s;
    Bytes pending;
    Bytes c0c1 = ClientBytes::C0C1();
    feed(s, pending, c0c1);
    Bytes out = s.Output();
    ASSERT_EQ(out.size(), 1u + 2 * 1536);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(Bytes(out.begin() + 5, out.begin() + 9), Bytes(4, 0));  // S1 version bytes zero
    EXPECT_EQ(Bytes(out.begin() + 1537, out.end()), Bytes(c0c1.begin() + 1, c0c1.end()));  // S2 echoes C1
    s.Output().clear();

    ClientBytes c;
    c.Raw(ClientBytes::C2());
    c.Connect("Twitch", "rtmp://127.0.0.1:1935/Twitch", amf3);
    c.Control(MsgWindowAckSize, UInt32Body(1000));
    c.Publish("live_k1?x=1");
    feed(s, pending, c.Take());
    ASSERT_EQ(s.State(), SessionState::Ready) << s.Err().message();
    EXPECT_TRUE(s.Info().Publish);
    EXPECT_EQ(s.Info().App, "Twitch");
    EXPECT_EQ(s.Info().StreamName, "live_k1?x=1");
    EXPECT_EQ(s.Info().Url.Path, "/Twitch/live_k1");
    EXPECT_EQ(s.Info().Url.RawQuery, "x=1");

    testing::ServerReader rd;
    auto msgs = rd.Read(s.Output());
    s.Output().clear();
    // Window, bandwidth, chunk size, connect result, (an acknowledgement,)
    // createStream result: releaseStream and FCPublish get no answer.
    ASSERT_GE(msgs.size(), 5u);
    EXPECT_EQ(msgs[0].Type, MsgWindowAckSize);
    EXPECT_EQ(*msgs[0].Body, UInt32Body(2500000));
    EXPECT_EQ(msgs[1].Type, MsgSetPeerBandwidth);
    EXPECT_EQ(*msgs[1].Body, PeerBandwidthBody(2500000, 2));
    EXPECT_EQ(msgs[2].Type, MsgSetChunkSize);
    EXPECT_EQ(*msgs[2].Body, UInt32Body(4096));
    auto result = testing::Decode(msgs[3]);
    ASSERT_EQ(result.size(), 4u);
    EXPECT_EQ(result[0].String, "_result");
    EXPECT_EQ(result[2].Get("fmsVer")->String, "FMS/3,0,1,123");
    EXPECT_EQ(result[3].Get("code")->String, "NetConnection.Connect.Success");
    EXPECT_EQ(result[3].Get("objectEncoding")->Number, 0);
    std::vector<std::vector<Value>> commands;
    int acks = 0;
    for (std::size_t i = 4; i < msgs.size(); i++) {
      if (msgs[i].Type == MsgAck) acks++;
      if (msgs[i].Type == MsgCommandAMF0) commands.push_back(testing::Decode(msgs[i]));
    }
    EXPECT_GE(acks, 1);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0][0].String, "_result");
    EXPECT_EQ(commands[0][1].Number, 4);
    EXPECT_EQ(commands[0][3].Number, 1);

    // Tags sent right behind the publish wait until Accept.
    c.Tag(MsgDataAMF0, 0, {2, 0, 1, 'x'});
    c.Tag(MsgVideo, 0, Bytes(5000, 0x17));
    c.Control(MsgUserControl, UserControlBody(6, 77));  // ping request
    c.Tag(MsgAudio, 21, {0xAF, 1, 2});
    c.Command({Value::Str("FCUnpublish"), Value::Num(6), Value::Null(), Value::Str("k")});
    c.Command({Value::Str("deleteStream"), Value::Num(7), Value::Null(), Value::Num(1)});
    feed(s, pending, c.Take());
    EXPECT_TRUE(s.Output().empty());
    s.Accept();
    feed(s, pending, {});
    msgs = rd.Read(s.Output());
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].Type, MsgUserControl);
    EXPECT_EQ(*msgs[0].Body, UserControlBody(0, 1));  // StreamBegin 1 before the status
    EXPECT_EQ(code(msgs[1]), "NetStream.Publish.Start");
    EXPECT_EQ(msgs[1].StreamID, 1u);
    EXPECT_EQ(*msgs[2].Body, UserControlBody(7, 77));  // ping answered

    Message tag;
    std::vector<std::pair<int, std::uint32_t>> got;
    while (s.PopTag(tag)) got.push_back({tag.Type, tag.Timestamp});
    EXPECT_EQ(got, (std::vector<std::pair<int, std::uint32_t>>{{18, 0}, {9, 0}, {8, 21}}));
    EXPECT_EQ(s.Err(), make_error_code(Errc::StreamClosed));
  }
}

TEST(ServerSession, RejectAndPlay) {
  ServerSession s;
  Bytes pending;
  ClientBytes c;
  c.Raw(ClientBytes::C0C1());
  c.Raw(ClientBytes::C2());
  c.Connect("live", "rtmp://h/live");
  c.Publish("");
  feed(s, pending, c.Take());
  ASSERT_EQ(s.State(), SessionState::Ready);
  EXPECT_EQ(s.Info().Url.Path, "/live/");
  s.Output().clear();
  s.Reject("no_key");
  auto msgs = testing::ServerReader().Read(s.Output());
  ASSERT_EQ(msgs.size(), 1u);
  auto v = testing::Decode(msgs[0]);
  EXPECT_EQ(v[3].Get("level")->String, "status");
  EXPECT_EQ(v[3].Get("code")->String, "NetStream.Publish.Failed");
  EXPECT_EQ(v[3].Get("description")->String, "no_key");
  EXPECT_EQ(s.State(), SessionState::Ended);

  ServerSession p;
  pending.clear();
  c.Raw(ClientBytes::C0C1());
  c.Raw(ClientBytes::C2());
  c.Connect("live", "rtmp://h/live");
  c.Publish("k", "play");
  feed(p, pending, c.Take());
  ASSERT_EQ(p.State(), SessionState::Ready);
  EXPECT_FALSE(p.Info().Publish);
}

TEST(ServerSession, BadInputEndsTheSession) {
  for (const auto& bad : testing::BadInputs()) {
    for (std::size_t step : {std::size_t(1) << 20, std::size_t(333)}) {
      ServerSession s;
      Bytes pending;
      feed(s, pending, bad.bytes, step);
      bool truncated = bad.name == "truncated c1" || bad.name == "16 MiB message header then eof";
      if (truncated) {
        // Nothing wrong yet: the connection waits for bytes that never come.
        EXPECT_FALSE(s.Err()) << bad.name;
        EXPECT_NE(s.State(), SessionState::Ready) << bad.name;
      } else {
        EXPECT_TRUE(s.Err()) << bad.name;
        EXPECT_EQ(s.State(), SessionState::Ended) << bad.name;
      }
    }
  }
}

// A connect command of under 64 KiB that references one string or object
// over and over ends the session, in both command types, without the
// copies ever being made.
TEST(ServerSession, ConnectReferenceBombEndsTheSession) {
  namespace b = testing::bombs;
  for (const auto& bomb : {b::SharedString(60000), b::NestedRefs(30000), b::WideRefs(60000)}) {
    for (std::uint8_t type : {MsgCommandAMF0, MsgCommandAMF3}) {
      Bytes body = b::Connect(bomb);
      if (type == MsgCommandAMF3) body.insert(body.begin(), 0);
      ServerSession s;
      Bytes pending;
      ClientBytes c;
      c.Raw(ClientBytes::C0C1());
      c.Raw(ClientBytes::C2());
      c.SetChunkSize(65536);
      c.CommandBody(body, 0, type);
      feed(s, pending, c.Take());
      EXPECT_EQ(s.State(), SessionState::Ended);
      EXPECT_EQ(s.Err(), make_error_code(Errc::AMFTooLarge)) << s.Err().message();
    }
  }
  EXPECT_LT(b::PeakRSS(), std::size_t{64} << 20);
}

}  // namespace
}  // namespace rtmp
