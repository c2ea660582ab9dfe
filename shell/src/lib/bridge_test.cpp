#include "lib/bridge.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace lib {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* Secret = "5ec2e7";

// page is a Bridge with a few commands, recording what it does.
struct page {
  std::vector<std::string> evals, opened, ran;
  std::vector<std::function<void()>> tasks;
  Bridge bridge;

  page()
      : bridge(Secret, "70c3e2", commands(),
               {[this](std::string s) { evals.push_back(std::move(s)); },
                [this](std::function<void()> fn) { tasks.push_back(std::move(fn)); },
                [this](const std::string& url) -> std::optional<std::string> {
                  opened.push_back(url);
                  if (url == "bad") return "address not allowed";
                  return std::nullopt;
                }}) {}

  std::vector<Command> commands() {
    return {
        {"echo", Runs::Main,
         {{"text", ArgType::Text}, {"flag", ArgType::Bool}, {"maybe", ArgType::Text, true}},
         [this](const json& args, Reply reply) {
           ran.push_back("echo");
           reply(Answer::Value({{"text", *TextArg(args, "text")}, {"flag", *BoolArg(args, "flag")},
                                {"maybe", TextArg(args, "maybe").value_or("-")}}));
         }},
        {"slow", Runs::Task, {},
         [this](const json&, Reply reply) {
           ran.push_back("slow");
           reply(Answer::Value(7));
         }},
        {"twice", Runs::Main, {},
         [](const json&, Reply reply) {
           reply(Answer::Value(1));
           reply(Answer::Value(2));
         }},
        {"silent", Runs::Main, {}, [](const json&, Reply) {}},
        {"throws", Runs::Main, {}, [](const json&, Reply) { throw std::runtime_error("boom"); }},
    };
  }

  // sendText posts a message and gives the answers it got so far.
  std::vector<std::string> sendText(std::string_view text) {
    auto got = std::make_shared<std::vector<std::string>>();
    bridge.OnMessage(text, [got](std::string a) { got->push_back(std::move(a)); });
    return *got;
  }
  std::vector<std::string> send(json msg) {
    if (!msg.contains("secret")) msg["secret"] = Secret;
    return sendText(msg.dump());
  }
};

std::string err(std::string_view text) { return R"({"error":")" + std::string(text) + "\"}"; }

TEST(Bridge, ScriptCarriesTheSecrets) {
  page p;
  const std::string s = p.bridge.Script();
  EXPECT_NE(s.find("\"5ec2e7\""), std::string::npos);
  EXPECT_NE(s.find("__zentu_event_70c3e2"), std::string::npos);
  EXPECT_EQ(s.find("@SECRET@"), std::string::npos);
  EXPECT_EQ(s.find("@EVENT@"), std::string::npos);
}

