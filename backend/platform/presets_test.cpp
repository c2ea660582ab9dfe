/*
 * Pins the platform table, the stream URL helpers and the stream checks to exact results. The
 * check tests take the passing snapshot from good(), let a case edit it, run Check through
 * issues() and compare the JSON text. That fixes the codes, severities, parameters and their order
 * together, so changing a limit, a rounding rule or the order of the checks shows up here as a
 * different string.
 */
#include "platform/platform.h"

#include "common/json.h"
#include "config/config.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Presets, Table) {
  // Order counts: entry i must match Presets()[i], and the name check after the loop relies on
  // custom being at index 6.
  const char* ids[] = {"twitch", "youtube", "kick", "tiktok", "facebook", "restream", "custom"};
  // ASSERT rather than EXPECT, because the loop must not index into a shorter table.
  ASSERT_EQ(Presets().size(), 7u);
  for (std::size_t i = 0; i < 7; i++) {
    const Preset& p = Presets()[i];
    EXPECT_EQ(p.ID, ids[i]);
    EXPECT_EQ(p.ServerHint, p.ID);
    // NeedsServer must be true exactly when there is no default server, as for kick in the JSON
    // below.
    EXPECT_EQ(p.NeedsServer, p.DefaultServer.empty()) << p.ID;
    EXPECT_EQ(Find(p.ID), p);
    // Host returns an empty string for a URL it cannot parse, so this also proves that a non-empty
    // default server parses.
    EXPECT_EQ(Host(p.DefaultServer).empty(), p.DefaultServer.empty()) << p.ID;
  }
  EXPECT_EQ(Presets()[6].Name, "Custom RTMP");
  // Lookup is exact: a different case finds nothing, and an empty id does not fall back to custom.
  EXPECT_FALSE(Find("Twitch"));
  EXPECT_FALSE(Find(""));
  EXPECT_EQ(Find("twitch")->DefaultServer, TwitchGlobalIngest);
  EXPECT_TRUE(TwitchGlobalIngest.starts_with("rtmp://") && TwitchGlobalIngest.ends_with("/app"));
  EXPECT_TRUE(Find("youtube")->DefaultServer.starts_with("rtmps://"));
  EXPECT_TRUE(Find("youtube")->DefaultServer.ends_with(":443/live2"));
  EXPECT_TRUE(Find("facebook")->DefaultServer.ends_with(":443/rtmp"));
  EXPECT_TRUE(Find("restream")->DefaultServer.ends_with("/live"));
  // The settings' default youtube route carries the same server; a build
  // that changes the YouTube host must change both.
  EXPECT_EQ(Find("youtube")->DefaultServer, config::YouTubeDefaultServer);
  EXPECT_EQ(common::WriteJSON(ToJSON(*Find("kick")), -1),
            R"({"id":"kick","name":"Kick","defaultServer":"","serverHint":"kick","needsServer":true})");
}

TEST(URLs, JoinKey) {
  struct Case {
    const char* server;
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {" rtmp://h/app/ ", "k", "rtmp://h/app/k"},
      {" rtmp://h/app/ ", "", "rtmp://h/app/"},
      {"rtmp://h/app", "k", "rtmp://h/app/k"},
      {"\trtmp://h/app\n", " k ", "rtmp://h/app/ k "},
      {"", "k", "/k"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinKey(c.server, c.key), c.want) << c.server << "|" << c.key;
}

TEST(URLs, RedactAndHost) {
  struct Case {
    const char* url;
    const char* redacted;
    const char* host;
  };
  const Case cases[] = {
      {"rtmp://h/app/key?x=1", "rtmp://h/app/***?***", "h"},
      {"rtmp://h/app", "rtmp://h/app", "h"},
      {"rtmp://h/app/", "rtmp://h/app", "h"},
      {"rtmp://h", "rtmp://h/", "h"},
      {"rtmps://user:pw@h:443/app/sub/key#frag", "rtmps://h:443/app/***", "h:443"},
      {"rtmp://h/app/live_123/abc", "rtmp://h/app/***", "h"},  // a key holding "/" is hidden whole
      {"rtmp://h/app#k/ey?x", "rtmp://h/app", "h"},
      {"rtmp://h/app?", "rtmp://h/app", "h"},
      {"RTMP://[::1]:1935/live/key", "rtmp://[::1]:1935/live/***", "[::1]:1935"},
      {"rtmp://h//app//key//", "rtmp://h/app/***", "h"},
      {"rtmp://[::1", "<invalid url>", ""},
      {"%zz", "<invalid url>", ""},
      {"rtmp://h:99x/app", "<invalid url>", ""},
      {"rtmp://h:0/app", "<invalid url>", ""},
      {"", "<invalid url>", ""},
      {"h/app/key", "<invalid url>", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Redact(c.url), c.redacted) << c.url;
    EXPECT_EQ(Host(c.url), c.host) << c.url;
  }
}

// good is a snapshot that passes every check on every platform.
media::Snapshot good() {
  media::Snapshot s;
  s.Video = media::VideoInfo{"H.264", 1920, 1080, 60, 2000, false, "", false};
  s.Audio = media::AudioInfo{"AAC", 48000, 2};
  s.BitrateKbps = 6000;
  s.Frames = 600;
  s.Keyframes = 5;
  // Long enough for missing video to be reported, yet below the 12000 ms that missing keyframes
  // are allowed.
  s.ObservedMs = 10000;
  return s;
}

// Keeps the issues in the order Check returns them. ordered_json preserves the insertion order of
// keys, so the text can be compared as a string; no issues gives [].
std::string issues(std::string_view id, const media::Snapshot& s) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& i : Check(id, s)) a.push_back(ToJSON(i));
  return common::WriteJSON(a, -1);
}

