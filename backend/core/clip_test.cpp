// Clip requests with real peers: ffmpeg draws frame numbers and publishes
// them into the core (and unchanged to nginx "ref"); each clip is read back
// with ffprobe and by decoding the numbers of its pictures.
#include "core/testing/core.h"
#include "core/testing/harness.h"
#include "rtmp/testing/flv.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <latch>
#include <optional>
#include <set>

namespace core {
namespace {

using namespace core::testing;
using SysClock = std::chrono::system_clock;

// probed is what ffmpeg sees in a clip.
struct probed {
  std::string codecs;     // the streams' codec names in order, joined by ","
  double seconds = 0;     // the container's duration
  bool keyFirst = false;  // the first video picture is a keyframe
  std::vector<std::int64_t> frames;  // every picture's number, -1 where it does not read
};

nlohmann::json ffprobe(const fs::path& file, std::vector<std::string> args) {
  std::vector<std::string> a = {"ffprobe", "-v", "error", "-of", "json"};
  a.insert(a.end(), args.begin(), args.end());
  a.push_back(file.string());
  return nlohmann::json::parse(rtmp::testing::Run(a).Out, nullptr, false);
}

probed probe(const fs::path& file) {
  probed p;
  const auto info = ffprobe(file, {"-show_entries", "stream=codec_name:format=duration"});
  if (info.is_discarded()) return p;
  for (const auto& s : info.value("streams", nlohmann::json::array())) {
    p.codecs += (p.codecs.empty() ? "" : ",") + s.value("codec_name", std::string("?"));
  }
  p.seconds = std::stod(info["format"].value("duration", std::string("0")));
  const auto first = ffprobe(file, {"-select_streams", "v:0", "-read_intervals", "%+#1", "-show_entries",
                                    "frame=key_frame,pict_type"});
  if (!first.is_discarded() && !first.value("frames", nlohmann::json::array()).empty()) {
    const auto& f = first["frames"][0];
    p.keyFirst = f.value("key_frame", 0) == 1 && f.value("pict_type", std::string()) == "I";
  }
  const auto raw = rtmp::testing::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0",
                                       "-f", "rawvideo", "-pix_fmt", "gray", "-s", "256x32", "-"});
  constexpr std::size_t size = std::size_t{kBarcodeWidth} * kBarcodeHeight;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.Out.data());
  for (std::size_t at = 0; at + size <= raw.Out.size(); at += size) {
    p.frames.push_back(DecodeBarcode({bytes + at, size}).value_or(-1));
  }
  return p;
}

// names lists a folder's entries by name, sorted; empty when it is missing.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string nameNow() { return clip::Name(SysClock::now()); }

class ClipTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    update([&](config::Config& c) {
      c.clip = {true, 60, folder_.string()};
      c.delay.drainOnStop = true;
    });
  }
  void setClip(bool enabled, std::int64_t seconds, const fs::path& folder) {
    update([&](config::Config& c) { c.clip = {enabled, seconds, folder.string()}; });
  }
  // saved counts the "clip.saved" events so far.
  int saved() {
    const auto& seen = events();
    return static_cast<int>(
        std::count_if(seen.begin(), seen.end(), [](const auto& e) { return e.first == "clip.saved"; }));
  }

  common::testing::TempDir root_{"zd-clips"};
  const fs::path folder_ = root_.path() / "out";  // made by the writer
};

