// OBS WebSocket messages as the client meets them: the first line is taken
// as the Hello, every further line goes through the reader's routing and,
// when it is a reply, through the reply and responseData decoders. Nothing
// throws; what the decoders accept encodes and decodes again to the same.
#include "common/json.h"
#include "obsws/internal.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using obsws::internal::json;
namespace in = obsws::internal;

void check(bool ok) {
  if (!ok) std::abort();
}

void hello(std::string_view text) {
  in::Envelope env;
  in::Hello h;
  if (in::DecodeEnvelope(text, env) || env.Op != 0 || !in::DecodeHello(env.D, h)) return;
  std::optional<std::string> auth;
  if (h.HasAuth) auth = in::AuthString("pw", h.Salt, h.Challenge);
  json id;
  check(!common::ParseJSON(in::IdentifyMessage(auth), id));
  check(id["d"].contains("authentication") == h.HasAuth);
}

void reply(std::string_view text) {
  in::Routed r = in::RouteMessage(text);
  if (r.Kind == in::Routed::End) {
    check(r.Err.Is(obsws::ErrDecode));
    return;
  }
  if (r.Kind != in::Routed::Reply) return;
  json req;
  check(!common::ParseJSON(in::RequestMessage("GetInputSettings", r.ID, r.D), req));
  in::Response resp;
  if (in::DecodeResponse(r.D, resp)) return;
  auto [data, err] = in::Result("GetStreamServiceSettings", resp);
  check(static_cast<bool>(err) == !resp.Result);
  if (err) check(obsws::RequestCode(err).has_value());
  bool b;
  std::string s;
  std::vector<obsws::Input> inputs;
  (void)in::DecodeBool(data, "outputActive", b);
  (void)in::DecodeText(data, "currentProgramSceneName", s);
  (void)in::DecodeInputs(data, inputs);
  (void)in::DecodeInputURL(data);
  obsws::StreamService svc;
  if (!obsws::DecodeStreamService(data, svc)) {
    obsws::StreamService again;
    json written;
    check(!common::ParseJSON(common::WriteJSON(obsws::ToJSON(svc), -1), written));
    check(!obsws::DecodeStreamService(written, again));
    check(again.Type == svc.Type && again.Settings == svc.Settings);
    obsws::StreamService pointed = obsws::PointService(svc, "rtmp://127.0.0.1:1935/twitch");
    check(obsws::ServiceServer(pointed) == "rtmp://127.0.0.1:1935/twitch");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  bool first = true;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (first) {
      hello(line);
      first = false;
    } else {
      reply(line);
    }
  }
  return 0;
}