TEST(Check, Table) {
  struct Case {
    const char* name;
    // Need not be a known id: "Twitch" with a capital matches no preset, and AV1 then gives an
    // info where facebook gives an error.
    const char* platform;
    void (*edit)(media::Snapshot&);
    const char* want;
  };
  // Neighbouring values mark where a limit lies: twitch accepts 8820 kbps and warns at 8821. The
  // frame rate has some tolerance, since 61 passes on twitch and 61.5 warns, although the reported
  // max is 60. Keyframe intervals are reported in seconds with one decimal: 2650 ms gives 2.7,
  // 2640 gives 2.6 and 3000 gives a plain 3. An empty codec name is not judged.
  const Case cases[] = {
      {"clean", "twitch", [](media::Snapshot&) {}, "[]"},
      {"observed 3999 ms without video", "twitch",
       [](media::Snapshot& s) {
         // This clears the audio too, so the case also shows that no_audio is held back while it
         // is too early to report missing video.
         s = {};
         s.ObservedMs = 3999;
       },
       "[]"},
      {"no video", "twitch", [](media::Snapshot& s) { s.Video.reset(); }, R"([{"code":"no_video","severity":"error"}])"},
      {"0 frames hides everything else", "kick",
       [](media::Snapshot& s) {
         // Video is still set, so zero frames alone count as no video, and the problems added
         // below must not be reported beside it.
         s.Frames = 0;
         s.Video->Height = 1440;
         s.Audio.reset();
         s.TimestampGlitches = 3;
       },
       R"([{"code":"no_video","severity":"error"}])"},
      {"no keyframes at 12000 ms", "twitch",
       [](media::Snapshot& s) {
         s.Keyframes = 0;
         // The limit itself still passes; one millisecond more, in the next case, is an error.
         s.ObservedMs = 12000;
       },
       "[]"},
      {"no keyframes at 12001 ms", "twitch",
       [](media::Snapshot& s) {
         s.Keyframes = 0;
         s.ObservedMs = 12001;
       },
       R"([{"code":"no_keyframes","severity":"error"}])"},
      {"keyframe interval 2500", "twitch", [](media::Snapshot& s) { s.Video->KeyframeIntervalMs = 2500; }, "[]"},
      {"keyframe interval 2650", "youtube", [](media::Snapshot& s) { s.Video->KeyframeIntervalMs = 2650; },
       R"([{"code":"keyframe_interval","severity":"warn","params":{"seconds":2.7}}])"},
      {"keyframe interval 2640", "youtube", [](media::Snapshot& s) { s.Video->KeyframeIntervalMs = 2640; },
       R"([{"code":"keyframe_interval","severity":"warn","params":{"seconds":2.6}}])"},
      {"keyframe interval 3000", "youtube", [](media::Snapshot& s) { s.Video->KeyframeIntervalMs = 3000; },
       R"([{"code":"keyframe_interval","severity":"warn","params":{"seconds":3}}])"},
      {"hevc on youtube", "youtube", [](media::Snapshot& s) { s.Video->Codec = "HEVC"; },
       R"([{"code":"codec_support","severity":"info","params":{"codec":"HEVC"}}])"},
      {"hevc on twitch", "twitch", [](media::Snapshot& s) { s.Video->Codec = "HEVC"; },
       R"([{"code":"codec_support","severity":"error","params":{"codec":"HEVC"}}])"},
      {"av1 on facebook", "facebook", [](media::Snapshot& s) { s.Video->Codec = "AV1"; },
       R"([{"code":"codec_support","severity":"error","params":{"codec":"AV1"}}])"},
      {"av1 on an unknown platform", "Twitch", [](media::Snapshot& s) { s.Video->Codec = "AV1"; },
       R"([{"code":"codec_support","severity":"info","params":{"codec":"AV1"}}])"},
      {"vp6 on youtube", "youtube", [](media::Snapshot& s) { s.Video->Codec = "VP6"; },
       R"([{"code":"codec_support","severity":"error","params":{"codec":"VP6"}}])"},
      {"empty codec", "twitch", [](media::Snapshot& s) { s.Video->Codec = ""; }, "[]"},
      {"bframes on kick", "kick", [](media::Snapshot& s) { s.Video->BFrames = true; },
       R"([{"code":"bframes","severity":"warn"}])"},
      {"bframes on twitch", "twitch", [](media::Snapshot& s) { s.Video->BFrames = true; }, "[]"},
      {"1080 on kick", "kick", [](media::Snapshot&) {}, "[]"},
      {"1440 on kick", "kick", [](media::Snapshot& s) { s.Video->Height = 1440; },
       R"([{"code":"resolution","severity":"error","params":{"height":1440,"max":1080}}])"},
      {"1440 on youtube", "youtube", [](media::Snapshot& s) { s.Video->Height = 2160; }, "[]"},
      {"61 fps on twitch", "twitch", [](media::Snapshot& s) { s.Video->FPS = 61.0; }, "[]"},
      {"61.5 fps on twitch", "twitch", [](media::Snapshot& s) { s.Video->FPS = 61.5; },
       R"([{"code":"framerate","severity":"warn","params":{"fps":61.5,"max":60}}])"},
      {"120 fps on kick", "kick", [](media::Snapshot& s) { s.Video->FPS = 120; }, "[]"},
      {"8820 kbps on twitch", "twitch", [](media::Snapshot& s) { s.BitrateKbps = 8820; }, "[]"},
      {"8821 kbps on twitch", "twitch", [](media::Snapshot& s) { s.BitrateKbps = 8821; },
       R"([{"code":"bitrate","severity":"warn","params":{"kbps":8821,"max":8820}}])"},
      {"8321 kbps on kick", "kick", [](media::Snapshot& s) { s.BitrateKbps = 8321; },
       R"([{"code":"bitrate","severity":"warn","params":{"kbps":8321,"max":8320}}])"},
      {"9000 kbps on facebook", "facebook", [](media::Snapshot& s) { s.BitrateKbps = 9000; }, "[]"},
      {"restream has no bitrate limit", "restream", [](media::Snapshot& s) { s.BitrateKbps = 50000; }, "[]"},
      {"announced rate is not judged", "twitch", [](media::Snapshot& s) { s.MetaBitrateKbps = 20000; }, "[]"},
      {"no audio", "twitch", [](media::Snapshot& s) { s.Audio.reset(); },
       R"([{"code":"no_audio","severity":"info"}])"},
      {"opus on youtube", "youtube", [](media::Snapshot& s) { s.Audio->Codec = "Opus"; }, "[]"},
      {"opus on twitch", "twitch", [](media::Snapshot& s) { s.Audio->Codec = "Opus"; },
       R"([{"code":"audio_codec","severity":"warn","params":{"codec":"Opus"}}])"},
      {"empty audio codec", "twitch", [](media::Snapshot& s) { s.Audio->Codec = ""; }, "[]"},
      {"glitches", "twitch", [](media::Snapshot& s) { s.TimestampGlitches = 2; },
       R"([{"code":"timestamps","severity":"warn","params":{"count":2}}])"},
      {"everything, in order", "kick",
       [](media::Snapshot& s) {
         s.Keyframes = 0;
         s.ObservedMs = 20000;
         // Unlike no_video, no_keyframes does not suppress the other checks, so eight issues are
         // expected. The 120 fps adds none, as in the kick case above.
         s.Video = media::VideoInfo{"AV1", 2560, 1440, 120, 5000, true, "", true};
         s.BitrateKbps = 9000;
         s.Audio->Codec = "MP3";
         s.TimestampGlitches = 1;
       },
       R"([{"code":"no_keyframes","severity":"error"},)"
       R"({"code":"keyframe_interval","severity":"warn","params":{"seconds":5}},)"
       R"({"code":"codec_support","severity":"error","params":{"codec":"AV1"}},)"
       R"({"code":"bframes","severity":"warn"},)"
       R"({"code":"resolution","severity":"error","params":{"height":1440,"max":1080}},)"
       R"({"code":"bitrate","severity":"warn","params":{"kbps":9000,"max":8320}},)"
       R"({"code":"audio_codec","severity":"warn","params":{"codec":"MP3"}},)"
       R"({"code":"timestamps","severity":"warn","params":{"count":1}}])"},
  };
  for (const auto& c : cases) {
    media::Snapshot s = good();
    c.edit(s);
    EXPECT_EQ(issues(c.platform, s), c.want) << c.name;
  }
}

}  // namespace
}  // namespace platform
