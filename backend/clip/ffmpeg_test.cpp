// Clips of real encoder output, checked by ffmpeg and ffprobe: Debian's
// ffmpeg makes short FLV sources, the clip writer packs their last seconds,
// and every packet must come out as it went in.
#include "clip/mp4.h"
#include "clip/testing/flv_clip.h"
#include "clip/testing/tags.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <map>

namespace clip {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
// run starts a program and collects its standard output (60 s at most).
rtmp::testing::RunResult run(std::vector<std::string> args) { return rtmp::testing::Run(std::move(args)); }

// The first entry of each list is special: video[0] is the generator's description and audio[0]
// the sample rate. encode passes the entries after them to ffmpeg unchanged as codec arguments.
struct Source {
  std::string name;
  std::vector<std::string> video;  // ffmpeg input and codec arguments
  std::vector<std::string> audio;  // empty: no audio
};

// sources: 5 s each (2 s of audio alone), a keyframe every second.
const std::vector<Source>& sources() {
  static const std::vector<Source> s = {
      {"bf3", {"testsrc2=size=854x480:rate=30", "-bf", "3", "-g", "30"}, {"44100", "-ac", "1", "-c:a", "aac"}},
      {"bf2", {"testsrc2=size=640x360:rate=30", "-bf", "2", "-g", "30"}, {"48000", "-ac", "2", "-c:a", "aac"}},
      {"bf0", {"testsrc2=size=1280x720:rate=60", "-bf", "0", "-g", "60"}, {}},
      {"aac96", {"testsrc2=size=320x240:rate=30", "-g", "30"}, {"96000", "-ac", "2", "-c:a", "aac"}},
      {"mp3", {"testsrc2=size=320x240:rate=30", "-g", "30"}, {"44100", "-ac", "2", "-c:a", "libmp3lame"}},
      {"audio", {}, {"48000", "-ac", "2", "-c:a", "aac"}},
  };
  return s;
}

std::vector<std::string> encode(const Source& s, const fs::path& out) {
  std::vector<std::string> a = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  if (!s.video.empty()) a.insert(a.end(), {"-f", "lavfi", "-i", s.video[0]});
  if (!s.audio.empty()) a.insert(a.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + s.audio[0]});
  // The generated inputs have no end of their own, so this limit is what stops ffmpeg. It stands
  // after the inputs and so applies to the output.
  a.insert(a.end(), {"-t", s.video.empty() ? "2" : "5"});
  if (s.video.empty()) {
    a.push_back("-vn");
  } else {
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast"});
    a.insert(a.end(), s.video.begin() + 1, s.video.end());
  }
  if (s.audio.empty()) {
    a.push_back("-an");
  } else {
    a.insert(a.end(), {"-ar", s.audio[0]});
    a.insert(a.end(), s.audio.begin() + 1, s.audio.end());
  }
  a.insert(a.end(), {"-f", "flv", out.string()});
  return a;
}

class ClipFFmpeg : public ::testing::Test {
 protected:
  // One folder serves the whole suite, so a source encoded for one test is found and reused by the
  // next.
  static void SetUpTestSuite() { dir_ = rtmp::testing::TempDir(); }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // flv gives the path of a source, encoding the named ones not made yet
  // in parallel.
  static fs::path flv(const std::string& name, std::vector<std::string> alsoNeeded = {}) {
    alsoNeeded.push_back(name);
    std::vector<std::future<int>> runs;
    for (const auto& s : sources()) {
      const fs::path out = dir_ / (s.name + ".flv");
      // A source is encoded when it was asked for and its file is not there yet. With bf3 present
      // and bf3 and mp3 wanted, only mp3 is made.
      if (std::find(alsoNeeded.begin(), alsoNeeded.end(), s.name) == alsoNeeded.end() || fs::exists(out)) continue;
      // s may be captured by reference because the source list is static, but out belongs to this
      // turn of the loop and has to be copied into the task.
      runs.push_back(std::async(std::launch::async, [&s, out] { return run(encode(s, out)).Status; }));
    }
    // get waits for the encoder to finish, so no path is handed out while its file is still being
    // written.
    for (auto& r : runs) EXPECT_EQ(r.get(), 0);
    return dir_ / (name + ".flv");
  }

