// The bridge between the page and the shell.
//
// The page sees window.__DESKTOP__ (defined by Bridge::Script at the start
// of each document of the shell's own page, in the top frame only):
//
//   __DESKTOP__.core.invoke(cmd, args)     → Promise of the command's JSON
//                                            result; rejects with the error
//                                            text (a string)
//   __DESKTOP__.event.listen(name, fn)     → Promise of a function that
//                                            stops listening; fn(payload)
//                                            for every event of that name
//   __DESKTOP__.shell.open(url)            → opens a mailto:, tel:, http://
//                                            or https:// address in the
//                                            default handler
//
// Every message carries the run's secret, which only the injected script
// knows: a message without it (another frame, another origin) is refused.
// Messages are JSON texts; every answer is the JSON text {"ok": value} or
// {"error": text}, which the script turns into a resolve or a reject, so
// that the member order of a result survives the trip.
//
//   lib::Command c{"set_tray_status", lib::Runs::Main, {{"tooltip", lib::ArgType::Text}},
//                  [](const nlohmann::ordered_json& args, lib::Reply reply) {
//                    setTooltip(*lib::TextArg(args, "tooltip"));
//                    reply(lib::Answer::Value(nullptr));
//                  }};
//
// A Bridge lives on the main thread: OnMessage, Emit and NewDocument are
// called there. A Reply may be called from any thread; only its first call
// counts, and a Reply dropped unanswered answers with an error.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

// Answer is what a command gives back: its JSON result, or an error text.
struct Answer {
  nlohmann::ordered_json value;
  std::optional<std::string> error;

  static Answer Value(nlohmann::ordered_json v) { return {std::move(v), std::nullopt}; }
  static Answer Error(std::string text) { return {nullptr, std::move(text)}; }
};

// Reply answers one invocation.
using Reply = std::function<void(Answer)>;

// Runs says where a command runs: on the main thread (one at a time, in
// arrival order) or on the task pool.
enum class Runs : std::uint8_t { Main, Task };

// ArgType is the JSON type an argument must have.
enum class ArgType : std::uint8_t { Text, Bool, Any };

// Arg is one member of a command's argument object. An optional argument
// may be missing or null; a required one must be there with its type.
struct Arg {
  std::string name;
  ArgType type = ArgType::Any;
  bool optional = false;
};

// Command is one command the page may invoke. run gets the argument object
// after it passed the checks (members not listed in args are ignored; a
// missing argument object is an empty one).
struct Command {
  std::string name;
  Runs runs = Runs::Main;
  std::vector<Arg> args;
  std::function<void(const nlohmann::ordered_json& args, Reply reply)> run;
};

// ArgValue is the argument name of args (exact key, the last one winning),
// or nullptr when it is missing or null. TextArg and BoolArg read one of
// the type the command declared.
const nlohmann::ordered_json* ArgValue(const nlohmann::ordered_json& args, std::string_view name);
std::optional<std::string> TextArg(const nlohmann::ordered_json& args, std::string_view name);
std::optional<bool> BoolArg(const nlohmann::ordered_json& args, std::string_view name);

// Limits of what the page may send.
inline constexpr std::size_t MaxMessageBytes = 1 << 20;
inline constexpr std::size_t MaxEventName = 128;
inline constexpr std::size_t MaxEventNames = 64;
// HeldEvents is how many events of one name wait for a first listener.
inline constexpr std::size_t HeldEvents = 32;

class Bridge {
 public:
  struct Hooks {
    // eval runs a script in the current document (main thread).
    std::function<void(std::string script)> eval;
    // task runs fn on the task pool.
    std::function<void(std::function<void()> fn)> task;
    // open opens an address for shell.open: nothing, or the error text.
    std::function<std::optional<std::string>(const std::string& url)> open;
  };

  // secret and eventToken are random texts of this run (lower-case hex);
  // two commands of one name are a programming error (std::logic_error).
  Bridge(std::string secret, std::string eventToken, std::vector<Command> commands, Hooks hooks);

  // Script is the document-start script that defines __DESKTOP__.
  std::string Script() const;

  // OnMessage handles one message text the page posted; answer gets the
  // answer text once, possibly later and from another thread.
  void OnMessage(std::string_view text, std::function<void(std::string answer)> answer);

  // Emit delivers an event now, or holds it until the page listens.
  void Emit(const std::string& name, const nlohmann::ordered_json& payload);

  // Listening: the current document listens for name.
  bool Listening(std::string_view name) const;

  // NewDocument is called when a document replaces the current one: its
  // listeners are gone, and so are the events held for it. Events held
  // before the first document wait for it.
  void NewDocument();

 private:
  void invoke(const nlohmann::ordered_json& msg, Reply reply);
  void listen(const nlohmann::ordered_json& msg, const Reply& reply);
  void deliver(const std::string& name, const nlohmann::ordered_json& payload);

  const std::string secret_, eventToken_;
  std::map<std::string, Command, std::less<>> commands_;
  Hooks hooks_;
  std::map<std::string, std::size_t, std::less<>> listeners_;
  std::map<std::string, std::deque<nlohmann::ordered_json>, std::less<>> held_;
  bool hadDocument_ = false;
};

// RandomHex is n random bytes as hex, from the system's random source.
std::string RandomHex(std::size_t n);

}  // namespace lib
