/*
 * Supplies the settings document's default values and small helpers for rule lookup, random tokens
 * and memory limits. Default() sets values on top of a zeroed Config, so a field it does not
 * mention stays zeroed. Both memory functions convert through one saturating helper.
 */
#include "config/config.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace config {

namespace {

GameRules defaultRules() {
  GameRules r;
  r.mode = "off";
  r.seconds = 0;
  r.onLive = "on";
  r.onWarmup = "keep";
  r.onHalftime = "keep";
  r.onGameOver = "off";
  r.onMenu = "off";
  r.offGraceSeconds = 25;
  r.onlyOwnMatches = true;
  return r;
}

// The values are positional, in the field order of Route; reordering that struct would change
// their meaning here.
std::vector<Route> defaultRoutes() {
  return {
      {"twitch", "Twitch", "twitch", true, "", true},
      {"youtube", "YouTube", "youtube", false, std::string(YouTubeDefaultServer), true},
      {"kick", "Kick", "kick", false, "", true},
      {"tiktok", "TikTok", "tiktok", false, "", true},
  };
}

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

std::int64_t mibToBytes(std::int64_t mb) {
  if (mb <= 0) return 0;
  // Compares with the quotient before multiplying, because signed overflow is undefined. 1536
  // gives 1610612736; anything above 8796093022207 saturates.
  if (mb > std::numeric_limits<std::int64_t>::max() / kMiB) return std::numeric_limits<std::int64_t>::max();
  return mb * kMiB;
}

}  // namespace

Config Default() {
  Config c;
  c.version = 1;
  c.network = {1935, 3333, false, ""};
  c.delay.seconds = 25;
  c.delay.presets = std::vector<std::int64_t>{25, 120, 240};
  c.delay.strategy = "standby";
  c.delay.standbySeconds = 240;
  c.delay.drainOnStop = true;
  c.delay.memoryMB = 1536;
  c.twitch.ingest = "auto";
  c.routes = defaultRoutes();

  Overlay& o = c.overlay;
  o.look = "stone";
  o.position = "top-right";
  o.badgeSize = "m";
  o.popupSize = "m";
  o.accent = "#FBBF24";
  o.corners = 64;
  o.showBadge = o.showPopup = o.dot = true;
  o.hideWhileLive = o.softMotion = o.visible = true;

  c.hotkeys.toggle = "F8";

  App& a = c.app;
  a.closeToTray = true;
  a.confirmQuitLive = true;
  a.updateMode = "notify";
  a.workflow = "obs";

  Automation& au = c.automation;
  au.cs2 = au.dota2 = au.lol = defaultRules();
  au.game = "cs2";
  au.obs.host = "127.0.0.1";
  au.obs.port = 4455;
  au.obs.autoDetect = true;
  au.recover.mode = "hint";

  c.clip = {true, 60, ""};
  return c;
}

GameRules* Automation::Rules(std::string_view game) {
  if (game == "cs2") return &cs2;
  if (game == "dota2") return &dota2;
  if (game == "lol") return &lol;
  return nullptr;
}

const GameRules* Automation::Rules(std::string_view game) const {
  // The cast is sound because the other overload only takes addresses, and the result becomes
  // const again on return.
  return const_cast<Automation*>(this)->Rules(game);
}

std::string randomToken() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // continues from what it already has.
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A settings secret must never be guessable; there is no safe fallback.
      std::fprintf(stderr, "config: no system randomness: %s\n", std::strerror(errno));
      std::_Exit(1);
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // The high half of each byte comes first and zeros are kept, so 0x0A becomes "0a" and the length
  // is always 32.
  for (unsigned char b : raw) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

std::int64_t MemoryBudgetBytes(const Delay& d) { return mibToBytes(d.memoryMB); }

std::int64_t MemoryCeilingBytes(const Delay& d) {
  // The limit is tested before adding 256, so the sum cannot overflow; 1536 becomes 1792 MiB, and
  // a saturated sum saturates again in mibToBytes.
  std::int64_t mb = d.memoryMB > std::numeric_limits<std::int64_t>::max() - 256 ? std::numeric_limits<std::int64_t>::max()
                                                                                  : d.memoryMB + 256;
  return mibToBytes(mb);
}

}  // namespace config