// Bad messages get an error text, and no command body runs.
TEST(Bridge, BadMessagesAreRefused) {
  const std::string big = R"({"kind":"invoke","cmd":"echo","secret":"5ec2e7","pad":")" + std::string(MaxMessageBytes, 'x') + "\"}";
  struct {
    std::string text;
    std::string answer;
  } cases[] = {
      {"", err("bridge: message is not a JSON object")},
      {"[1]", err("bridge: message is not a JSON object")},
      {"\"invoke\"", err("bridge: message is not a JSON object")},
      {R"({"kind":"invoke","cmd":"echo"})", err("bridge: message refused")},
      {R"({"kind":"invoke","cmd":"echo","secret":"5ec2e8"})", err("bridge: message refused")},
      {R"({"kind":"invoke","cmd":"echo","secret":"5ec2e"})", err("bridge: message refused")},
      {R"({"kind":"invoke","cmd":"echo","secret":["5ec2e7"]})", err("bridge: message refused")},
      {R"({"secret":"5ec2e7"})", err("bridge: unknown message kind")},
      {R"({"secret":"5ec2e7","kind":"INVOKE","cmd":"echo"})", err("bridge: unknown message kind")},
      {R"({"secret":"5ec2e7","kind":"invoke","cmd":5})", err("bridge: cmd is not a string")},
      {R"({"secret":"5ec2e7","kind":"invoke"})", err("bridge: cmd is not a string")},
      {R"({"secret":"5ec2e7","kind":"invoke","cmd":"Echo"})", err("command Echo not found")},
      {R"({"secret":"5ec2e7","kind":"invoke","cmd":"echo","args":[]})",
       err("invalid args for command `echo`: expected an object")},
      {R"({"secret":"5ec2e7","kind":"invoke","cmd":"echo","args":"text"})",
       err("invalid args for command `echo`: expected an object")},
      {R"({"secret":"5ec2e7","kind":"invoke","cmd":"echo"})",
       err("invalid args `text` for command `echo`: missing required key text")},
      {R"({"secret":"5ec2e7","kind":"invoke","cmd":"echo","args":{"text":1,"flag":true}})",
       err("invalid args `text` for command `echo`: invalid type: number, expected a string")},
      {R"({"secret":"5ec2e7","kind":"invoke","cmd":"echo","args":{"text":null,"flag":true}})",
       err("invalid args `text` for command `echo`: invalid type: null, expected a string")},
      {R"({"secret":"5ec2e7","kind":"invoke","cmd":"echo","args":{"text":"a","flag":"true"}})",
       err("invalid args `flag` for command `echo`: invalid type: string, expected a boolean")},
      {R"({"secret":"5ec2e7","kind":"invoke","cmd":"echo","args":{"text":"a","flag":true,"maybe":{}}})",
       err("invalid args `maybe` for command `echo`: invalid type: object, expected a string")},
      {R"({"secret":"5ec2e7","kind":"listen","name":""})", err("bridge: invalid event name")},
      {R"({"secret":"5ec2e7","kind":"listen","name":7})", err("bridge: invalid event name")},
      {R"({"secret":"5ec2e7","kind":"listen","name":")" + std::string(MaxEventName + 1, 'e') + "\"}",
       err("bridge: invalid event name")},
      {R"({"secret":"5ec2e7","kind":"open","url":1})", err("bridge: url is not a string")},
      {big, err("bridge: message too large")},
  };
  for (const auto& c : cases) {
    page p;
    EXPECT_EQ(p.sendText(c.text), std::vector{c.answer}) << c.text.substr(0, 120);
    EXPECT_TRUE(p.ran.empty() && p.tasks.empty() && p.opened.empty()) << c.text.substr(0, 120);
  }
}

TEST(Bridge, CommandsAnswerOnceInMemberOrder) {
  page p;
  EXPECT_EQ(p.send(json{{"kind", "invoke"}, {"cmd", "echo"}, {"args", {{"flag", false}, {"text", "<b>"}, {"x", 1}}}}),
            std::vector<std::string>{R"({"ok":{"text":"\u003cb\u003e","flag":false,"maybe":"-"}})"});
  // An optional argument may be null; the last of repeated keys counts.
  EXPECT_EQ(p.sendText(R"({"secret":"5ec2e7","kind":"invoke","cmd":"echo","args":{"text":"a","text":"b","flag":true,"maybe":null}})"),
            std::vector<std::string>{R"({"ok":{"text":"b","flag":true,"maybe":"-"}})"});
  EXPECT_EQ(p.send(json{{"kind", "invoke"}, {"cmd", "twice"}}), std::vector<std::string>{R"({"ok":1})"});
  EXPECT_EQ(p.send(json{{"kind", "invoke"}, {"cmd", "silent"}}), std::vector{err("command ended without an answer")});
  EXPECT_EQ(p.send(json{{"kind", "invoke"}, {"cmd", "throws"}}), std::vector{err("command throws failed: boom")});
}

TEST(Bridge, TaskCommandsRunOnTheTaskHook) {
  page p;
  auto got = std::make_shared<std::vector<std::string>>();
  p.bridge.OnMessage(json{{"secret", Secret}, {"kind", "invoke"}, {"cmd", "slow"}}.dump(),
                     [got](std::string a) { got->push_back(std::move(a)); });
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(p.ran.empty());
  ASSERT_EQ(p.tasks.size(), 1u);
  p.tasks[0]();
  EXPECT_EQ(*got, std::vector<std::string>{R"({"ok":7})"});
}

