// The handlers of the everyday control routes and of the clip route. Each
// is made once by the route table and keeps what it works on; operations
// that save settings or write files run on the blocking pool.
//
//   auto env = std::make_shared<const ControlEnv>(ControlEnv{opts, connections, cpus});
//   r.Add("GET", "/api/v1/state", handleState(env));
#pragma once

#include "api/api.h"
#include "core/tasks.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace clip {
class Error;
}

namespace api {

// ControlEnv is what the control handlers share; held for the process's life.
struct ControlEnv {
  Options opts;             // App, Store, Logs (may be absent), Version, DataDir
  core::Tasks connections;  // the server's connection tasks
  int cpus = 1;             // logical processors at start
};
using EnvPtr = std::shared_ptr<const ControlEnv>;

Handler handleState(EnvPtr env);
Handler handleSystem(EnvPtr env);
Handler handleGetConfig(EnvPtr env);
Handler handlePatchConfig(EnvPtr env);
Handler handleResetConfig(EnvPtr env);
Handler handleDelay(EnvPtr env);
Handler handleOverlay(EnvPtr env);
Handler handleCut(EnvPtr env);
Handler handleResume(EnvPtr env);
Handler handleIngestRetry(EnvPtr env);
Handler handleClip(EnvPtr env);

// answerClip saves a clip of seconds (0: clip.seconds) on the blocking
// pool and answers its Info, or the refusal with the status and code of
// clipCode.
boost::asio::awaitable<void> answerClip(const ControlEnv& env, const Request& r, Response& w, int seconds);

// clipCode maps a failed clip request to its answer: the status and the
// error code.
std::pair<int, std::string_view> clipCode(const clip::Error& err);

// runtimeVersion names the compiler and the libraries the program was
// built with; platformName is "linux/" and the processor family.
std::string runtimeVersion();
std::string platformName();

}  // namespace api
