// relay_probe between real peers: ffmpeg publishing into it and nginx-rtmp
// recording what it sends (over rtmp and rtmps), and, for the delayed run,
// this test as both the encoder and the destination, so that the delay is
// measured outside the relaying process.
#include "relay/dialer.h"
#include "relay/ingest.h"
#include "relay/testing/nginx.h"
#include "relay/testing/peer.h"
#include "rtmp/testing/flv.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace relay {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Clip is a pre-encoded 720p30 H.264 (2 B-frames, GOP 60) + AAC FLV, so
// that publishing it is a plain copy that keeps pace on a busy machine.
class Clip {
 public:
  static const fs::path& Path() {
    static Clip c;
    return c.path_;
  }
  // VideoFrames counts the video tags that are not codec configuration.
  static int VideoFrames() {
    int n = 0;
    for (const auto& t : rtmp::testing::ReadFLV(Path()))
      if (t.Type == rtmp::MsgVideo && t.Body.size() > 1 && t.Body[1] == 1) n++;
    return n;
  }
  static constexpr int kSeconds = 6;

 private:
  Clip() {
    dir_ = rtmp::testing::TempDir();
    path_ = dir_ / "clip.flv";
    auto r = rtmp::testing::Run({"ffmpeg",      "-v",
                                 "error",       "-nostdin",
                                 "-f",          "lavfi",
                                 "-i",          "testsrc2=size=1280x720:rate=30",
                                 "-f",          "lavfi",
                                 "-i",          "sine=frequency=440:sample_rate=44100",
                                 "-t",          std::to_string(kSeconds),
                                 "-map",        "0:v",
                                 "-map",        "1:a",
                                 "-c:v",        "libx264",
                                 "-preset",     "veryfast",
                                 "-pix_fmt",    "yuv420p",
                                 "-bf",         "2",
                                 "-g",          "60",
                                 "-b:v",        "2500k",
                                 "-c:a",        "aac",
                                 "-ar",         "44100",
                                 "-ac",         "2",
                                 "-f",          "flv",
                                 path_.string()},
                                120s);
    if (r.Status != 0) path_.clear();
  }
  ~Clip() {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  fs::path dir_, path_;
};

// probeRun is one relay_probe process with its output in a file.
class probeRun {
 public:
  explicit probeRun(std::vector<std::string> args) {
    dir_ = rtmp::testing::TempDir();
    Port = testing::FreePort();
    std::vector<std::string> argv = {ZD_RELAY_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end() - 1, "127.0.0.1:" + std::to_string(Port));
    proc_.emplace(argv, (dir_ / "out.jsonl").string());
    WaitFor([&] { return testing::CanConnect(Port); }, 20s);
  }
  ~probeRun() {
    proc_->Signal(SIGTERM);
    proc_->Wait(5s);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  bool Started() { return proc_->Started() && testing::CanConnect(Port); }
  std::vector<nlohmann::json> Lines() const {
    std::ifstream f(dir_ / "out.jsonl");
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(f, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }
  bool Logged(const std::string& text) const {
    for (const auto& j : Lines())
      if (j.contains("log") && j["log"].get<std::string>().find(text) != std::string::npos) return true;
    return false;
  }
  nlohmann::json LastPublisher() const {
    nlohmann::json last;
    for (const auto& j : Lines())
      if (j.contains("status")) last = j["status"]["publisher"];
    return last;
  }
  // WaitFor polls cond up to `wait` (scaled).
  template <typename F>
  static bool WaitFor(F cond, std::chrono::milliseconds wait) {
    auto end = Clock::now() + common::testing::Scaled(wait);
    while (!cond() && Clock::now() < end) std::this_thread::sleep_for(50ms);
    return cond();
  }
  std::string Dump() const { return testing::ReadText(dir_ / "out.jsonl"); }

  int Port = 0;

 private:
  fs::path dir_;
  std::optional<testing::Process> proc_;
};

int videoPackets(const fs::path& file) {
  auto r = rtmp::testing::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=dts", "-of",
                               "csv=p=0", file.string()});
  if (r.Status != 0) return -1;
  return static_cast<int>(std::count(r.Out.begin(), r.Out.end(), '\n'));
}

// The live relay, over rtmp and over rtmps: the recording decodes cleanly
// and holds every video frame the encoder sent.
TEST(RelayProbe, LiveToNginx) {
  ASSERT_FALSE(Clip::Path().empty());
  const int frames = Clip::VideoFrames();
  ASSERT_GT(frames, Clip::kSeconds * 30 - 5);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "rtmps" : "rtmp");
    testing::Certs certs;
    if (tls) {
      ASSERT_TRUE(certs.Make());
      setenv("SSL_CERT_FILE", certs.CA().c_str(), 1);  // inherited by relay_probe
    }
    testing::Nginx ng;
    testing::NginxOptions nopt;
    nopt.TLS = tls;
    ASSERT_TRUE(ng.Start(nopt, tls ? &certs : nullptr)) << ng.Log();
    std::string server = tls ? "localhost:" + std::to_string(ng.TLSPort) : "127.0.0.1:" + std::to_string(ng.RTMPPort);
    probeRun probe({std::string(tls ? "rtmps://" : "rtmp://") + server + "/live/k1"});
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(probe.Started());

