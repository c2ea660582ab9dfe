#include "platform/build_settings.h"
#include "platform/platform.h"
#include "rtmp/url.h"

#include <algorithm>

namespace platform {

namespace {

bool oneOf(std::string_view id, std::initializer_list<std::string_view> ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// parse reads a URL; a fragment is not part of what it names.
bool parse(std::string_view text, rtmp::URL& u) { return !rtmp::ParseURL(text.substr(0, text.find('#')), u); }

}  // namespace

const std::string_view TwitchGlobalIngest = build::TwitchServer;

const std::vector<Preset>& Presets() {
  static const std::vector<Preset> presets = {
      {"twitch", "Twitch", std::string(TwitchGlobalIngest), "twitch", false},
      {"youtube", "YouTube", build::YouTubeServer, "youtube", false},
      {"kick", "Kick", "", "kick", true},
      {"tiktok", "TikTok", "", "tiktok", true},
      {"facebook", "Facebook", build::FacebookServer, "facebook", false},
      {"restream", "Restream", build::RestreamServer, "restream", false},
      {"custom", "Custom RTMP", "", "custom", true},
  };
  return presets;
}

std::optional<Preset> Find(std::string_view id) {
  for (const auto& p : Presets()) {
    if (p.ID == id) return p;
  }
  return std::nullopt;
}

std::string Host(std::string_view text) {
  rtmp::URL u;
  return parse(text, u) ? u.HostPort() : std::string();
}

std::string JoinKey(std::string_view server, std::string_view key) {
  std::string s(trimSpace(server));
  if (key.empty()) return s;
  if (!s.ends_with('/')) s += '/';
  return s.append(key);
}

std::string Redact(std::string_view text) {
  rtmp::URL u;
  if (!parse(text, u)) return "<invalid url>";
  std::string_view path = u.Path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string out = u.Scheme + "://" + u.HostPort() + "/";
  // The application is the first segment; the key is all that follows,
  // "/" included.
  auto first = path.find('/');
  if (first == std::string_view::npos) {
    out += path;
  } else {
    out.append(path.substr(0, first + 1)).append("***");
  }
  if (!u.RawQuery.empty()) out += "?***";
  return out;
}

std::string_view SeverityName(Severity s) {
  switch (s) {
    case Severity::Error: return "error";
    case Severity::Warn: return "warn";
    case Severity::Info: return "info";
  }
  return "error";
}

namespace {

// roundTenth gives milliseconds as seconds with one decimal, halves up.
double roundTenth(std::int64_t ms) { return static_cast<double>((ms + 50) / 100) / 10; }

int maxHeight(std::string_view id) { return oneOf(id, {"kick", "facebook"}) ? 1080 : 0; }

std::int64_t maxKbps(std::string_view id) {
  if (id == "kick") return 8320;
  if (id == "twitch") return 8820;
  if (id == "facebook") return 9000;
  return 0;
}

void codecIssue(std::string_view id, const std::string& codec, std::vector<Issue>& out) {
  if (codec.empty() || codec == "H.264") return;
  Severity sev = Severity::Error;
  if ((codec == "HEVC" || codec == "AV1") && !oneOf(id, {"twitch", "kick", "tiktok", "facebook"})) {
    sev = Severity::Info;
  }
  out.push_back({"codec_support", sev, {{"codec", codec}}});
}

}  // namespace

std::vector<Issue> Check(std::string_view id, const media::Snapshot& s) {
  std::vector<Issue> out;
  if (s.ObservedMs < 4000) return out;
  if (!s.Video || s.Frames == 0) return {{"no_video", Severity::Error, {}}};
  const media::VideoInfo& v = *s.Video;
  if (s.Keyframes == 0 && s.ObservedMs > 12000) out.push_back({"no_keyframes", Severity::Error, {}});
  if (v.KeyframeIntervalMs > 2500) {
    out.push_back({"keyframe_interval", Severity::Warn, {{"seconds", roundTenth(v.KeyframeIntervalMs)}}});
  }
  codecIssue(id, v.Codec, out);
  if (v.BFrames && oneOf(id, {"kick", "tiktok"})) out.push_back({"bframes", Severity::Warn, {}});
  if (int max = maxHeight(id); max > 0 && v.Height > max) {
    out.push_back({"resolution", Severity::Error, {{"height", std::int64_t{v.Height}}, {"max", std::int64_t{max}}}});
  }
  if (id == "twitch" && v.FPS > 61) {
    out.push_back({"framerate", Severity::Warn, {{"fps", v.FPS}, {"max", std::int64_t{60}}}});
  }
  if (std::int64_t max = maxKbps(id); max > 0 && s.BitrateKbps > max) {
    out.push_back({"bitrate", Severity::Warn, {{"kbps", s.BitrateKbps}, {"max", max}}});
  }
  if (!s.Audio) {
    out.push_back({"no_audio", Severity::Info, {}});
  } else if (!s.Audio->Codec.empty() && s.Audio->Codec != "AAC" && id != "youtube") {
    out.push_back({"audio_codec", Severity::Warn, {{"codec", s.Audio->Codec}}});
  }
  if (s.TimestampGlitches > 0) {
    out.push_back({"timestamps", Severity::Warn, {{"count", s.TimestampGlitches}}});
  }
  return out;
}

nlohmann::ordered_json ToJSON(const Preset& p) {
  return {{"id", p.ID},
          {"name", p.Name},
          {"defaultServer", p.DefaultServer},
          {"serverHint", p.ServerHint},
          {"needsServer", p.NeedsServer}};
}

nlohmann::ordered_json ToJSON(const Issue& i) {
  nlohmann::ordered_json j = {{"code", i.Code}, {"severity", SeverityName(i.Severity)}};
  if (!i.Params.empty()) {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [key, value] : i.Params) {
      std::visit([&params, &k = key](const auto& x) { params[k] = x; }, value);
    }
    j["params"] = std::move(params);
  }
  return j;
}

nlohmann::ordered_json ToJSON(const TwitchIngest& t) {
  nlohmann::ordered_json j = {{"id", t.ID}, {"name", t.Name}, {"server", t.Server}};
  if (t.RTTMs != 0) j["rttMs"] = t.RTTMs;
  return j;
}

}  // namespace platform
