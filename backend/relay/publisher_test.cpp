// The publisher against a virtual clock: waits, back-off, pings and stops
// happen in virtual time, while the destination is a real RTMP server on a
// loopback socket (a scripted one that records every message it gets).
#include "relay/publisher.h"

#include "relay/testing/publisher.h"
#include "rtmp/chunk.h"

#include <boost/asio/ip/tcp.hpp>

namespace relay {
namespace {

using namespace testing;

TEST_F(PublisherTest, WaitsForTheLeadThenBacksOffWithoutShowingTheKey) {
  const std::string url = "rtmp://dest.example:1935/live/sekr1tkey?s_bl=1&a=zz";
  auto p = make(url, 25s);
  std::vector<std::int64_t> dials;
  p->Dial = [&](Context, std::string u) -> asio::awaitable<DialResult> {
    dials.push_back(clock_->Now());
    co_return DialResult{{}, Error(asio::error::connection_refused, "dial " + u + ": connection refused")};
  };
  std::int64_t t0 = clock_->Now();
  buf_->Push(frame(rtmp::MsgVideo, engine::FlagVideo | engine::FlagKeyframe, 0, t0, {0x17, 1, 0, 0, 0, 1}));
  start(p);
  // Nothing is dialled until 3 s before the frame is due; the publisher
  // looks again every second meanwhile.
  while (dials.empty() && clock_->Now() - t0 < 30 * kSec) {
    EXPECT_EQ(p->Status().State, "connecting");
    ASSERT_EQ(step(), kSec);
  }
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0] - t0, 22 * kSec);

  while (dials.size() < 7) ASSERT_GT(step(), 0);
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < dials.size(); i++) gaps.push_back((dials[i] - dials[i - 1]) / kSec);
  EXPECT_EQ(gaps, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 16}));

  PublisherStatus s = p->Status();
  EXPECT_EQ(s.State, "retrying");
  EXPECT_EQ(s.Server, "dest.example:1935");
  EXPECT_EQ(s.Reconnects, 0);
  EXPECT_EQ(s.LastError, "dial rtmp://dest.example:1935/live/***: connection refused");
  for (const auto& l : logs_) {
    EXPECT_EQ(l.find("sekr1t"), std::string::npos) << l;
    EXPECT_EQ(l.find("s_bl"), std::string::npos) << l;
  }
  EXPECT_TRUE(logged("[Publish:r1] connect to rtmp://dest.example:1935/live/***")) << logs_.at(0);

  // Stop in the middle of a back-off wait ends Run at once.
  ASSERT_EQ(clock_->Next(), 16 * kSec);
  p->Stop();
  p->Stop();
  idle();
  EXPECT_TRUE(p->Done()->Fired());
  EXPECT_EQ(p->Status().State, "stopped");
  EXPECT_EQ(dials.size(), 7u);
}

TEST_F(PublisherTest, EndsWithoutDialWhenStoppedOrEndedBeforeAnythingIsDue) {
  for (bool stop : {false, true}) {
    auto p = make("rtmp://127.0.0.1/live/key1", 10s);
    int dials = 0;
    p->Dial = [&](Context, std::string) -> asio::awaitable<DialResult> {
      dials++;
      co_return DialResult{{}, Error(asio::error::connection_refused)};
    };
    start(p);
    idle();
    EXPECT_EQ(clock_->Next(), kSec);  // the wake-up every second
    if (stop)
      p->Stop();
    else
      buf_->Close();
    idle();
    EXPECT_TRUE(p->Done()->Fired()) << stop;
    EXPECT_EQ(p->Status().State, "stopped");
    EXPECT_EQ(dials, 0);
  }
}

TEST_F(PublisherTest, StopCancelsADialInProgress) {
  // A destination that accepts TCP and never answers the handshake.
  asio::ip::tcp::acceptor acc(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
  std::optional<asio::ip::tcp::socket> held;
  acc.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
    if (!ec) held.emplace(std::move(s));
  });
  auto p = make("rtmp://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/live/longkey", 0s);
  buf_->Push(frame(rtmp::MsgVideo, engine::FlagVideo | engine::FlagKeyframe, 0, clock_->Now(), {0x17, 1, 0, 0, 0}));
  start(p);
  ASSERT_TRUE(settle([&] { return held.has_value(); }));
  idle();
  EXPECT_EQ(p->Status().State, "connecting");
  auto t = Clock::now();
  p->Stop();
  ASSERT_TRUE(settle([&] { return p->Done()->Fired(); }, 2s));
  EXPECT_LT(Clock::now() - t, 1s);
  EXPECT_EQ(p->Status().State, "stopped");
  EXPECT_TRUE(logged("[Publish:r1] connect to rtmp://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) +
                     "/live/*** failed: context canceled"))
      << (logs_.empty() ? "" : logs_.back());
  EXPECT_EQ(clock_->Next(), -1);  // no back-off wait
}