    testing::Process ff({"ffmpeg", "-v", "error", "-nostdin", "-re", "-i", Clip::Path().string(), "-c", "copy", "-f",
                         "flv", "rtmp://127.0.0.1:" + std::to_string(probe.Port) + "/live/k1"});
    ASSERT_TRUE(ff.Started());
    EXPECT_EQ(ff.Wait(30s), 0);
    ASSERT_TRUE(probeRun::WaitFor([&] { return probe.Logged("[Publish:live] finished, delayed tail sent"); }, 10s))
        << probe.Dump();
    ASSERT_TRUE(probeRun::WaitFor([&] { return probe.LastPublisher()["state"] == "stopped"; }, 3s)) << probe.Dump();
    nlohmann::json st = probe.LastPublisher();
    EXPECT_EQ(st["server"], server);
    EXPECT_EQ(st["reconnects"], 0);
    EXPECT_FALSE(st.contains("lastError"));
    EXPECT_GT(st["bytesOut"].get<std::int64_t>(), static_cast<std::int64_t>(fs::file_size(Clip::Path())) / 2);
    EXPECT_TRUE(probe.Logged("[Publish:live] connected to " + std::string(tls ? "rtmps://" : "rtmp://") + server +
                             "/live/***"));
    EXPECT_EQ(probe.Dump().find("k1"), std::string::npos);

    ng.Stop();
    EXPECT_EQ(testing::DecodeErrors(ng.Recording("k1")), "");
    EXPECT_EQ(videoPackets(ng.Recording("k1")), frames);
  }
}

// arrival is one tag as the destination got it.
struct arrival {
  Clock::time_point at;
  std::uint8_t type;
  std::uint32_t ts;
  std::vector<std::uint8_t> body;
};

// wire is the encoder and the destination of the delayed run, both in this
// process on one io_context thread.
class wire {
 public:
  wire() : dest_(ioc_.get_executor(), "127.0.0.1:0", [this](PublishRequest r) { return receive(std::move(r)); }) {
    Listening = !dest_.Listen();
    asio::co_spawn(ioc_, dest_.Serve(), asio::detached);
    t_ = std::thread([this] { ioc_.run(); });
  }
  ~wire() {
    dest_.Close();
    work_.reset();
    ioc_.stop();
    t_.join();
  }
  int Port() const { return dest_.Port(); }

  // Encode publishes the clip's tags to url at their pace and closes.
  void Encode(const std::string& url) {
    tags_ = rtmp::testing::ReadFLV(Clip::Path());
    asio::co_spawn(ioc_, encode(url), asio::detached);
  }

  std::mutex Mu;
  bool Listening = false;
  std::optional<Clock::time_point> Dialled, Published, FirstMediaSent;
  bool Encoded = false;
  std::vector<std::vector<arrival>> Conns;  // per destination connection
  std::size_t DropAfter = 0;                // close the first connection after so many tags; 0: never

