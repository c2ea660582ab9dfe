#include "rtmp/amf.h"

#include "rtmp/error.h"
#include "rtmp/testing/amf_bombs.h"

#include <gtest/gtest.h>

namespace rtmp {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(AMF0, RoundTrip) {
  Value arr{AMFType::StrictArray};
  arr.Items = {Value::Num(1), Value::Str("two"), Value::Null()};
  Value ecma{AMFType::EcmaArray};
  ecma.Props = {{"duration", Value::Num(0)}, {"encoder", Value::Str("Lavf59")}};
  Value date{AMFType::Date};
  date.Number = 1.5e12;
  std::vector<Value> in = {Value::Str("connect"),
                           Value::Num(-2.5),
                           Value::Boolean(true),
                           Value::Object({{"app", Value::Str("live")}, {"list", arr}}),
                           ecma,
                           date,
                           Value{AMFType::Undefined},
                           Value::Str(std::string(70000, 'x'))};  // becomes a long string
  Bytes b;
  for (const auto& v : in) EncodeAMF0(b, v);
  std::vector<Value> out;
  ASSERT_FALSE(AMFDecoder(b.data(), b.size()).DecodeAll(out));
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(out[0].String, "connect");
  EXPECT_EQ(out[1].Number, -2.5);
  EXPECT_TRUE(out[2].Bool);
  ASSERT_NE(out[3].Get("list"), nullptr);
  EXPECT_EQ(out[3].Get("list")->Items[1].String, "two");
  EXPECT_EQ(out[3].Get("app")->String, "live");
  EXPECT_EQ(out[4].Type, AMFType::EcmaArray);
  EXPECT_EQ(out[4].Get("encoder")->String, "Lavf59");
  EXPECT_EQ(out[5].Type, AMFType::Date);
  EXPECT_EQ(out[5].Number, 1.5e12);
  EXPECT_EQ(out[6].Type, AMFType::Undefined);
  EXPECT_EQ(out[7].String.size(), 70000u);
}

TEST(AMF0, TypedObjectAndAvmplusSwitch) {
  // typed object "C" {x: true}, then the avmplus marker and an AMF3 integer -5
  Bytes b = {0x10, 0x00, 0x01, 'C', 0x00, 0x01, 'x', 0x01, 0x01, 0x00, 0x00, 0x09,
             0x11, 0x04, 0xFF, 0xFF, 0xFF, 0xFB};
  std::vector<Value> out;
  ASSERT_FALSE(AMFDecoder(b.data(), b.size()).DecodeAll(out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].Get("x")->Bool);
  EXPECT_EQ(out[1].Number, -5);
}

TEST(AMF3, Values) {
  // array: assoc {k: "v"}, dense ["v" (string ref 0), 300 (int), object with
  // sealed member "m" = 1.5 and dynamic "d" = null], then a reference to the
  // object (object table index 1)
  Bytes b = {0x09, 0x07,                          // array, 3 dense
             0x03, 'k', 0x06, 0x03, 'v', 0x01,    // "k" = "v", end of assoc
             0x06, 0x02,                          // string reference 1 ("v")
             0x04, 0x82, 0x2C,                    // int 300
             0x0A, 0x1B, 0x03, 'C', 0x03, 'm',    // object: traits inline, dynamic, 1 sealed; class "C"; member "m"
             0x05, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0,  // m = 1.5
             0x03, 'd', 0x01, 0x01};              // d = null, end of dynamic
  AMFDecoder dec(b.data(), b.size());
  Value v;
  ASSERT_FALSE(dec.DecodeAMF3(v));
  ASSERT_EQ(v.Type, AMFType::EcmaArray);
  EXPECT_EQ(v.Get("k")->String, "v");
  ASSERT_EQ(v.Items.size(), 3u);
  EXPECT_EQ(v.Items[0].String, "v");
  EXPECT_EQ(v.Items[1].Number, 300);
  EXPECT_EQ(v.Items[2].Get("m")->Number, 1.5);
  EXPECT_EQ(v.Items[2].Get("d")->Type, AMFType::Null);
  EXPECT_EQ(dec.Pos(), b.size());
}

TEST(AMF, BadInput) {
  struct Case {
    const char* name;
    Bytes in;
    bool amf3;
    Errc want;
  };
  Bytes deep0, deep3;
  for (int i = 0; i < 10000; i++) deep0.insert(deep0.end(), {0x03, 0x00, 0x01, 'a'});
  for (int i = 0; i < 10000; i++) deep3.insert(deep3.end(), {0x09, 0x03, 0x01});  // array of one array ...
  // AMF3 reference bomb: each array holds two references to the previous one.
  Bytes bomb = {0x09, 0x82, 0x01, 0x01};  // outer array (object 0) with 128 dense items
  for (int i = 0; i < 128; i++) {
    if (i == 0) {
      bomb.insert(bomb.end(), {0x09, 0x01, 0x01});  // object 1: []
    } else {
      bomb.insert(bomb.end(), {0x09, 0x05, 0x01});  // object i+1: [ref i, ref i]
      std::uint8_t ref = static_cast<std::uint8_t>(i << 1);
      if (i < 64) {
        bomb.insert(bomb.end(), {0x09, ref, 0x09, ref});
      } else {
        std::uint8_t hi = static_cast<std::uint8_t>(0x80 | (i >> 6)), lo = static_cast<std::uint8_t>((i << 1) & 0x7F);
        bomb.insert(bomb.end(), {0x09, hi, lo, 0x09, hi, lo});
      }
    }
  }
  std::vector<Case> cases = {
      {"amf0 nested 10000 deep", deep0, false, Errc::AMFTooDeep},
      {"amf3 nested 10000 deep", deep3, true, Errc::AMFTooDeep},
      {"strict array count 0xffffffff with a short body", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05}, false, Errc::BadAMF},
      {"string longer than the bytes left", {0x02, 0x10, 0x00, 'a', 'b'}, false, Errc::BadAMF},
      {"long string longer than the bytes left", {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, false, Errc::BadAMF},
      {"truncated number", {0x00, 0x40, 0x00}, false, Errc::BadAMF},
      {"object without end", {0x03, 0x00, 0x01, 'a', 0x05}, false, Errc::BadAMF},
      {"stray object end", {0x09}, false, Errc::BadAMF},
      {"reference marker", {0x07, 0x00, 0x00}, false, Errc::BadAMF},
      {"amf3 string reference out of range", {0x06, 0x04}, true, Errc::BadAMF},
      {"amf3 object reference out of range", {0x0A, 0x02}, true, Errc::BadAMF},
      {"amf3 externalizable object", {0x0A, 0x07, 0x03, 'C'}, true, Errc::BadAMF},
      {"amf3 vector longer than the bytes left", {0x0D, 0x81, 0x01, 0x00, 1, 2, 3, 4}, true, Errc::BadAMF},
      {"amf3 reference bomb", bomb, true, Errc::AMFTooLarge},
  };
  for (const auto& c : cases) {
    AMFDecoder dec(c.in.data(), c.in.size());
    Value v;
    auto ec = c.amf3 ? dec.DecodeAMF3(v) : dec.DecodeAMF0(v);
    EXPECT_EQ(ec, make_error_code(c.want)) << c.name << ": " << ec.message();
  }
}

// Every bomb, bare and behind the avmplus marker in a connect command, is
// refused or decoded within the byte budget; the process never holds much.
TEST(AMF, ReferenceBombsStayWithinBudget) {
  namespace b = testing::bombs;
  struct Case {
    const char* name;
    Bytes in;
    bool amf3;
  };
  std::vector<Case> cases = {
      {"shared string 64 KiB", b::SharedString(64 << 10), true},
      {"shared string 1 MiB", b::SharedString(1 << 20), true},
      {"nested references to a 32 KiB string", b::NestedRefs(32 << 10), true},
      {"wide references to an object 64 KiB", b::WideRefs(64 << 10), true},
      {"connect with a shared string", b::Connect(b::SharedString(60000)), false},
      {"connect with nested references", b::Connect(b::NestedRefs(30000)), false},
      {"connect with wide references", b::Connect(b::WideRefs(60000)), false},
  };
  for (const auto& c : cases) {
    AMFDecoder dec(c.in.data(), c.in.size());
    std::vector<Value> out;
    Value v;
    auto ec = c.amf3 ? dec.DecodeAMF3(v) : dec.DecodeAll(out);
    EXPECT_EQ(ec, make_error_code(Errc::AMFTooLarge)) << c.name << ": " << ec.message();
    EXPECT_LE(dec.Spent(), AMFBudget(c.in.size())) << c.name;
  }
  EXPECT_LT(b::PeakRSS(), std::size_t{64} << 20);
}

TEST(AMF, BudgetIsSharedAndCountsReferences) {
  // A string and two references to it: each copy is charged.
  Bytes in = {0x09, 0x07, 0x01, 0x06, 0x09, 'a', 'b', 'c', 'd', 0x06, 0x00, 0x06, 0x00};
  AMFDecoder whole(in.data(), in.size());
  Value v;
  ASSERT_FALSE(whole.DecodeAMF3(v));
  ASSERT_EQ(v.Items.size(), 3u);
  EXPECT_EQ(v.Items[2].String, "abcd");
  std::size_t need = whole.Spent();
  EXPECT_GE(need, 4 * sizeof(Value) + 3 * 4);
  for (std::size_t budget : {need, need - 1}) {
    AMFLimits lim;
    lim.MaxBytes = budget;
    AMFDecoder dec(in.data(), in.size(), lim);
    Value w;
    EXPECT_EQ(dec.DecodeAMF3(w), budget == need ? boost::system::error_code() : make_error_code(Errc::AMFTooLarge)) << budget;
  }
}

}  // namespace
}  // namespace rtmp
