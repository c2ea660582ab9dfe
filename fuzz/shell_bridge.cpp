// Messages from the page to the desktop shell: the shell's page is ours,
// but every frame it shows can post to the bridge. Input: one message
// text. Every message gets exactly one answer, {"ok": ...} or
// {"error": ...}; nothing grows without bound across messages.
#include "common/json.h"
#include "lib/bridge.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using json = nlohmann::ordered_json;

std::size_t evals = 0;

lib::Bridge& bridge() {
  static lib::Bridge b(
      "5ec2e7", "70c3e2",
      {{"echo", lib::Runs::Main, {{"text", lib::ArgType::Text}, {"flag", lib::ArgType::Bool, true}},
        [](const json& args, lib::Reply reply) { reply(lib::Answer::Value(args)); }},
       {"task", lib::Runs::Task, {{"any", lib::ArgType::Any}},
        [](const json&, lib::Reply reply) { reply(lib::Answer::Error("no")); }},
       {"silent", lib::Runs::Main, {}, [](const json&, lib::Reply) {}}},
      {[](std::string) { ++evals; }, [](std::function<void()> fn) { fn(); },
       [](const std::string&) -> std::optional<std::string> { return std::nullopt; }});
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lib::Bridge& b = bridge();
  int answers = 0;
  b.OnMessage(std::string_view(reinterpret_cast<const char*>(data), size), [&](std::string a) {
    ++answers;
    json doc;
    if (common::ParseJSON(a, doc) || !doc.is_object() || doc.size() != 1 || !(doc.contains("ok") || doc.contains("error")))
      std::abort();
  });
  if (answers != 1) std::abort();
  b.Emit("tick", 1);
  if (size % 7 == 0) b.NewDocument();
  return 0;
}
