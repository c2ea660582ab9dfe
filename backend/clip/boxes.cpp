// The MP4 boxes of a clip: version-0 boxes with 32-bit sizes, durations and
// chunk offsets, every sample its own chunk.
#include "clip/mp4.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace clip {

namespace {

constexpr std::uint32_t unity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

void matrix(Bytes& b) {
  for (std::uint32_t v : unity) be32(b, v);
}

void zeros(Bytes& b, std::size_t n) { b.insert(b.end(), n, 0); }

// setCount fills the entry count that a table leaves at its start.
void setCount(Bytes& b, std::uint32_t n) {
  Bytes count;
  be32(count, n);
  std::copy(count.begin(), count.end(), b.begin());
}

void fourCC(Bytes& b, std::string_view type) { b.insert(b.end(), type.begin(), type.begin() + 4); }

// durationMs is a track's duration converted to milliseconds.
std::uint64_t durationMs(const track& t) {
  return t.timescale ? static_cast<std::uint64_t>(t.duration()) * 1000 / t.timescale : 0;
}

std::size_t partsSize(std::initializer_list<Payload> parts) {
  std::size_t n = 0;
  for (Payload p : parts) n += p.size();
  return n;
}

void append(Bytes& b, std::initializer_list<Payload> parts) {
  for (Payload p : parts) b.insert(b.end(), p.begin(), p.end());
}

// runTable writes the (count, value) entries of consecutive equal values.
template <class Value>
Bytes runTable(std::string_view type, const std::vector<sample>& samples, Value value) {
  Bytes p;
  p.reserve(4 + 8 * samples.size());
  be32(p, 0);  // entry count, set below
  std::uint32_t entries = 0;
  for (std::size_t i = 0; i < samples.size();) {
    std::size_t j = i + 1;
    while (j < samples.size() && value(samples[j]) == value(samples[i])) ++j;
    be32(p, static_cast<std::uint32_t>(j - i));
    be32(p, value(samples[i]));
    ++entries;
    i = j;
  }
  setCount(p, entries);
  return fullBox(type, 0, 0, {p});
}

Bytes buildAvc1(const track& t) {
  Bytes p;
  zeros(p, 6);
  be16(p, 1);  // data reference index
  zeros(p, 16);
  be16(p, static_cast<std::uint32_t>(t.width));
  be16(p, static_cast<std::uint32_t>(t.height));
  be32(p, 0x00480000);  // 72 dpi
  be32(p, 0x00480000);
  be32(p, 0);
  be16(p, 1);  // frame count
  zeros(p, 32);
  be16(p, 0x0018);
  be16(p, 0xFFFF);
  return box("avc1", {p, box("avcC", {t.avcC})});
}

Bytes buildMp4a(const track& t) {
  Bytes p;
  zeros(p, 6);
  be16(p, 1);
  zeros(p, 8);
  be16(p, static_cast<std::uint32_t>(t.channels < 1 ? 2 : t.channels));
  be16(p, 16);
  be16(p, 0);
  be16(p, 0);
  // 16.16 cannot hold 88.2 and 96 kHz; the esds configuration has the rate.
  be32(p, t.sampleRate <= 65535 ? static_cast<std::uint32_t>(t.sampleRate) << 16 : 0);
  return box("mp4a", {p, buildEsds(t)});
}

}  // namespace

std::int64_t track::duration() const {
  std::int64_t d = 0;
  for (const auto& s : samples) d += s.dur;
  return d;
}

std::int64_t track::bytes() const {
  std::int64_t n = 0;
  for (const auto& s : samples) n += static_cast<std::int64_t>(s.data.size());
  return n;
}

void be16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void be24(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 16));
  be16(b, v);
}

void be32(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 24));
  be24(b, v);
}

Bytes box(std::string_view type, std::initializer_list<Payload> parts) {
  const std::size_t size = 8 + partsSize(parts);
  Bytes b;
  b.reserve(size);
  be32(b, static_cast<std::uint32_t>(size));
  fourCC(b, type);
  append(b, parts);
  return b;
}

Bytes fullBox(std::string_view type, std::uint8_t version, std::uint32_t flags, std::initializer_list<Payload> parts) {
  const std::size_t size = 12 + partsSize(parts);
  Bytes b;
  b.reserve(size);
  be32(b, static_cast<std::uint32_t>(size));
  fourCC(b, type);
  b.push_back(version);
  be24(b, flags);
  append(b, parts);
  return b;
}

