// The RTMP chunk stream: ChunkReader reassembles messages from received
// bytes, ChunkWriter splits messages into chunks.
//
// The reader parses from memory: the caller hands it whatever bytes it has
// and keeps the ones not consumed (never more than one chunk header) for the
// next call. A header cut short is not an error; a header that lies is.
// Payload bytes are taken as they come, so a large chunk size needs no large
// buffer. Each message body is reserved once at its announced length and
// handed out as a common::Body without a copy.
//
//   rtmp::ChunkReader rd;
//   rtmp::Message m;
//   boost::system::error_code ec;
//   std::size_t used = 0;
//   while (rd.Next(data, n, used, m, ec)) deliver(m);
//   if (ec) fail(ec);  // else keep data[used:] for the next read
#pragma once

#include "common/body.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace rtmp {

// Message types of the protocol.
enum : std::uint8_t {
  MsgSetChunkSize = 1,
  MsgAbort = 2,
  MsgAck = 3,
  MsgUserControl = 4,
  MsgWindowAckSize = 5,
  MsgSetPeerBandwidth = 6,
  MsgAudio = 8,
  MsgVideo = 9,
  MsgDataAMF3 = 15,
  MsgCommandAMF3 = 17,
  MsgDataAMF0 = 18,
  MsgCommandAMF0 = 20,
  MsgAggregate = 22,
};

struct Message {
  std::uint8_t Type = 0;
  std::uint32_t Timestamp = 0;  // ms, wrapping at 2^32
  std::uint32_t StreamID = 0;
  std::uint32_t ChunkStream = 0;
  common::Body Body;
};

struct ChunkLimits {
  std::size_t MaxChunkStreams = 64;
  // Sum of the announced lengths of all unfinished messages.
  std::size_t MaxPartialBytes = 32u << 20;
  // Protocol control messages (types 1 to 6) are a few bytes long.
  std::uint32_t MaxControlMessage = 64;
  // Commands (types 17 and 20); a stream key longer than this is refused.
  std::uint32_t MaxCommandMessage = 64 << 10;
};

class ChunkReader {
 public:
  explicit ChunkReader(ChunkLimits lim = {});

  // Next parses data[used:n]. It returns true with a complete
  // message in out; false when it needs more bytes (ec clear) or on an error
  // (ec set). `used` grows by the bytes consumed either way. Set Chunk Size
  // and Abort take effect here, from the next chunk on, and are returned too.
  bool Next(const std::uint8_t* data, std::size_t n, std::size_t& used, Message& out, boost::system::error_code& ec);

  std::uint32_t ChunkSize() const { return chunkSize_; }

 private:
  struct stream {
    std::uint32_t id = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t delta = 0;  // the last header's time field; a type-3 header adds it again
    std::uint32_t length = 0;
    std::uint8_t type = 0;
    std::uint32_t streamID = 0;
    bool extended = false;
    std::shared_ptr<std::vector<std::uint8_t>> body;  // set while a message is unfinished
  };

  enum class step { more, error, payload, done };
  step header(const std::uint8_t* data, std::size_t n, std::size_t& used, boost::system::error_code& ec);
  bool finish(stream& s, Message& out, boost::system::error_code& ec);
  boost::system::error_code begin(stream& s);

  ChunkLimits lim_;
  std::uint32_t chunkSize_ = 128;
  std::vector<stream> streams_;
  std::size_t partial_ = 0;
  std::size_t cur_ = 0;     // index of the stream whose chunk payload is being read
  std::uint32_t left_ = 0;  // payload bytes of that chunk still to come
};

// ChunkWriter appends messages as chunks, choosing the smallest header that
// the reader can expand from what it already wrote on that chunk stream.
class ChunkWriter {
 public:
  void SetChunkSize(std::uint32_t n) { chunkSize_ = n; }
  std::uint32_t ChunkSize() const { return chunkSize_; }

  void Write(std::vector<std::uint8_t>& out, std::uint32_t chunkStream, std::uint8_t type, std::uint32_t timestamp,
             std::uint32_t streamID, std::span<const std::uint8_t> body);

 private:
  struct stream {
    std::uint32_t id = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t delta = 0;
    std::uint32_t length = 0;
    std::uint8_t type = 0;
    std::uint32_t streamID = 0;
    bool extended = false;
  };
  std::uint32_t chunkSize_ = 128;
  std::vector<stream> streams_;
};

// PutChunkHeader appends the header of one chunk of a message the way the
// client writes them: type 0 on the message's first chunk, type 3 on the
// rest, and the extended timestamp after every one of them when the
// timestamp is 0xFFFFFF or more. Full headers make every message stand
// alone, so no header depends on what an earlier message left behind.
void PutChunkHeader(std::vector<std::uint8_t>& out, bool first, std::uint32_t chunkStream, std::uint8_t type,
                    std::uint32_t timestamp, std::uint32_t length, std::uint32_t streamID);

// PutMessage appends a whole message, copied, in chunks of chunkSize bytes
// with the headers of PutChunkHeader.
void PutMessage(std::vector<std::uint8_t>& out, std::uint32_t chunkSize, std::uint32_t chunkStream, std::uint8_t type,
                std::uint32_t timestamp, std::uint32_t streamID, std::span<const std::uint8_t> body);

// Control message bodies.
std::vector<std::uint8_t> UInt32Body(std::uint32_t v);
std::vector<std::uint8_t> PeerBandwidthBody(std::uint32_t window, std::uint8_t limit);
std::vector<std::uint8_t> UserControlBody(std::uint16_t event, std::uint32_t value);

}  // namespace rtmp