 private:
  asio::awaitable<void> encode(std::string url) {
    {
      std::lock_guard lk(Mu);
      Dialled = Clock::now();
    }
    DialResult r = co_await DialRTMP(Context(), url);
    if (r.second) co_return;
    Upstream up = r.first;
    asio::steady_timer timer(ioc_);
    auto t0 = Clock::now();
    for (const auto& t : tags_) {
      timer.expires_at(t0 + std::chrono::milliseconds(t.Timestamp));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto body = std::make_shared<const std::vector<std::uint8_t>>(t.Body);
      up.NC->SetWriteDeadline(Clock::now() + 10s);
      auto ec = co_await up.Conn->WriteTag(t.Type, t.Timestamp, body);
      if (!ec) ec = co_await up.Writer->Flush();
      if (ec) co_return;
      bool media = (t.Type == rtmp::MsgVideo || t.Type == rtmp::MsgAudio) && t.Body.size() > 1 && t.Body[1] == 1;
      std::lock_guard lk(Mu);
      if (media && !FirstMediaSent) FirstMediaSent = Clock::now();
    }
    up.NC->Close();
    std::lock_guard lk(Mu);
    Encoded = true;
  }

  asio::awaitable<void> receive(PublishRequest req) {
    std::size_t idx;
    {
      std::lock_guard lk(Mu);
      if (!Published) Published = Clock::now();
      idx = Conns.size();
      Conns.emplace_back();
    }
    auto ec = co_await req.Accept();
    rtmp::Message tag;
    while (!ec) {
      ec = co_await req.Conn->ReadTag(tag);
      if (ec) break;
      std::lock_guard lk(Mu);
      Conns[idx].push_back({Clock::now(), tag.Type, tag.Timestamp, *tag.Body});
      if (idx == 0 && Conns[idx].size() == DropAfter) break;  // the destination goes away
    }
  }

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  IngestServer dest_;
  std::vector<rtmp::testing::FLVTag> tags_;
  std::thread t_;
};

bool isHeader(const arrival& a) {
  if (a.type == rtmp::MsgDataAMF0) return true;
  return a.body.size() > 1 && a.body[1] == 0;
}

// Delayed by 6 s: nothing reaches the destination before the lead, the
// first frame arrives 6 s after it was sent, the tail follows the end of
// the publish, and what goes on the wire starts at 0 and never falls.
TEST(RelayProbe, DelayedOnTheWire) {
  ASSERT_FALSE(Clip::Path().empty());
  wire w;
  ASSERT_TRUE(w.Listening);
  probeRun probe({"--delay", "6", "rtmp://127.0.0.1:" + std::to_string(w.Port()) + "/live/k1"});
  ASSERT_TRUE(probe.Started());
  w.Encode("rtmp://127.0.0.1:" + std::to_string(probe.Port) + "/live/k1");
  auto done = [&] {
    std::lock_guard lk(w.Mu);
    return w.Encoded;
  };
  ASSERT_TRUE(probeRun::WaitFor(done, 20s));
  ASSERT_TRUE(probeRun::WaitFor([&] { return probe.Logged("[Publish:live] finished, delayed tail sent"); }, 12s))
      << probe.Dump();
  ASSERT_TRUE(probeRun::WaitFor([&] { return probe.LastPublisher()["state"] == "stopped"; }, 3s)) << probe.Dump();

  std::lock_guard lk(w.Mu);
  ASSERT_TRUE(w.Dialled && w.Published && w.FirstMediaSent);
  ASSERT_EQ(w.Conns.size(), 1u);
  const auto& got = w.Conns[0];
  EXPECT_GE(*w.Published - *w.Dialled, 2500ms);
  // Headers once, at 0, then media from 0, each kind never falling.
  int headers = 0;
  std::size_t firstMedia = got.size();
  std::map<int, std::uint32_t> last;
  int videoFrames = 0;
  for (std::size_t i = 0; i < got.size(); i++) {
    const auto& a = got[i];
    if (isHeader(a)) {
      headers++;
      EXPECT_EQ(a.ts, 0u) << i;
      EXPECT_LT(i, 3u) << "header again at " << i;
      continue;
    }
    if (firstMedia == got.size()) {
      firstMedia = i;
      EXPECT_EQ(a.ts, 0u);
    }
    EXPECT_GE(a.ts, last[a.type]) << i;
    last[a.type] = a.ts;
    if (a.type == rtmp::MsgVideo && a.body.size() > 1 && a.body[1] == 1) videoFrames++;  // not the end of sequence
  }
  EXPECT_EQ(headers, 3);
  EXPECT_EQ(videoFrames, Clip::VideoFrames());
  ASSERT_LT(firstMedia, got.size());
  // Not before the delay; a loaded machine may send a little late.
  auto delay = got[firstMedia].at - *w.FirstMediaSent;
  EXPECT_GE(delay, 5800ms);
  EXPECT_LE(delay, 6s + common::testing::Scaled(1s));
}

