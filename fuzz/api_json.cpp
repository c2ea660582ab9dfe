// JSON bodies of the control API. The first byte picks the path, the rest
// is the body:
//   'D' POST /api/v1/delay, 'O' /api/v1/overlay, 'R' /api/v1/config/reset,
//   'C' /api/v1/clip, 'A' /api/v1/obs/apply: readJSON with the route's
//       decoder;
//   'P' PATCH /api/v1/config: parse, clean, merge and strictly decode into
//       a settings document, normalise and validate it, as the store's
//       update does, in memory;
//   'L' a live socket message through the command decoder;
//   'S' POST /api/delay/set: readJSON with its decoder;
//   'Q' the seconds of a quick address, checked against the standard
//       library's reading of the same number.
// Nothing crashes, a refusal is the 400 its route answers, and no patch
// changes the API token, a game token, the version or the OBS backup.
#include "api/bodies.h"
#include "api/handler.h"
#include "api/live.h"
#include "api/router.h"
#include "api/service_routes.h"
#include "api/settings.h"

#include <charconv>
#include <limits>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using json = nlohmann::ordered_json;

void check(bool ok) {
  if (!ok) std::abort();
}

// throughReadJSON hands body to decode the way the server does: over the
// limit it never reaches the decoder.
template <typename T, typename Decode>
void throughReadJSON(std::string_view body, Decode decode) {
  api::Request r;
  r.BodyState = body.size() > api::DefaultBodyLimit ? api::BodyStatus::TooLarge : api::BodyStatus::Read;
  r.Body = std::string(body);
  api::Response w;
  T target;
  if (api::readJSON(w, r, [&](const json& v) { return decode(v, target); })) return;
  check(w.Status == 400 && w.Body.rfind("{\"error\":\"invalid_json\"", 0) == 0);
}

const config::Config& stored() {
  static const config::Config c = [] {
    config::Config d = config::Default();
    d.api.token = "fuzz-token-fuzz-token-fuzz-token";
    d.automation.obs.password = "pw";
    d.automation.obs.backup = {{"streamServiceType", "rtmp_common"}};
    config::Normalize(d);
    return d;
  }();
  return c;
}

void patch(std::string_view body) {
  json p;
  if (api::parsePatch(body, p)) return;
  api::cleanPatch(p);
  config::Config cur = stored();
  if (api::patchConfig(cur, p)) {
    check(config::Encode(cur) == config::Encode(stored()));  // a refused patch changes nothing
    return;
  }
  config::Normalize(cur);
  config::Validate(cur);
  const config::Config& was = stored();
  check(cur.api.token == was.api.token && cur.version == was.version &&
        cur.automation.obs.backup == was.automation.obs.backup);
  for (std::string_view game : config::Games)
    check(cur.automation.Rules(game)->token == was.automation.Rules(game)->token);
  const json shown = api::maskedConfig(cur);
  check(!shown["automation"]["obs"].contains("backup"));
}

// quickSeconds must agree with from_chars on the digits after the blanks
// and the sign, saturating where they do not fit an int.
void seconds(std::string_view v) {
  const int got = api::quickSeconds(v);
  std::size_t i = v.find_first_not_of(" \t");
  if (i == std::string_view::npos) i = v.size();
  const bool negative = i < v.size() && v[i] == '-';
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
  const std::string_view digits = v.substr(i, v.find_first_not_of("0123456789", i) - i);
  std::uint64_t n = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  const std::int64_t limit =
      negative ? -std::int64_t{std::numeric_limits<int>::min()} : std::numeric_limits<int>::max();
  const bool over = r.ec == std::errc::result_out_of_range || n > static_cast<std::uint64_t>(limit);
  const std::int64_t magnitude = over ? limit : static_cast<std::int64_t>(n);
  check(got == (negative ? -magnitude : magnitude));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'D':
      throughReadJSON<api::DelayRequest>(body, api::decodeDelay);
      break;
    case 'O':
      throughReadJSON<api::OverlayRequest>(body, api::decodeOverlay);
      break;
    case 'R':
      throughReadJSON<api::ResetRequest>(body, api::decodeReset);
      break;
    case 'C':
      throughReadJSON<api::SecondsRequest>(body, api::decodeSeconds);
      break;
    case 'A':
      throughReadJSON<api::OBSSetupRequest>(body, api::decodeOBSSetup);
      break;
    case 'S':
      throughReadJSON<api::SecondsRequest>(body, api::decodeSeconds);
      break;
    case 'Q':
      seconds(body);
      break;
    case 'P':
      patch(body);
      break;
    case 'L': {
      api::LiveCommand cmd;
      (void)api::decodeLiveCommand(body, cmd);
      break;
    }
    default:
      break;
  }
  return 0;
}
