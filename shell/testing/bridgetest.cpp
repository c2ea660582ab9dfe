// zentu_delay_bridgetest: the shell with the bridge test page of
// shell/testdata/app built in instead of the web UI, and a few commands
// that let the display tests reach into the bridge:
//
//   test_driver               → {"port": ZD_TEST_DRIVER}: where the page
//                               fetches its next action and reports
//   test_args {text, flag, maybe?} → the arguments back (argument checks)
//   test_task {ms}            → after ms on the task pool:
//                               {"mainThread": whether it ran there}
//   test_emit {name, payload?} → the shell emits the event
//   test_tray                 → what the tray shows (lib::TrayState)
#include "lib/app.h"
#include "lib/lib.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using json = nlohmann::ordered_json;
using lib::Answer;
using lib::ArgType;
using lib::Reply;
using lib::Runs;

const std::thread::id mainThread = std::this_thread::get_id();

std::vector<lib::Command> testCommands() {
  return {
      {"test_driver", Runs::Main, {},
       [](const json&, Reply reply) {
         const char* port = std::getenv("ZD_TEST_DRIVER");
         reply(Answer::Value({{"port", port ? std::atoi(port) : 0}}));
       }},
      {"test_args", Runs::Main, {{"text", ArgType::Text}, {"flag", ArgType::Bool}, {"maybe", ArgType::Text, true}},
       [](const json& args, Reply reply) {
         const auto maybe = lib::TextArg(args, "maybe");
         reply(Answer::Value({{"text", *lib::TextArg(args, "text")},
                              {"flag", *lib::BoolArg(args, "flag")},
                              {"maybe", maybe ? json(*maybe) : json(nullptr)}}));
       }},
      {"test_task", Runs::Task, {{"ms", ArgType::Any}},
       [](const json& args, Reply reply) {
         const json* ms = lib::ArgValue(args, "ms");
         if (ms->is_number_unsigned()) std::this_thread::sleep_for(std::chrono::milliseconds(ms->get<unsigned>()));
         reply(Answer::Value({{"mainThread", std::this_thread::get_id() == mainThread}}));
       }},
      {"test_emit", Runs::Main, {{"name", ArgType::Text}, {"payload", ArgType::Any, true}},
       [](const json& args, Reply reply) {
         const json* payload = lib::ArgValue(args, "payload");
         lib::Emit(*lib::TextArg(args, "name"), payload ? *payload : json(nullptr));
         reply(Answer::Value(nullptr));
       }},
      {"test_tray", Runs::Main, {}, [](const json&, Reply reply) { reply(Answer::Value(lib::TrayState())); }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  lib::Options o{web::Embedded(), testCommands(), true};
  lib::Run(argc, argv, std::move(o));
}
