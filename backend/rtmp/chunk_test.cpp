#include "rtmp/chunk.h"

#include "rtmp/error.h"

#include <gtest/gtest.h>

#include <numeric>

namespace rtmp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fixture builders; every field is spelled out where it is used.
void append(Bytes& b, std::initializer_list<int> v) {
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
}
void append24(Bytes& b, std::uint32_t v) { append(b, {int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)}); }
void append32(Bytes& b, std::uint32_t v) {
  append(b, {int(v >> 24), int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)});
}
Bytes payload(std::size_t n, std::uint8_t seed) {
  Bytes p(n);
  std::iota(p.begin(), p.end(), seed);
  return p;
}

struct Parsed {
  std::vector<Message> msgs;
  boost::system::error_code ec;
  std::size_t used = 0;
};

// parse feeds the bytes in pieces of `step`, keeping unconsumed bytes the way
// a socket reader does.
Parsed parse(const Bytes& in, std::size_t step = SIZE_MAX, ChunkLimits lim = {}) {
  ChunkReader rd(lim);
  Parsed r;
  Bytes pending;
  for (std::size_t pos = 0; pos < in.size() && !r.ec;) {
    std::size_t take = std::min(step, in.size() - pos);
    pending.insert(pending.end(), in.begin() + pos, in.begin() + pos + take);
    pos += take;
    std::size_t used = 0;
    Message m;
    while (rd.Next(pending.data(), pending.size(), used, m, r.ec)) r.msgs.push_back(m);
    r.used += used;
    pending.erase(pending.begin(), pending.begin() + used);
  }
  return r;
}

