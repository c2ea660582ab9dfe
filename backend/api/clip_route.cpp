// POST /api/v1/clip: the newest seconds of the incoming stream as an MP4.
#include "api/bodies.h"
#include "api/control_routes.h"
#include "core/app.h"

namespace api {
namespace {

// announcesBody: a declared length other than 0, or a body without a
// declared length (chunked). A request with neither has no body.
bool announcesBody(const Request& r) {
  if (r.Header("Transfer-Encoding")) return true;
  const std::string* length = r.Header("Content-Length");
  return length && length->find_first_not_of('0') != std::string::npos;
}

}  // namespace

std::pair<int, std::string_view> clipCode(const clip::Error& err) {
  if (err.Is(core::ErrClipDisabled)) return {400, "clip_disabled"};
  if (err.Is(core::ErrClipNoStream)) return {400, "clip_no_stream"};
  if (err.Is(core::ErrClipBusy)) return {409, "clip_busy"};
  if (err.Is(clip::ErrNoFootage)) return {400, "clip_no_footage"};
  if (err.Unsupported() || err.Is(clip::ErrUnsupported)) return {400, "clip_unsupported"};
  return {400, "clip_failed"};
}

boost::asio::awaitable<void> answerClip(const ControlEnv& env, const Request& r, Response& w, int seconds) {
  clip::Info info;
  // Writing the clip blocks on the file system (write, flush, rename).
  const clip::Error err = co_await runBlocking(r, [&] { return env.opts.App->SaveClip(seconds, info); });
  if (err) {
    const auto [status, code] = clipCode(err);
    co_return writeErr(w, status, code, err.Message());
  }
  writeJSON(w, 200, clip::ToJson(info));
}

Handler handleClip(EnvPtr env) {
  return [env](const Request& r, Response& w) -> boost::asio::awaitable<void> {
    SecondsRequest req;
    if (announcesBody(r) && !readJSON(w, r, [&](const nlohmann::ordered_json& v) { return decodeSeconds(v, req); }))
      co_return;
    co_await answerClip(*env, r, w, saturateInt(req.seconds));
  };
}

}  // namespace api
