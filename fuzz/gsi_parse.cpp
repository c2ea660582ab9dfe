// Game-state posts come from any local program that finds the port. Both
// parsers take every body: an error is a decoding error or a refused
// token, always with the zero update; a success writes its JSON.
#include "gsi/gsi.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::string_view Token = "fixture-token-7Hq2";  // the seed fixtures' token

void check(bool ok) {
  if (!ok) std::abort();
}

void run(gsi::Error (*parse)(std::string_view, std::string_view, gsi::Update&), std::string_view body) {
  gsi::Update u;
  u.Phase = "stale";
  u.Round = 1;
  const gsi::Error err = parse(body, Token, u);
  if (err) {
    check(err.Is(gsi::ErrBadPayload) || err.Is(gsi::ErrUnauthorized));
    check(err.Message().starts_with("gsi: "));
    check(u == gsi::Update{});
    return;
  }
  const std::string_view phases[] = {"", "live", "warmup", "halftime", "gameover", "menu"};
  bool known = false;
  for (auto p : phases) known = known || u.Phase == p;
  check(known);
  (void)gsi::ToJson(u).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // A refused token never gets through.
  gsi::Update v;
  check(parse(body, "another-token", v).Is(gsi::ErrUnauthorized));
  check(parse(body, "", v).Is(gsi::ErrUnauthorized));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  run(gsi::Parse, body);
  run(gsi::ParseDota, body);
  return 0;
}
