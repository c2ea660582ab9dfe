#include "rtmp/control.h"

#include "rtmp/error.h"

namespace rtmp {

namespace {

constexpr std::uint16_t kPingRequest = 6;
constexpr std::uint16_t kPingResponse = 7;

std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

}  // namespace

bool PeerControl::Handle(const Message& m, std::vector<std::uint8_t>& reply) {
  const auto& b = *m.Body;
  if (m.Type == MsgWindowAckSize && b.size() >= 4) window_ = be32(b.data());
  if (m.Type == MsgUserControl && b.size() >= 6 && (b[0] << 8 | b[1]) == kPingRequest) {
    reply = UserControlBody(kPingResponse, be32(b.data() + 2));
    return true;
  }
  return false;
}

bool PeerControl::Received(std::size_t n, std::vector<std::uint8_t>& ack) {
  received_ += n;
  if (window_ == 0 || received_ - acked_ < window_) return false;
  acked_ = received_;
  ack = UInt32Body(static_cast<std::uint32_t>(received_));
  return true;
}

boost::system::error_code DecodeCommand(const Message& m, const AMFLimits& lim, std::vector<Value>& args) {
  const auto& b = *m.Body;
  std::size_t skip = (m.Type == MsgCommandAMF3 && !b.empty() && b[0] == 0) ? 1 : 0;
  AMFDecoder dec(b.data() + skip, b.size() - skip, lim);
  if (auto ec = dec.DecodeAll(args)) return ec;
  if (args.size() < 2 || args[0].Type != AMFType::String) return Errc::BadCommand;
  return {};
}

}  // namespace rtmp
