// From frames to tracks, and from tracks to the bytes before the payloads.
#include "clip/mp4.h"
#include "media/classify.h"
#include "rtmp/h264.h"

#include <algorithm>
#include <limits>

namespace clip {

namespace {

// Returns a view that owns nothing, so the frame's data must outlive it. A frame without data
// gives an empty view.
Payload bodyOf(const engine::Frame& f) {
  if (!f.Data) return {};
  return Payload(f.Data->data(), f.Data->size());
}

// payload is the part of f from its codec payload on, or empty when the
// classification puts it at the very start or past the end.
Payload payload(const engine::Frame& f, const media::Info& in) {
  Payload body = bodyOf(f);
  if (in.BodyOffset <= 0 || static_cast<std::size_t>(in.BodyOffset) >= body.size()) return {};
  return body.subspan(static_cast<std::size_t>(in.BodyOffset));
}

// Three states matter to build: both fields set, a codec without data (audio named from a plain
// frame), and both empty when nothing was found.
struct config {
  Payload data;
  std::string codec;
};

// findHeader finds the first codec configuration of a kind, in the stored
// headers first. Audio codecs that never send one (MP3, PCM, Speex) are
// still named, from their first frame, so that they are refused rather than
// dropped unnoticed.
config findHeader(std::uint8_t kind, std::span<const engine::Frame> headers, std::span<const engine::Frame> frames) {
  // The order of this list makes a stored header win over one found among the frames.
  for (auto list : {headers, frames}) {
    for (const auto& f : list) {
      if (!f.Header()) continue;
      media::Info in = media::Classify(f.Type, bodyOf(f));
      if (in.Kind != kind || !in.Header) continue;
      // A header without a payload does not end the search; a later one may still be usable.
      if (Payload p = payload(f, in); !p.empty()) return {p, in.Codec};
    }
  }
  // Video gets no fallback: without a configuration its codec stays empty and build refuses it.
  if (kind != media::KindAudio) return {};
  for (const auto& f : frames) {
    if (f.Header() || !f.Audio()) continue;
    media::Info in = media::Classify(f.Type, bodyOf(f));
    if (in.Kind == kind && !in.Codec.empty()) return {{}, in.Codec};
  }
  return {};
}

// fillDurations gives each sample the gap to the next; the last repeats
// the one before it.
void fillDurations(std::vector<sample>& s) {
  // A stamp that goes back would give a negative gap, so it is cut to 0: dts 0, -10, 20 gives
  // durations 0 and 30, and the last sample repeats 30.
  for (std::size_t i = 0; i + 1 < s.size(); ++i) s[i].dur = std::max<std::int64_t>(0, s[i + 1].dts - s[i].dts);
  if (s.size() == 1) s[0].dur = 1;
  if (s.size() > 1) s.back().dur = s[s.size() - 2].dur;
}

// Raises all offsets by the same amount until the lowest is 0, which keeps the spacing between
// pictures: -33, 0, 33 becomes 0, 33, 66. Offsets that are already 0 or more stay as they are.
void normaliseCTS(std::vector<sample>& s) {
  std::int32_t m = 0;
  for (const auto& x : s) m = std::min(m, x.cts);
  if (m < 0) {
    for (auto& x : s) x.cts -= m;
  }
}

// Expects a non-empty list with normalised offsets. With B-frames the first sample need not be
// shown first: dts 0, 33, 67 with offsets 66, 0, 0 gives min(66, 33, 67) = 33.
std::int64_t firstPresentation(const std::vector<sample>& s) {
  std::int64_t first = std::numeric_limits<std::int64_t>::max();
  for (const auto& x : s) first = std::min(first, x.dts + x.cts);
  return std::max<std::int64_t>(0, first);
}

// since is the stamp t relative to origin, across the 32-bit wrap.
std::int64_t since(std::uint32_t t, std::uint32_t origin) { return static_cast<std::int32_t>(t - origin); }

}  // namespace

// Writes out only once nothing can fail any more, so an error leaves it untouched. The samples it
// delivers are views into the frames' data, which must outlive them.
Error build(std::span<const engine::Frame> headers, std::span<const engine::Frame> frames, built& out) {
  if (frames.empty()) return Errc::NoFootage;
  const config video = findHeader(media::KindVideo, headers, frames);
  const config audio = findHeader(media::KindAudio, headers, frames);
  // Missing audio is accepted, but audio named as anything other than AAC refuses the whole clip.
  if (video.codec != "H.264" || video.data.empty() || (!audio.codec.empty() && audio.codec != "AAC")) {
    return Error(UnsupportedError{video.codec, audio.codec});
  }
  rtmp::PictureSize size;
  if (auto ec = rtmp::ParseAVCConfig(video.data, size)) {
    return Error(Errc::UnreadableVideoConfig, "clip: unreadable video configuration: " + ec.message(), ec);
  }
  track v, a;
  v.width = size.Width;
  v.height = size.Height;
  v.avcC = video.data;
  a.kind = kindAudio;
  bool hasAudioTrack = false;
  if (audio.codec == "AAC" && !audio.data.empty()) {
    media::AudioParams p = media::AudioConfig(audio.data);
    // A configuration without a usable rate drops the audio and keeps the video.
    if (p.SampleRate > 0) {
      a.asc = audio.data;
      a.sampleRate = p.SampleRate;
      a.channels = p.Channels;
      hasAudioTrack = true;
    }
  }

  // The first frame sets time zero, whatever its kind, even if it is a header.
  const std::uint32_t origin = frames.front().Time;
  for (const auto& f : frames) {
    if (f.Header()) continue;
    media::Info in = media::Classify(f.Type, bodyOf(f));
    Payload data = payload(f, in);
    if (data.empty()) continue;
    // The unsigned difference is read as signed: 17 after 0xFFFFFFF0 gives 33, and 995 before 1000
    // gives -5.
    const std::int64_t dts = since(f.Time, origin);
    if (in.Kind == media::KindVideo && in.Codec == "H.264") {
      // The duration is a placeholder until fillDurations has seen the next sample. Video before
      // the origin is kept with a negative dts, while audio there is skipped.
      v.samples.push_back({data, dts, 0, in.CompositionOffset, in.Keyframe});
    } else if (in.Kind == media::KindAudio && in.Codec == "AAC" && hasAudioTrack && dts >= 0) {
      a.samples.push_back({data, dts, 0, 0, true});
    }
  }
  fillDurations(v.samples);
  if (v.samples.empty()) return Errc::NoFootage;
  // Must come before firstPresentation, which would otherwise work on offsets that are still to be
  // raised.
  normaliseCTS(v.samples);
  v.editStart = firstPresentation(v.samples);

  out = {};
  // Read before v is moved into the list below.
  out.durationMs = v.duration();
  out.width = v.width;
  out.height = v.height;
  out.tracks.push_back(std::move(v));
  if (!a.samples.empty()) {
    fillDurations(a.samples);
    out.tracks.push_back(std::move(a));
  }
  out.hasAudio = out.tracks.size() == 2;
  return {};
}

// Sorts by time in milliseconds, then by kind. The stable sort keeps samples of one track with
// equal times in their own order.
std::vector<placed> interleave(const std::vector<track>& tracks) {
  struct keyed {
    std::int64_t ms;
    std::uint8_t kind;
    placed at;
  };
  std::vector<keyed> all;
  std::size_t total = 0;
  for (const auto& t : tracks) total += t.samples.size();
  all.reserve(total);
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    const track& tr = tracks[t];
    for (std::size_t i = 0; i < tr.samples.size(); ++i) {
      // Tracks may differ in timescale, so times are compared in milliseconds. The check avoids
      // dividing by 0.
      const std::int64_t ms = tr.timescale ? tr.samples[i].dts * 1000 / tr.timescale : 0;
      all.push_back({ms, tr.kind, {t, i}});
    }
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const keyed& x, const keyed& y) { return x.ms != y.ms ? x.ms < y.ms : x.kind < y.kind; });
  std::vector<placed> order;
  order.reserve(all.size());
  for (const auto& k : all) order.push_back(k.at);
  return order;
}

