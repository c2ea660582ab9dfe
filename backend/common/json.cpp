#include "common/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace common {

using json = nlohmann::ordered_json;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// decodeRune reads the UTF-8 sequence at s[i]: its length and code point,
// or length 0 when the byte there does not start a well-formed sequence
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& r) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, min = 0x80, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, min = 0x800, r = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, min = 0x10000, r = b0 & 0x07;
  } else {
    return 0;
  }
  if (n > s.size() - i) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

void appendU4(std::string& out, char32_t r) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

void appendX(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// shortEscape appends the two-character escape that JSON and Go quoting
// share for r, and reports whether there is one.
bool shortEscape(std::string& out, char32_t r) {
  const char* e;
  switch (r) {
    case '"': e = "\\\""; break;
    case '\\': e = "\\\\"; break;
    case '\b': e = "\\b"; break;
    case '\f': e = "\\f"; break;
    case '\n': e = "\\n"; break;
    case '\r': e = "\\r"; break;
    case '\t': e = "\\t"; break;
    default: return false;
  }
  out += e;
  return true;
}

void writeString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (shortEscape(out, r)) {
      // done
    } else if (r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
      appendU4(out, r);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// writeFloat prints a double the way Go's encoder does: whole numbers below
// 1e21 as plain digits, other values in the shortest form that reads back
// exactly, with an exponent only for very small or very large magnitudes.
void writeFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += '0';  // also for -0, which would not read back as a float
    return;
  }
  std::array<char, 400> buf;
  const double a = std::fabs(d);
  std::to_chars_result res;
  if (a < 1e21 && d == std::trunc(d)) {
    res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed, 0);
  } else if (a < 1e-6 || a >= 1e21) {
    res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  } else {
    res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  }
  out.append(buf.data(), res.ptr);
}

void newline(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * depth, ' ');
}

void writeValue(std::string& out, const json& v, int indent, int depth) {
  switch (v.type()) {
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        writeString(out, key);
        out += indent < 0 ? ":" : ": ";
        writeValue(out, member, indent, depth + 1);
      }
      newline(out, indent, depth);
      out += '}';
      return;
    }
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        writeValue(out, e, indent, depth + 1);
      }
      newline(out, indent, depth);
      out += ']';
      return;
    }
    case json::value_t::string: writeString(out, v.get_ref<const json::string_t&>()); return;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case json::value_t::number_float: writeFloat(out, v.get<double>()); return;
    default: out += "null"; return;  // null, and the binary and discarded kinds JSON text never holds
  }
}

// sanitized returns text with every byte of ill-formed UTF-8 replaced by
// U+FFFD, or nullopt when the text is already well formed.
std::optional<std::string> sanitized(std::string_view text) {
  std::size_t i = 0;
  char32_t r;
  while (i < text.size()) {
    std::size_t n = decodeRune(text, i, r);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return std::nullopt;
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    std::size_t n = decodeRune(text, i, r);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Builder is the SAX consumer behind ParseJSON. Unlike nlohmann's own
// parser it appends every object member, so repeated keys stay in document
// order, and it stops at MaxJSONDepth.
class Builder : public nlohmann::json_sax<json> {
 public:
  explicit Builder(std::size_t size) : size_(size) {}

  json root;
  std::optional<JSONError> err;

  bool null() override { return add(json(nullptr)); }
  bool boolean(bool v) override { return add(json(v)); }
  bool number_integer(number_integer_t v) override { return add(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(json(v)); }
  bool string(string_t& v) override { return add(json(std::move(v))); }
  bool binary(binary_t&) override { return false; }  // JSON text has no binary values
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception&) override {
    if (err) return false;
    if (pos > size_) {
      err = JSONError{JSONError::Syntax, "json: unexpected end of input"};
    } else {
      err = JSONError{JSONError::Syntax, "json: syntax error at offset " + std::to_string(pos > 0 ? pos - 1 : 0)};
    }
    return false;
  }

 private:
  // add places v in the innermost open container (or as the root) and
  // returns where it now lives.
  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // ordered_map is a vector underneath; appending to it directly keeps
    // repeated keys, which emplace and operator[] would merge.
    auto& members = top.get_ref<json::object_t&>();
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool add(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json v) {
    if (stack_.size() >= static_cast<std::size_t>(MaxJSONDepth)) {
      err = JSONError{JSONError::Syntax, "json: nesting deeper than " + std::to_string(MaxJSONDepth) + " levels"};
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t size_;
  std::vector<json*> stack_;
  std::string key_;
};

const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "null";
  }
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// printable follows Go's strconv.IsPrint for what settings texts hold:
// letters, marks, numbers, punctuation, symbols and the ASCII space are
// printable; controls, other spaces, separators, format characters, private
// use and non-characters are not. (Unassigned code points count as
// printable here, which only changes how a message shows them.)
bool printable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r < 0x600) return true;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x8E2, 0x8E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
      {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& h : kHidden) {
    if (r >= h.lo && r <= h.hi) return false;
  }
  return (r & 0xFFFE) != 0xFFFE;  // U+nFFFE and U+nFFFF are non-characters in every plane
}

}  // namespace

