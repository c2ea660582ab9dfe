// Test support: a scripted RTMP server without I/O for the client's tests.
// It answers the handshake and the client's commands the way its Script
// says, records every message it receives, and can be run in memory
// against a ClientSession or over a socket. Header-only.
#pragma once

#include "rtmp/amf.h"
#include "rtmp/chunk.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rtmp::testing {

using ScriptBytes = std::vector<std::uint8_t>;

inline Value Info(const std::string& level, const std::string& code, const std::string& description) {
  return Value::Object(
      {{"level", Value::Str(level)}, {"code", Value::Str(code)}, {"description", Value::Str(description)}});
}

struct Script {
  std::uint32_t ChunkSize = 128;  // the server's chunk size, announced after the handshake
  std::uint32_t AckWindow = 0;    // announced when not 0
  bool Ping = false;              // a ping request right after the handshake
  bool Noise = false;             // onBWDone, _result of 2 and 3, onFCPublish before each answer
  bool AnswerConnect = true;
  bool ConnectError = false;  // _error instead of _result
  Value ConnectInfo = Info("status", "NetConnection.Connect.Success", "Connection succeeded.");
  bool AnswerPublish = true;
  Value PublishInfo = Info("status", "NetStream.Publish.Start", "Start publishing");
};

// The refusals a client must tell apart.
inline Script ConnectRejected() {
  Script s;
  s.ConnectError = true;
  s.ConnectInfo = Info("error", "NetConnection.Connect.Rejected", "no such app");
  return s;
}
inline Script PublishBadName() {
  Script s;
  s.PublishInfo = Info("error", "NetStream.Publish.BadName", "Already publishing");
  return s;
}
inline Script PublishDenied() {
  Script s;
  s.PublishInfo = Info("status", "NetStream.Publish.Denied", "not allowed");
  return s;
}

class ScriptedServer {
 public:
  explicit ScriptedServer(Script s) : s_(std::move(s)) { w_.SetChunkSize(128); }

  // Feed takes client bytes and returns what the server sends back.
  ScriptBytes Feed(const ScriptBytes& in) {
    pending_.insert(pending_.end(), in.begin(), in.end());
    ScriptBytes out;
    if (stage_ == 0 && pending_.size() >= 1537) {
      out.push_back(3);
      out.insert(out.end(), 1536, 0x11);                                     // S1
      out.insert(out.end(), pending_.begin() + 1, pending_.begin() + 1537);  // S2 echoes C1
      pending_.erase(pending_.begin(), pending_.begin() + 1537);
      stage_ = 1;
    }
    if (stage_ == 1 && pending_.size() >= 1536) {
      C2.assign(pending_.begin(), pending_.begin() + 1536);
      pending_.erase(pending_.begin(), pending_.begin() + 1536);
      stage_ = 2;
      if (s_.AckWindow) w_.Write(out, 2, MsgWindowAckSize, 0, 0, UInt32Body(s_.AckWindow));
      if (s_.ChunkSize != 128) {
        w_.Write(out, 2, MsgSetChunkSize, 0, 0, UInt32Body(s_.ChunkSize));
        w_.SetChunkSize(s_.ChunkSize);
      }
      if (s_.Ping) w_.Write(out, 2, MsgUserControl, 0, 0, UserControlBody(6, 0x01020304));
    }
    if (stage_ < 2) return out;
    std::size_t used = 0;
    Message m;
    while (rd_.Next(pending_.data(), pending_.size(), used, m, Err)) {
      Received.push_back(m);
      answer(m, out);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    return out;
  }

  // Commands gives the decoded commands received, in order.
  std::vector<std::vector<Value>> Commands() const {
    std::vector<std::vector<Value>> out;
    for (const auto& m : Received) {
      if (m.Type != MsgCommandAMF0) continue;
      std::vector<Value> v;
      AMFDecoder(m.Body->data(), m.Body->size()).DecodeAll(v);
      out.push_back(std::move(v));
    }
    return out;
  }

  ScriptBytes C2;
  std::vector<Message> Received;
  boost::system::error_code Err;

 private:
  void command(ScriptBytes& out, std::uint32_t streamID, std::vector<Value> values) {
    ScriptBytes body;
    for (const auto& v : values) EncodeAMF0(body, v);
    w_.Write(out, 3, MsgCommandAMF0, 0, streamID, body);
  }
  void noise(ScriptBytes& out) {
    if (!s_.Noise) return;
    command(out, 0, {Value::Str("onBWDone"), Value::Num(0), Value::Null()});
    command(out, 0, {Value::Str("_result"), Value::Num(2), Value::Null(), Value::Null()});
    command(out, 0, {Value::Str("_error"), Value::Num(3), Value::Null(), Info("error", "x", "y")});
    command(out, 0, {Value::Str("onFCPublish"), Value::Num(0), Value::Null(), Info("status", "z", "")});
    command(out, 0, {Value::Str("onStatus"), Value::Num(0), Value::Null(), Info("error", "early", "")});
  }
  void answer(const Message& m, ScriptBytes& out) {
    if (m.Type != MsgCommandAMF0) return;
    std::vector<Value> v;
    AMFDecoder(m.Body->data(), m.Body->size()).DecodeAll(v);
    if (v.size() < 2) return;
    const std::string& name = v[0].String;
    if (name == "connect" && s_.AnswerConnect) {
      noise(out);
      command(out, 0,
              {Value::Str(s_.ConnectError ? "_error" : "_result"), v[1],
               Value::Object({{"fmsVer", Value::Str("FMS/3,0,1,123")}}), s_.ConnectInfo});
    } else if (name == "createStream") {
      noise(out);
      command(out, 0, {Value::Str("_result"), v[1], Value::Null(), Value::Num(1)});
    } else if (name == "publish" && s_.AnswerPublish) {
      w_.Write(out, 2, MsgUserControl, 0, 0, UserControlBody(0, 1));  // stream begin
      command(out, 1, {Value::Str("onStatus"), Value::Num(0), Value::Null(), s_.PublishInfo});
    }
  }

  Script s_;
  int stage_ = 0;
  ScriptBytes pending_;
  ChunkReader rd_;
  ChunkWriter w_;
};

}  // namespace rtmp::testing