std::vector<std::vector<std::uint32_t>> layout(const std::vector<track>& tracks, const std::vector<placed>& order) {
  std::vector<std::vector<std::uint32_t>> rel(tracks.size());
  for (std::size_t t = 0; t < tracks.size(); ++t) rel[t].resize(tracks[t].samples.size());
  // Counts from the first payload byte, not from the start of the file. The sum could wrap past 32
  // bits, but assemble refuses such totals before it builds the final moov.
  std::uint32_t pos = 0;
  for (const auto& p : order) {
    rel[p.tr][p.idx] = pos;
    pos += static_cast<std::uint32_t>(tracks[p.tr].samples[p.idx].data.size());
  }
  return rel;
}

std::uint64_t image::size() const {
  std::uint64_t n = head.size();
  for (Payload p : payloads) n += p.size();
  return n;
}

// The moov comes before the payloads, so its offsets depend on its own size. It is built once with
// base 0 to measure it and again with the real base.
Error assemble(std::vector<track>& tracks, image& out) {
  if (tracks.empty()) return Errc::NoTracks;
  const std::vector<placed> order = interleave(tracks);
  const auto rel = layout(tracks, order);
  Bytes ftyp = buildFtyp(), moov;
  if (Error err = buildMoov(tracks, 0, rel, moov)) return err;
  std::uint64_t mdatSize = 8;
  for (const auto& t : tracks) mdatSize += static_cast<std::uint64_t>(t.bytes());
  // Box sizes and sample offsets are 32 bits wide, so larger files must be refused before the
  // casts below.
  if (ftyp.size() + moov.size() + 8 + mdatSize > 0xFFFFFFFFu) return Errc::TooLarge;
  const std::size_t firstPass = moov.size();
  const auto base = static_cast<std::uint32_t>(ftyp.size() + moov.size() + 8);
  if (Error err = buildMoov(tracks, base, rel, moov)) return err;
  // With a different size every offset just written would point to the wrong place. Up to here out
  // has not been changed.
  if (moov.size() != firstPass) return Errc::MoovNotStable;

  out.head.clear();
  out.head.reserve(ftyp.size() + moov.size() + 8);
  out.head.insert(out.head.end(), ftyp.begin(), ftyp.end());
  out.head.insert(out.head.end(), moov.begin(), moov.end());
  be32(out.head, static_cast<std::uint32_t>(mdatSize));
  out.head.insert(out.head.end(), {'m', 'd', 'a', 't'});
  out.payloads.clear();
  out.payloads.reserve(order.size());
  // Has to follow the same order that layout used, or the offsets would not match the bytes.
  for (const auto& p : order) out.payloads.push_back(tracks[p.tr].samples[p.idx].data);
  return {};
}

}  // namespace clip