std::string WriteJSON(const json& v, int indent) {
  std::string out;
  writeValue(out, v, indent, 0);
  return out;
}

std::optional<JSONError> ParseJSON(std::string_view text, json& out) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return JSONError{JSONError::Syntax, "json: byte order mark not allowed"};
  }
  std::optional<std::string> clean = sanitized(text);
  if (clean) text = *clean;
  Builder b(text.size());
  bool ok = json::sax_parse(text.begin(), text.end(), &b);
  if (!ok || b.err) {
    if (b.err) return b.err;
    return JSONError{JSONError::Syntax, "json: syntax error"};
  }
  out = std::move(b.root);
  return std::nullopt;
}

bool KeyMatches(std::string_view key, std::string_view name) { return key == name || asciiEqualFold(key, name); }

const json* Member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const json* found = nullptr;
  for (const auto& [key, value] : obj.items()) {
    if (KeyMatches(key, name)) found = &value;
  }
  return found;
}

JSONError TypeError(const json& v, std::string_view path, std::string_view want) {
  std::string what = kindName(v);
  // Integers show their value (a float's own text is not kept).
  if (v.is_number_unsigned()) {
    what += " " + std::to_string(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    what += " " + std::to_string(v.get<std::int64_t>());
  }
  std::string msg = "json: cannot unmarshal " + what + " into ";
  msg += path.empty() ? std::string("value") : std::string(path);
  msg += " of type ";
  msg += want;
  return JSONError{JSONError::Type, std::move(msg)};
}

std::optional<JSONError> ReadInt(const json& v, std::int64_t& out, std::string_view path) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return std::nullopt;
  }
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
  }
  return TypeError(v, path, "int64");
}

std::optional<JSONError> ReadBool(const json& v, bool& out, std::string_view path) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) return TypeError(v, path, "bool");
  out = v.get<bool>();
  return std::nullopt;
}

std::optional<JSONError> ReadString(const json& v, std::string& out, std::string_view path) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return TypeError(v, path, "string");
  out = v.get_ref<const json::string_t&>();
  return std::nullopt;
}

JSONError UnknownFieldError(std::string_view key) {
  return JSONError{JSONError::UnknownField, "json: unknown field " + Quote(key)};
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t n = decodeRune(s, i, r);
    if (n == 0) {
      appendX(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (shortEscape(out, r)) {
      // done
    } else if (r == '\a') {
      out += "\\a";
    } else if (r == '\v') {
      out += "\\v";
    } else if (printable(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x20 || r == 0x7F) {
      appendX(out, static_cast<unsigned char>(r));
    } else if (r < 0x10000) {
      appendU4(out, r);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    }
    i += n;
  }
  out += '"';
  return out;
}

bool ValidUTF8(std::string_view text) { return !sanitized(text); }

}  // namespace common