TEST(Bridge, OpenGoesThroughTheHook) {
  page p;
  EXPECT_EQ(p.send(json{{"kind", "open"}, {"url", "https://twitch.tv"}}), std::vector<std::string>{R"({"ok":null})"});
  EXPECT_EQ(p.send(json{{"kind", "open"}, {"url", "bad"}}), std::vector{err("address not allowed")});
  EXPECT_EQ(p.opened, (std::vector<std::string>{"https://twitch.tv", "bad"}));
}

std::string delivered(const char* name, const json& payload) {
  return std::string("window[\"__zentu_event_70c3e2\"]?.(\"") + name + "\"," + payload.dump() + ");";
}

TEST(Bridge, EventsWaitForTheFirstListener) {
  page p;
  p.bridge.Emit("backend-exited", nullptr);  // before any document
  p.bridge.NewDocument();
  for (int i = 0; i < 40; ++i) p.bridge.Emit("tick", i);
  EXPECT_TRUE(p.evals.empty());
  EXPECT_FALSE(p.bridge.Listening("backend-exited"));

  EXPECT_EQ(p.send(json{{"kind", "listen"}, {"name", "backend-exited"}}), std::vector<std::string>{R"({"ok":null})"});
  EXPECT_EQ(p.evals, std::vector{delivered("backend-exited", nullptr)});
  EXPECT_TRUE(p.bridge.Listening("backend-exited"));

  // The newest HeldEvents of a name wait, oldest first; later events go at once.
  p.evals.clear();
  p.send(json{{"kind", "listen"}, {"name", "tick"}});
  p.send(json{{"kind", "listen"}, {"name", "tick"}});  // a second listener gets nothing again
  ASSERT_EQ(p.evals.size(), HeldEvents);
  EXPECT_EQ(p.evals.front(), delivered("tick", 40 - static_cast<int>(HeldEvents)));
  EXPECT_EQ(p.evals.back(), delivered("tick", 39));
  p.evals.clear();
  p.bridge.Emit("tick", "now");
  EXPECT_EQ(p.evals, std::vector{delivered("tick", "now")});

  // Listening ends with the last unlisten; then events wait again.
  p.send(json{{"kind", "unlisten"}, {"name", "tick"}});
  EXPECT_TRUE(p.bridge.Listening("tick"));
  p.send(json{{"kind", "unlisten"}, {"name", "tick"}});
  p.send(json{{"kind", "unlisten"}, {"name", "tick"}});  // one too many is harmless
  EXPECT_FALSE(p.bridge.Listening("tick"));
  p.evals.clear();
  p.bridge.Emit("tick", 1);
  EXPECT_TRUE(p.evals.empty());

  // A new document has no listeners and nothing waits for it.
  p.bridge.Emit("backend-exited", 1);  // delivered: still listened
  p.bridge.NewDocument();
  EXPECT_FALSE(p.bridge.Listening("backend-exited"));
  p.evals.clear();
  p.send(json{{"kind", "listen"}, {"name", "tick"}});
  EXPECT_TRUE(p.evals.empty());
}

TEST(Bridge, EventNamesAreBounded) {
  page p;
  for (std::size_t i = 0; i < MaxEventNames; ++i)
    ASSERT_EQ(p.send(json{{"kind", "listen"}, {"name", "e" + std::to_string(i)}}),
              std::vector<std::string>{R"({"ok":null})"});
  EXPECT_EQ(p.send(json{{"kind", "listen"}, {"name", "one more"}}), std::vector{err("bridge: too many event names")});
  EXPECT_EQ(p.send(json{{"kind", "listen"}, {"name", "e0"}}), std::vector<std::string>{R"({"ok":null})"});
}

TEST(Bridge, DuplicateCommandIsAnError) {
  auto noop = [](const json&, Reply) {};
  EXPECT_THROW(Bridge("s", "t", {{"a", Runs::Main, {}, noop}, {"a", Runs::Task, {}, noop}}, {}), std::logic_error);
}

}  // namespace
}  // namespace lib