Bytes descriptor(std::uint8_t tag, std::initializer_list<Payload> parts) {
  const std::size_t n = partsSize(parts);
  Bytes b;
  b.reserve(5 + n);
  b.push_back(tag);
  if (n <= 127) {
    b.push_back(static_cast<std::uint8_t>(n));
  } else {
    b.push_back(static_cast<std::uint8_t>(0x80 | ((n >> 21) & 0x7F)));
    b.push_back(static_cast<std::uint8_t>(0x80 | ((n >> 14) & 0x7F)));
    b.push_back(static_cast<std::uint8_t>(0x80 | ((n >> 7) & 0x7F)));
    b.push_back(static_cast<std::uint8_t>(n & 0x7F));
  }
  append(b, parts);
  return b;
}

Bytes buildFtyp() {
  Bytes p;
  fourCC(p, "isom");
  be32(p, 512);
  for (const char* brand : {"isom", "iso2", "avc1", "mp41"}) fourCC(p, brand);
  return box("ftyp", {p});
}

Error buildMoov(std::vector<track>& tracks, std::uint32_t base, const std::vector<std::vector<std::uint32_t>>& rel,
                Bytes& out) {
  Bytes body = buildMvhd(tracks);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    track& t = tracks[i];
    t.offsets.resize(t.samples.size());
    for (std::size_t j = 0; j < t.samples.size(); ++j) t.offsets[j] = base + rel[i][j];
    Bytes trak;
    if (Error err = buildTrak(t, static_cast<std::uint32_t>(i + 1), trak)) return err;
    body.insert(body.end(), trak.begin(), trak.end());
  }
  out = box("moov", {body});
  return {};
}

Bytes buildMvhd(const std::vector<track>& tracks) {
  std::uint64_t longest = 0;
  for (const auto& t : tracks) longest = std::max(longest, durationMs(t));
  Bytes p;
  be32(p, 0);
  be32(p, 0);
  be32(p, 1000);
  be32(p, static_cast<std::uint32_t>(longest));
  be32(p, 0x00010000);  // rate 1.0
  be16(p, 0x0100);      // volume 1.0
  zeros(p, 10);
  matrix(p);
  zeros(p, 24);
  be32(p, static_cast<std::uint32_t>(tracks.size() + 1));
  return fullBox("mvhd", 0, 0, {p});
}

Error buildTrak(const track& t, std::uint32_t id, Bytes& out) {
  Bytes stbl;
  if (Error err = buildStbl(t, stbl)) return err;
  const bool video = t.kind == kindVideo;
  Bytes mediaHeader = video ? fullBox("vmhd", 0, 1, {Bytes(8, 0)}) : fullBox("smhd", 0, 0, {Bytes(4, 0)});
  Bytes count;
  be32(count, 1);
  Bytes dinf = box("dinf", {fullBox("dref", 0, 0, {count, fullBox("url ", 0, 1, {})})});
  Bytes minf = box("minf", {mediaHeader, dinf, stbl});
  Bytes mdia = box("mdia", {buildMdhd(t), buildHdlr(t), minf});
  out = box("trak", {buildTkhd(t, id), t.editStart > 0 ? buildEdts(t) : Bytes{}, mdia});
  return {};
}

Bytes buildEdts(const track& t) {
  Bytes p;
  be32(p, 1);
  be32(p, static_cast<std::uint32_t>(durationMs(t)));
  be32(p, static_cast<std::uint32_t>(t.editStart));
  be16(p, 1);
  be16(p, 0);
  return box("edts", {fullBox("elst", 0, 0, {p})});
}

Bytes buildTkhd(const track& t, std::uint32_t id) {
  const bool video = t.kind == kindVideo;
  Bytes p;
  be32(p, 0);
  be32(p, 0);
  be32(p, id);
  be32(p, 0);
  be32(p, static_cast<std::uint32_t>(durationMs(t)));
  zeros(p, 8);
  be16(p, 0);  // layer
  be16(p, 0);  // alternate group
  be16(p, video ? 0 : 0x0100);
  be16(p, 0);
  matrix(p);
  be32(p, video ? static_cast<std::uint32_t>(t.width) << 16 : 0);
  be32(p, video ? static_cast<std::uint32_t>(t.height) << 16 : 0);
  return fullBox("tkhd", 0, 7, {p});
}

Bytes buildMdhd(const track& t) {
  std::uint32_t duration = 0;
  for (const auto& s : t.samples) duration += static_cast<std::uint32_t>(s.dur);
  Bytes p;
  be32(p, 0);
  be32(p, 0);
  be32(p, t.timescale);
  be32(p, duration);
  be16(p, 0x55C4);  // "und"
  be16(p, 0);
  return fullBox("mdhd", 0, 0, {p});
}

