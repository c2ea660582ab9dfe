// JSON as the backend writes and reads it, in files and in answers.
//
// Writing: WriteJSON prints an nlohmann::ordered_json in its member order
// (records build their objects in field order; maps insert their keys sorted).
// With indent 2 the layout is one member or element per line, "key": value,
// "[]" and "{}" for empty containers and no final line break; indent -1 is
// the compact form. Texts escape "<", ">", "&", U+2028 and U+2029 as \u003c,
// \u003e, \u0026, \u2028 and \u2029 so a text can never close a script or
// an HTML context; ill-formed UTF-8 is written as \ufffd instead of throwing.
// Floating values that are whole numbers print without ".0" (3, not 3.0).
//
// Reading: ParseJSON accepts exactly one JSON text (no comments, no trailing
// commas, no byte order mark, nothing after the value) and keeps every
// object member in document order, repeated keys included, so a decoder
// that walks the members in order sees what the sender meant: keys matched
// exactly or else ASCII-case-insensitively (KeyMatches), the later member
// winning. Because repeated keys are kept, look members up with Member or
// a walk, never with at() or find() (those see the first one). Ill-formed
// UTF-8 in the text reads as U+FFFD. The Read* helpers
// store one member's value into a typed target with the usual rules: null
// keeps the target, integers come only from JSON integers in range.
//
//   nlohmann::ordered_json doc;
//   if (auto err = common::ParseJSON(text, doc)) return *err;
//   for (const auto& [key, value] : doc.items())
//     if (common::KeyMatches(key, "seconds"))
//       if (auto err = common::ReadInt(value, seconds, "seconds")) return *err;
//   std::string out = common::WriteJSON(doc, 2);
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// WriteJSON prints v; indent 2 is the file layout, -1 the compact form.
std::string WriteJSON(const nlohmann::ordered_json& v, int indent);

// JSONError is a failed read. Kind says which rule failed; callers compare
// it, never Message.
struct JSONError {
  enum Kind : std::uint8_t {
    Syntax,        // not one well-formed JSON text
    Type,          // a value of the wrong JSON type, or an integer out of range
    UnknownField,  // a key the target does not define (strict reads only)
  };
  Kind kind;
  std::string message;
};

// MaxJSONDepth bounds the nesting of arrays and objects that ParseJSON
// accepts, so that no later walk over the tree can exhaust the stack.
inline constexpr int MaxJSONDepth = 512;

// ParseJSON reads text into out; on failure out is left unchanged.
std::optional<JSONError> ParseJSON(std::string_view text, nlohmann::ordered_json& out);

// KeyMatches reports whether a document key names the field `name`: equal,
// or equal when ASCII letters are compared without case.
bool KeyMatches(std::string_view key, std::string_view name);

// Member returns the value of the last member of obj whose key matches
// name, or nullptr (also when obj is not an object).
const nlohmann::ordered_json* Member(const nlohmann::ordered_json& obj, std::string_view name);

// Read* store v into out. null keeps out. Any other JSON type, and for
// ReadInt a number that is not an integer or lies outside int64, is a Type
// error naming path (the field's dotted name).
std::optional<JSONError> ReadInt(const nlohmann::ordered_json& v, std::int64_t& out, std::string_view path);
std::optional<JSONError> ReadBool(const nlohmann::ordered_json& v, bool& out, std::string_view path);
std::optional<JSONError> ReadString(const nlohmann::ordered_json& v, std::string& out, std::string_view path);

// TypeError is the Type error for a value v found where `want` ("int64",
// "bool", "string", "object", "array") belongs.
JSONError TypeError(const nlohmann::ordered_json& v, std::string_view path, std::string_view want);

// UnknownFieldError is the error of a strict read for an undefined key:
// json: unknown field "<key>".
JSONError UnknownFieldError(std::string_view key);

// ValidUTF8 reports whether text is well-formed UTF-8 (no overlong forms,
// surrogates or values above U+10FFFF), for readers that refuse what
// ParseJSON would repair.
bool ValidUTF8(std::string_view text);

// Quote writes s in double quotes with backslash escapes, the way Go's %q
// does: printable characters stay, control and invisible ones are escaped,
// bytes of ill-formed UTF-8 become \xNN. Error messages quote texts with it.
std::string Quote(std::string_view s);

}  // namespace common