// Every refusal comes before anything is written: no file, no event, no
// Info, and the fixed text.
TEST_F(ClipTest, Refusals) {
  Dest dest;
  useOnly({"twitch"}, dest.Server());
  start();
  ASSERT_FALSE(app_->EnableDelay(4, SourceUser));
  std::unique_ptr<Encoder> enc;
  struct Case {
    bool enabled;
    int seconds;
    boost::system::error_code want;
    const char* text;
  };
  struct Situation {
    const char* name;
    std::function<void()> enter;
    std::vector<Case> cases;
  };
  const Situation situations[] = {
      {"no stream",
       [] {},
       {{false, 10, ErrClipDisabled, "clips are switched off"}, {true, 10, ErrClipNoStream, "no stream is running"}}},
      {"1 s of stream, less than the shortest clip",
       [&] {
         enc = std::make_unique<Encoder>(port());
         ASSERT_EQ(enc->Publish("twitch", "k").first, "NetStream.Publish.Start");
         enc->Start();
         ASSERT_TRUE(WaitFor([&] { return dest.Count() == 1; }));
         std::this_thread::sleep_for(1s);
       },
       {{false, 10, ErrClipDisabled, "clips are switched off"},
        {true, 3, clip::ErrNoFootage, "clip: no footage in the buffer"},
        {true, 0, clip::ErrNoFootage, "clip: no footage in the buffer"}}},
      {"only a draining tail",
       [&] {
         enc->Close();
         ASSERT_TRUE(WaitFor([&] { return app_->Snapshot().Delay.Phase == "draining"; }));
       },
       {{true, 10, ErrClipNoStream, "no stream is running"}}},
  };
  for (const auto& s : situations) {
    SCOPED_TRACE(s.name);
    s.enter();
    if (HasFatalFailure()) return;
    for (const auto& c : s.cases) {
      SCOPED_TRACE(::testing::Message() << "enabled " << c.enabled << ", seconds " << c.seconds);
      setClip(c.enabled, 60, folder_);
      clip::Info info;
      info.Path = "stale";
      const clip::Error err = app_->SaveClip(c.seconds, info);
      EXPECT_EQ(err.Code(), c.want);
      EXPECT_EQ(err.Message(), c.text);
      EXPECT_TRUE(info.Path.empty());
    }
  }
  EXPECT_EQ(app_->Snapshot().Delay.Phase, "draining") << "the tail ended before the last request";
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_EQ(saved(), 0);
}

