// Arbitrary tags into the clip writer: every input ends in one of its own
// errors or in a file whose box sizes add up and whose chunk offsets point
// inside mdat.
//
// Input: one byte giving how many of the first tags are stored headers
// (0-3), then tags: a control byte (bits 0-1 the type: audio, video, data,
// video; bits 2-3 the time: unchanged, +u8, -u8, absolute u32 after it),
// the time bytes, a big-endian u16 length and the body.
#include "clip/mp4.h"
#include "clip/testing/flv_clip.h"
#include "clip/testing/tags.h"

#include <cstdint>

namespace {

std::vector<engine::Frame> frames(const std::uint8_t* data, std::size_t size, std::size_t& headerCount) {
  std::vector<engine::Frame> out;
  if (size < 1) return out;
  headerCount = data[0] % 4;
  std::size_t pos = 1;
  std::uint32_t time = 0;
  static const std::uint8_t types[] = {8, 9, 18, 9};
  while (pos < size && out.size() < 4096) {
    const std::uint8_t ctl = data[pos++];
    const int mode = (ctl >> 2) & 3;
    const std::size_t timeBytes = mode == 0 ? 0 : mode == 3 ? 4 : 1;
    if (size - pos < timeBytes + 2) break;
    if (mode == 1) time += data[pos];
    if (mode == 2) time -= data[pos];
    if (mode == 3) time = clip::testing::Be32({data + pos, 4}, 0);
    pos += timeBytes;
    std::size_t len = std::size_t{data[pos]} << 8 | data[pos + 1];
    pos += 2;
    len = std::min(len, size - pos);
    engine::Frame f = clip::testing::FrameOf(types[ctl & 3], time, {data + pos, data + pos + len});
    pos += len;
    if (f.Flags) out.push_back(std::move(f));
  }
  return out;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t headerCount = 0;
  const std::vector<engine::Frame> all = frames(data, size, headerCount);
  headerCount = std::min(headerCount, all.size());
  const std::span<const engine::Frame> headers(all.data(), headerCount),
      rest(all.data() + headerCount, all.size() - headerCount);

  clip::built b;
  clip::Error err = clip::build(headers, rest, b);
  clip::image img;
  if (!err) err = clip::assemble(b.tracks, img);
  if (err) {
    check(err.Code().category() == clip::Category() && !err.Message().empty());
    return 0;
  }

  clip::Bytes file = img.head;
  for (clip::Payload p : img.payloads) file.insert(file.end(), p.begin(), p.end());
  check(file.size() == img.size());
  std::vector<clip::testing::Box> boxes;
  check(clip::testing::ReadBoxes(file, 0, boxes));
  check(boxes.size() == 3 && boxes[0].type == "ftyp" && boxes[1].type == "moov" && boxes[2].type == "mdat");
  const std::size_t mdatStart = boxes[2].offset + 8;
  const auto stco = clip::testing::Find(boxes, "moov/trak/mdia/minf/stbl/stco");
  const auto stsz = clip::testing::Find(boxes, "moov/trak/mdia/minf/stbl/stsz");
  check(stco.size() == b.tracks.size() && stsz.size() == stco.size());
  for (std::size_t t = 0; t < stco.size(); ++t) {
    const std::uint32_t n = clip::testing::Be32(file, stco[t]->offset + 12);
    check(n == b.tracks[t].samples.size() && clip::testing::Be32(file, stsz[t]->offset + 16) == n);
    check(stco[t]->size == 16 + 4 * std::size_t{n} && stsz[t]->size == 20 + 4 * std::size_t{n});
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::size_t offset = clip::testing::Be32(file, stco[t]->offset + 16 + 4 * i);
      const std::size_t len = clip::testing::Be32(file, stsz[t]->offset + 20 + 4 * i);
      check(offset >= mdatStart && offset <= file.size() && len <= file.size() - offset);
    }
  }
  return 0;
}
