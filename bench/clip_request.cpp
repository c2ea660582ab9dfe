// Cost of a clip request for a 6 Mbit/s stream (30 fps H.264 in 2 s groups
// of pictures, AAC at 48 kHz), in two parts:
//
// 1. The work a request does under the clip lock, in process: Since and
//    Headers over a buffer holding 62 s of the stream, then clip::Save of
//    the newest 60 s (write, fsync, rename) into a temporary folder. Prints
//    the median ms, MB/s of clip written and the lock time these add up to.
// 2. The whole request through a real App: an encoder on a loopback socket
//    publishes the same stream at real time into the core's RTMP input (the
//    stream is cut, so nothing is dialled); after N + 2 s (--app-clip N,
//    default 10) two requests for N s start at the same moment from two
//    threads. Prints the time of the one that writes (the clip lock is held
//    for all of it but the settings read), the time the other took to be
//    refused, and how many tags the session stored meanwhile.
//
// --smoke: a 5 s clip in process, and 0.5 s of stream into the App, whose
// request is refused for lack of footage.
#include "clip/clip.h"
#include "clip/testing/tags.h"
#include "core/app.h"
#include "relay/testing/peer.h"
#include "rtmp/testing/client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr std::uint64_t kGroup = 60;  // pictures from one keyframe to the next
constexpr std::size_t kKeyBytes = 90'000;
constexpr std::size_t kPictureBytes = 23'000;
constexpr std::size_t kAudioBytes = 378;  // one AAC frame: 1024 samples
constexpr std::uint64_t kAudioRate = 48'000;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct tag {
  std::uint8_t type = 0;  // 8 audio, 9 video
  std::uint32_t ms = 0;
  std::uint8_t flags = 0;  // engine::FlagKeyframe, engine::FlagHeader
  Bytes body;
};