Bytes buildHdlr(const track& t) {
  const bool video = t.kind == kindVideo;
  Bytes p;
  be32(p, 0);
  fourCC(p, video ? "vide" : "soun");
  zeros(p, 12);
  const std::string_view name = video ? "VideoHandler" : "SoundHandler";
  p.insert(p.end(), name.begin(), name.end());
  p.push_back(0);
  return fullBox("hdlr", 0, 0, {p});
}

Error buildStbl(const track& t, Bytes& out) {
  Bytes stsd;
  if (Error err = buildStsd(t, stsd)) return err;
  const bool ctts = std::any_of(t.samples.begin(), t.samples.end(), [](const sample& s) { return s.cts != 0; });
  const bool stss =
      t.kind == kindVideo && std::any_of(t.samples.begin(), t.samples.end(), [](const sample& s) { return s.sync; });
  out = box("stbl", {stsd, buildStts(t), ctts ? buildCtts(t) : Bytes{}, stss ? buildStss(t) : Bytes{}, buildStsc(),
                     buildStsz(t), buildStco(t)});
  return {};
}

Error buildStsd(const track& t, Bytes& out) {
  Bytes entry;
  if (t.kind == kindVideo) {
    if (t.avcC.empty()) return Errc::NoVideoConfig;
    if (t.width < 1 || t.width > 65535 || t.height < 1 || t.height > 65535) {
      return Error(Errc::UnusableVideoSize,
                   "clip: unusable video size " + std::to_string(t.width) + "x" + std::to_string(t.height));
    }
    entry = buildAvc1(t);
  } else {
    if (t.asc.empty()) return Errc::NoAudioConfig;
    if (t.sampleRate <= 0) return Errc::UnknownSampleRate;
    entry = buildMp4a(t);
  }
  Bytes count;
  be32(count, 1);
  out = fullBox("stsd", 0, 0, {count, entry});
  return {};
}

Bytes buildEsds(const track& t) {
  const std::int64_t duration = t.duration();
  const std::uint32_t bitrate = duration < 1 ? 0 : static_cast<std::uint32_t>(t.bytes() * t.timescale * 8 / duration);
  Bytes config;
  config.push_back(0x40);  // MPEG-4 audio
  config.push_back(0x15);  // audio stream
  be24(config, 0);         // buffer size
  be32(config, bitrate);   // maximum
  be32(config, bitrate);   // average
  Bytes es;
  be16(es, 0);  // ES id
  es.push_back(0);
  const Bytes sl = {0x06, 0x01, 0x02};  // sync layer, predefined 2
  return fullBox("esds", 0, 0, {descriptor(3, {es, descriptor(4, {config, descriptor(5, {t.asc})}), sl})});
}

Bytes buildStts(const track& t) {
  return runTable("stts", t.samples, [](const sample& s) { return static_cast<std::uint32_t>(s.dur); });
}

Bytes buildCtts(const track& t) {
  return runTable("ctts", t.samples, [](const sample& s) { return static_cast<std::uint32_t>(s.cts); });
}

Bytes buildStss(const track& t) {
  Bytes p;
  p.reserve(4 + 4 * t.samples.size());
  be32(p, 0);
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < t.samples.size(); ++i) {
    if (!t.samples[i].sync) continue;
    be32(p, static_cast<std::uint32_t>(i + 1));
    ++n;
  }
  setCount(p, n);
  return fullBox("stss", 0, 0, {p});
}

Bytes buildStsc() {
  Bytes p;
  for (std::uint32_t v : {1, 1, 1, 1}) be32(p, v);  // one entry: from chunk 1, one sample a chunk, description 1
  return fullBox("stsc", 0, 0, {p});
}

Bytes buildStsz(const track& t) {
  Bytes p;
  p.reserve(8 + 4 * t.samples.size());
  be32(p, 0);
  be32(p, static_cast<std::uint32_t>(t.samples.size()));
  for (const auto& s : t.samples) be32(p, static_cast<std::uint32_t>(s.data.size()));
  return fullBox("stsz", 0, 0, {p});
}

Bytes buildStco(const track& t) {
  Bytes p;
  p.reserve(4 + 4 * t.offsets.size());
  be32(p, static_cast<std::uint32_t>(t.offsets.size()));
  for (std::uint32_t o : t.offsets) be32(p, o);
  return fullBox("stco", 0, 0, {p});
}

}  // namespace clip