// writeFLV stores tags as an FLV file for ffmpeg to decode.
void writeFLV(const fs::path& p, const std::vector<arrival>& tags) {
  std::ofstream f(p, std::ios::binary);
  auto put = [&](std::initializer_list<std::uint32_t> bytes) {
    for (auto b : bytes) f.put(static_cast<char>(b));
  };
  f.write("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13);  // header, PreviousTagSize0
  for (const auto& t : tags) {
    std::uint32_t n = static_cast<std::uint32_t>(t.body.size());
    put({t.type, n >> 16 & 255, n >> 8 & 255, n & 255, t.ts >> 16 & 255, t.ts >> 8 & 255, t.ts & 255, t.ts >> 24, 0, 0,
         0});
    f.write(reinterpret_cast<const char*>(t.body.data()), static_cast<std::streamsize>(n));
    std::uint32_t prev = n + 11;
    put({prev >> 24, prev >> 16 & 255, prev >> 8 & 255, prev & 255});
  }
}

// The destination drops the live stream: 1 s later the publisher is back,
// counts one reconnect, and the second connection starts with the stored
// headers and a keyframe and decodes cleanly.
TEST(RelayProbe, ReconnectsAfterTheDestinationDropped) {
  ASSERT_FALSE(Clip::Path().empty());
  wire w;
  ASSERT_TRUE(w.Listening);
  w.DropAfter = 60;
  probeRun probe({"rtmp://127.0.0.1:" + std::to_string(w.Port()) + "/live/k1"});
  ASSERT_TRUE(probe.Started());
  w.Encode("rtmp://127.0.0.1:" + std::to_string(probe.Port) + "/live/k1");
  ASSERT_TRUE(probeRun::WaitFor([&] { return probe.Logged("[Publish:live] finished, delayed tail sent"); }, 20s))
      << probe.Dump();
  ASSERT_TRUE(probeRun::WaitFor([&] { return probe.LastPublisher()["state"] == "stopped"; }, 3s)) << probe.Dump();
  EXPECT_EQ(probe.LastPublisher()["reconnects"], 1);
  EXPECT_TRUE(probe.Logged("[Publish:live] connection lost: ")) << probe.Dump();

  std::lock_guard lk(w.Mu);
  ASSERT_EQ(w.Conns.size(), 2u);
  const auto& second = w.Conns[1];
  std::size_t i = 0;
  while (i < second.size() && isHeader(second[i])) i++;
  EXPECT_EQ(i, 3u);
  ASSERT_LT(i, second.size());
  EXPECT_EQ(second[i].type, rtmp::MsgVideo);
  EXPECT_EQ(second[i].body.at(0) >> 4, 1) << "not a keyframe";
  EXPECT_EQ(second[i].ts, 0u);

  auto dir = rtmp::testing::TempDir();
  writeFLV(dir / "second.flv", second);
  EXPECT_EQ(testing::DecodeErrors(dir / "second.flv"), "");
  EXPECT_GT(videoPackets(dir / "second.flv"), 60);
  fs::remove_all(dir);
}

// packet is one packet of a recording: its DTS (ms) and the MD5 of its data.
struct packet {
  double dts = 0;
  std::string hash;
};

// packetsOf lists the packets of one stream kind ("video" or "audio") of a
// recording, in file order.
std::vector<packet> packetsOf(const fs::path& file, const std::string& kind) {
  auto r = rtmp::testing::Run({"ffprobe", "-v", "error", "-show_data_hash", "md5", "-show_entries",
                               "packet=codec_type,dts_time,data_hash", "-of", "csv=p=0", file.string()});
  std::vector<packet> out;
  std::istringstream in(r.Out);
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(','), second = line.find(',', first + 1);
    if (second == std::string::npos || line.substr(0, first) != kind) continue;
    out.push_back({std::stod(line.substr(first + 1, second - first - 1)) * 1000, line.substr(second + 1)});
  }
  return out;
}

