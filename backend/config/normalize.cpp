/*
 * Repairs a settings document in place and reports nothing: a value outside its rule is reset to
 * the default, clamped to the nearest bound, or dropped from its list. Normalize takes its
 * fallbacks from a fresh Default() and hands groups of fields to the helpers above it. Presets
 * must be settled before names, since names are matched against the repaired list. Tokens are
 * generated only where empty, so a second pass over the result leaves them as they are. Two equal
 * ports pass through untouched.
 */
#include "config/config.h"
#include "config/text.h"

#include <algorithm>
#include <initializer_list>

namespace config {

namespace {

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool builtin(std::int64_t v) { return std::find(BuiltinPresets.begin(), BuiltinPresets.end(), v) != BuiltinPresets.end(); }

// orDefault replaces v by def unless it is one of set.
void orDefault(std::string& v, std::initializer_list<std::string_view> set, std::string_view def) {
  if (!oneOf(v, set)) v = def;
}

// Falls back to def instead of the nearest bound: port 65536 becomes the default port, not 65535.
void resetOutside(std::int64_t& v, std::int64_t lo, std::int64_t hi, std::int64_t def) {
  if (v < lo || v > hi) v = def;
}

// zeroOrClamp: 0 takes the default, anything else is clamped to [lo, hi].
void zeroOrClamp(std::int64_t& v, std::int64_t def, std::int64_t lo, std::int64_t hi) {
  v = v == 0 ? def : std::clamp(v, lo, hi);
}

// tidy trims s and keeps its first max code points. The cut can leave
// white space at the end, so it is trimmed once more; otherwise a second
// normalisation would change the text again.
std::string tidy(std::string_view s, std::size_t max) { return std::string(trimSpace(cutRunes(trimSpace(s), max))); }

// Keeps the input order and the first of equal values. Own presets beyond MaxOwnPresets are
// skipped, yet the loop goes on, so a built-in value later in the list still gets in. With nothing
// left, def is returned.
std::vector<std::int64_t> normalizePresets(const List<std::int64_t>& in, const std::vector<std::int64_t>& def) {
  std::vector<std::int64_t> out;
  int own = 0;
  for (std::int64_t v : in.value_or(std::vector<std::int64_t>{})) {
    // Duplicates go before the count, so a repeated own value does not use up a second place.
    if (v < 1 || v > 600 || std::find(out.begin(), out.end(), v) != out.end()) continue;
    if (!builtin(v)) {
      if (own >= MaxOwnPresets) continue;
      ++own;
    }
    out.push_back(v);
  }
  return out.empty() ? def : out;
}

// normalizeNames runs after the presets are normalised: a name stays only
// for an own preset that is still in the list.
std::map<std::string, std::string> normalizeNames(const Delay& d) {
  std::map<std::string, std::string> out;
  if (!d.names) return out;
  for (const auto& entry : *d.names) {
    const std::string& key = entry.first;
    std::string name = tidy(entry.second, MaxPresetName);
    if (name.empty()) continue;
    // Keys are compared as text with the decimal form, so "045" does not name preset 45. d.presets
    // must hold a list here.
    auto preset = std::find_if(d.presets->begin(), d.presets->end(),
                               [&key](std::int64_t p) { return key == std::to_string(p); });
    if (preset != d.presets->end() && !builtin(*preset)) out.emplace(key, std::move(name));
  }
  return out;
}

bool accentOK(std::string_view a) {
  // The exact length is tested first, which keeps a[0] valid for an empty text and turns away a
  // trailing line break.
  if (a.size() != 7 || a[0] != '#') return false;
  return std::all_of(a.begin() + 1, a.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

void normalizeRules(GameRules& r) {
  orDefault(r.mode, {"off", "auto", "hint"}, "off");
  for (std::string* action : {&r.onLive, &r.onWarmup, &r.onHalftime, &r.onGameOver, &r.onMenu}) {
    orDefault(*action, {"on", "off", "keep"}, "keep");
  }
  // 0 is a value of its own and stays; -4 becomes 1, not 0.
  if (r.seconds != 0) r.seconds = std::clamp<std::int64_t>(r.seconds, 1, 600);
  r.offGraceSeconds = std::clamp<std::int64_t>(r.offGraceSeconds, 0, 600);
  if (r.token.empty()) r.token = randomToken();
}

}  // namespace

void Normalize(Config& c) {
  const Config def = Default();
  if (c.version == 0) c.version = 1;

  resetOutside(c.network.rtmpPort, 1, 65535, def.network.rtmpPort);
  resetOutside(c.network.httpPort, 1, 65535, def.network.httpPort);

  Delay& d = c.delay;
  zeroOrClamp(d.seconds, def.delay.seconds, 1, 600);
  d.presets = normalizePresets(d.presets, *def.delay.presets);
  d.names = normalizeNames(d);
  orDefault(d.strategy, {"standby", "eco"}, def.delay.strategy);
  zeroOrClamp(d.standbySeconds, def.delay.standbySeconds, 30, 600);
  if (d.memoryMB < 256) d.memoryMB = def.delay.memoryMB;

  if (c.twitch.ingest.empty()) c.twitch.ingest = def.twitch.ingest;
  zeroOrClamp(c.clip.seconds, def.clip.seconds, 5, 600);
  // Only an absent list is filled; an empty one stays empty.
  if (!c.routes) c.routes = def.routes;

  Overlay& o = c.overlay;
  orDefault(o.look, {"stone", "ghost", "ember", "tactical", "obsidian", "frost"}, def.overlay.look);
  orDefault(o.position, {"top-left", "top-center", "top-right", "bottom-left", "bottom-center", "bottom-right"},
            def.overlay.position);
  orDefault(o.badgeSize, {"s", "m", "l"}, def.overlay.badgeSize);
  orDefault(o.popupSize, {"s", "m", "l"}, def.overlay.popupSize);
  if (!accentOK(o.accent)) o.accent = def.overlay.accent;
  // By now the accent is valid, so only a to f can change: #12ab34 becomes #12AB34.
  std::transform(o.accent.begin(), o.accent.end(), o.accent.begin(),
                 [](char ch) { return ch >= 'a' && ch <= 'z' ? char(ch - 'a' + 'A') : ch; });
  o.corners = std::clamp<std::int64_t>(o.corners, 0, 100);
  o.subtext = tidy(o.subtext, 32);

  orDefault(c.app.updateMode, {"notify", "off"}, def.app.updateMode);
  orDefault(c.app.workflow, {"obs", "streamlabs", "multistream"}, def.app.workflow);
  orDefault(c.app.language, {"", "de", "en", "pl"}, "");

  Automation& a = c.automation;
  for (std::string_view game : Games) normalizeRules(*a.Rules(game));
  if (std::find(Games.begin(), Games.end(), a.game) == Games.end()) a.game = def.automation.game;
  orDefault(a.recover.mode, {"off", "auto", "hint"}, def.automation.recover.mode);
  if (a.obs.host.empty()) a.obs.host = def.automation.obs.host;
  resetOutside(a.obs.port, 1, 65535, def.automation.obs.port);

  if (c.api.token.empty()) c.api.token = randomToken();
}

}  // namespace config
