/*
 * Turns AMF0 and AMF3 bytes into a tree of values, and writes such a tree back as AMF0. amf0 and
 * amf3 read a marker, then fill the value themselves or through the helpers for properties,
 * objects and vectors, which call back into them one level deeper. All of them move one shared
 * position forward, and test with has before they read. The AMF3 tables are filled in the order
 * things appear in the input, so each string, object and traits entry must be added at its turn or
 * later references hit the wrong one. An error stops the decode where it is: the position is not
 * rewound and the output may be partly filled.
 */
#include "rtmp/amf.h"

#include "rtmp/bytes.h"
#include "rtmp/error.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace rtmp {

using boost::system::error_code;

// Scans in stored order, so the first of several equal keys wins. The pointer leads into Props and
// is good only until Props changes.
const Value* Value::Get(std::string_view key) const {
  for (const auto& [k, v] : Props) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::size_t AMFBudget(std::size_t n) {
  constexpr std::size_t perByte = 32, least = std::size_t{1} << 20;
  // Tested by division because the product could wrap; such sizes get SIZE_MAX. The 1 MiB floor
  // applies up to 32768 bytes of input, where 32 * n reaches it.
  if (n > SIZE_MAX / perByte) return SIZE_MAX;
  return std::max(least, n * perByte);
}

AMFDecoder::AMFDecoder(const std::uint8_t* p, std::size_t n, AMFLimits lim)
    : p_(p), n_(n), lim_(lim), maxBytes_(lim.MaxBytes ? lim.MaxBytes : AMFBudget(n)) {}

// count takes k values, and the bytes of the values themselves.
error_code AMFDecoder::count(std::size_t k) {
  // values_ never exceeds MaxValues, so the subtraction cannot wrap, while values_ + k could for a
  // huge k.
  if (k > lim_.MaxValues - values_) return Errc::AMFTooLarge;
  values_ += k;
  if (k > SIZE_MAX / sizeof(Value)) return Errc::AMFTooLarge;
  return charge(k * sizeof(Value));
}

// Adds to treeBytes_ only once the budget has accepted n. amf3 takes differences of treeBytes_ to
// learn how much one object put into the tree, so table copies must not be added here.
error_code AMFDecoder::charge(std::size_t n) {
  if (auto ec = chargeTable(n)) return ec;
  treeBytes_ += n;
  return {};
}

error_code AMFDecoder::chargeTable(std::size_t n) {
  // Keeps spent_ <= maxBytes_, which is also what makes this subtraction valid. A refused charge
  // leaves spent_ unchanged.
  if (n > maxBytes_ - spent_) return Errc::AMFTooLarge;
  spent_ += n;
  return {};
}

void AMFDecoder::resetTables() {
  strings_.clear();
  objects_.clear();
  traits_.clear();
}

// Ends because a successful amf0 consumes at least its marker byte. On failure the values decoded
// before the bad one stay in out.
error_code AMFDecoder::DecodeAll(std::vector<Value>& out) {
  while (pos_ < n_) {
    Value v;
    if (auto ec = DecodeAMF0(v)) return ec;
    out.push_back(std::move(v));
  }
  return {};
}

error_code AMFDecoder::DecodeAMF0(Value& out) { return amf0(out, 0); }

// Only the tables start afresh; values_ and spent_ carry on, so the limits cover all calls on one
// decoder together.
error_code AMFDecoder::DecodeAMF3(Value& out) {
  resetTables();
  return amf3(out, 0);
}

namespace {

// Reads a big-endian unsigned of k bytes at p; the caller checked the length.
std::uint64_t be(const std::uint8_t* p, int k) {
  // The first byte ends up highest: 01 2C gives (1 << 8) | 0x2C = 300. k may be at most 8.
  std::uint64_t v = 0;
  for (int i = 0; i < k; i++) v = (v << 8) | p[i];
  return v;
}

double asDouble(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

}  // namespace

// The depth test comes before anything is read, so it bounds the recursion itself. With MaxDepth
// 64, a value at depth 64 is still read and one at 65 fails.
error_code AMFDecoder::amf0(Value& out, int depth) {
  if (depth > lim_.MaxDepth) return Errc::AMFTooDeep;
  if (auto ec = count(1)) return ec;
  if (!has(1)) return Errc::BadAMF;
  std::uint8_t marker = p_[pos_++];
  // Reads a string with a length prefix of lenBytes. The length is checked against the remaining
  // input and charged before assign allocates for it.
  auto str = [&](int lenBytes, AMFType t) -> error_code {
    if (!has(lenBytes)) return Errc::BadAMF;
    std::size_t len = be(p_ + pos_, lenBytes);
    pos_ += lenBytes;
    if (!has(len)) return Errc::BadAMF;
    if (auto ec = charge(len)) return ec;
    out.Type = t;
    out.String.assign(reinterpret_cast<const char*>(p_ + pos_), len);
    pos_ += len;
    return {};
  };
  switch (marker) {
    case 0x00:  // number
      if (!has(8)) return Errc::BadAMF;
      out.Type = AMFType::Number;
      out.Number = asDouble(be(p_ + pos_, 8));
      pos_ += 8;
      return {};
    case 0x01:  // boolean
      if (!has(1)) return Errc::BadAMF;
      out.Type = AMFType::Boolean;
      out.Bool = p_[pos_++] != 0;
      return {};
    case 0x02: return str(2, AMFType::String);
    case 0x03:  // object
      out.Type = AMFType::Object;
      return amf0Props(out, depth);
    case 0x05: out.Type = AMFType::Null; return {};
    case 0x06: out.Type = AMFType::Undefined; return {};
    case 0x08:  // ECMA array: the count is advisory, the end marker ends it
      if (!has(4)) return Errc::BadAMF;
      pos_ += 4;
      out.Type = AMFType::EcmaArray;
      return amf0Props(out, depth);
    case 0x0A: {  // strict array: every item takes at least one byte
      if (!has(4)) return Errc::BadAMF;
      std::size_t n = be(p_ + pos_, 4);
      pos_ += 4;
      if (!has(n)) return Errc::BadAMF;
      out.Type = AMFType::StrictArray;
      for (std::size_t i = 0; i < n; i++) {
        Value item;
        if (auto ec = amf0(item, depth + 1)) return ec;
        out.Items.push_back(std::move(item));
      }
      return {};
    }
    case 0x0B:  // date: ms as a double, then a 16-bit time zone
      if (!has(10)) return Errc::BadAMF;
      out.Type = AMFType::Date;
      out.Number = asDouble(be(p_ + pos_, 8));
      pos_ += 10;
      return {};
    case 0x0C: return str(4, AMFType::String);
    case 0x0D: out.Type = AMFType::Undefined; return {};  // unsupported
    case 0x0F: return str(4, AMFType::XML);
    case 0x10: {  // typed object: class name, then properties
      // str is used here to step over the class name. It sets Type and String as a side effect, so
      // both are put right afterwards; the name's bytes stay charged.
      if (auto ec = str(2, AMFType::String)) return ec;
      out.String.clear();
      out.Type = AMFType::Object;
      return amf0Props(out, depth);
    }
    case 0x11:  // switch to AMF3 for one value
      resetTables();
      // Passing depth + 1 keeps one nesting limit across both formats.
      return amf3(out, depth + 1);
    default:  // movieclip, reference, recordset, stray object end, unknown
      return Errc::BadAMF;
  }
}

// Reads key and value pairs in input order and keeps duplicates. Input that runs out before the
// end marker is BadAMF.
error_code AMFDecoder::amf0Props(Value& out, int depth) {
  for (;;) {
    if (!has(2)) return Errc::BadAMF;
    std::size_t len = be(p_ + pos_, 2);
    pos_ += 2;
    if (!has(len)) return Errc::BadAMF;
    if (auto ec = charge(sizeof(std::string) + len)) return ec;
    std::string key(reinterpret_cast<const char*>(p_ + pos_), len);
    pos_ += len;
    // An empty key ends the object only when 0x09 follows it. Before any other marker it is an
    // ordinary property with an empty name.
    if (len == 0 && has(1) && p_[pos_] == 0x09) {
      pos_++;
      return {};
    }
    Value v;
    if (auto ec = amf0(v, depth + 1)) return ec;
    out.Props.emplace_back(std::move(key), std::move(v));
  }
}

// Reads 1 to 4 bytes, where the high bit of the first three says that another follows. 82 2C gives
// (2 << 7) | 0x2C = 300.
error_code AMFDecoder::u29(std::uint32_t& v) {
  v = 0;
  for (int i = 0; i < 4; i++) {
    if (!has(1)) return Errc::BadAMF;
    std::uint8_t b = p_[pos_++];
    // The fourth byte has no continuation bit and gives all 8 bits, for 7 + 7 + 7 + 8 = 29.
    if (i == 3) {
      v = (v << 8) | b;
      return {};
    }
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) return {};
  }
  return {};
}

error_code AMFDecoder::amf3String(std::string& out) {
  std::uint32_t u;
  if (auto ec = u29(u)) return ec;
  // A clear low bit means the rest is an index into strings_; a set one means it is the length of
  // an inline string. So 02 is entry 1, and 03 is one byte of text.
  if (!(u & 1)) {
    if ((u >> 1) >= strings_.size()) return Errc::BadAMF;
    const std::string& s = strings_[u >> 1];
    if (auto ec = charge(s.size())) return ec;
    out = s;
    return {};
  }
  std::size_t len = u >> 1;
  if (!has(len)) return Errc::BadAMF;
  if (auto ec = charge(len)) return ec;
  out.assign(reinterpret_cast<const char*>(p_ + pos_), len);
  pos_ += len;
  if (len > 0) {  // the empty string is never referenced
    // A second charge for the same bytes, because the table holds a copy besides the one in out.
    if (auto ec = chargeTable(len)) return ec;
    strings_.push_back(out);
  }
  return {};
}

error_code AMFDecoder::amf3(Value& out, int depth) {
  if (depth > lim_.MaxDepth) return Errc::AMFTooDeep;
  if (auto ec = count(1)) return ec;
  if (!has(1)) return Errc::BadAMF;
  std::uint8_t marker = p_[pos_++];
  switch (marker) {
    case 0x00: out.Type = AMFType::Undefined; return {};
    case 0x01: out.Type = AMFType::Null; return {};
    case 0x02:
    case 0x03:
      out.Type = AMFType::Boolean;
      out.Bool = marker == 0x03;
      return {};
    case 0x04: {  // 29-bit signed integer
      std::uint32_t u;
      if (auto ec = u29(u)) return ec;
      // Bit 28 is the sign, so 2^29 is subtracted when it is set: FF FF FF FB reads as 0x1FFFFFFB
      // and becomes -5.
      std::int32_t i = (u & 0x10000000) ? static_cast<std::int32_t>(u) - 0x20000000 : static_cast<std::int32_t>(u);
      out.Type = AMFType::Number;
      out.Number = i;
      return {};
    }
    case 0x05:
      if (!has(8)) return Errc::BadAMF;
      out.Type = AMFType::Number;
      out.Number = asDouble(be(p_ + pos_, 8));
      pos_ += 8;
      return {};
    case 0x06:
      out.Type = AMFType::String;
      return amf3String(out.String);
    default: break;
  }
  // Everything else may be a reference into the object table.
  std::uint32_t u;
  if (auto ec = u29(u)) return ec;
  // For the types from here on, a clear low bit makes the rest an object index; otherwise the
  // remaining bits are a length, a count or flags, depending on the marker.
  if (!(u & 1)) {
    std::size_t idx = u >> 1;
    if (idx >= objects_.size()) return Errc::BadAMF;
    const tableEntry& e = objects_[idx];
    // This value was counted already; the copy adds the rest of the tree.
    if (e.values > lim_.MaxValues - values_) return Errc::AMFTooLarge;
    values_ += e.values;
    if (auto ec = charge(e.bytes)) return ec;
    out = e.value;
    return {};
  }
  std::size_t slot = objects_.size();
  std::size_t before = values_, beforeBytes = treeBytes_;
  // The slot is taken before the contents are read, so an outer object gets a lower index than
  // those inside it. Until it is filled at the end it holds an empty Undefined value, so an object
  // that refers to itself gets that instead of recursing. It is reached by index since nested
  // objects can move the vector.
  objects_.emplace_back();
  error_code ec;
  switch (marker) {
    case 0x07:  // XML document
    case 0x0B:  // XML
    case 0x0C: {  // byte array
      std::size_t len = u >> 1;
      if (!has(len)) return Errc::BadAMF;
      if ((ec = charge(len))) return ec;
      out.Type = marker == 0x0C ? AMFType::ByteArray : AMFType::XML;
      out.String.assign(reinterpret_cast<const char*>(p_ + pos_), len);
      pos_ += len;
      break;
    }
    case 0x08:  // date
      if (!has(8)) return Errc::BadAMF;
      out.Type = AMFType::Date;
      out.Number = asDouble(be(p_ + pos_, 8));
      pos_ += 8;
      break;
    case 0x09: {  // array: associative part, then dense part
      std::size_t dense = u >> 1;
      // The type stays StrictArray unless a named entry turns up. An array with both parts becomes
      // an EcmaArray whose dense values are still in Items.
      out.Type = AMFType::StrictArray;
      for (;;) {
        std::string key;
        if ((ec = amf3String(key))) return ec;
        if (key.empty()) break;
        // Only the string object is charged here; amf3String has already charged the key's
        // characters.
        if ((ec = charge(sizeof(std::string)))) return ec;
        Value v;
        if ((ec = amf3(v, depth + 1))) return ec;
        out.Type = AMFType::EcmaArray;
        out.Props.emplace_back(std::move(key), std::move(v));
      }
      // Each dense value takes at least its marker byte, so a larger count cannot be met.
      if (!has(dense)) return Errc::BadAMF;
      for (std::size_t i = 0; i < dense; i++) {
        Value v;
        if ((ec = amf3(v, depth + 1))) return ec;
        out.Items.push_back(std::move(v));
      }
      break;
    }
    case 0x0A:  // object
      if ((ec = amf3Object(out, u, depth))) return ec;
      break;
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x10:
      if ((ec = amf3Vector(out, marker, u >> 1, depth))) return ec;
      break;
    case 0x11: {  // dictionary: keys of any type, kept when they are strings
      std::size_t n = u >> 1;
      if (!has(1) || !has(n)) return Errc::BadAMF;
      pos_++;  // weak keys flag
      out.Type = AMFType::Object;
      for (std::size_t i = 0; i < n; i++) {
        Value k, v;
        if ((ec = amf3(k, depth + 1)) || (ec = amf3(v, depth + 1)) || (ec = charge(sizeof(std::string)))) return ec;
        // An entry whose key is not a string keeps its value under an empty name.
        out.Props.emplace_back(k.Type == AMFType::String ? std::move(k.String) : std::string(), std::move(v));
      }
      break;
    }
    default: return Errc::BadAMF;
  }
  // The table keeps its own copy: a value, its bytes and what it holds.
  std::size_t bytes = treeBytes_ - beforeBytes + sizeof(Value);
  if ((ec = chargeTable(bytes))) return ec;
  objects_[slot] = {out, values_ - before + 1, bytes};
  return {};
}

// The low bits of u are flags: bit 1 for inline traits, bit 2 for externalizable, bit 3 for
// dynamic, with the sealed member count above them. 0x1B is inline, dynamic and has one sealed
// member. For a traits reference the index starts at bit 2 instead.
error_code AMFDecoder::amf3Object(Value& out, std::uint32_t u, int depth) {
  out.Type = AMFType::Object;
  // The traits are used by index: members' values may add traits and move
  // the table.
  std::size_t ti = u >> 2;
  if ((u & 3) == 1) {  // traits reference
    if (ti >= traits_.size()) return Errc::BadAMF;
  } else {
    if (u & 4) return Errc::BadAMF;  // externalizable: only the class can read it
    amf3Traits t;
    t.dynamic = (u & 8) != 0;
    std::size_t sealed = u >> 4;
    // The class name does not reach the output, but reading it moves the position on and gives it
    // its place in the string table.
    if (auto ec = amf3String(t.className)) return ec;
    if (!has(sealed)) return Errc::BadAMF;
    for (std::size_t i = 0; i < sealed; i++) {
      std::string m;
      if (auto ec = amf3String(m)) return ec;
      t.members.push_back(std::move(m));
    }
    ti = traits_.size();
    // Stored before any member value is read, so an object nested in this one can already refer to
    // these traits.
    traits_.push_back(std::move(t));
  }
  for (std::size_t i = 0; i < traits_[ti].members.size(); i++) {
    Value v;
    if (auto ec = amf3(v, depth + 1)) return ec;
    // Looked up only after amf3 returns, since that call may move traits_. The name is copied from
    // the table, so its characters are charged here, unlike those of a dynamic key.
    const std::string& m = traits_[ti].members[i];
    if (auto ec = charge(sizeof(std::string) + m.size())) return ec;
    out.Props.emplace_back(m, std::move(v));
  }
  // dynamic does not change inside the loop; the empty key ends it.
  while (traits_[ti].dynamic) {
    std::string key;
    if (auto ec = amf3String(key)) return ec;
    if (key.empty()) break;
    if (auto ec = charge(sizeof(std::string))) return ec;
    Value v;
    if (auto ec = amf3(v, depth + 1)) return ec;
    out.Props.emplace_back(std::move(key), std::move(v));
  }
  return {};
}

error_code AMFDecoder::amf3Vector(Value& out, std::uint8_t marker, std::uint32_t n, int depth) {
  out.Type = AMFType::StrictArray;
  if (!has(1)) return Errc::BadAMF;
  pos_++;  // fixed-length flag
  std::size_t width = marker == 0x0F ? 8 : 4;
  if (marker == 0x10) {
    std::string typeName;
    // The type name is dropped, yet it must go through amf3String so that later string references
    // keep their numbering.
    if (auto ec = amf3String(typeName)) return ec;
    if (!has(n)) return Errc::BadAMF;
    for (std::uint32_t i = 0; i < n; i++) {
      Value v;
      if (auto ec = amf3(v, depth + 1)) return ec;
      out.Items.push_back(std::move(v));
    }
    return {};
  }
  // Dividing avoids an overflow in n * width. With 4 bytes left and width 4 at most one item fits,
  // so a count of 64 is refused.
  if (n > (n_ - pos_) / width) return Errc::BadAMF;
  // These numbers have no markers and do not pass through amf3, so they are counted here in one
  // go.
  if (auto ec = count(n)) return ec;
  for (std::uint32_t i = 0; i < n; i++) {
    std::uint64_t raw = be(p_ + pos_, static_cast<int>(width));
    pos_ += width;
    // The same four bytes differ by marker: FF FF FF FF is -1 under 0x0D and 4294967295 under
    // 0x0E.
    double d = marker == 0x0D   ? static_cast<double>(static_cast<std::int32_t>(raw))
               : marker == 0x0E ? static_cast<double>(raw)
                                : asDouble(raw);
    out.Items.push_back(Value::Num(d));
  }
  return {};
}

namespace {

// The length has two bytes, so s must be at most 65535 bytes long; both callers see to that.
void putString(std::vector<std::uint8_t>& out, std::string_view s) {
  PutBE(out, s.size(), 2);
  out.insert(out.end(), s.begin(), s.end());
}

void putProps(std::vector<std::uint8_t>& out, const Value& v) {
  for (const auto& [k, item] : v.Props) {
    // Longer keys are cut to 65535 bytes to fit the length field.
    putString(out, k.substr(0, 0xFFFF));
    EncodeAMF0(out, item);
  }
  // An empty key and 0x09, which is what amf0Props stops at. A property with an empty name is not
  // mistaken for it, because EncodeAMF0 never writes 0x09 as a value's marker.
  out.insert(out.end(), {0, 0, 0x09});
}

std::uint64_t bitsOf(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

}  // namespace

// Appends to out and recurses through putProps and Items. Some types come back differently when
// decoded: a ByteArray is written as a string and reads as String.
void EncodeAMF0(std::vector<std::uint8_t>& out, const Value& v) {
  switch (v.Type) {
    case AMFType::Undefined: out.push_back(0x06); return;
    case AMFType::Null: out.push_back(0x05); return;
    case AMFType::Boolean:
      out.push_back(0x01);
      out.push_back(v.Bool ? 1 : 0);
      return;
    case AMFType::Number:
      out.push_back(0x00);
      PutBE(out, bitsOf(v.Number), 8);
      return;
    case AMFType::String:
    case AMFType::ByteArray:
      // Up to 65535 bytes fit the short form; a string of 70000 takes marker 0x0C and a four-byte
      // length.
      if (v.String.size() <= 0xFFFF) {
        out.push_back(0x02);
        putString(out, v.String);
      } else {
        out.push_back(0x0C);
        PutBE(out, v.String.size(), 4);
        out.insert(out.end(), v.String.begin(), v.String.end());
      }
      return;
    case AMFType::XML:
      out.push_back(0x0F);
      PutBE(out, v.String.size(), 4);
      out.insert(out.end(), v.String.begin(), v.String.end());
      return;
    case AMFType::Object:
      out.push_back(0x03);
      putProps(out, v);
      return;
    case AMFType::EcmaArray:
      out.push_back(0x08);
      PutBE(out, v.Props.size(), 4);
      putProps(out, v);
      return;
    case AMFType::StrictArray:
      out.push_back(0x0A);
      PutBE(out, v.Items.size(), 4);
      for (const auto& item : v.Items) EncodeAMF0(out, item);
      return;
    case AMFType::Date:
      out.push_back(0x0B);
      PutBE(out, bitsOf(v.Number), 8);
      // The time zone is written as zero; amf0 skips these two bytes when reading.
      PutBE(out, 0, 2);
      return;
  }
}

}  // namespace rtmp
