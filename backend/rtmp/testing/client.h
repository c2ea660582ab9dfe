// Test support: the client side of an RTMP exchange as bytes, built from
// the library's writer and encoder, plus the bad inputs every parser of
// client bytes must survive. Header-only; used by the tests of rtmp and
// relay.
#pragma once

#include "rtmp/amf.h"
#include "rtmp/chunk.h"

#include <string>
#include <utility>
#include <vector>

namespace rtmp::testing {

using Bytes = std::vector<std::uint8_t>;

class ClientBytes {
 public:
  // C0 and C1 (1536 bytes of a counting pattern).
  static Bytes C0C1(std::uint8_t version = 3) {
    Bytes b(1537);
    b[0] = version;
    for (std::size_t i = 1; i < b.size(); i++) b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
  }
  static Bytes C2() { return Bytes(1536, 0x5A); }

  void Command(std::vector<Value> values, std::uint32_t streamID = 0, bool amf3 = false) {
    Bytes body;
    if (amf3) body.push_back(0);  // AMF3 commands start with a 0 byte, then AMF0
    for (const auto& v : values) EncodeAMF0(body, v);
    w_.Write(out_, 3, amf3 ? MsgCommandAMF3 : MsgCommandAMF0, 0, streamID, body);
  }
  void Connect(const std::string& app, const std::string& tcUrl, bool amf3 = false) {
    Value fourCc{AMFType::StrictArray};
    fourCc.Items = {Value::Str("av01"), Value::Str("vp09"), Value::Str("hvc1")};
    Command({Value::Str("connect"), Value::Num(1),
             Value::Object({{"app", Value::Str(app)},
                            {"type", Value::Str("nonprivate")},
                            {"tcUrl", Value::Str(tcUrl)},
                            {"fourCcList", fourCc},
                            {"objectEncoding", Value::Num(0)}})},
            0, amf3);
  }
  void Publish(const std::string& name, const char* cmd = "publish") {
    Command({Value::Str("releaseStream"), Value::Num(2), Value::Null(), Value::Str(name)});
    Command({Value::Str("FCPublish"), Value::Num(3), Value::Null(), Value::Str(name)});
    Command({Value::Str("createStream"), Value::Num(4), Value::Null()});
    Command({Value::Str(cmd), Value::Num(5), Value::Null(), Value::Str(name), Value::Str("live")}, 1);
  }
  void CommandBody(const Bytes& body, std::uint32_t streamID = 0, std::uint8_t type = MsgCommandAMF0) {
    w_.Write(out_, 3, type, 0, streamID, body);
  }
  void Tag(std::uint8_t type, std::uint32_t ts, const Bytes& body) { w_.Write(out_, 6, type, ts, 1, body); }
  void Control(std::uint8_t type, const Bytes& body) { w_.Write(out_, 2, type, 0, 0, body); }
  void SetChunkSize(std::uint32_t n) {
    Control(MsgSetChunkSize, UInt32Body(n));
    w_.SetChunkSize(n);
  }
  void Raw(const Bytes& b) { out_.insert(out_.end(), b.begin(), b.end()); }

  // Take returns the bytes built so far and starts afresh.
  Bytes Take() { return std::exchange(out_, {}); }

 private:
  ChunkWriter w_;
  Bytes out_;
};

// ServerReader parses what a server writes after S0+S1+S2, across calls.
class ServerReader {
 public:
  std::vector<Message> Read(const Bytes& b) {
    pending_.insert(pending_.end(), b.begin(), b.end());
    std::vector<Message> out;
    std::size_t used = 0;
    Message m;
    while (rd_.Next(pending_.data(), pending_.size(), used, m, ec_)) out.push_back(m);
    pending_.erase(pending_.begin(), pending_.begin() + used);
    return out;
  }
  const boost::system::error_code& Err() const { return ec_; }

