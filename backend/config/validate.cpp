/*
 * Checks a whole configuration document and reports the first broken rule, or nullopt when there
 * is none. Validate goes through ports, delay presets, routes, the Twitch ingest and hotkeys in
 * that fixed order, so a document with several faults gets the message of the earliest. Route
 * servers and the ingest share ValidateServerURL, whose error is wrapped to name the place while
 * its rule stays readable as the cause.
 */
#include "config/config.h"
#include "config/text.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <span>

namespace config {

namespace {

using common::Quote;

Error fail(Fault f, std::string message) { return Error{f, Fault::None, std::move(message)}; }

// wrap puts prefix in front of an inner error and keeps its rule as cause.
Error wrap(Fault f, const std::string& prefix, const Error& inner) {
  return Error{f, inner.fault, prefix + ": " + inner.message};
}

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// idOK matches ^[a-z0-9][a-z0-9-]{0,31}$ and refuses the reserved ids.
bool idOK(std::string_view id) {
  // The empty test must come first, since id[0] is read in the same condition.
  if (id.empty() || id.size() > 32 || !lowerOrDigit(id[0])) return false;
  if (!std::all_of(id.begin(), id.end(), [](char c) { return lowerOrDigit(c) || c == '-'; })) return false;
  return id != "live" && id != "app";
}

// hotkeyOK matches ^[A-Za-z0-9+]{0,48}$.
bool hotkeyOK(std::string_view k) {
  return k.size() <= 48 && std::all_of(k.begin(), k.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+';
         });
}

bool inRange(std::int64_t s) { return s >= 1 && s <= 600; }

// earlier holds the routes before r in the list, so of two routes with the same id the later one
// is reported.
std::optional<Error> validateRoute(const Route& r, std::span<const Route> earlier) {
  const std::string id = Quote(r.id);
  if (!idOK(r.id)) return fail(Fault::RouteID, "route id " + id + " must be 1-32 lowercase letters, digits or dashes");
  if (std::any_of(earlier.begin(), earlier.end(), [&r](const Route& e) { return e.id == r.id; })) {
    return fail(Fault::DuplicateRouteID, "duplicate route id " + id);
  }
  if (std::find(Platforms.begin(), Platforms.end(), r.platform) == Platforms.end()) {
    return fail(Fault::UnknownPlatform, "route " + id + ": unknown platform " + Quote(r.platform));
  }
  // Blankness is judged on the trimmed name but length on the name as given: a space followed by
  // 40 letters counts 41 and is refused.
  if (trimSpace(r.name).empty() || runeCount(r.name) > 40) {
    return fail(Fault::RouteName, "route " + id + ": name must be 1-40 characters");
  }
  // A server of blanks is not empty, so it is checked as a URL and fails on its scheme instead of
  // counting as missing.
  if (!r.server.empty()) {
    if (auto err = ValidateServerURL(r.server)) return wrap(Fault::RouteServer, "route " + id, *err);
  }
  if (r.enabled && r.server.empty() && r.platform != "twitch") {
    return fail(Fault::ServerRequired, "route " + id + ": server URL required");
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> Validate(const Config& c) {
  if (c.network.rtmpPort == c.network.httpPort) return fail(Fault::PortsEqual, "rtmpPort and httpPort must differ");
  for (std::int64_t p : c.delay.presets.value_or(std::vector<std::int64_t>{})) {
    if (!inRange(p)) return fail(Fault::PresetRange, "preset " + std::to_string(p) + "s out of range");
  }
  if (c.routes) {
    const std::vector<Route>& routes = *c.routes;
    for (std::size_t i = 0; i < routes.size(); ++i) {
      // The span covers the first i routes and is empty for the first one.
      if (auto err = validateRoute(routes[i], std::span(routes.data(), i))) return err;
    }
  }
  if (c.twitch.ingest != "auto") {
    if (auto err = ValidateServerURL(c.twitch.ingest)) return wrap(Fault::TwitchIngest, "twitch ingest", *err);
  }

  const Hotkeys& h = c.hotkeys;
  // Pointers into c avoid copying the keys. Their order decides which bad key is reported when
  // there are several.
  std::vector<const std::string*> keys = {&h.toggle, &h.enable, &h.live, &h.overlay, &h.clip, &h.cycle};
  if (h.presets) {
    for (const HotkeyPreset& p : *h.presets) keys.push_back(&p.key);
  }
  for (const std::string* k : keys) {
    if (!hotkeyOK(*k)) return fail(Fault::Hotkey, "invalid hotkey " + Quote(*k));
  }
  // Seconds get a second pass, so a bad key anywhere in the presets is reported before a bad
  // duration.
  if (h.presets) {
    for (const HotkeyPreset& p : *h.presets) {
      if (!inRange(p.seconds)) {
        return fail(Fault::HotkeyPresetRange, "hotkey preset " + std::to_string(p.seconds) + "s out of range");
      }
    }
  }
  return std::nullopt;
}

std::optional<Error> ValidateServerURL(std::string_view server) {
  // A reference without a scheme parses too, so that it gets the scheme
  // message rather than the generic one.
  auto u = boost::urls::parse_uri_reference(trimSpace(server));
  // Boost.URL 1.81 reads "h:99x/app" as port 99 and path "x/app"; after an
  // authority RFC 3986 allows only an empty path or one starting with "/".
  if (!u || (u->has_authority() && !u->encoded_path().empty() && !u->encoded_path().starts_with('/'))) {
    return fail(Fault::URLInvalid, "server URL is not a valid URL");
  }
  std::string scheme(u->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; });
  if (scheme != "rtmp" && scheme != "rtmps") {
    return fail(Fault::URLScheme, "server URL must start with rtmp:// or rtmps://");
  }
  if (u->encoded_host().empty()) return fail(Fault::URLNoHost, "server URL has no host");
  if (u->has_userinfo()) return fail(Fault::URLCredentials, "server URL must not contain credentials");
  return std::nullopt;
}

}  // namespace config