TEST_F(PublisherTest, StreamsToARealDestinationAndReconnects) {
  destination dest;
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(dest.Port) + "/live/key1";
  auto p = make(url, 0s);
  std::int64_t t0 = clock_->Now();
  using namespace engine;
  auto meta = frame(rtmp::MsgDataAMF0, FlagData | FlagHeader, 0, t0,
                    {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'});
  auto vcfg = frame(rtmp::MsgVideo, FlagVideo | FlagKeyframe | FlagHeader, 0, t0, {0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1f});
  auto acfg = frame(rtmp::MsgAudio, FlagAudio | FlagHeader, 0, t0, {0xaf, 0, 0x12, 0x10});
  std::vector<engine::Frame> in = {
      meta,
      vcfg,
      acfg,
      frame(rtmp::MsgVideo, FlagVideo | FlagKeyframe, 1000, t0, {0x17, 1, 0, 0, 0, 0xaa}),
      frame(rtmp::MsgAudio, FlagAudio, 1005, t0, {}),            // empty: dropped
      frame(rtmp::MsgVideo, FlagVideo, 1010, t0, {0x27, 1, 0}),  // truncated AVC header: dropped
      frame(rtmp::MsgAudio, FlagAudio, 1010, t0, {0xaf, 1, 0x21}),
      frame(rtmp::MsgVideo, FlagVideo, 1033, t0, {0x27, 1, 0, 0, 0x28, 0xbb}),  // composition offset 40
  };
  for (auto& f : in) buf_->Push(f);
  start(p);
  auto received = [&](std::size_t conn, std::size_t n) {
    return [&dest, conn, n] {
      auto c = dest.Conns();
      return c.size() > conn && media(c[conn]).size() >= n;
    };
  };
  ASSERT_TRUE(settle(received(0, 6))) << (logs_.empty() ? "" : logs_.back());
  idle();
  auto got = media(dest.Conns()[0]);
  ASSERT_EQ(got.size(), 6u);
  // The stored headers once, at 0, then the media rebased to 0.
  std::vector<std::pair<int, std::uint32_t>> want = {{18, 0}, {9, 0}, {8, 0}, {9, 0}, {8, 10}, {9, 33}};
  std::int64_t bytesOut = 0;
  for (std::size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(std::make_pair(int(got[i].Type), got[i].Timestamp), want[i]) << i;
    bytesOut += static_cast<std::int64_t>(got[i].Body->size()) + 15;
  }
  EXPECT_EQ(*got[1].Body, *vcfg.Data);
  EXPECT_EQ(got[5].ChunkStream, rtmp::kChunkStreamVideo);
  EXPECT_EQ(got[4].ChunkStream, rtmp::kChunkStreamAudioData);
  EXPECT_TRUE(logged("[Publish:r1] connected to rtmp://127.0.0.1:" + std::to_string(dest.Port) + "/live/***"));

  PublisherStatus s = p->Status();
  EXPECT_EQ(s.State, "live");
  EXPECT_EQ(s.BytesOut, bytesOut);
  nlohmann::ordered_json j = ToJson(s);
  EXPECT_EQ(j["server"], "127.0.0.1:" + std::to_string(dest.Port));
  EXPECT_FALSE(j.contains("lastError"));
  p->MarkDraining();
  EXPECT_EQ(p->Status().State, "draining");
  p->MarkLive();
  EXPECT_EQ(p->Status().State, "live");

  // A new configuration from the encoder (same bytes, new storage) is sent.
  buf_->Push(frame(rtmp::MsgVideo, FlagVideo | FlagKeyframe | FlagHeader, 1066, clock_->Now(), *vcfg.Data));
  buf_->Push(frame(rtmp::MsgVideo, FlagVideo | FlagKeyframe, 1066, clock_->Now(), {0x17, 1, 0, 0, 0, 0xcc}));
  ASSERT_TRUE(settle(received(0, 8)));

  // Idle, the publisher wakes every second and pings at the 30 s mark.
  auto pings = [&] {
    int n = 0;
    for (const auto& m : media(dest.Conns()[0])) {
      if (m.Type != rtmp::MsgUserControl) continue;
      EXPECT_EQ(m.Body->size(), 6u);
      EXPECT_EQ((*m.Body)[1], 6);
      EXPECT_EQ(m.ChunkStream, rtmp::kChunkStreamControl);
      n++;
    }
    return n;
  };
  for (int i = 0; i < 29; i++) ASSERT_EQ(step(), kSec);
  idle();
  EXPECT_EQ(pings(), 0);
  ASSERT_EQ(step(), kSec);
  EXPECT_TRUE(settle([&] { return pings() == 1; }));

  // The destination goes away: lost, 1 s later a new dial that counts.
  dest.Drop();
  ASSERT_TRUE(settle([&] { return p->Status().State == "retrying"; }));
  EXPECT_TRUE(
      logged("[Publish:r1] connection lost: destination closed the "
             "connection - reconnecting"));
  EXPECT_EQ(p->Status().LastError, "destination closed the connection");
  ASSERT_EQ(step(), kSec);
  ASSERT_TRUE(settle([&] { return p->Status().State == "live"; }));
  EXPECT_EQ(p->Status().Reconnects, 1);
  EXPECT_EQ(p->Status().LastError, "");
  ASSERT_TRUE(settle(received(1, 3)));
  auto again = media(dest.Conns()[1]);
  for (std::size_t i = 0; i < 3; i++) EXPECT_EQ(again[i].Timestamp, 0u) << i;
  EXPECT_EQ(again[1].Type, rtmp::MsgVideo);

  // The encoder ends: the tail goes out and Run ends by itself.
  buf_->Close();
  ASSERT_TRUE(settle([&] { return p->Done()->Fired(); }));
  EXPECT_EQ(p->Status().State, "stopped");
  EXPECT_TRUE(logged("[Publish:r1] finished, delayed tail sent"));
}

TEST_F(PublisherTest, StopWhileStreamingEndsAtOnce) {
  destination dest;
  auto p = make("rtmp://127.0.0.1:" + std::to_string(dest.Port) + "/live/key1", 0s);
  buf_->Push(frame(rtmp::MsgVideo, engine::FlagVideo | engine::FlagKeyframe, 0, clock_->Now(), {0x17, 1, 0, 0, 0, 1}));
  start(p);
  ASSERT_TRUE(settle([&] {
    auto c = dest.Conns();
    return !c.empty() && !media(c[0]).empty();
  }));
  idle();
  EXPECT_EQ(clock_->Next(), kSec);  // idle on the connection: the wake-up every second
  p->Stop();
  ASSERT_TRUE(settle([&] { return p->Done()->Fired(); }, 1s));
  EXPECT_EQ(p->Status().State, "stopped");
  EXPECT_FALSE(logged("finished"));
  EXPECT_FALSE(logged("connection lost"));
}

TEST(PublisherRedact, KeysAndQueriesAreHidden) {
  struct tc {
    std::string url, text, want;
  };
  std::vector<tc> cases = {
      {"rtmp://h/app/abcd1234", "bad abcd1234 here", "bad *** here"},
      {"rtmp://h/app/abc", "bad abc here", "bad abc here"},  // 3 bytes stay
      {"rtmp://h/app/abcd/", "x abcd abcd", "x *** ***"},
      {"rtmps://h:443/app/key?s_bl=1&a=zz", "open /app/key?s_bl=1&a=zz: refused", "open /app/***: refused"},
      {"rtmp://h/app/longkey?s_bl=1&a=zz", "q s_bl=1&a=zz k longkey", "q *** k ***"},
      {"rtmp://h/app/k?x", "k?x stays", "k?x stays"},
      {"rtmp://h/onlyapp", "onlyapp", "onlyapp"},
      {"not a url", "not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactErr(c.text, c.url), c.want) << c.url;
  EXPECT_EQ(keyOf("rtmp://h/app/key?s_bl=1"), "key?s_bl=1");
  EXPECT_EQ(keyOf("rtmp://h/a/b/c/"), "c");
  EXPECT_EQ(keyOf("rtmp://h/app"), "");
}

TEST(PublisherStatusJSON, FieldOrderAndEmptyErrorLeftOut) {
  PublisherStatus s{"retrying", "h:1935", 1500, 2, "refused", 6000, 123456789012};
  EXPECT_EQ(ToJson(s).dump(),
            R"({"state":"retrying","server":"h:1935","sinceMs":1500,"reconnects":2,"lastError":"refused",)"
            R"("bitrateKbps":6000,"bytesOut":123456789012})");
  s.LastError.clear();
  EXPECT_FALSE(ToJson(s).contains("lastError"));
}

}  // namespace
}  // namespace relay
