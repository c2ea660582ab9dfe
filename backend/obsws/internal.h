// The package's pure parts: the protocol's messages and the files' texts,
// apart from sockets and files so that tests and fuzz targets reach them.
#pragma once

#include "obsws/obsws.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace obsws::internal {

using json = nlohmann::ordered_json;

// ---- messages ----

// Envelope is one protocol message {"op", "d"}; D is null when absent.
struct Envelope {
  std::int64_t Op = 0;
  json D;
};
// DecodeEnvelope reads one message; it must be a JSON object whose op, when
// present, is an integer.
Error DecodeEnvelope(std::string_view text, Envelope& out);

// Hello is the d of OBS's Hello. HasAuth is true when it asks for the
// password.
struct Hello {
  std::string WebSocketVersion;
  bool HasAuth = false;
  std::string Challenge;
  std::string Salt;
};
// DecodeHello is false when d is not an object (no Hello at all). Fields of
// the wrong type leave the whole Hello empty, so no password is sent.
bool DecodeHello(const json& d, Hello& out);

// AuthString is OBS's authentication answer:
// base64(sha256(base64(sha256(password + salt)) + challenge)).
std::string AuthString(std::string_view password, std::string_view salt, std::string_view challenge);

// IdentifyMessage is {"op":1,"d":{"rpcVersion":1,"eventSubscriptions":0}},
// with "authentication" when auth is given.
std::string IdentifyMessage(const std::optional<std::string>& auth);

// RequestMessage is {"op":6,"d":{"requestType","requestId"[,"requestData"]}}.
std::string RequestMessage(std::string_view type, std::string_view id, const std::optional<json>& data);

// RouteMessage is what the reader makes of one incoming message: the end
// of the reader (a message that does not decode), nothing (any op but 7),
// or a reply for the request id (empty when d has no text requestId).
struct Routed {
  enum Kinds { End, Ignore, Reply };
  Kinds Kind = Ignore;
  Error Err;         // End
  std::string ID;    // Reply
  json D;            // Reply
};
Routed RouteMessage(std::string_view text);

// Response is the d of a reply.
struct Response {
  bool Result = false;
  std::int64_t Code = 0;
  std::string Comment;
  json Data;  // responseData; null when absent
};
Error DecodeResponse(const json& d, Response& out);

// Result turns a decoded reply into Call's answer.
std::pair<json, Error> Result(std::string_view requestType, Response r);

// Decoders of responseData, each an ErrDecode when it has the wrong shape.
Error DecodeBool(const json& data, std::string_view key, bool& out);
Error DecodeText(const json& data, std::string_view key, std::string& out);
Error DecodeInputs(const json& data, std::vector<Input>& out);
// DecodeInputURL gives url inside inputSettings; nullopt when it does not
// decode.
std::optional<std::string> DecodeInputURL(const json& data);

// ---- files ----

// IniScan looks a key up in INI text: lines end at "\n" (a "\r" before it
// is dropped) and are trimmed of ASCII white space; "[section]" opens the
// section (case-sensitive, the whole line), any other "[" line leaves it;
// inside it the first line starting with key + "=" gives the rest of the
// line. A line of MaxIniLine bytes or more ends the scan. No comments, quotes or
// continuations; a byte order mark is not white space. A section that
// appears twice is one section: the first match in either counts.
inline constexpr std::size_t MaxIniLine = 64 * 1024;
std::optional<std::string> IniScan(std::string_view text, std::string_view section, std::string_view key);

// IniFound is where IniFind stopped: the value IniScan gives, as a view
// into the text; the offset of the line after the section's first header,
// when a header came before the scan stopped; and whether a too long line
// ended the scan.
struct IniFound {
  std::optional<std::string_view> Value;
  std::optional<std::size_t> Section;
  bool Cut = false;
};
IniFound IniFind(std::string_view text, std::string_view section, std::string_view key);

// iniValue is IniScan over a file; empty when it cannot be read or the key
// is missing.
std::string iniValue(const std::filesystem::path& file, std::string_view section, std::string_view key);

std::filesystem::path websocketConfigPath(const std::filesystem::path& obsDir);

// Canonical copies v with the members of every object sorted by key, a
// repeated key keeping its later value.
json Canonical(const json& v);

// The files' decoders over their text.
ServerSettings DecodeServerSettings(std::string_view text);
Error DecodeProfileService(std::string_view text, StreamService& out);
std::int64_t DecodeKeyframeSeconds(std::string_view text);
// EnabledServerText is the WebSocket config text with server_enabled set.
std::pair<std::string, Error> EnabledServerText(std::string_view text);

// OBS 28 and 29 keep the WebSocket settings in the section [OBSWebSocket]
// of global.ini. DecodeIniServerSettings reads them by IniScan's rules:
// Found when the section is there; what it leaves out takes OBS's defaults
// (port 4455, a password required, the server off). A bool is true when
// it reads "true" in any case or starts with a number other than 0, as
// OBS reads it; a ServerPort that is not a whole decimal number makes the
// section unreadable (Found false).
ServerSettings DecodeIniServerSettings(std::string_view text);
// EnabledIniText is global.ini's text with ServerEnabled=true: the value
// of the line IniScan finds is replaced, else the line is added right
// after the section's first header, else the section is added at the end.
// Every other byte stays; added lines end as the file's first line does.
// ErrDecode when a line too long to scan comes before any such header.
std::pair<std::string, Error> EnabledIniText(std::string_view text);
// ProfileServiceText is service.json's text for s.
std::string ProfileServiceText(const StreamService& s);

// MaxFileBytes bounds every OBS file read.
inline constexpr std::uintmax_t MaxFileBytes = 8u << 20;

}  // namespace obsws::internal
