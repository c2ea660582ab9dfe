// The protocol's messages and the errors of the package.
#include "common/json.h"
#include "obsws/internal.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <map>

namespace obsws {

using json = nlohmann::ordered_json;

namespace {

class category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "obsws"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::Auth: return "obs-websocket rejected the password";
      case Errc::Unreachable: return "OBS WebSocket server not reachable";
      case Errc::Closed: return "OBS closed the connection";
      case Errc::TimedOut: return "OBS request timed out";
      case Errc::Decode: return "invalid JSON";
      case Errc::ProfileNotFound: return "OBS profile not found";
      case Errc::ProfileFolderMissing: return "OBS profile folder missing";
      case Errc::TooLarge: return "file too large";
    }
    return "unknown OBS error";
  }
};

// requestCategory holds OBS's request status codes. Every value is a
// failure, 0 included: OBS answered result false.
class requestCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "obsws.request"; }
  std::string message(int ev) const override { return "OBS request failed (" + std::to_string(ev) + ")"; }
  bool failed(int) const noexcept override { return true; }
};

Error decodeError(const common::JSONError& e) { return Error(ErrDecode, e.message); }

std::string base64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string sha256Base64(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return base64(d, sizeof d);
}

// requireObject is the reader's error for v that is not an object.
Error requireObject(const json& v, std::string_view path) {
  if (v.is_object()) return {};
  return decodeError(common::TypeError(v, path, "object"));
}

}  // namespace

const boost::system::error_category& Category() {
  static const category c;
  return c;
}

const boost::system::error_category& RequestCategory() {
  static const requestCategory c;
  return c;
}

Error RequestError::ToError() const {
  // OBS's codes are small; one outside int keeps its text, not its value.
  int v = Code >= INT32_MIN && Code <= INT32_MAX ? static_cast<int>(Code) : 0;
  return Error(boost::system::error_code(v, RequestCategory()),
               "OBS " + Type + " failed (" + std::to_string(Code) + "): " + Comment);
}

std::optional<std::int64_t> RequestCode(const Error& e) {
  if (!e || e.Code().category() != RequestCategory()) return std::nullopt;
  return e.Code().value();
}

json ToJSON(const StreamService& s) {
  return json{{"streamServiceType", s.Type}, {"streamServiceSettings", s.Settings}};
}

Error DecodeStreamService(const json& v, StreamService& out) {
  if (auto err = requireObject(v, "")) return err;
  StreamService s;
  if (const json* t = common::Member(v, "streamServiceType")) {
    if (auto e = common::ReadString(*t, s.Type, "streamServiceType")) return decodeError(*e);
  }
  if (const json* st = common::Member(v, "streamServiceSettings"); st && !st->is_null()) {
    if (auto err = requireObject(*st, "streamServiceSettings")) return err;
    s.Settings = internal::Canonical(*st);
  }
  out = std::move(s);
  return {};
}

