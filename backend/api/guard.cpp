#include "api/guard.h"

#include "api/path.h"
#include "common/origins.h"
#include "common/secret.h"

#include <algorithm>
#include <array>
#include <string>

namespace api {
namespace {

constexpr std::array<std::string_view, 3> loopbackHosts = {"127.0.0.1", "localhost", "::1"};

}  // namespace

bool trustedOrigin(std::string_view origin, std::int64_t port) {
  for (auto o : common::ShellOrigins)
    if (origin == o) return true;
  std::string p = std::to_string(port);
  return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}

bool hasToken(const Request& r, std::string_view apiToken) {
  if (apiToken.empty()) return false;
  if (const std::string* h = r.Header("X-Zentu-Token"); h && common::TokenEqual(*h, apiToken)) return true;
  auto q = r.Query("token");
  return q && common::TokenEqual(*q, apiToken);
}

bool guard(const Request& r, const config::Config& cfg, Response& w) {
  HostPort host = splitHost(r.Host);
  if (std::find(loopbackHosts.begin(), loopbackHosts.end(), host.host) == loopbackHosts.end()) {
    writePlain(w, 403, "forbidden host");
    return false;
  }
  const std::int64_t port = host.port.value_or(cfg.network.httpPort);
  const std::string* origin = r.Header("Origin");
  const bool trusted = origin && trustedOrigin(*origin, port);
  if (trusted) {
    w.Set("Access-Control-Allow-Origin", *origin);
    w.Set("Access-Control-Allow-Methods", "GET, POST, PATCH, OPTIONS");
    w.Set("Access-Control-Allow-Headers", "Content-Type, X-Zentu-Token");
    w.Set("Access-Control-Max-Age", "600");
    w.Add("Vary", "Origin");
  }
  if (r.Method == "OPTIONS") {
    if (trusted) {
      w.Status = 204;
    } else {
      writePlain(w, 403, "forbidden origin");
    }
    return false;
  }
  const bool read = r.Method == "GET" || r.Method == "HEAD";
  if ((read && !r.Path.starts_with("/api/v1/live")) || !origin || trusted || hasToken(r, cfg.api.token)) {
    w.Set("X-Content-Type-Options", "nosniff");
    return true;
  }
  writePlain(w, 403, "forbidden origin");
  return false;
}

}  // namespace api
