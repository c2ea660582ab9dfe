#include "rtmp/session.h"

#include "rtmp/control.h"
#include "rtmp/error.h"

#include <random>

namespace rtmp {

namespace {

constexpr std::uint32_t kWindow = 2500000;
constexpr std::uint32_t kOutChunkSize = 4096;
constexpr std::uint32_t kControlChunkStream = 2;
constexpr std::uint32_t kCommandChunkStream = 3;
constexpr std::uint32_t kStatusChunkStream = 5;
constexpr std::uint16_t kStreamBegin = 0;

void randomFill(std::uint8_t* p, std::size_t n) {
  // Only the client's echo of S1 uses these bytes; they need no secrecy.
  thread_local std::mt19937 rng{std::random_device{}()};
  for (std::size_t i = 0; i < n; i++) p[i] = static_cast<std::uint8_t>(rng());
}

bool isTag(std::uint8_t type) {
  return type == MsgAudio || type == MsgVideo || type == MsgDataAMF0 || type == MsgDataAMF3;
}

}  // namespace

ServerSession::ServerSession(SessionOptions opt) : opt_(opt), reader_(opt.Limits) {}

void ServerSession::fail(boost::system::error_code ec) {
  err_ = ec;
  state_ = SessionState::Ended;
}

std::size_t ServerSession::Feed(const std::uint8_t* data, std::size_t n) {
  std::size_t used = 0;
  while (!err_ && state_ != SessionState::Ready && state_ != SessionState::Ended) {
    std::size_t avail = n - used;
    if (state_ == SessionState::HandshakeC0C1) {
      if (avail >= 1 && data[used] != 3) {
        fail(Errc::BadVersion);
        break;
      }
      if (avail < 1 + kHandshakeSize) break;
      // S0, S1 (time and version bytes zero: no digest), S2 echoing C1, all
      // at once: encoders read S2 before they send C2.
      const std::uint8_t* c1 = data + used + 1;
      std::size_t at = out_.size();
      out_.resize(at + 1 + 2 * kHandshakeSize);
      out_[at] = 3;
      std::fill_n(out_.begin() + at + 1, 8, 0);
      randomFill(out_.data() + at + 9, kHandshakeSize - 8);
      std::copy(c1, c1 + kHandshakeSize, out_.begin() + at + 1 + kHandshakeSize);
      used += 1 + kHandshakeSize;
      state_ = SessionState::HandshakeC2;
      continue;
    }
    if (state_ == SessionState::HandshakeC2) {
      if (avail < kHandshakeSize) break;
      used += kHandshakeSize;  // C2's content is not checked
      state_ = SessionState::Connect;
      continue;
    }
    Message m;
    boost::system::error_code ec;
    if (!reader_.Next(data, n, used, m, ec)) {
      if (ec) fail(ec);
      break;
    }
    handle(m);
  }
  std::vector<std::uint8_t> ack;
  if (!err_ && control_.Received(used, ack)) sendControl(MsgAck, ack);
  return used;
}

void ServerSession::handle(Message& m) {
  std::vector<std::uint8_t> reply;
  if (control_.Handle(m, reply)) return sendControl(MsgUserControl, reply);
  switch (m.Type) {
    case MsgCommandAMF0:
    case MsgCommandAMF3:
      command(m);
      return;
    default:
      if (isTag(m.Type) && state_ == SessionState::Publishing) tags_.push_back(std::move(m));
      // Anything else (acknowledgements, bandwidth, aggregates, media
      // before the publish is accepted) needs no action.
      return;
  }
}

void ServerSession::command(const Message& m) {
  std::vector<Value> args;
  if (auto ec = DecodeCommand(m, opt_.AMF, args)) return fail(ec);
  const std::string& name = args[0].String;
  double txn = args[1].Type == AMFType::Number ? args[1].Number : 0;
  switch (state_) {
    case SessionState::Connect:
      if (name == "connect") onConnect(txn, args);
      return;
    case SessionState::Setup:
      if (name == "createStream") {
        sendCommand(kCommandChunkStream, 0, {Value::Str("_result"), Value::Num(txn), Value::Null(), Value::Num(1)});
      } else if (name == "publish" || name == "play") {
        onPublishOrPlay(m, name == "publish", args);
      }
      // releaseStream, FCPublish and anything unknown get no answer: some
      // encoders give up on an _error.
      return;
    case SessionState::Publishing:
      if (name == "deleteStream" || name == "closeStream") fail(Errc::StreamClosed);
      return;
    default: return;
  }
}

void ServerSession::onConnect(double txn, const std::vector<Value>& args) {
  const Value* obj = args.size() > 2 ? &args[2] : nullptr;
  if (!obj || (obj->Type != AMFType::Object && obj->Type != AMFType::EcmaArray)) return fail(Errc::BadCommand);
  auto str = [&](const char* key) {
    const Value* v = obj->Get(key);
    return std::string(v ? v->StringOr("") : "");
  };
  info_.App = str("app");
  info_.TcURL = str("tcUrl");
  if (const Value* oe = obj->Get("objectEncoding"); oe && oe->Type == AMFType::Number) info_.ObjectEncoding = oe->Number;
  if (auto ec = ParseURL(info_.TcURL, info_.Url)) return fail(ec);

  sendControl(MsgWindowAckSize, UInt32Body(kWindow));
  sendControl(MsgSetPeerBandwidth, PeerBandwidthBody(kWindow, kPeerBandwidthDynamic));
  sendControl(MsgSetChunkSize, UInt32Body(kOutChunkSize));
  writer_.SetChunkSize(kOutChunkSize);
  sendCommand(kCommandChunkStream, 0,
              {Value::Str("_result"), Value::Num(txn),
               Value::Object({{"fmsVer", Value::Str("FMS/3,0,1,123")}, {"capabilities", Value::Num(31)}}),
               Value::Object({{"level", Value::Str("status")},
                              {"code", Value::Str("NetConnection.Connect.Success")},
                              {"description", Value::Str("Connection succeeded.")},
                              {"objectEncoding", Value::Num(info_.ObjectEncoding)}})});
  state_ = SessionState::Setup;
}

void ServerSession::onPublishOrPlay(const Message& m, bool publish, const std::vector<Value>& args) {
  info_.Publish = publish;
  info_.StreamName = args.size() > 3 ? std::string(args[3].StringOr("")) : std::string();
  streamID_ = m.StreamID;
  std::string path = "/" + info_.App + "/" + info_.StreamName;
  auto q = path.find('?');
  info_.Url.Path = path.substr(0, q);
  info_.Url.RawQuery = q == std::string::npos ? std::string() : path.substr(q + 1);
  state_ = SessionState::Ready;
}

void ServerSession::Accept() {
  if (state_ != SessionState::Ready) return;
  sendControl(MsgUserControl, UserControlBody(kStreamBegin, streamID_));
  sendStatus("NetStream.Publish.Start", "publish start");
  state_ = SessionState::Publishing;
}

void ServerSession::Reject(std::string_view reason) {
  if (state_ != SessionState::Ready) return;
  sendStatus("NetStream.Publish.Failed", reason);
  fail(Errc::Rejected);
}

bool ServerSession::PopTag(Message& out) {
  if (tags_.empty()) return false;
  out = std::move(tags_.front());
  tags_.pop_front();
  return true;
}

void ServerSession::sendControl(std::uint8_t type, const std::vector<std::uint8_t>& body) {
  writer_.Write(out_, kControlChunkStream, type, 0, 0, body);
}

void ServerSession::sendCommand(std::uint32_t chunkStream, std::uint32_t streamID, const std::vector<Value>& values) {
  std::vector<std::uint8_t> body;
  for (const auto& v : values) EncodeAMF0(body, v);
  writer_.Write(out_, chunkStream, MsgCommandAMF0, 0, streamID, body);
}

void ServerSession::sendStatus(const char* code, std::string_view description) {
  sendCommand(kStatusChunkStream, streamID_,
              {Value::Str("onStatus"), Value::Num(0), Value::Null(),
               Value::Object({{"level", Value::Str("status")},
                              {"code", Value::Str(code)},
                              {"description", Value::Str(std::string(description))}})});
}

}  // namespace rtmp
