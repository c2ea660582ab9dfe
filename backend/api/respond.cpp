// Requests, responses and the answer conventions every handler shares.
#include "api/handler.h"

#include "api/path.h"

namespace api {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const std::string* find(const std::vector<Field>& fields, std::string_view name) {
  for (const auto& f : fields)
    if (iequals(f.Name, name)) return &f.Value;
  return nullptr;
}

}  // namespace

const std::string* Request::Header(std::string_view name) const { return find(Headers, name); }

std::optional<std::string> Request::Query(std::string_view name) const { return queryValue(RawQuery, name); }

std::string Request::Param(std::string_view name) const {
  auto it = Params.find(name);
  return it == Params.end() ? std::string() : it->second;
}

void Response::Set(std::string_view name, std::string_view value) {
  std::erase_if(Headers, [&](const Field& f) { return iequals(f.Name, name); });
  Add(name, value);
}

void Response::Add(std::string_view name, std::string_view value) {
  Headers.push_back(Field{std::string(name), std::string(value)});
}

const std::string* Response::Get(std::string_view name) const { return find(Headers, name); }

void writeJSON(Response& w, int status, const nlohmann::ordered_json& v) {
  w.Set("Content-Type", "application/json");
  w.Set("Cache-Control", "no-store");
  w.Status = status;
  w.Body = common::WriteJSON(v, -1);
  w.Body += '\n';
}

void writeErr(Response& w, int status, std::string_view code, std::string_view detail) {
  nlohmann::ordered_json e = nlohmann::ordered_json::object();
  e["error"] = code;
  if (!detail.empty()) e["detail"] = detail;
  writeJSON(w, status, e);
}

void writePlain(Response& w, int status, std::string_view text) {
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.Status = status;
  w.Body = std::string(text);
  w.Body += '\n';
}

std::string_view firstJSONValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return text;
  if (text[i] != '{' && text[i] != '[' && text[i] != '"') {
    // A bare literal or number ends at the first blank or delimiter.
    while (i < text.size() && std::string_view(" \t\r\n,:[]{}\"").find(text[i]) == std::string_view::npos) ++i;
    return text.substr(0, i);
  }
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      else continue;
      if (depth == 0 && !inString) return text.substr(0, i + 1);
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return text.substr(0, i + 1);
  }
  return text;
}

bool readJSON(Response& w, const Request& r, const Decoder& decode) {
  std::string message;
  if (r.BodyState == BodyStatus::TooLarge) {
    message = BodyTooLargeMessage;
  } else if (r.BodyState != BodyStatus::Read) {
    message = "unexpected EOF";
  } else if (firstJSONValue(r.Body).find_first_not_of(" \t\r\n") == std::string_view::npos) {
    message = "EOF";
  } else {
    nlohmann::ordered_json doc;
    std::optional<common::JSONError> err = common::ParseJSON(firstJSONValue(r.Body), doc);
    if (!err) err = decode(doc);
    if (!err) return true;
    message = err->message;
  }
  writeErr(w, 400, "invalid_json", message);
  return false;
}

boost::asio::awaitable<void> notImplemented(const Request&, Response& w) {
  writeErr(w, 501, "not_implemented");
  co_return;
}

}  // namespace api