// The delay moves from 0 to 4 s and back to 0 while the stream runs: the
// destination sees one publish whose timestamps run on without a gap or a
// step back, and the reader made two jumps.
TEST(RelayProbe, DelayChangesKeepTheOutputContinuous) {
  auto dir = rtmp::testing::TempDir();
  const fs::path clip = dir / "bf3.flv";
  auto enc = rtmp::testing::Run({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                 "testsrc2=size=640x360:rate=30", "-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=48000", "-t", "16", "-map", "0:v", "-map", "1:a",
                                 "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-bf", "3", "-g", "60",
                                 "-c:a", "aac", "-f", "flv", clip.string()});
  ASSERT_EQ(enc.Status, 0);

  testing::Nginx ng;
  ASSERT_TRUE(ng.Start({}, nullptr)) << ng.Log();
  probeRun probe({"--at", "3:4", "--at", "10:0", "rtmp://127.0.0.1:" + std::to_string(ng.RTMPPort) + "/live/k1"});
  ASSERT_TRUE(probe.Started());
  testing::Process ff({"ffmpeg", "-v", "error", "-nostdin", "-re", "-i", clip.string(), "-c", "copy", "-f", "flv",
                       "rtmp://127.0.0.1:" + std::to_string(probe.Port) + "/live/k1"});
  ASSERT_TRUE(ff.Started());
  EXPECT_EQ(ff.Wait(40s), 0);
  ASSERT_TRUE(probeRun::WaitFor([&] { return probe.Logged("[Publish:live] finished, delayed tail sent"); }, 15s))
      << probe.Dump();
  int jumps = -1;
  for (const auto& j : probe.Lines()) {
    if (j.contains("status")) jumps = j["status"]["reader"]["jumps"].get<int>();
  }
  EXPECT_EQ(jumps, 2);
  // The tail sent is not yet the tail recorded: nginx may still be reading.
  EXPECT_TRUE(ng.WaitLog("disconnect", "publish: name='k1'", 30s)) << ng.Log();
  ng.Stop();

  const auto rec = ng.Recording("k1");
  EXPECT_EQ(testing::DecodeErrors(rec), "");
  const auto video = packetsOf(rec, "video"), audio = packetsOf(rec, "audio");
  ASSERT_FALSE(video.empty());
  // A jump may leave a decode-time gap of the B-frame depth: the keyframe
  // jumped to must be presented after every picture already presented.
  const double frame = 1000.0 / 30, bframes = 3;
  for (std::size_t i = 1; i < video.size(); i++) {
    ASSERT_GT(video[i].dts, video[i - 1].dts) << "video packet " << i;
    ASSERT_LE(video[i].dts - video[i - 1].dts, (bframes + 1.5) * frame) << "video packet " << i;
  }
  for (std::size_t i = 1; i < audio.size(); i++) ASSERT_GE(audio[i].dts, audio[i - 1].dts) << "audio packet " << i;
  // Raising the delay to 4 s plays the last 4 s again: their pictures are in
  // the recording twice (every picture of the test source differs). The
  // jump lands on a keyframe, one per 2 s, so 2 s of them at least; how many
  // frames the whole recording has depends on when they arrived.
  std::set<std::string> seen;
  int replayed = 0;
  for (const auto& v : video) replayed += seen.insert(v.hash).second ? 0 : 1;
  EXPECT_GE(replayed, 2 * 30) << "of " << video.size() << " video packets";

  std::string log = ng.Log();
  int publishes = 0;
  for (auto at = log.find("publish: name='k1'"); at != std::string::npos; at = log.find("publish: name='k1'", at + 1))
    publishes++;
  EXPECT_EQ(publishes, 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace relay
