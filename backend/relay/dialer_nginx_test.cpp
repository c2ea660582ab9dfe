// DialRTMP and the timeline against nginx-rtmp (and nginx's TLS in front
// of it): recordings are checked with ffmpeg and ffprobe.
#include "relay/dialer.h"
#include "relay/testing/nginx.h"
#include "relay/timeline.h"
#include "rtmp/testing/flv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rtmp::testing::FLVTag;
using testing::Certs;
using testing::Nginx;
using testing::NginxOptions;
using Clock = std::chrono::steady_clock;

bool isHeader(const FLVTag& t) {
  if (t.Type == rtmp::MsgDataAMF0) return true;
  if (t.Body.size() < 2) return false;
  if (t.Type == rtmp::MsgVideo) return (t.Body[0] & 0x0F) == 7 && t.Body[1] == 0;
  if (t.Type == rtmp::MsgAudio) return (t.Body[0] >> 4) == 10 && t.Body[1] == 0;
  return false;
}

std::int32_t compositionOffset(const FLVTag& t) {
  if (t.Type != rtmp::MsgVideo || t.Body.size() < 5 || (t.Body[0] & 0x0F) != 7 || t.Body[1] != 1) return 0;
  std::int32_t v = t.Body[2] << 16 | t.Body[3] << 8 | t.Body[4];
  return v >= 0x800000 ? v - 0x1000000 : v;
}

// makeFLV encodes seconds of test video (H.264 with B-frames) and AAC.
std::filesystem::path makeFLV(const std::filesystem::path& dir, const std::string& name, const std::string& size,
                              const std::vector<std::string>& x264, int seconds) {
  auto out = dir / name;
  std::vector<std::string> a = {"ffmpeg", "-nostdin", "-v",       "error",
                                "-f",     "lavfi",    "-i",       "testsrc2=size=" + size + ":rate=30",
                                "-f",     "lavfi",    "-i",       "sine=frequency=440:sample_rate=48000",
                                "-map",   "0:v",      "-map",     "1:a",
                                "-c:v",   "libx264",  "-pix_fmt", "yuv420p",
                                "-bf",    "2",        "-g",       "30",
                                "-c:a",   "aac",      "-t",       std::to_string(seconds)};
  a.insert(a.end(), x264.begin(), x264.end());
  a.insert(a.end(), {"-f", "flv", out.string()});
  return rtmp::testing::Run(a).Status == 0 ? out : std::filesystem::path();
}

class NginxDial : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new Certs;
    certs_->Make();
    if (certs_->Ok) ::setenv("SSL_CERT_FILE", certs_->CA().c_str(), 1);
    media_ = rtmp::testing::TempDir();
    flv_ = makeFLV(media_, "ten.flv", "320x240", {"-preset", "veryfast"}, 10);
    // Noise compresses badly: keyframes of over 200 KB, four 64 KiB chunks each.
    bigFLV_ =
        makeFLV(media_, "big.flv", "640x360", {"-vf", "noise=alls=30:allf=t", "-preset", "ultrafast", "-qp", "16"}, 2);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(certs_->Dir, ignored);
    std::filesystem::remove_all(media_, ignored);
    delete certs_;
  }
  void SetUp() override {
    ASSERT_TRUE(certs_->Ok);
    ASSERT_FALSE(flv_.empty());
  }

  // send writes the tags of an FLV file: headers at base, media through
  // mapTime plus base. Then it flushes.
  boost::system::error_code send(const Upstream& up, const std::vector<FLVTag>& tags, std::uint32_t base) {
    return io_.Do([&]() -> asio::awaitable<boost::system::error_code> {
      timeline tl;
      for (const auto& t : tags) {
        bool video = t.Type == rtmp::MsgVideo, audio = t.Type == rtmp::MsgAudio;
        std::uint32_t ts =
            base + (isHeader(t) ? 0 : tl.mapTime(t.Timestamp, false, video, audio, compositionOffset(t)));
        up.NC->SetWriteDeadline(Clock::now() + 10s);
        if (auto ec = co_await up.Conn->WriteTag(t.Type, ts, common::MakeBody(t.Body))) co_return ec;
      }
      up.NC->SetWriteDeadline(Clock::now() + 10s);
      co_return co_await up.Writer->Flush();
    });
  }

  // checkRecording decodes the recording, checks that no stream's DTS
  // falls and that every packet of the source arrived; it gives the DTS per
  // stream.
  std::vector<std::vector<long long>> checkRecording(const std::filesystem::path& rec,
                                                     const std::filesystem::path& source) {
    EXPECT_TRUE(std::filesystem::exists(rec)) << rec;
    EXPECT_EQ(testing::DecodeErrors(rec), "");
    auto dts = testing::DTSByStream(rec);
    auto src = testing::DTSByStream(source);
    EXPECT_EQ(dts.size(), 2u);
    EXPECT_EQ(dts.size(), src.size());
    for (std::size_t s = 0; s < dts.size(); s++) {
      if (s < src.size()) {
        EXPECT_EQ(dts[s].size(), src[s].size()) << rec << " stream " << s;
      }
      for (std::size_t i = 1; i < dts[s].size(); i++) {
        EXPECT_GE(dts[s][i], dts[s][i - 1]) << rec << " stream " << s << " packet " << i;
      }
    }
    return dts;
  }

  static Certs* certs_;
  static std::filesystem::path media_, flv_, bigFLV_;
  testing::IoRunner io_;
};

