/*
 * Turns a received byte stream into RTMP messages and messages back into chunks. On the way in,
 * Next alternates between parsing a chunk header and copying payload; header picks the stream and
 * opens a message through begin, and finish closes it and applies Set Chunk Size and Abort.
 * Per-stream state carries the fields that shorter headers leave out, and partial_ tracks the
 * announced bytes of open messages. On the way out, ChunkWriter keeps matching state to shorten
 * headers, while PutChunkHeader and PutMessage keep none.
 */
#include "rtmp/chunk.h"

#include "rtmp/bytes.h"
#include "rtmp/error.h"

#include <algorithm>

namespace rtmp {

using boost::system::error_code;

namespace {

// This value in the 3-byte time field means the real time follows in 4 bytes, so 0xFFFFFF itself
// must also be sent extended.
constexpr std::uint32_t kExtended = 0xFFFFFF;
constexpr std::uint32_t kMaxChunkSize = 0xFFFFFF;  // larger sizes act the same: no message is longer
// Bytes after the basic header, indexed by header type: type 0 has time 3, length 3, type 1 and
// stream id 4, making 11.
constexpr std::size_t kHeaderSize[4] = {11, 7, 3, 0};

bool isControl(std::uint8_t type) { return type >= MsgSetChunkSize && type <= MsgSetPeerBandwidth; }

}  // namespace

ChunkReader::ChunkReader(ChunkLimits lim) : lim_(lim) {}

bool ChunkReader::Next(const std::uint8_t* data, std::size_t n, std::size_t& used, Message& out, error_code& ec) {
  ec.clear();
  for (;;) {
    // A nonzero left_ means an earlier call stopped inside a chunk, so the bytes at hand are
    // payload, not a header.
    if (left_ == 0) {
      switch (header(data, n, used, ec)) {
        case step::more:
        case step::error: return false;
        case step::done: return finish(streams_[cur_], out, ec);
        case step::payload: break;
      }
    }
    std::size_t avail = n - used;
    if (avail == 0) return false;
    std::size_t take = std::min<std::size_t>(avail, left_);
    stream& s = streams_[cur_];
    s.body->insert(s.body->end(), data + used, data + used + take);
    used += take;
    left_ -= static_cast<std::uint32_t>(take);
    if (left_ > 0) return false;
    // The chunk is complete but the message may not be; if so, the loop goes on to the next
    // header, which may belong to another stream.
    if (s.body->size() == s.length) return finish(s, out, ec);
  }
}

// Works on a local Reader and moves `used` only once the whole header is present, so a cut header
// is parsed again from its first byte on the next call.
ChunkReader::step ChunkReader::header(const std::uint8_t* data, std::size_t n, std::size_t& used, error_code& ec) {
  Reader r(data + used, n - used);
  std::uint8_t b0;
  if (!r.U8(b0)) return step::more;
  int fmt = b0 >> 6;
  std::uint32_t id = b0 & 0x3F;
  if (id == 0) {
    std::uint8_t b;
    if (!r.U8(b)) return step::more;
    id = 64 + b;
  } else if (id == 1) {
    std::uint8_t lo, hi;
    if (!r.U8(lo) || !r.U8(hi)) return step::more;
    id = 64 + lo + 256u * hi;
  }
  // Covers all the fixed fields at once, which is why the results of the reads below can be
  // ignored.
  if (!r.HasBytes(kHeaderSize[fmt])) return step::more;
  std::uint32_t tsField = 0, length = 0, streamID = 0;
  std::uint8_t type = 0;
  if (fmt <= 2) r.U24(tsField);
  if (fmt <= 1) {
    r.U24(length);
    r.U8(type);
  }
  if (fmt == 0) {
    const std::uint8_t* p = r.Here();
    streamID = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;  // little-endian
    r.Skip(4);
  }

  auto it = std::find_if(streams_.begin(), streams_.end(), [&](const stream& s) { return s.id == id; });
  bool known = it != streams_.end();
  // A type 3 header has no time field to hold the marker, so the stream's last fuller header
  // decides whether 4 more bytes follow.
  bool ext = fmt <= 2 ? tsField == kExtended : (known && it->extended);
  std::uint32_t extValue = 0;
  if (ext && !r.U32(extValue)) return step::more;

  // The whole header is here; from now on it is consumed.
  used += r.Pos();
  if (!known) {
    // Only type 0 carries every field; the other types would build on values this stream doesn't
    // have yet.
    if (fmt != 0) {
      ec = Errc::UnknownChunkStream;
      return step::error;
    }
    if (streams_.size() >= lim_.MaxChunkStreams) {
      ec = Errc::TooManyChunkStreams;
      return step::error;
    }
    streams_.emplace_back().id = id;
    it = streams_.end() - 1;
  }
  stream& s = *it;
  cur_ = static_cast<std::size_t>(it - streams_.begin());
  std::uint32_t timeField = ext ? extValue : tsField;
  // An open body means this chunk continues a message. Its time field has been consumed but is not
  // applied, or the timestamp would advance once per chunk.
  if (s.body) {
    // A continuation: only type 3 is expected; a fuller header may repeat
    // the message but never change it.
    if (fmt <= 1 && (length != s.length || type != s.type)) {
      ec = Errc::LengthChanged;
      return step::error;
    }
  } else {
    switch (fmt) {
      case 0:
        s.timestamp = timeField;
        // A type 3 header that starts the next message adds this again: after a type 0 at 1000, it
        // gives 2000. ChunkWriter stores the same value.
        s.delta = timeField;
        s.streamID = streamID;
        [[fallthrough]];
      case 1:
        s.length = length;
        s.type = type;
        if (fmt == 1) {
          s.delta = timeField;
          s.timestamp += s.delta;
        }
        break;
      case 2:
        s.delta = timeField;
        s.timestamp += s.delta;
        break;
      default:
        s.timestamp += s.delta;
        break;
    }
    if (fmt <= 2) s.extended = ext;
    if ((ec = begin(s))) return step::error;
  }
  // With chunk size 128, a 200-byte message gives 128, then 72. An empty message gives 0 and is
  // done without any payload. The body is always shorter than the length while open, so the
  // subtraction cannot wrap.
  left_ = std::min<std::uint32_t>(chunkSize_, s.length - static_cast<std::uint32_t>(s.body->size()));
  return left_ == 0 ? step::done : step::payload;
}

error_code ChunkReader::begin(stream& s) {
  if ((isControl(s.type) && s.length > lim_.MaxControlMessage) ||
      ((s.type == MsgCommandAMF0 || s.type == MsgCommandAMF3) && s.length > lim_.MaxCommandMessage)) {
    return Errc::MessageTooLarge;
  }
  // partial_ never exceeds the limit, so subtracting this way cannot wrap, whereas adding the
  // length first might. Checked before anything is reserved.
  if (s.length > lim_.MaxPartialBytes - partial_) return Errc::TooMuchPartial;
  partial_ += s.length;
  // Reserved, not filled: the pages of a large body are touched only as its
  // bytes arrive.
  s.body = std::make_shared<std::vector<std::uint8_t>>();
  s.body->reserve(s.length);
  return {};
}

bool ChunkReader::finish(stream& s, Message& out, error_code& ec) {
  partial_ -= s.length;
  out.Type = s.type;
  out.Timestamp = s.timestamp;
  out.StreamID = s.streamID;
  out.ChunkStream = s.id;
  out.Body = std::move(s.body);
  // A null body marks the stream as between messages; header and the Abort loop below both rely on
  // it.
  s.body.reset();
  const auto& b = *out.Body;
  if (out.Type == MsgSetChunkSize) {
    // The top bit is masked off, and a body under 4 bytes counts as 0, which is refused because a
    // zero chunk size could never carry payload.
    std::uint32_t v = b.size() >= 4 ? (b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]) & 0x7FFFFFFFu : 0;
    if (v == 0) {
      ec = Errc::BadChunkSize;
      return false;
    }
    chunkSize_ = std::min(v, kMaxChunkSize);
  } else if (out.Type == MsgAbort && b.size() >= 4) {
    std::uint32_t id = static_cast<std::uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    for (auto& other : streams_) {
      if (other.id == id && other.body) {
        // Returns what begin charged. A stream with no open message is skipped, including the one
        // that carried this Abort, so nothing is subtracted twice.
        partial_ -= other.length;
        other.body.reset();
      }
    }
  }
  return true;
}

