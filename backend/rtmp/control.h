// What both sides of a connection do with the other side's protocol
// control, and how both read a command. Internal to the library.
#pragma once

#include "rtmp/amf.h"
#include "rtmp/chunk.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtmp {

// The size of each handshake packet (C1, C2, S1, S2).
inline constexpr std::size_t kHandshakeSize = 1536;
// Set Peer Bandwidth's limit type "dynamic".
inline constexpr std::uint8_t kPeerBandwidthDynamic = 2;

// PeerControl counts the bytes received and acknowledges them per the
// window the peer announced, and answers the peer's ping requests.
class PeerControl {
 public:
  // Handle looks at a received message. For a ping request it returns true
  // with the ping response's body in reply; a window size is taken in.
  bool Handle(const Message& m, std::vector<std::uint8_t>& reply);
  // Received counts n more bytes; it returns true, with the acknowledgement's
  // body in ack, once a window's worth has come since the last one.
  bool Received(std::size_t n, std::vector<std::uint8_t>& ack);

 private:
  std::uint64_t received_ = 0;
  std::uint64_t acked_ = 0;
  std::uint32_t window_ = 0;  // 0 until the peer announces its window
};

// DecodeCommand reads the values of a command message (type 20, or 17 with
// its leading 0 byte); it fails with BadCommand unless a name and a
// transaction field come first.
boost::system::error_code DecodeCommand(const Message& m, const AMFLimits& lim, std::vector<Value>& args);

}  // namespace rtmp