Certs* NginxDial::certs_ = nullptr;
std::filesystem::path NginxDial::media_, NginxDial::flv_, NginxDial::bigFLV_;

TEST_F(NginxDial, TenSecondFLVOverRTMPAndRTMPS) {
  Nginx ng;
  ASSERT_TRUE(ng.Start({.TLS = true}, certs_)) << ng.Log();
  auto tags = rtmp::testing::ReadFLV(flv_);
  ASSERT_GT(tags.size(), 500u);
  struct Case {
    std::string url, name, args;
  } cases[] = {
      {"rtmp://127.0.0.1:" + std::to_string(ng.RTMPPort) + "/live/k1?x=1", "k1", "x=1"},
      {"rtmps://localhost:" + std::to_string(ng.TLSPort) + "/live/k2", "k2", ""},
  };
  for (const auto& c : cases) {
    auto [up, err] = io_.Dial(Context(Clock::now() + 25s), c.url);
    ASSERT_FALSE(err) << c.url << ": " << err.Message();
    EXPECT_FALSE(send(up, tags, 0)) << c.url;
    up.NC->Close();
    // nginx has taken everything once it has seen the end of the session.
    EXPECT_TRUE(ng.WaitLog("disconnect", "publish: name='" + c.name + "' args='" + c.args + "'")) << ng.Log();
  }
  EXPECT_NE(ng.Log().find("connect: app='live'"), std::string::npos);
  ng.Stop();
  for (const auto& c : cases) checkRecording(ng.Recording(c.name), flv_);
}

TEST_F(NginxDial, ExtendedTimestampsAndLargeKeyframes) {
  ASSERT_FALSE(bigFLV_.empty());
  auto tags = rtmp::testing::ReadFLV(bigFLV_);
  std::size_t largest = 0;
  for (const auto& t : tags) largest = std::max(largest, t.Body.size());
  ASSERT_GE(largest, 200000u) << "keyframes too small to span several chunks";

  Nginx ng;
  ASSERT_TRUE(ng.Start()) << ng.Log();
  auto [up, err] = io_.Dial(Context(), "rtmp://127.0.0.1:" + std::to_string(ng.RTMPPort) + "/live/big");
  ASSERT_FALSE(err) << err.Message();
  // 0xFFFF00 + 2 s crosses 0xFFFFFF after a quarter of a second.
  EXPECT_FALSE(send(up, tags, 0xFFFF00));
  up.NC->Close();
  ASSERT_TRUE(ng.WaitLog("disconnect", "publish: name='big'"));
  ng.Stop();
  auto dts = checkRecording(ng.Recording("big"), bigFLV_);
  // Continuous: no step between packets of a stream longer than a few frames.
  for (const auto& s : dts) {
    for (std::size_t i = 1; i < s.size(); i++) EXPECT_LE(s[i] - s[i - 1], 200) << "packet " << i;
  }
}