namespace {

// Expects ids from 2 to 65599, since 0 and 1 in the low six bits select the longer forms. Id 70
// becomes 0, 6 after the type bits; id 400 leaves 336, written low byte first as 0x50, 0x01.
void basicHeader(std::vector<std::uint8_t>& out, int fmt, std::uint32_t id) {
  std::uint8_t f = static_cast<std::uint8_t>(fmt << 6);
  if (id < 64) {
    out.push_back(f | static_cast<std::uint8_t>(id));
  } else if (id < 320) {
    out.push_back(f);
    out.push_back(static_cast<std::uint8_t>(id - 64));
  } else {
    out.push_back(f | 1);
    out.push_back(static_cast<std::uint8_t>((id - 64) & 0xFF));
    out.push_back(static_cast<std::uint8_t>((id - 64) >> 8));
  }
}

}  // namespace

void ChunkWriter::Write(std::vector<std::uint8_t>& out, std::uint32_t chunkStream, std::uint8_t type,
                        std::uint32_t timestamp, std::uint32_t streamID, std::span<const std::uint8_t> body) {
  auto it = std::find_if(streams_.begin(), streams_.end(), [&](const stream& s) { return s.id == chunkStream; });
  if (it == streams_.end()) {
    streams_.emplace_back().id = chunkStream;
    it = streams_.end() - 1;
  }
  stream& s = *it;
  bool fresh = s.type == 0;  // no message written on it yet
  std::uint32_t length = static_cast<std::uint32_t>(body.size());
  std::uint32_t delta = timestamp - s.timestamp;
  int fmt;
  // Unsigned subtraction lets time wrap: 0xFFFFFFFF to 0x10 is a delta of 0x11. Going back from
  // 100 to 90 gives 0xFFFFFFF6, at or above half the range, so the absolute time is sent instead.
  if (fresh || s.streamID != streamID || delta >= 0x80000000u) {
    fmt = 0;
  } else if (length != s.length || type != s.type) {
    fmt = 1;
  } else {
    fmt = delta == s.delta ? 3 : 2;
  }
  std::uint32_t field = fmt == 0 ? timestamp : fmt == 3 ? s.delta : delta;
  // For type 3 the reader goes by its remembered flag, so the writer must use its own copy of that
  // flag.
  bool ext = fmt == 3 ? s.extended : field >= kExtended;

  basicHeader(out, fmt, chunkStream);
  if (fmt <= 2) PutBE(out, ext ? kExtended : field, 3);
  if (fmt <= 1) {
    PutBE(out, length, 3);
    out.push_back(type);
  }
  if (fmt == 0) PutLE32(out, streamID);
  if (ext) PutBE(out, field, 4);

  std::size_t pos = 0;
  // Runs once even for an empty body, whose header has already been written. Needs a chunk size
  // above zero to advance.
  do {
    if (pos > 0) {
      basicHeader(out, 3, chunkStream);
      if (ext) PutBE(out, field, 4);
    }
    std::size_t take = std::min<std::size_t>(chunkSize_, body.size() - pos);
    out.insert(out.end(), body.begin() + pos, body.begin() + pos + take);
    pos += take;
  } while (pos < body.size());

  s.timestamp = timestamp;
  // A type 3 header changes neither value in the reader, so they stay as they are here too.
  if (fmt != 3) {
    s.delta = field;
    s.extended = ext;
  }
  s.length = length;
  s.type = type;
  s.streamID = streamID;
}