TEST(ChunkReader, HeaderTypesAndTimestamps) {
  Bytes in;
  // type 0 on chunk stream 4: time 1000, length 3, type 9, stream id 1 (little-endian)
  append(in, {0x04});
  append24(in, 1000);
  append24(in, 3);
  append(in, {9, 1, 0, 0, 0, 'a', 'b', 'c'});
  // type 1: delta 33, length 2, type 8
  append(in, {0x44});
  append24(in, 33);
  append24(in, 2);
  append(in, {8, 'd', 'e'});
  // type 2: delta 40
  append(in, {0x84});
  append24(in, 40);
  append(in, {'f', 'g'});
  // type 3 starting a new message: the delta 40 again
  append(in, {0xC4, 'h', 'i'});

  for (std::size_t step : {std::size_t(1), std::size_t(5), SIZE_MAX}) {
    auto r = parse(in, step);
    ASSERT_FALSE(r.ec) << r.ec.message();
    ASSERT_EQ(r.msgs.size(), 4u) << "step " << step;
    EXPECT_EQ(r.msgs[0].Timestamp, 1000u);
    EXPECT_EQ(r.msgs[0].StreamID, 1u);
    EXPECT_EQ(r.msgs[0].Type, 9);
    EXPECT_EQ(*r.msgs[0].Body, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(r.msgs[1].Timestamp, 1033u);
    EXPECT_EQ(r.msgs[1].Type, 8);
    EXPECT_EQ(r.msgs[1].StreamID, 1u);
    EXPECT_EQ(r.msgs[2].Timestamp, 1073u);
    EXPECT_EQ(r.msgs[3].Timestamp, 1113u);
    EXPECT_EQ(*r.msgs[3].Body, (Bytes{'h', 'i'}));
    EXPECT_EQ(r.used, in.size());
  }
}

TEST(ChunkReader, InterleavedStreamsAndLongBasicHeaders) {
  // Two 200-byte messages, chunk size 128, their chunks alternating; chunk
  // stream 70 takes the 2-byte basic header, 400 the 3-byte one.
  Bytes a = payload(200, 0), b = payload(200, 100), in;
  append(in, {0x00, 70 - 64});  // fmt 0, id 0 => 64 + next byte
  append24(in, 5);
  append24(in, 200);
  append(in, {9, 1, 0, 0, 0});
  in.insert(in.end(), a.begin(), a.begin() + 128);
  append(in, {0x01, (400 - 64) & 0xFF, (400 - 64) >> 8});  // fmt 0, id 1 => 64 + lo + 256*hi
  append24(in, 7);
  append24(in, 200);
  append(in, {8, 1, 0, 0, 0});
  in.insert(in.end(), b.begin(), b.begin() + 128);
  append(in, {0xC0, 70 - 64});
  in.insert(in.end(), a.begin() + 128, a.end());
  append(in, {0xC1, (400 - 64) & 0xFF, (400 - 64) >> 8});
  in.insert(in.end(), b.begin() + 128, b.end());

  auto r = parse(in, 7);
  ASSERT_FALSE(r.ec) << r.ec.message();
  ASSERT_EQ(r.msgs.size(), 2u);
  EXPECT_EQ(r.msgs[0].ChunkStream, 70u);
  EXPECT_EQ(*r.msgs[0].Body, a);
  EXPECT_EQ(r.msgs[1].ChunkStream, 400u);
  EXPECT_EQ(r.msgs[1].Timestamp, 7u);
  EXPECT_EQ(*r.msgs[1].Body, b);
}

TEST(ChunkReader, ExtendedTimestampRepeatedAndWrapping) {
  Bytes p = payload(150, 1), in;
  // type 0 with the extended marker, 4-byte time 0xFFFFFFF0, 150 bytes
  append(in, {0x06});
  append24(in, 0xFFFFFF);
  append24(in, 150);
  append(in, {9, 1, 0, 0, 0});
  append32(in, 0xFFFFFFF0);
  in.insert(in.end(), p.begin(), p.begin() + 128);
  // the continuation repeats the extended time
  append(in, {0xC6});
  append32(in, 0xFFFFFFF0);
  in.insert(in.end(), p.begin() + 128, p.end());
  // type 2 delta 0x20 wraps past 2^32
  append(in, {0x86});
  append24(in, 0x20);
  in.insert(in.end(), p.begin(), p.end() - 22);
  append(in, {0xC6});  // no longer extended: no repeat
  in.insert(in.end(), p.end() - 22, p.end());

  auto r = parse(in, 3);
  ASSERT_FALSE(r.ec) << r.ec.message();
  ASSERT_EQ(r.msgs.size(), 2u);
  EXPECT_EQ(r.msgs[0].Timestamp, 0xFFFFFFF0u);
  EXPECT_EQ(*r.msgs[0].Body, p);
  EXPECT_EQ(r.msgs[1].Timestamp, 0x10u);
  EXPECT_EQ(*r.msgs[1].Body, p);
}

TEST(ChunkReader, ChunkSizeAppliesFromNextChunk) {
  Bytes p = payload(300, 9), in;
  // Set Chunk Size 4096 on chunk stream 2
  append(in, {0x02});
  append24(in, 0);
  append24(in, 4);
  append(in, {1, 0, 0, 0, 0});
  append32(in, 4096);
  // a 300-byte message in one chunk
  append(in, {0x04});
  append24(in, 0);
  append24(in, 300);
  append(in, {9, 1, 0, 0, 0});
  in.insert(in.end(), p.begin(), p.end());
  auto r = parse(in);
  ASSERT_FALSE(r.ec) << r.ec.message();
  ASSERT_EQ(r.msgs.size(), 2u);
  EXPECT_EQ(*r.msgs[1].Body, p);
}

TEST(ChunkReader, AbortDropsThePartialMessage) {
  Bytes in;
  append(in, {0x04});
  append24(in, 0);
  append24(in, 200);
  append(in, {9, 1, 0, 0, 0});
  Bytes p = payload(128, 0);
  in.insert(in.end(), p.begin(), p.end());
  // Abort chunk stream 4
  append(in, {0x02});
  append24(in, 0);
  append24(in, 4);
  append(in, {2, 0, 0, 0, 0});
  append32(in, 4);
  // a fresh 1-byte message there (type 1: same stream id)
  append(in, {0x44});
  append24(in, 0);
  append24(in, 1);
  append(in, {9, 'z'});
  auto r = parse(in);
  ASSERT_FALSE(r.ec) << r.ec.message();
  ASSERT_EQ(r.msgs.size(), 2u);
  EXPECT_EQ(*r.msgs[1].Body, Bytes{'z'});
}

Bytes header0(int csid, std::uint32_t len, int type) {
  Bytes b;
  append(b, {csid});
  append24(b, 0);
  append24(b, len);
  append(b, {type, 1, 0, 0, 0});
  return b;
}

TEST(ChunkReader, BadInput) {
  struct Case {
    const char* name;
    Bytes in;
    Errc want;
  };
  std::vector<Case> cases;
  cases.push_back({"type 3 on a never-seen chunk stream", {0xC5, 1, 2, 3}, Errc::UnknownChunkStream});
  {
    Bytes b = header0(2, 4, 1);
    append32(b, 0);
    cases.push_back({"set chunk size 0", b, Errc::BadChunkSize});
  }
  {
    // ChunkSizeChangeMidMessage: a type-1 header announces another length
    Bytes b = header0(4, 200, 9), p = payload(128, 0);
    b.insert(b.end(), p.begin(), p.end());
    append(b, {0x44});
    append24(b, 0);
    append24(b, 300);
    append(b, {9});
    cases.push_back({"message length changing between chunks", b, Errc::LengthChanged});
  }
  {
    Bytes b;
    for (int i = 0; i < 65; i++) {
      Bytes h = header0(0, 200, 9);
      h.insert(h.begin() + 1, static_cast<std::uint8_t>(i));  // chunk stream 64 + i
      h.resize(h.size() + 128);  // one whole chunk: the message stays unfinished
      b.insert(b.end(), h.begin(), h.end());
    }
    cases.push_back({"more chunk streams than the limit", b, Errc::TooManyChunkStreams});
  }
  {
    Bytes b = header0(4, 0xFFFFFF, 9), c = header0(5, 0xFFFFFF, 9), d = header0(6, 0xFFFFFF, 9);
    b.resize(b.size() + 128);
    b.insert(b.end(), c.begin(), c.end());
    b.resize(b.size() + 128);
    b.insert(b.end(), d.begin(), d.end());
    cases.push_back({"more partial-message bytes than the limit", b, Errc::TooMuchPartial});
  }
  cases.push_back({"control message too long", header0(2, 1000, 5), Errc::MessageTooLarge});
  cases.push_back({"command too long", header0(3, (64 << 10) + 1, 20), Errc::MessageTooLarge});
  for (const auto& c : cases) {
    auto r = parse(c.in, 1);
    EXPECT_EQ(r.ec, make_error_code(c.want)) << c.name << ": " << r.ec.message();
  }
}

TEST(ChunkReader, HugeMessageHeaderNeedsMoreNotMemory) {
  // A 16 MiB message header, then nothing: the reader waits for bytes.
  Bytes in = header0(4, 0xFFFFFF, 9);
  auto r = parse(in);
  EXPECT_FALSE(r.ec);
  EXPECT_TRUE(r.msgs.empty());
}

TEST(ChunkWriter, RoundTripThroughReader) {
  ChunkWriter w;
  w.SetChunkSize(100);
  Bytes out;
  struct In {
    std::uint32_t cs;
    std::uint8_t type;
    std::uint32_t ts;
    std::uint32_t sid;
    std::size_t len;
  };
  // Header choices: new stream, same shape (type 3), new delta (type 2),
  // new length (type 1), big and backwards times, wrap past 2^32, 3-byte ids.
  std::vector<In> ins = {{4, 9, 0, 1, 250},          {4, 9, 33, 1, 250},         {4, 9, 66, 1, 250},
                         {4, 9, 100, 1, 250},        {4, 9, 133, 1, 10},         {4, 8, 0x1000000, 1, 0},
                         {4, 8, 0x2000000, 1, 300},  {4, 8, 0x3000000, 1, 300},  {4, 8, 5, 1, 7},
                         {5, 9, 0xFFFFFFFF, 1, 201}, {5, 9, 0x10, 1, 201},        {900, 18, 3, 1, 1000},
                         {70, 20, 0, 0, 30}};
  std::vector<Bytes> bodies;
  for (std::size_t i = 0; i < ins.size(); i++) {
    bodies.push_back(payload(ins[i].len, static_cast<std::uint8_t>(i)));
    w.Write(out, ins[i].cs, ins[i].type, ins[i].ts, ins[i].sid, bodies.back());
  }
  // The reader must know the writer's chunk size.
  Bytes in = header0(2, 4, 1);
  append32(in, 100);
  in.insert(in.end(), out.begin(), out.end());
  auto r = parse(in, 13);
  ASSERT_FALSE(r.ec) << r.ec.message();
  ASSERT_EQ(r.msgs.size(), ins.size() + 1);
  for (std::size_t i = 0; i < ins.size(); i++) {
    const auto& m = r.msgs[i + 1];
    EXPECT_EQ(m.ChunkStream, ins[i].cs) << i;
    EXPECT_EQ(m.Type, ins[i].type) << i;
    EXPECT_EQ(m.Timestamp, ins[i].ts) << i;
    EXPECT_EQ(m.StreamID, ins[i].sid) << i;
    EXPECT_EQ(*m.Body, bodies[i]) << i;
  }
}

}  // namespace
}  // namespace rtmp