  static fs::path dir_;
};

fs::path ClipFFmpeg::dir_;

json probe(std::vector<std::string> args, const fs::path& file) {
  std::vector<std::string> a = {"ffprobe", "-v", "error", "-of", "json"};
  a.insert(a.end(), args.begin(), args.end());
  a.push_back(file.string());
  auto r = run(a);
  EXPECT_EQ(r.Status, 0) << file;
  // With exceptions turned off, bad output gives a discarded value instead of a throw, and the
  // checks on it have to notice.
  return json::parse(r.Out, nullptr, false);
}

struct Packet {
  std::string type;  // "video" or "audio"
  std::string flags;
  std::string size;
  std::string hash;
  std::int64_t dts = 0;
  std::int64_t delay = 0;  // pts - dts
  // dts is left out because the clip starts its own timeline. A packet at dts 2000 and pts 2067 in
  // the source may be at 0 and 67 in the clip; the delay of 67 is what both must share.
  bool operator==(const Packet& o) const {
    return type == o.type && flags == o.flags && size == o.size && hash == o.hash && delay == o.delay;
  }
};

std::ostream& operator<<(std::ostream& os, const Packet& p) {
  return os << p.type << " " << p.flags << " " << p.size << " " << p.hash << " dts " << p.dts << " +" << p.delay;
}

// packets lists a file's packets in file order.
std::vector<Packet> packets(const fs::path& file) {
  json j = probe({"-show_entries", "stream=index,codec_type:packet=stream_index,pts,dts,size,flags,data_hash",
                  "-show_data_hash", "MD5"},
                 file);
  // Packets carry just a stream index, and the two files may number their streams differently, so
  // the index is turned into the codec type before anything is compared.
  std::map<int, std::string> types;
  for (const auto& s : j["streams"]) types[s["index"].get<int>()] = s["codec_type"].get<std::string>();
  std::vector<Packet> out;
  for (const auto& p : j["packets"]) {
    const std::int64_t dts = p.value("dts", 0), pts = p.value("pts", 0);
    out.push_back({types[p["stream_index"].get<int>()], p["flags"], p["size"], p["data_hash"], dts, pts - dts});
  }
  return out;
}

// expected is what a clip of source must hold, by track: the video from
// the clip's keyframe on, and the audio after it in the file that is not
// stamped before it.
std::map<std::string, std::vector<Packet>> expected(const std::vector<Packet>& source, const Packet& key) {
  std::map<std::string, std::vector<Packet>> want;
  std::size_t at = 0;
  while (at < source.size() && !(source[at] == key && source[at].flags[0] == 'K')) ++at;
  // If the keyframe is not found, at equals the size: this check fails, the loop below does not
  // run and the result is empty, so source[at] is not read out of bounds.
  EXPECT_LT(at, source.size()) << "the clip's first packet is no keyframe of the source";
  for (std::size_t i = at; i < source.size(); ++i) {
    // A source may store audio slightly late. With the keyframe at 2000, an audio packet stamped
    // 1990 but stored after it is dropped, while one stamped 2000 stays.
    if (source[i].type == "audio" && source[i].dts < source[at].dts) continue;
    want[source[i].type].push_back(source[i]);
  }
  return want;
}

std::map<std::string, std::vector<Packet>> byTrack(const std::vector<Packet>& ps) {
  std::map<std::string, std::vector<Packet>> out;
  for (const auto& p : ps) out[p.type].push_back(p);
  return out;
}