// stream makes the encoder's tags in sending order: two headers, then for
// each picture the audio due by its time and the picture itself, about
// 740 KB a second.
class stream {
 public:
  static std::vector<tag> Headers() {
    return {{9, 0, engine::FlagKeyframe | engine::FlagHeader,
             clip::testing::H264Header(clip::testing::AVCRecord(1920, 1080))},
            {8, 0, engine::FlagHeader, clip::testing::AACHeader(clip::testing::ASC(3, 2))}};
  }
  // Next gives the tags of the next picture's period.
  std::vector<tag> Next() {
    std::vector<tag> out;
    const std::uint64_t at = picture_ * 1000 / kFps;
    for (; audio_ * 1024 * 1000 / kAudioRate <= at; ++audio_) {
      out.push_back({8, static_cast<std::uint32_t>(audio_ * 1024 * 1000 / kAudioRate), 0,
                     clip::testing::AACFrame(Bytes(kAudioBytes, 0x21))});
    }
    const bool key = picture_ % kGroup == 0;
    // One length-prefixed NAL unit: an IDR slice or a plain one.
    Bytes nal(key ? kKeyBytes : kPictureBytes, 0x5A);
    const auto len = static_cast<std::uint32_t>(nal.size() - 4);
    for (int i = 0; i < 4; ++i) nal[i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
    nal[4] = key ? 0x65 : 0x41;
    out.push_back({9, static_cast<std::uint32_t>(at), static_cast<std::uint8_t>(key ? engine::FlagKeyframe : 0),
                   clip::testing::H264Frame(key, 0, nal)});
    ++picture_;
    return out;
  }
  std::uint64_t Pictures() const { return picture_; }

 private:
  std::uint64_t picture_ = 0;
  std::uint64_t audio_ = 0;
};

engine::Frame frame(tag t) { return clip::testing::Frame(t.type, t.ms, std::move(t.body), t.flags); }

// underLock times what a request does while it holds the clip lock, over
// a buffer of seconds + 2 s of the stream; false when Save fails.
bool underLock(const fs::path& dir, std::int64_t seconds, int rounds) {
  engine::Buffer buf(std::chrono::hours(1), 0);
  stream s;
  for (auto& t : stream::Headers()) buf.Push(frame(std::move(t)));
  std::int64_t newest = 0;
  while (s.Pictures() <= static_cast<std::uint64_t>((seconds + 2) * kFps)) {
    for (auto& t : s.Next()) {
      newest = std::int64_t{t.ms} * 1'000'000;
      buf.Push(frame(std::move(t)));
    }
  }
  std::vector<double> takeMs, saveMs;
  clip::Info info;
  std::size_t frames = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    const auto taken = buf.Since(newest - seconds * 1'000'000'000);
    const auto headers = buf.Headers();
    takeMs.push_back(msSince(t0));
    const auto t1 = Clock::now();
    const clip::Error err = clip::Save(dir / clip::Name(std::chrono::system_clock::now()), headers, taken, info);
    saveMs.push_back(msSince(t1));
    frames = taken.size();
    if (err) {
      std::fprintf(stderr, "clip_request: save: %s\n", err.Message().c_str());
      return false;
    }
  }
  const double take = median(takeMs), save = median(saveMs);
  std::printf("under the clip lock, in process: a %lld s clip of 6 Mbit/s (%zu tags, %.1f MB file, %.1f s of video)\n",
              static_cast<long long>(seconds), frames, static_cast<double>(info.Bytes) / 1e6,
              static_cast<double>(info.DurationMs) / 1000);
  std::printf("  Since + Headers %.2f ms; Save (write + fsync + rename) %.1f ms, %.0f MB/s; lock held %.1f ms "
              "(medians of %d)\n",
              take, save, static_cast<double>(info.Bytes) / 1e3 / save, take + save, rounds);
  return true;
}

// publish speaks RTMP to the input up to the publish command; the App's
// state tells whether it took it.
bool publish(relay::testing::Peer& p) {
  Bytes s1;
  if (!p.Connected() || !p.Send(rtmp::testing::ClientBytes::C0C1()) || !p.Read(s1, 3073, 5s) || s1.size() < 3073) {
    return false;
  }
  rtmp::testing::ClientBytes c;
  c.Raw(rtmp::testing::ClientBytes::C2());
  c.Connect("live", "rtmp://127.0.0.1/live");
  c.Publish("benchkey");
  return p.Send(c.Take());
}

std::int64_t storedTags(const core::App& app) {
  for (const auto& r : app.Snapshot().Routes) {
    if (r.Buffer) return r.Buffer->Frames;
  }
  return 0;
}

// request is one SaveClip with its outcome and time.
struct request {
  clip::Error err;
  clip::Info info;
  double ms = 0;
};

bool throughApp(core::App& app, int clipSeconds, double streamSeconds) {
  relay::testing::Peer p(app.Ingest().Port);
  if (!publish(p)) {
    std::fprintf(stderr, "clip_request: the RTMP input did not take the publish\n");
    return false;
  }
  std::atomic<bool> stop{false}, broken{false};
  std::thread sender([&] {
    stream s;
    rtmp::testing::ClientBytes c;
    c.SetChunkSize(4096);  // as OBS does
    for (const auto& t : stream::Headers()) c.Tag(t.type, t.ms, t.body);
    const auto begin = Clock::now();
    while (!stop) {
      for (const auto& t : s.Next()) c.Tag(t.type, t.ms, t.body);
      if (!p.Send(c.Take())) {
        broken = true;
        return;
      }
      std::this_thread::sleep_until(begin + std::chrono::microseconds(static_cast<std::int64_t>(s.Pictures()) * 1'000'000 / kFps));
    }
  });
  const auto begin = Clock::now();
  bool streaming = false;
  while (!streaming && Clock::now() - begin < 5s) {
    streaming = app.Snapshot().Streaming;
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_until(begin + std::chrono::duration<double>(streamSeconds));
  const std::int64_t tagsBefore = storedTags(app);
  request reqs[2];
  std::latch go(2);
  auto ask = [&](request& r) {
    go.arrive_and_wait();
    const auto t0 = Clock::now();
    r.err = app.SaveClip(clipSeconds, r.info);
    r.ms = msSince(t0);
  };
  std::thread other(ask, std::ref(reqs[1]));
  ask(reqs[0]);
  other.join();
  const std::int64_t tagsAfter = storedTags(app);
  stop = true;
  sender.join();
  p.ShutdownSend();
  if (!streaming || broken) {
    std::fprintf(stderr, "clip_request: the stream did not %s\n", streaming ? "keep going" : "start");
    return false;
  }

  std::printf("whole request through a real App, after %.1f s of a 6 Mbit/s stream at real time, SaveClip(%d) twice "
              "at once:\n",
              streamSeconds, clipSeconds);
  for (const request& r : reqs) {
    if (!r.err) {
      std::printf("  wrote %.1f MB (%.1f s of video) in %.1f ms, %.0f MB/s; the clip lock was held for all of it "
                  "but the settings read\n",
                  static_cast<double>(r.info.Bytes) / 1e6, static_cast<double>(r.info.DurationMs) / 1000, r.ms,
                  static_cast<double>(r.info.Bytes) / 1e3 / r.ms);
    } else {
      std::printf("  refused in %.3f ms: %s\n", r.ms, r.err.Message().c_str());
    }
  }
  std::printf("  the session stored %lld tags meanwhile\n", static_cast<long long>(tagsAfter - tagsBefore));
  // Whichever request takes the clip lock first writes, or under --smoke
  // finds too little footage; the other is refused as busy or, once the
  // lock is free again, does the same.
  const auto took = [](const request& r) { return !r.err || r.err.Is(clip::ErrNoFootage); };
  const auto busy = [](const request& r) { return r.err.Code() == core::ErrClipBusy; };
  return (took(reqs[0]) || took(reqs[1])) && (took(reqs[0]) || busy(reqs[0])) && (took(reqs[1]) || busy(reqs[1]));
}

bool appBench(const fs::path& dir, int clipSeconds, double streamSeconds) {
  std::optional<config::StoreError> err;
  auto store = config::Store::Open(dir / "config.json", err);
  if (store) {
    err = store->Update([&](config::Config& c) -> std::optional<config::StoreError> {
      // The stream is cut, so nothing dials; should it, the one enabled
      // route points at a closed loopback port.
      for (auto& r : *c.routes) {
        r.enabled = &r == &c.routes->front();
        r.server = "rtmp://127.0.0.1:1/none";
      }
      c.clip = {true, 60, (dir / "app").string()};
      return std::nullopt;
    });
  }
  if (err) {
    std::fprintf(stderr, "clip_request: settings: %s\n", err->message.c_str());
    return false;
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  core::Options o;
  o.Store = store.get();
  o.IngestAddr = "127.0.0.1:0";
  o.Executor = io.get_executor();
  auto app = core::App::New(std::move(o));
  app->Start();
  app->CutStream();
  bool ok = app->Ingest().Listening;
  if (!ok) std::fprintf(stderr, "clip_request: the RTMP input is not listening: %s\n", app->Ingest().Error.c_str());
  if (ok) ok = throughApp(*app, clipSeconds, streamSeconds);
  app->Close();
  app.reset();
  work.reset();
  for (auto& t : threads) t.join();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  int appClip = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
    } else if (std::strcmp(argv[i], "--app-clip") == 0 && i + 1 < argc) {
      appClip = std::clamp(std::atoi(argv[++i]), 5, 600);
    }
  }
  std::string tmpl = (fs::temp_directory_path() / "zd-clip-request-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("clip_request: mkdtemp");
    return EXIT_FAILURE;
  }
  const fs::path dir = tmpl;
  const bool ok = underLock(dir, smoke ? 5 : 60, smoke ? 1 : 7) &&
                  appBench(dir, smoke ? 5 : appClip, smoke ? 0.5 : appClip + 2);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