 private:
  ChunkReader rd_;
  Bytes pending_;
  boost::system::error_code ec_;
};

inline std::vector<Value> Decode(const Message& m) {
  std::vector<Value> v;
  AMFDecoder(m.Body->data(), m.Body->size()).DecodeAll(v);
  return v;
}

// A command body with a raw AMF tail, for malformed commands.
inline Bytes RawCommand(const std::string& name, const Bytes& tail) {
  Bytes body;
  EncodeAMF0(body, Value::Str(name));
  EncodeAMF0(body, Value::Num(1));
  body.insert(body.end(), tail.begin(), tail.end());
  return body;
}

struct BadInput {
  std::string name;
  Bytes bytes;  // everything the client sends after the TCP connect
};

// BadInputs are client byte streams that must end their connection.
inline std::vector<BadInput> BadInputs() {
  std::vector<BadInput> out;
  auto add = [&](std::string name, ClientBytes& c) {
    Bytes b = ClientBytes::C0C1();
    Bytes c2 = ClientBytes::C2();
    b.insert(b.end(), c2.begin(), c2.end());
    Bytes rest = c.Take();
    b.insert(b.end(), rest.begin(), rest.end());
    out.push_back({std::move(name), std::move(b)});
  };
  out.push_back({"c0 other than 3", ClientBytes::C0C1(6)});
  {
    Bytes b = ClientBytes::C0C1();
    b.resize(700);
    out.push_back({"truncated c1", b});
  }
  {
    ClientBytes c;
    c.Control(MsgSetChunkSize, UInt32Body(0));
    add("set chunk size 0", c);
  }
  {
    ClientBytes c;
    Bytes nested;
    for (int i = 0; i < 10000; i++) nested.insert(nested.end(), {0x03, 0x00, 0x01, 'a'});  // {a: {a: ...
    c.SetChunkSize(65536);
    c.CommandBody(RawCommand("connect", nested));
    add("amf nested 10000 deep", c);
  }
  {
    ClientBytes c;
    c.Connect("live", "rtmp://127.0.0.1/live");
    c.Command({Value::Str("createStream"), Value::Num(4), Value::Null()});
    // publish(null, strict array of 2^32-1 items, one string there)
    c.CommandBody(RawCommand("publish", {0x05, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x01, 'k'}), 1);
    add("strict array count 0xffffffff", c);
  }
  {
    ClientBytes c;
    // connect({app: a string of 4096 bytes with 2 there
    c.CommandBody(RawCommand("connect", {0x03, 0x00, 0x03, 'a', 'p', 'p', 0x02, 0x10, 0x00, 'x', 'y'}));
    add("amf string longer than the bytes left", c);
  }
  {
    ClientBytes c;
    c.Connect("live", "rtmp://127.0.0.1/live");
    c.SetChunkSize(4096);
    c.Publish(std::string(64 << 10, 'k'));
    add("64 KiB stream key", c);
  }
  {
    ClientBytes c;
    c.Connect("live", "foo");
    add("tcurl foo", c);
  }
  // Chunk-level faults; header0 is a type-0 header on the given chunk stream.
  auto header0 = [](std::uint8_t cs, std::uint32_t len, std::uint8_t type) {
    return Bytes{cs, 0, 0, 0, static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 8),
                 static_cast<std::uint8_t>(len), type, 1, 0, 0, 0};
  };
  {
    ClientBytes c;
    c.Raw({0xC5, 1, 2, 3});
    add("type 3 on a never-seen chunk stream", c);
  }
  {
    ClientBytes c;
    c.Raw(header0(4, 200, 9));
    c.Raw(Bytes(128, 7));
    c.Raw({0x44, 0, 0, 0, 0, 0x01, 0x2C, 9});  // type 1: length 300 mid-message
    c.Raw(Bytes(100, 7));
    add("message length changing between chunks", c);
  }
  {
    ClientBytes c;
    c.Raw(header0(4, 0xFFFFFF, 9));
    add("16 MiB message header then eof", c);
  }
  {
    ClientBytes c;
    for (int i = 0; i < 100; i++) {
      Bytes h = header0(0, 200, 9);
      h.insert(h.begin() + 1, static_cast<std::uint8_t>(i));  // chunk stream 64 + i
      c.Raw(h);
      c.Raw(Bytes(128, 0));  // one whole chunk: the message stays unfinished
    }
    add("more chunk streams than the limit", c);
  }
  {
    ClientBytes c;
    for (std::uint8_t cs = 4; cs < 8; cs++) {
      c.Raw(header0(cs, 0xFFFFFF, 9));
      c.Raw(Bytes(128, 0));
    }
    add("more partial-message bytes than the limit", c);
  }
  return out;
}

}  // namespace rtmp::testing