// An upstream that sends nothing for 5 s while nginx pings every second and
// drops peers that stay silent for a second more: the background reader
// answers, so the connection stays and nothing waits in our receive queue.
// (A short stand-in for a 60 s idle with ping 5s; ping_timeout 3s.)
TEST_F(NginxDial, IdleUpstreamStaysUp) {
  Nginx ng;
  ASSERT_TRUE(ng.Start()) << ng.Log();
  auto [up, err] = io_.Dial(Context(), "rtmp://127.0.0.1:" + std::to_string(ng.RTMPPort) + "/live/idle");
  ASSERT_FALSE(err) << err.Message();
  auto closed = up.Conn->Closed();
  // received gives how many bytes wait in our end's receive queue (our end
  // is the connection whose remote port is nginx's), or -1 without one.
  auto received = [&] {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", ng.RTMPPort);
    int rows = 0;
    long queued = -1;
    while (std::getline(tcp, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues;
      f >> sl >> local >> remote >> state >> queues;
      if (remote.size() < 5 || remote.substr(remote.size() - 5) != want || state != "01") continue;
      rows++;
      queued = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    EXPECT_LE(rows, 1);
    return queued;
  };
  for (int i = 0; i < 10; i++) {
    io_.RunUntil([&] { return closed->Fired(); }, 500ms);
    ASSERT_FALSE(closed->Fired()) << "closed after " << i * 500 << " ms: " << up.Conn->ReadErr().message();
    // A ping may have arrived a moment ago; the reader takes it.
    long queued = -1;
    io_.RunUntil([&] { return (queued = received()) == 0; }, 5s);
    EXPECT_EQ(queued, 0) << "receive queue after " << i * 500 << " ms";
  }
  EXPECT_EQ(ng.Log().find("ping: unresponded"), std::string::npos);
  // Still publishing: a tag goes through.
  auto ec = io_.Do([&, &up = up]() -> asio::awaitable<boost::system::error_code> {
    up.NC->SetWriteDeadline(Clock::now() + 10s);
    auto meta = common::MakeBody({0x02, 0x00, 0x01, 'x'});
    if (auto e = co_await up.Conn->WriteTag(rtmp::MsgDataAMF0, 0, meta)) co_return e;
    co_return co_await up.Writer->Flush();
  });
  EXPECT_FALSE(ec) << ec.message();
  io_.RunUntil([&] { return closed->Fired(); }, 300ms);
  EXPECT_FALSE(closed->Fired());
  up.NC->Close();
}

TEST_F(NginxDial, TLSNamesAndRefusals) {
  Nginx ng;
  ASSERT_TRUE(ng.Start({.TLS = true}, certs_)) << ng.Log();
  auto url = [](const char* host, int port) {
    return std::string("rtmps://") + host + ":" + std::to_string(port) + "/live/t";
  };
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {url("127.0.0.1", ng.TLSPort), true},         // IP literal: checked against the address, no SNI
      {url("localhost", ng.OtherNamePort), false},  // a certificate for another name
      {url("127.0.0.1", ng.OtherNamePort), false},  // ... that has no address either
      {url("localhost", ng.StrangerPort), false},   // an untrusted CA
      {url("localhost", ng.TLS11Port), false},      // a server limited to TLS 1.1
  };
  for (const auto& c : cases) {
    auto [up, err] = io_.Dial(Context(Clock::now() + 10s), c.url);
    if (c.ok) {
      EXPECT_FALSE(err) << c.url << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message().rfind("TLS handshake: ", 0), 0u) << c.url << ": " << err.Message();
    }
    if (up.NC) up.NC->Close();
  }
}

}  // namespace
}  // namespace relay
