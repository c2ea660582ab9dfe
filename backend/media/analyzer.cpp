#include "media/analyzer.h"

#include "rtmp/amf.h"
#include "rtmp/h264.h"

#include <cmath>
#include <limits>
#include <mutex>

namespace media {

// ---- Meter ----

void Meter::advanceLocked(std::int64_t now) {
  std::int64_t sec = now / 1'000'000'000;
  if (!started_) {
    started_ = true;
    second_ = sec;
    return;
  }
  if (sec <= second_) return;
  std::int64_t steps = std::min<std::int64_t>(sec - second_, 5);
  for (std::int64_t i = 0; i < steps; i++) {
    head_ = (head_ + 1) % 5;
    buckets_[head_] = 0;
  }
  second_ = sec;
}

void Meter::Add(std::int64_t bytes, std::int64_t now) {
  std::lock_guard lk(mu_);
  advanceLocked(now);
  buckets_[head_] += bytes;
  total_ += bytes;
}

std::int64_t Meter::Kbps(std::int64_t now) {
  std::lock_guard lk(mu_);
  advanceLocked(now);
  std::int64_t sum = 0;
  for (int i = 1; i <= 4; i++) sum += buckets_[(head_ + 5 - i) % 5];
  return sum * 8 / 4000;
}

std::int64_t Meter::Total() {
  std::lock_guard lk(mu_);
  return total_;
}

// ---- JSON ----

nlohmann::ordered_json ToJSON(const VideoInfo& v) {
  nlohmann::ordered_json j = {{"codec", v.Codec},
                              {"width", v.Width},
                              {"height", v.Height},
                              {"fps", v.FPS},
                              {"keyframeIntervalMs", v.KeyframeIntervalMs},
                              {"bFrames", v.BFrames}};
  if (!v.Encoder.empty()) j["encoder"] = v.Encoder;
  j["enhanced"] = v.Enhanced;
  return j;
}

nlohmann::ordered_json ToJSON(const AudioInfo& a) {
  return {{"codec", a.Codec}, {"sampleRate", a.SampleRate}, {"channels", a.Channels}};
}

nlohmann::ordered_json ToJSON(const Snapshot& s) {
  nlohmann::ordered_json j;
  j["video"] = s.Video ? ToJSON(*s.Video) : nlohmann::ordered_json(nullptr);
  j["audio"] = s.Audio ? ToJSON(*s.Audio) : nlohmann::ordered_json(nullptr);
  j["bitrateKbps"] = s.BitrateKbps;
  j["metaBitrateKbps"] = s.MetaBitrateKbps;
  j["frames"] = s.Frames;
  j["keyframes"] = s.Keyframes;
  j["timestampGlitches"] = s.TimestampGlitches;
  j["observedMs"] = s.ObservedMs;
  return j;
}

// ---- Analyzer ----

namespace {

using rtmp::AMFType;
using rtmp::Value;

// positiveInt is the integer part of a metadata number that must be above
// 0; values no picture or sample rate can have are ignored.
std::optional<int> positiveInt(const Value* v) {
  if (!v || v->Type != AMFType::Number || !(v->Number > 0) || v->Number >= std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(v->Number);
}

std::int64_t truncInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// budget is what decoding one data tag may copy, shared by the decoders that
// read its parts one by one.
struct budget {
  std::size_t left;

  rtmp::AMFLimits limits() const {
    rtmp::AMFLimits lim;
    lim.MaxBytes = left > 0 ? left : 1;  // 0 would mean the default
    return lim;
  }
  void spend(const rtmp::AMFDecoder& dec) { left -= dec.Spent(); }
};

// readMap reads an AMF0 object or ECMA array at pos. Encoders get the ECMA
// count wrong and some leave out the end marker, so the map may also end
// with the body; a property that is cut short or malformed is an error.
bool readMap(std::span<const std::uint8_t> body, std::size_t pos, budget& b, Value& out) {
  out = Value(body[pos] == 0x08 ? AMFType::EcmaArray : AMFType::Object);
  pos += body[pos] == 0x08 ? 5 : 1;
  if (pos > body.size()) return false;
  static const std::uint8_t end[3] = {0, 0, 9};
  for (;;) {
    std::size_t left = body.size() - pos;
    if (left < 3 && std::equal(body.begin() + static_cast<std::ptrdiff_t>(pos), body.end(), end)) return true;
    if (left < 2) return false;
    std::size_t len = std::size_t{body[pos]} << 8 | body[pos + 1];
    pos += 2;
    if (len > body.size() - pos) return false;
    std::string key(reinterpret_cast<const char*>(body.data() + pos), len);
    pos += len;
    if (len == 0 && pos < body.size() && body[pos] == 0x09) return true;
    rtmp::AMFDecoder dec(body.data() + pos, body.size() - pos, b.limits());
    Value v;
    if (dec.DecodeAMF0(v)) return false;
    b.spend(dec);
    pos += dec.Pos();
    out.Props.emplace_back(std::move(key), std::move(v));
  }
}

// metadataMap finds the key-value map among the first three AMF0 values.
bool metadataMap(std::span<const std::uint8_t> body, Value& out) {
  std::size_t pos = 0;
  budget b{rtmp::AMFBudget(body.size())};
  for (int i = 0; i < 3 && pos < body.size(); i++) {
    if (body[pos] == 0x03 || body[pos] == 0x08) return readMap(body, pos, b, out);
    rtmp::AMFDecoder dec(body.data() + pos, body.size() - pos, b.limits());
    if (dec.DecodeAMF0(out)) return false;
    if (out.Type == AMFType::Object || out.Type == AMFType::EcmaArray) return true;
    b.spend(dec);
    pos += dec.Pos();
  }
  return false;
}

}  // namespace

void Analyzer::Observe(std::uint8_t msgType, std::span<const std::uint8_t> body, const Info& info, std::uint32_t ts,
                       std::int64_t recv) {
  meter_.Add(static_cast<std::int64_t>(body.size()), recv);
  std::lock_guard lk(mu_);
  if (firstRecv_ == 0) firstRecv_ = recv;
  lastRecv_ = recv;
  switch (info.Kind) {
    case KindVideo: observeVideoLocked(body, info, ts); break;
    case KindAudio: observeAudioLocked(body, info, ts); break;
    case KindData:
      if (msgType == 18) observeMetadataLocked(body);
      break;
    default: break;
  }
}

void Analyzer::NewTimeline() {
  std::lock_guard lk(mu_);
  haveVideoTS_ = haveAudioTS_ = false;
  fpsHave_ = false;
  haveKey_ = false;
}

void Analyzer::glitchLocked(std::uint32_t ts, std::uint32_t& last, bool& have) {
  if (have && ts < last && last - ts > 1000) glitches_++;
  last = ts;
  have = true;
}

void Analyzer::observeVideoLocked(std::span<const std::uint8_t> body, const Info& info, std::uint32_t ts) {
  if (!video_) video_.emplace();
  VideoInfo& v = *video_;
  if (!info.Codec.empty()) v.Codec = info.Codec;
  if (info.Enhanced) v.Enhanced = true;
  if (info.Header) {
    rtmp::PictureSize size;
    if (info.Codec == "H.264" && !info.Enhanced && body.size() > 5 && !rtmp::ParseAVCConfig(body.subspan(5), size) &&
        size.Width >= 1) {
      v.Width = size.Width;
      v.Height = size.Height;
    }
    return;
  }
  glitchLocked(ts, lastVideoTS_, haveVideoTS_);
  frames_++;
  if (info.CompositionOffset != 0) v.BFrames = true;

  if (!fpsHave_) {
    fpsHave_ = true;
    fpsFirstTS_ = ts;
    fpsFrames_ = 0;
  } else {
    fpsFrames_++;
    std::uint32_t span = ts - fpsFirstTS_;
    if (span >= 2000) {
      v.FPS = std::round(1000.0 * static_cast<double>(fpsFrames_) / span * 10) / 10;
      fpsFirstTS_ = ts;
      fpsFrames_ = 0;
    }
  }

  if (!info.Keyframe) return;
  keyframes_++;
  if (haveKey_ && ts > lastKeyTS_) {
    keyIntervals_[keyIntervalN_ % 8] = ts - lastKeyTS_;
    keyIntervalN_++;
    std::int64_t n = std::min<std::int64_t>(keyIntervalN_, 8), sum = 0;
    for (std::int64_t i = 0; i < n; i++) sum += keyIntervals_[i];
    v.KeyframeIntervalMs = sum / n;
  }
  lastKeyTS_ = ts;
  haveKey_ = true;
}

void Analyzer::observeAudioLocked(std::span<const std::uint8_t> body, const Info& info, std::uint32_t ts) {
  if (!audio_) audio_.emplace();
  if (!info.Codec.empty()) audio_->Codec = info.Codec;
  if (!info.Header) {
    glitchLocked(ts, lastAudioTS_, haveAudioTS_);
    return;
  }
  if (info.Codec == "AAC" && info.BodyOffset > 0 && body.size() >= static_cast<std::size_t>(info.BodyOffset) + 2) {
    AudioParams p = AudioConfig(body.subspan(static_cast<std::size_t>(info.BodyOffset)));
    if (p.SampleRate > 0) audio_->SampleRate = p.SampleRate;
    if (p.Channels > 0) audio_->Channels = p.Channels;
  }
}

void Analyzer::observeMetadataLocked(std::span<const std::uint8_t> body) {
  Value m;
  if (!metadataMap(body, m)) return;
  if (!video_) video_.emplace();
  VideoInfo& v = *video_;
  // Value::Get finds the first property of a name: the first one wins.
  if (auto w = positiveInt(m.Get("width"))) v.Width = *w;
  if (auto h = positiveInt(m.Get("height"))) v.Height = *h;
  if (const Value* f = m.Get("framerate"); f && f->Type == AMFType::Number && f->Number > 0) metaFPS_ = f->Number;
  if (const Value* r = m.Get("videodatarate"); r && r->Type == AMFType::Number) metaVideoKbps_ = r->Number;
  if (const Value* r = m.Get("audiodatarate"); r && r->Type == AMFType::Number) metaAudioKbps_ = r->Number;
  if (const Value* e = m.Get("encoder"); e && e->Type == AMFType::String) v.Encoder = trimSpace(e->String);
  if (auto rate = positiveInt(m.Get("audiosamplerate"))) {
    if (!audio_) audio_.emplace();
    if (audio_->SampleRate == 0) audio_->SampleRate = *rate;
  }
}

media::Snapshot Analyzer::Snapshot(std::int64_t now) {
  std::int64_t kbps = meter_.Kbps(now);
  std::lock_guard lk(mu_);
  media::Snapshot s;
  s.BitrateKbps = kbps;
  s.MetaBitrateKbps = truncInt64(metaVideoKbps_ + metaAudioKbps_);
  s.Frames = frames_;
  s.Keyframes = keyframes_;
  s.TimestampGlitches = glitches_;
  s.ObservedMs = firstRecv_ != 0 ? (lastRecv_ - firstRecv_) / 1'000'000 : 0;
  s.Video = video_;
  if (s.Video && s.Video->FPS == 0 && metaFPS_ > 0) s.Video->FPS = metaFPS_;
  s.Audio = audio_;
  return s;
}

}  // namespace media