// For a chunk stream id below 64, the first header takes 12 bytes and later ones 1; an extended
// time adds 4 to each.
void PutChunkHeader(std::vector<std::uint8_t>& out, bool first, std::uint32_t chunkStream, std::uint8_t type,
                    std::uint32_t timestamp, std::uint32_t length, std::uint32_t streamID) {
  bool ext = timestamp >= kExtended;
  basicHeader(out, first ? 0 : 3, chunkStream);
  if (first) {
    PutBE(out, ext ? kExtended : timestamp, 3);
    PutBE(out, length, 3);
    out.push_back(type);
    PutLE32(out, streamID);
  }
  if (ext) PutBE(out, timestamp, 4);
}

// 300 bytes at chunk size 128 go out as 128, 128 and 44, each behind its own header; an empty body
// still gets one header. chunkSize must be above zero and match what the receiver was told.
void PutMessage(std::vector<std::uint8_t>& out, std::uint32_t chunkSize, std::uint32_t chunkStream, std::uint8_t type,
                std::uint32_t timestamp, std::uint32_t streamID, std::span<const std::uint8_t> body) {
  std::uint32_t length = static_cast<std::uint32_t>(body.size());
  std::size_t pos = 0;
  do {
    PutChunkHeader(out, pos == 0, chunkStream, type, timestamp, length, streamID);
    std::size_t take = std::min<std::size_t>(chunkSize, body.size() - pos);
    out.insert(out.end(), body.begin() + pos, body.begin() + pos + take);
    pos += take;
  } while (pos < body.size());
}

std::vector<std::uint8_t> UInt32Body(std::uint32_t v) {
  std::vector<std::uint8_t> b;
  PutBE(b, v, 4);
  return b;
}

std::vector<std::uint8_t> PeerBandwidthBody(std::uint32_t window, std::uint8_t limit) {
  auto b = UInt32Body(window);
  b.push_back(limit);
  return b;
}

std::vector<std::uint8_t> UserControlBody(std::uint16_t event, std::uint32_t value) {
  std::vector<std::uint8_t> b;
  PutBE(b, event, 2);
  PutBE(b, value, 4);
  return b;
}

}  // namespace rtmp
