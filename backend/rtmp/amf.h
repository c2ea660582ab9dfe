// AMF0 encoding and decoding, and AMF3 decoding, into one value tree.
//
// Decoding is bounded: nesting deeper than Limits::MaxDepth, more values
// than Limits::MaxValues (references expanded) or more bytes than the
// byte budget fail with AMFTooDeep or AMFTooLarge, and a count or length
// that runs past the bytes fails with BadAMF before anything is reserved
// for it. The byte budget counts every copy the decoder makes: each value,
// key and string, every expansion of an AMF3 string or object reference,
// and the copies kept in the reference tables. It is charged before the
// copy is made, so decoding never holds more than the budget, a small
// multiple of the input's size (AMFBudget).
//
//   rtmp::AMFDecoder dec(body.data(), body.size());
//   std::vector<rtmp::Value> args;
//   if (auto ec = dec.DecodeAll(args)) return ec;
//   std::vector<std::uint8_t> out;
//   rtmp::EncodeAMF0(out, rtmp::Value::String("_result"));
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rtmp {

enum class AMFType : std::uint8_t {
  Undefined,
  Null,
  Boolean,
  Number,
  String,
  Object,       // AMF0 object and typed object, AMF3 object
  EcmaArray,    // AMF0 ECMA array, the associative part of an AMF3 array
  StrictArray,  // AMF0 strict array, AMF3 dense array and vectors
  Date,         // Number holds milliseconds since 1970
  XML,          // String holds the text
  ByteArray,    // String holds the bytes (AMF3)
};

struct Value {
  Value() = default;
  explicit Value(AMFType t) : Type(t) {}

  AMFType Type = AMFType::Undefined;
  bool Bool = false;
  double Number = 0;
  std::string String;
  std::vector<std::pair<std::string, Value>> Props;  // Object, EcmaArray
  std::vector<Value> Items;                          // StrictArray

  static Value Null() { return Value{AMFType::Null}; }
  static Value Num(double n) {
    Value v{AMFType::Number};
    v.Number = n;
    return v;
  }
  static Value Str(std::string s) {
    Value v{AMFType::String};
    v.String = std::move(s);
    return v;
  }
  static Value Boolean(bool b) {
    Value v{AMFType::Boolean};
    v.Bool = b;
    return v;
  }
  static Value Object(std::vector<std::pair<std::string, Value>> props) {
    Value v{AMFType::Object};
    v.Props = std::move(props);
    return v;
  }

  // Get finds a property of an Object or EcmaArray; nullptr when absent.
  const Value* Get(std::string_view key) const;
  // StringOr gives the String of a String value, else def.
  std::string_view StringOr(std::string_view def) const {
    return Type == AMFType::String ? std::string_view(String) : def;
  }
};

// AMFBudget is the default byte budget for n bytes of input: 32 bytes per
// input byte, at least 1 MiB.
std::size_t AMFBudget(std::size_t n);

struct AMFLimits {
  int MaxDepth = 64;
  std::size_t MaxValues = 1 << 16;
  // MaxBytes is the byte budget; 0 means AMFBudget of the input's size.
  // Several decoders over one message share a budget by passing on what
  // the previous ones left (MaxBytes minus Spent).
  std::size_t MaxBytes = 0;
};

// AMFDecoder reads AMF0 values (switching to AMF3 for the avmplus marker)
// from a range it does not own.
class AMFDecoder {
 public:
  AMFDecoder(const std::uint8_t* p, std::size_t n, AMFLimits lim = {});

  boost::system::error_code DecodeAMF0(Value& out);
  boost::system::error_code DecodeAMF3(Value& out);
  // DecodeAll reads AMF0 values until the bytes run out.
  boost::system::error_code DecodeAll(std::vector<Value>& out);
  std::size_t Pos() const { return pos_; }
  // Spent is how much of the byte budget the values decoded so far took.
  std::size_t Spent() const { return spent_; }

 private:
  struct amf3Traits {
    std::string className;
    std::vector<std::string> members;
    bool dynamic = false;
  };

  boost::system::error_code amf0(Value& out, int depth);
  boost::system::error_code amf0Props(Value& out, int depth);
  boost::system::error_code amf3(Value& out, int depth);
  boost::system::error_code amf3String(std::string& out);
  boost::system::error_code amf3Object(Value& out, std::uint32_t u, int depth);
  boost::system::error_code amf3Vector(Value& out, std::uint8_t marker, std::uint32_t count, int depth);
  boost::system::error_code u29(std::uint32_t& v);
  boost::system::error_code count(std::size_t k);
  // charge takes n bytes of budget for a copy that ends up in the decoded
  // tree; chargeTable for one kept only in a reference table.
  boost::system::error_code charge(std::size_t n);
  boost::system::error_code chargeTable(std::size_t n);
  void resetTables();
  bool has(std::size_t k) const { return k <= n_ - pos_; }

  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  AMFLimits lim_;
  std::size_t values_ = 0;
  std::size_t maxBytes_;
  std::size_t spent_ = 0;     // everything charged
  std::size_t treeBytes_ = 0;  // the part that is in the decoded tree
  // AMF3 reference tables; reset for each AMF3 value read from AMF0. An
  // object's size and bytes are what a reference to it adds to the tree.
  struct tableEntry {
    Value value;
    std::size_t values = 0;
    std::size_t bytes = 0;
  };
  std::vector<std::string> strings_;
  std::vector<tableEntry> objects_;
  std::vector<amf3Traits> traits_;
};

// EncodeAMF0 appends one value in AMF0.
void EncodeAMF0(std::vector<std::uint8_t>& out, const Value& v);

}  // namespace rtmp