// Returns the top-level box types in file order, with the optional edit list and composition
// offset paths inserted right after the box that holds them. Each path appears once however many
// tracks have it, so one list comparison checks both the layout and the presence of these boxes.
std::vector<std::string> topLevel(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  testing::Bytes b{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  std::vector<testing::Box> boxes;
  EXPECT_TRUE(testing::ReadBoxes(b, 0, boxes)) << file;
  std::vector<std::string> types;
  for (const auto& box : boxes) {
    types.push_back(box.type);
    for (const char* path : {"trak/edts", "trak/mdia/minf/stbl/ctts"}) {
      if (!testing::Find(box.children, path).empty()) types.push_back(path);
    }
  }
  return types;
}

TEST_F(ClipFFmpeg, RoundTrip) {
  struct Case {
    std::string source;
    int width, height;
    std::string frameRate;
    std::string sampleRate;  // empty: no audio
    int channels;
    std::vector<std::string> boxes;
  };
  // Reordered frames need composition offsets and an edit list; bf0 has no B-frames and must have
  // neither. aac96 sets no -bf, but libx264 uses B-frames by default, so it belongs with the first
  // group.
  const std::vector<std::string> withBFrames = {"ftyp", "moov", "trak/edts", "trak/mdia/minf/stbl/ctts", "mdat"};
  const Case cases[] = {
      {"bf3", 854, 480, "30/1", "44100", 1, withBFrames},
      {"bf2", 640, 360, "30/1", "48000", 2, withBFrames},
      {"bf0", 1280, 720, "60/1", "", 0, {"ftyp", "moov", "mdat"}},
      {"aac96", 320, 240, "30/1", "96000", 2, withBFrames},
  };
  ASSERT_FALSE(dir_.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // Naming all four sources makes the first turn encode them in parallel; later turns find their
    // files in place.
    const fs::path flv = ClipFFmpeg::flv(c.source, {"bf3", "bf2", "bf0", "aac96"}), mp4 = dir_ / (c.source + ".mp4");
    Info info;
    Error err = testing::ClipTags(rtmp::testing::ReadFLV(flv), mp4, 3, info);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(info.Width, c.width);
    EXPECT_EQ(info.Height, c.height);
    EXPECT_EQ(info.HasAudio, !c.sampleRate.empty());
    EXPECT_EQ(info.Bytes, static_cast<std::int64_t>(fs::file_size(mp4)));
    // Three seconds are asked for, but a clip has to begin on a keyframe, and those are one second
    // apart. It may therefore run longer than asked, yet must stay shorter than the five-second
    // source.
    EXPECT_GE(info.DurationMs, 3000);
    EXPECT_LT(info.DurationMs, 5000);

    // A full decode to the null output. ffmpeg can report a problem and still carry on, so its
    // messages are merged into the collected output, which must be empty as well as the status
    // zero.
    auto decode = run({"sh", "-c", "ffmpeg -nostdin -v error -xerror -i '" + mp4.string() + "' -map 0 -f null - 2>&1"});
    EXPECT_EQ(decode.Status, 0);
    EXPECT_EQ(decode.Out, "");

    const char* fields =
        "stream=codec_type,codec_name,width,height,r_frame_rate,sample_rate,channels,start_time,"
        "extradata_hash";
    json clipStreams = probe({"-show_entries", fields, "-show_data_hash", "MD5"}, mp4)["streams"];
    json srcStreams = probe({"-show_entries", fields, "-show_data_hash", "MD5"}, flv)["streams"];
    ASSERT_EQ(clipStreams.size(), c.sampleRate.empty() ? 1u : 2u);
    ASSERT_EQ(srcStreams.size(), clipStreams.size());
    for (std::size_t i = 0; i < clipStreams.size(); ++i) {
      const json& s = clipStreams[i];
      // Even with B-frames, where the first picture is shown later than it is decoded, both tracks
      // must start at zero; the edit list takes out that delay.
      EXPECT_EQ(s["start_time"], "0.000000") << s;
      // Streams are paired by type, not position. There are at most two, of different types, so if
      // the first does not match it must be the second.
      const json& src = srcStreams[0]["codec_type"] == s["codec_type"] ? srcStreams[0] : srcStreams[1];
      // Equal hashes show that the decoder configurations were carried over byte for byte.
      EXPECT_EQ(s["extradata_hash"], src["extradata_hash"]) << s;
      if (s["codec_type"] == "video") {
        EXPECT_EQ(s["codec_name"], "h264");
        EXPECT_EQ(s["width"], c.width);
        EXPECT_EQ(s["height"], c.height);
        EXPECT_EQ(s["r_frame_rate"], c.frameRate);
      } else {
        EXPECT_EQ(s["codec_name"], "aac");
        EXPECT_EQ(s["sample_rate"], c.sampleRate);
        EXPECT_EQ(s["channels"], c.channels);
      }
    }

    // Tracks are compared separately because the clip interleaves by decoding time, which need not
    // be the order of the source file. Within a track the order must match exactly.
    const auto got = byTrack(packets(mp4));
    ASSERT_FALSE(got.at("video").empty());
    const auto want = expected(packets(flv), got.at("video")[0]);
    EXPECT_EQ(got, want);
    EXPECT_EQ(topLevel(mp4), c.boxes);
  }
}

TEST_F(ClipFFmpeg, Refusals) {
  const fs::path out = dir_ / "refused" / "c.mp4";
  Info info;
  Error err = testing::ClipTags(rtmp::testing::ReadFLV(flv("mp3")), out, 3, info);
  EXPECT_TRUE(err.Is(ErrUnsupported));
  EXPECT_EQ(err.Message(), "clip: cannot pack H.264 video with MP3 audio into mp4");
  // The folder did not exist before the call, so its absence shows that the refusal came before
  // any directory was made.
  EXPECT_FALSE(fs::exists(out.parent_path()));

  // Audio alone has no keyframe to clip from in a buffer; handed over
  // whole, it is refused.
  err = testing::ClipTags(rtmp::testing::ReadFLV(flv("audio")), out, 1, info);
  EXPECT_TRUE(err.Is(ErrNoFootage)) << err.Message();
  std::vector<engine::Frame> frames;
  // The file exists because the flv call above encoded it. The frames go to Save with no separate
  // headers, so the AAC configuration has to be found among the frames themselves.
  for (auto& t : rtmp::testing::ReadFLV(dir_ / "audio.flv"))
    frames.push_back(testing::FrameOf(t.Type, t.Timestamp, t.Body));
  err = Save(out, {}, frames, info);
  EXPECT_TRUE(err.Is(ErrUnsupported));
  EXPECT_EQ(err.Message(), "clip: cannot pack unknown video with AAC audio into mp4");
  EXPECT_FALSE(fs::exists(out.parent_path()));
}

TEST_F(ClipFFmpeg, Flv2clipProgram) {
  const fs::path mp4 = dir_ / "program.mp4";
  // mp3 is requested here as well, since the refused run below opens mp3.flv by its path and this
  // test may be run by itself.
  auto r = run({FLV2CLIP, flv("bf2", {"mp3"}).string(), mp4.string(), "2"});
  ASSERT_EQ(r.Status, 0);
  json j = json::parse(r.Out, nullptr, false);
  EXPECT_EQ(j["path"], mp4.string());
  EXPECT_EQ(j["bytes"], fs::file_size(mp4));
  EXPECT_EQ(j["width"], 640);
  EXPECT_EQ(j["hasAudio"], true);
  EXPECT_GE(j["durationMs"].get<int>(), 2000);

  // run collects standard output alone, so a shell merges the error stream into it to let the
  // refusal text be checked.
  auto refused = run(
      {"sh", "-c",
       std::string(FLV2CLIP) + " '" + (dir_ / "mp3.flv").string() + "' '" + (dir_ / "no.mp4").string() + "' 2 2>&1"});
  EXPECT_EQ(refused.Status, 1);
  EXPECT_EQ(refused.Out, "clip: cannot pack H.264 video with MP3 audio into mp4\n");
  EXPECT_FALSE(fs::exists(dir_ / "no.mp4"));
}

}  // namespace
}  // namespace clip
