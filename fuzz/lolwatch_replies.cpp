// The League of Legends client's replies come from whatever listens on the
// game's port. Every body goes through the three decoders: a failure
// leaves the destination as it was, a success gives what the body says.
#include "lolwatch/lolwatch.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  lolwatch::GameStats g{"stale map", "stale mode"};
  if (!lolwatch::DecodeGameStats(body, g)) check(g.MapName == "stale map" && g.GameMode == "stale mode");
  bool end = true;
  if (!lolwatch::DecodeEvents(body, end)) check(end);
  // An event list that decodes once decodes the same way again.
  bool again = false;
  if (lolwatch::DecodeEvents(body, again)) {
    bool third = !again;
    check(lolwatch::DecodeEvents(body, third) && third == again);
  }
  std::string name = "stale";
  if (!lolwatch::DecodePlayerName(body, name)) check(name == "stale");
  return 0;
}