// Forty seconds into a stream delayed by 20 s, with a second encoder that
// joined after 20 s on a route visited before the first one's: clips hold
// the newest footage of the older session, whatever the viewers see; every
// written clip is announced once and no clip overwrites another.
TEST_F(ClipTest, NewestFootageOfTheLongestStream) {
  Nginx ng;
  ASSERT_TRUE(ng.Start()) << ng.Log();
  useOnly({"twitch", "youtube"}, ng.DestServer());
  start();
  ASSERT_FALSE(app_->EnableDelay(20, SourceUser));
  BarcodePublisher older({.IngestURL = IngestURL(port(), "youtube", "old"), .RefURL = ng.RefURL("old")});
  ASSERT_TRUE(older.Start()) << older.Log();
  Watcher ref(ng.RefURL("old"));
  ref.Start();
  ASSERT_TRUE(ref.WaitForFrame(20 * 30, 40s)) << ref.Log() << older.Log();
  BarcodePublisher newer({.IngestURL = IngestURL(port(), "twitch", "new"), .StartNumber = 40000});
  ASSERT_TRUE(newer.Start()) << newer.Log();
  ASSERT_TRUE(ref.WaitForFrame(40 * 30, 40s)) << ref.Log() << older.Log();
  int written = 0;

  {
    SCOPED_TRACE("10 s clip");
    const auto st = app_->Snapshot();
    for (const auto& r : st.Routes) {
      if (r.Cfg.id == "youtube") {
        ASSERT_TRUE(r.Delay);
        EXPECT_GE(r.Delay->AppliedMs, 19000) << "the viewers do not see older footage";
      }
    }
    const std::optional<std::int64_t> atRequest = ref.Newest();
    ASSERT_TRUE(atRequest);
    const std::string before = nameNow();
    const auto requested = Clock::now();
    clip::Info info;
    const clip::Error err = app_->SaveClip(10, info);
    const std::string after = nameNow();
    // The newest 10 s of arrival, however much stream time that holds.
    const std::int64_t stray = ref.Stray(requested, 10s).count();
    ASSERT_FALSE(err) << err.Message();
    ++written;
    const fs::path path = info.Path;
    EXPECT_EQ(path.parent_path(), folder_);
    EXPECT_TRUE(path.filename() == before || path.filename() == after) << path;
    EXPECT_EQ(info.Bytes, static_cast<std::int64_t>(fs::file_size(path)));
    EXPECT_EQ(info.Width, kBarcodeWidth);
    EXPECT_EQ(info.Height, kBarcodeHeight);
    EXPECT_TRUE(info.HasAudio);
    // From the keyframe at or before 10 s ago: at most one group of
    // pictures (1 s) more.
    EXPECT_GE(info.DurationMs, 9900 - stray);
    EXPECT_LE(info.DurationMs, 11100 + stray);
    const probed p = probe(path);
    EXPECT_EQ(p.codecs, "h264,aac");
    EXPECT_GE(p.seconds, 9.9 - stray / 1000.0);
    EXPECT_LE(p.seconds, 11.2 + stray / 1000.0);
    EXPECT_TRUE(p.keyFirst);
    ASSERT_FALSE(p.frames.empty());
    EXPECT_TRUE(Jumps(p.frames).empty()) << "first " << p.frames.front() << ", last " << p.frames.back();
    EXPECT_NEAR(static_cast<double>(p.frames.size()), info.DurationMs * 30 / 1000.0, 3);
    EXPECT_LT(p.frames.back(), 40000) << "the clip comes from the newer session";
    EXPECT_NEAR(static_cast<double>(p.frames.back()), static_cast<double>(*atRequest), 30);
    const auto ev = waitEvent("clip.saved", {{"path", info.Path}});
    EXPECT_EQ(ev.dump(), nlohmann::ordered_json({{"path", info.Path},
                                                 {"durationMs", info.DurationMs},
                                                 {"bytes", info.Bytes}})
                             .dump());
  }

  {
    SCOPED_TRACE("length rule");
    struct Case {
      int ask;
      std::int64_t configured;  // clip.seconds
      std::int64_t seconds;     // of footage asked from the buffer
    };
    for (const Case c : {Case{3, 60, 5}, Case{0, 7, 7}, Case{-1, 6, 6}}) {
      SCOPED_TRACE(c.ask);
      setClip(true, c.configured, folder_);
      const auto requested = Clock::now();
      clip::Info info;
      const clip::Error err = app_->SaveClip(c.ask, info);
      ASSERT_FALSE(err) << err.Message();
      ++written;
      const std::int64_t stray = ref.Stray(requested, std::chrono::seconds(c.seconds)).count();
      EXPECT_GE(info.DurationMs, c.seconds * 1000 - 100 - stray);
      EXPECT_LE(info.DurationMs, c.seconds * 1000 + 1100 + stray);
    }
    // More than the buffer holds: nothing is written.
    std::int64_t heldMs = 0;
    for (const auto& r : app_->Snapshot().Routes)
      if (r.Buffer) heldMs = std::max(heldMs, r.Buffer->SpanMs);
    const auto files = names(folder_);
    clip::Info info;
    EXPECT_EQ(app_->SaveClip(static_cast<int>(heldMs / 1000) + 10, info).Code(), clip::ErrNoFootage);
    EXPECT_EQ(names(folder_), files);
  }

  {
    SCOPED_TRACE("two requests at once");
    // The refused request answers while the other one still writes: it
    // never waits. Rounds where one request ended before the other began
    // prove nothing and are repeated.
    bool overlapped = false;
    for (int round = 0; round < 20 && !overlapped; ++round) {
      clip::Error errs[2];
      clip::Info infos[2];
      Clock::time_point done[2];
      std::latch go(2);
      auto request = [&](int i) {
        go.arrive_and_wait();
        errs[i] = app_->SaveClip(5, infos[i]);
        done[i] = Clock::now();
      };
      std::thread a(request, 0), b(request, 1);
      a.join();
      b.join();
      for (int i : {0, 1}) {
        if (!errs[i]) {
          ++written;
          continue;
        }
        EXPECT_EQ(errs[i].Code(), ErrClipBusy);
        EXPECT_EQ(errs[i].Message(), "a clip is already being written");
        EXPECT_TRUE(infos[i].Path.empty());
        ASSERT_FALSE(errs[1 - i]) << "both refused: " << errs[1 - i].Message();
        EXPECT_LT(done[i], done[1 - i]);
        overlapped = true;
      }
    }
    EXPECT_TRUE(overlapped);
    clip::Info info;
    EXPECT_FALSE(app_->SaveClip(5, info)) << "the request after the write";
    ++written;
  }

  {
    SCOPED_TRACE("a name already taken");
    // Files under the names of the coming minute, as a clip written in the
    // same second leaves them: the clip takes the next name beside its
    // second's, whenever in that minute it is written.
    const auto now = SysClock::now();
    std::set<std::string> taken;
    std::vector<fs::path> placed;  // the ones not written by a clip above
    for (int s = 0; s < 60; ++s) {
      const std::string name = clip::Name(now + std::chrono::seconds(s));
      taken.insert(name);
      if (fs::exists(folder_ / name)) continue;
      placed.push_back(folder_ / name);
      common::testing::WriteFile(placed.back(), "taken");
    }
    const auto before = names(folder_);
    clip::Info info;
    ASSERT_FALSE(app_->SaveClip(5, info));
    ++written;
    const std::string name = fs::path(info.Path).filename().string();
    const std::string stem = name.substr(0, name.rfind('_'));
    EXPECT_TRUE(taken.count(stem + ".mp4")) << name;
    EXPECT_EQ(std::count(before.begin(), before.end(), name), 0) << name;
    EXPECT_EQ(fs::path(name).extension(), ".mp4");
    for (const auto& f : placed) {
      EXPECT_EQ(common::testing::ReadFile(f), "taken") << f;
      fs::remove(f);
    }
  }

  {
    SCOPED_TRACE("folder below a regular file");
    const fs::path plain = root_.path() / "plain";
    common::testing::WriteFile(plain, "x");
    setClip(true, 60, plain / "sub");
    clip::Info info;
    const clip::Error err = app_->SaveClip(5, info);
    EXPECT_TRUE(err.Is(boost::system::errc::not_a_directory)) << err.Message();
    EXPECT_NE(err.Message().find(plain.string()), std::string::npos) << err.Message();
    EXPECT_TRUE(info.Path.empty());
    EXPECT_EQ(names(root_.path()), (std::vector<std::string>{"out", "plain"}));
    // The requests below find the clip lock free again.
  }

  {
    SCOPED_TRACE("default folder");
    common::testing::TempDir home("zd-home"), cwd("zd-cwd");
    const std::optional<std::string> oldHome =
        std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    const fs::path oldCwd = fs::current_path();
    fs::current_path(cwd.path());
    struct restore {
      const std::optional<std::string>& home;
      const fs::path& cwd;
      ~restore() {
        if (home) {
          ::setenv("HOME", home->c_str(), 1);
        } else {
          ::unsetenv("HOME");
        }
        fs::current_path(cwd);
      }
    } restoreAfter{oldHome, oldCwd};
    setClip(true, 60, "");
    struct Case {
      const char* name;
      std::optional<std::string> home;
      fs::path folder;  // as the clip's path names it
    };
    const Case cases[] = {
        {"HOME set", home.path().string(), home.path() / "Videos" / "ZentuDelay"},
        {"HOME empty", "", "clips"},
        {"HOME unset", std::nullopt, "clips"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.home) {
        ::setenv("HOME", c.home->c_str(), 1);
      } else {
        ::unsetenv("HOME");
      }
      clip::Info info;
      const clip::Error err = app_->SaveClip(5, info);
      ASSERT_FALSE(err) << err.Message();
      ++written;
      EXPECT_EQ(fs::path(info.Path).parent_path(), c.folder);
      EXPECT_TRUE(fs::is_regular_file(c.folder.is_absolute() ? fs::path(info.Path) : cwd.path() / info.Path));
    }
  }

  // Every written clip is announced once and kept under a name of its own;
  // no temporary file stays behind.
  ASSERT_TRUE(WaitFor([&] { return saved() >= written; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(saved(), written);
  const auto files = names(folder_);
  EXPECT_EQ(static_cast<int>(files.size()), written - 3);  // three went to the default folders
  for (const auto& f : files) EXPECT_EQ(fs::path(f).extension(), ".mp4") << f;
}

}  // namespace
}  // namespace core
