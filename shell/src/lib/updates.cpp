// The page's update commands. Each transfer runs on a thread of its own,
// so a slow update server never holds up the task pool.
#include "lib/app.h"
#include "update/update.h"

namespace lib {
namespace {

using json = nlohmann::ordered_json;

update::Updater& updater() {
  static update::Updater u([] {
    update::Config c;
    c.endpoint = update::DefaultEndpoint;
    c.publicKey = update::DefaultPublicKey;
    c.currentVersion = Version;
    c.shellDir = update::ShellDir();
    c.progress = [](std::uint64_t soFar, std::optional<std::uint64_t> total) {
      Emit("update-progress", json::array({soFar, total ? json(*total) : json(nullptr)}));
    };
    // The backend stops as at a quit, so that the copy the installer
    // starts finds the ports free; and that copy waits for this one's end
    // instead of handing its start over to it.
    c.beforeInstaller = [] {
      StopBackendAndWait();
      RefuseHandOvers(true);
    };
    c.installerFailed = [] {
      RefuseHandOvers(false);
      StartBackend();
    };
    return c;
  }());
  return u;
}

// transfer runs fn's answer on a thread of its own.
void transfer(const Reply& reply, std::function<Answer()> fn) {
  if (!update::StartTransfer([reply, fn = std::move(fn)] { reply(fn()); }))
    reply(Answer::Error("too many update transfers at once"));
}

}  // namespace

std::vector<Command> UpdateCommands() {
  return {
      {"check_update", Runs::Main, {},
       [](const json&, Reply reply) {
         transfer(reply, [] {
           std::string err;
           auto info = updater().Check(err);
           return info ? Answer::Value(std::move(*info)) : Answer::Error(std::move(err));
         });
       }},
      // On success the process ends while the installer runs: no answer.
      {"install_update", Runs::Main, {},
       [](const json&, Reply reply) { transfer(reply, [] { return Answer::Error(updater().Install()); }); }},
  };
}

}  // namespace lib
