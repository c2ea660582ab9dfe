// The bridge: messages from the page, commands, and events to the page.
#include "lib/bridge.h"

#include "common/json.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>

namespace lib {

// The page's side, generated from bridge.js.
extern const char BridgeScriptSource[];

namespace {

using json = nlohmann::ordered_json;

std::string envelope(const Answer& a) {
  if (a.error) return R"({"error":)" + common::WriteJSON(*a.error, -1) + "}";
  return R"({"ok":)" + common::WriteJSON(a.value, -1) + "}";
}

// pending is one message waiting for its answer.
struct pending {
  std::function<void(std::string)> answer;
  std::atomic<bool> done{false};

  void send(const Answer& a) {
    if (!done.exchange(true)) answer(envelope(a));
  }
  ~pending() { send(Answer::Error("command ended without an answer")); }
};

Reply replyOnce(std::function<void(std::string)> answer) {
  auto p = std::make_shared<pending>();
  p->answer = std::move(answer);
  return [p](Answer a) { p->send(a); };
}

bool sameSecret(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < got.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  return diff == 0;
}

const char* typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

std::optional<std::string> checkArgs(const Command& c, const json& args) {
  for (const Arg& a : c.args) {
    const std::string prefix = "invalid args `" + a.name + "` for command `" + c.name + "`: ";
    const json* v = ArgValue(args, a.name);
    if (!v) {
      if (a.optional) continue;
      if (args.contains(a.name)) return prefix + "invalid type: null, expected " + (a.type == ArgType::Bool ? "a boolean" : "a string");
      return prefix + "missing required key " + a.name;
    }
    if (a.type == ArgType::Text && !v->is_string()) return prefix + "invalid type: " + typeName(*v) + ", expected a string";
    if (a.type == ArgType::Bool && !v->is_boolean())
      return prefix + "invalid type: " + typeName(*v) + ", expected a boolean";
  }
  return std::nullopt;
}

// run calls a command's body; a body that throws answers with its text.
void run(const Command& c, const json& args, const Reply& reply) {
  try {
    c.run(args, reply);
  } catch (const std::exception& e) {
    reply(Answer::Error(std::string("command ") + c.name + " failed: " + e.what()));
  }
}

// eventName is a listen or unlisten message's name, when it is one.
std::optional<std::string> eventName(const json& msg) {
  const json* n = ArgValue(msg, "name");
  if (!n || !n->is_string() || n->get_ref<const std::string&>().empty() ||
      n->get_ref<const std::string&>().size() > MaxEventName)
    return std::nullopt;
  return n->get<std::string>();
}

}  // namespace

const json* ArgValue(const json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const json* found = nullptr;
  for (const auto& [k, v] : args.items())
    if (k == name) found = &v;
  return found && !found->is_null() ? found : nullptr;
}

std::optional<std::string> TextArg(const json& args, std::string_view name) {
  const json* v = ArgValue(args, name);
  return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
}

std::optional<bool> BoolArg(const json& args, std::string_view name) {
  const json* v = ArgValue(args, name);
  return v && v->is_boolean() ? std::optional(v->get<bool>()) : std::nullopt;
}

Bridge::Bridge(std::string secret, std::string eventToken, std::vector<Command> commands, Hooks hooks)
    : secret_(std::move(secret)), eventToken_(std::move(eventToken)), hooks_(std::move(hooks)) {
  for (auto& c : commands) {
    std::string name = c.name;
    if (!commands_.emplace(std::move(name), std::move(c)).second) throw std::logic_error("command registered twice");
  }
}

std::string Bridge::Script() const {
  std::string s = BridgeScriptSource;
  for (auto [mark, value] : {std::pair<std::string_view, std::string_view>{"@SECRET@", secret_}, {"@EVENT@", eventToken_}})
    for (auto at = s.find(mark); at != std::string::npos; at = s.find(mark, at + value.size()))
      s.replace(at, mark.size(), value);
  return s;
}

void Bridge::OnMessage(std::string_view text, std::function<void(std::string)> answer) {
  Reply reply = replyOnce(std::move(answer));
  if (text.size() > MaxMessageBytes) return reply(Answer::Error("bridge: message too large"));
  json msg;
  if (common::ParseJSON(text, msg) || !msg.is_object()) return reply(Answer::Error("bridge: message is not a JSON object"));
  const json* secret = ArgValue(msg, "secret");
  if (!secret || !secret->is_string() || !sameSecret(secret->get_ref<const std::string&>(), secret_))
    return reply(Answer::Error("bridge: message refused"));
  const auto kind = TextArg(msg, "kind").value_or("");
  if (kind == "invoke") return invoke(msg, std::move(reply));
  if (kind == "listen") return listen(msg, reply);
  if (kind == "unlisten") {
    const auto name = eventName(msg);
    if (!name) return reply(Answer::Error("bridge: invalid event name"));
    if (auto it = listeners_.find(*name); it != listeners_.end() && --it->second == 0) listeners_.erase(it);
    return reply(Answer::Value(nullptr));
  }
  if (kind == "open") {
    const auto url = TextArg(msg, "url");
    if (!url) return reply(Answer::Error("bridge: url is not a string"));
    auto err = hooks_.open(*url);
    return reply(err ? Answer::Error(std::move(*err)) : Answer::Value(nullptr));
  }
  reply(Answer::Error("bridge: unknown message kind"));
}

void Bridge::invoke(const json& msg, Reply reply) {
  const auto name = TextArg(msg, "cmd");
  if (!name) return reply(Answer::Error("bridge: cmd is not a string"));
  const auto it = commands_.find(*name);
  if (it == commands_.end()) return reply(Answer::Error("command " + *name + " not found"));
  const Command& c = it->second;
  json args = json::object();
  if (const json* a = ArgValue(msg, "args")) {
    if (!a->is_object()) return reply(Answer::Error("invalid args for command `" + c.name + "`: expected an object"));
    args = *a;
  }
  if (auto err = checkArgs(c, args)) return reply(Answer::Error(std::move(*err)));
  if (c.runs == Runs::Main) return run(c, args, reply);
  hooks_.task([c, args = std::move(args), reply = std::move(reply)] { run(c, args, reply); });
}

void Bridge::listen(const json& msg, const Reply& reply) {
  const auto name = eventName(msg);
  if (!name) return reply(Answer::Error("bridge: invalid event name"));
  auto it = listeners_.find(*name);
  if (it == listeners_.end()) {
    if (listeners_.size() >= MaxEventNames) return reply(Answer::Error("bridge: too many event names"));
    it = listeners_.emplace(*name, 0).first;
  }
  reply(Answer::Value(nullptr));
  if (++it->second > 1) return;
  // The first listener gets what waited for it, oldest first.
  if (auto h = held_.find(*name); h != held_.end()) {
    const auto waiting = std::move(h->second);
    held_.erase(h);
    for (const auto& payload : waiting) deliver(*name, payload);
  }
}

void Bridge::Emit(const std::string& name, const json& payload) {
  if (Listening(name)) return deliver(name, payload);
  auto& q = held_[name];
  if (q.size() == HeldEvents) q.pop_front();
  q.push_back(payload);
}

bool Bridge::Listening(std::string_view name) const { return listeners_.find(name) != listeners_.end(); }

void Bridge::NewDocument() {
  listeners_.clear();
  if (hadDocument_) held_.clear();
  hadDocument_ = true;
}

void Bridge::deliver(const std::string& name, const json& payload) {
  hooks_.eval("window[\"__zentu_event_" + eventToken_ + "\"]?.(" + common::WriteJSON(name, -1) + "," +
              common::WriteJSON(payload, -1) + ");");
}

std::string RandomHex(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::runtime_error("no random source");
    got += static_cast<std::size_t>(r);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace lib