namespace internal {

json Canonical(const json& v) {
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(Canonical(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::map<std::string, const json*> sorted;
  for (const auto& [key, value] : v.items()) sorted[key] = &value;  // a later member replaces an earlier one
  json out = json::object();
  auto& members = out.get_ref<json::object_t&>();
  for (const auto& [key, value] : sorted) members.emplace_back(key, Canonical(*value));
  return out;
}

Error DecodeEnvelope(std::string_view text, Envelope& out) {
  json doc;
  if (auto e = common::ParseJSON(text, doc)) return decodeError(*e);
  if (auto err = requireObject(doc, "")) return err;
  Envelope env;
  if (const json* op = common::Member(doc, "op")) {
    if (auto e = common::ReadInt(*op, env.Op, "op")) return decodeError(*e);
  }
  if (const json* d = common::Member(doc, "d")) env.D = *d;
  out = std::move(env);
  return {};
}

bool DecodeHello(const json& d, Hello& out) {
  out = Hello{};
  if (!d.is_object()) return false;
  Hello h;
  bool ok = true;
  if (const json* v = common::Member(d, "obsWebSocketVersion")) ok &= !common::ReadString(*v, h.WebSocketVersion, "");
  std::int64_t rpc = 0;
  if (const json* v = common::Member(d, "rpcVersion")) ok &= !common::ReadInt(*v, rpc, "");
  if (const json* a = common::Member(d, "authentication"); a && !a->is_null()) {
    h.HasAuth = a->is_object();
    ok &= h.HasAuth;
    if (const json* v = common::Member(*a, "challenge")) ok &= !common::ReadString(*v, h.Challenge, "");
    if (const json* v = common::Member(*a, "salt")) ok &= !common::ReadString(*v, h.Salt, "");
  }
  if (ok) out = std::move(h);
  return true;
}

std::string AuthString(std::string_view password, std::string_view salt, std::string_view challenge) {
  std::string secret = sha256Base64(std::string(password) + std::string(salt));
  return sha256Base64(secret + std::string(challenge));
}

std::string IdentifyMessage(const std::optional<std::string>& auth) {
  json d{{"rpcVersion", 1}};
  if (auth) d["authentication"] = *auth;
  d["eventSubscriptions"] = 0;
  return common::WriteJSON(json{{"op", 1}, {"d", std::move(d)}}, -1);
}

std::string RequestMessage(std::string_view type, std::string_view id, const std::optional<json>& data) {
  json d{{"requestType", type}, {"requestId", id}};
  if (data) d["requestData"] = *data;
  return common::WriteJSON(json{{"op", 6}, {"d", std::move(d)}}, -1);
}

Routed RouteMessage(std::string_view text) {
  Routed r;
  Envelope env;
  if (auto err = DecodeEnvelope(text, env)) {
    r.Kind = Routed::End;
    r.Err = std::move(err);
    return r;
  }
  if (env.Op != 7) return r;
  r.Kind = Routed::Reply;
  if (const json* id = common::Member(env.D, "requestId"); id && id->is_string()) {
    r.ID = id->get<std::string>();
  }
  r.D = std::move(env.D);
  return r;
}

Error DecodeResponse(const json& d, Response& out) {
  if (auto err = requireObject(d, "d")) return err;
  Response r;
  if (const json* st = common::Member(d, "requestStatus"); st && !st->is_null()) {
    if (auto err = requireObject(*st, "requestStatus")) return err;
    std::optional<common::JSONError> e;
    if (const json* v = common::Member(*st, "result"); v && !e) e = common::ReadBool(*v, r.Result, "requestStatus.result");
    if (const json* v = common::Member(*st, "code"); v && !e) e = common::ReadInt(*v, r.Code, "requestStatus.code");
    if (const json* v = common::Member(*st, "comment"); v && !e) {
      e = common::ReadString(*v, r.Comment, "requestStatus.comment");
    }
    if (e) return decodeError(*e);
  }
  if (const json* data = common::Member(d, "responseData")) r.Data = *data;
  out = std::move(r);
  return {};
}

std::pair<json, Error> Result(std::string_view requestType, Response r) {
  if (r.Result) return {std::move(r.Data), Error()};
  return {json(), RequestError{std::string(requestType), r.Code, std::move(r.Comment)}.ToError()};
}

Error DecodeBool(const json& data, std::string_view key, bool& out) {
  if (auto err = requireObject(data, "responseData")) return err;
  bool v = false;
  if (const json* m = common::Member(data, key)) {
    if (auto e = common::ReadBool(*m, v, key)) return decodeError(*e);
  }
  out = v;
  return {};
}

Error DecodeText(const json& data, std::string_view key, std::string& out) {
  if (auto err = requireObject(data, "responseData")) return err;
  std::string v;
  if (const json* m = common::Member(data, key)) {
    if (auto e = common::ReadString(*m, v, key)) return decodeError(*e);
  }
  out = std::move(v);
  return {};
}

Error DecodeInputs(const json& data, std::vector<Input>& out) {
  if (auto err = requireObject(data, "responseData")) return err;
  std::vector<Input> inputs;
  const json* list = common::Member(data, "inputs");
  if (list && !list->is_null()) {
    if (!list->is_array()) return decodeError(common::TypeError(*list, "inputs", "array"));
    for (const json& e : *list) {
      Input in;
      if (!e.is_null()) {
        if (auto err = requireObject(e, "inputs")) return err;
        std::optional<common::JSONError> je;
        if (const json* v = common::Member(e, "inputName"); v && !je) je = common::ReadString(*v, in.Name, "inputName");
        if (const json* v = common::Member(e, "inputKind"); v && !je) je = common::ReadString(*v, in.Kind, "inputKind");
        if (const json* v = common::Member(e, "inputUuid"); v && !je) je = common::ReadString(*v, in.UUID, "inputUuid");
        if (je) return decodeError(*je);
      }
      inputs.push_back(std::move(in));
    }
  }
  out = std::move(inputs);
  return {};
}

std::optional<std::string> DecodeInputURL(const json& data) {
  if (!data.is_object()) return std::nullopt;
  std::string url;
  const json* settings = common::Member(data, "inputSettings");
  if (settings && !settings->is_null()) {
    if (!settings->is_object()) return std::nullopt;
    if (const json* v = common::Member(*settings, "url")) {
      if (common::ReadString(*v, url, "url")) return std::nullopt;
    }
  }
  return url;
}

}  // namespace internal

}  // namespace obsws
