// Request targets, Host and Origin values come straight from the network.
// Input: one byte choosing the method, then target, Host and Origin
// separated by line breaks. Splitting, decoding, cleaning, routing and Host
// parsing must never crash; cleaning is idempotent; redirects stay on this
// host; and no target that decodes to the live socket's path reaches it for
// an untrusted origin without the token.
#include "api/api.h"
#include "api/guard.h"
#include "api/path.h"
#include "api/router.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view Token = "fuzz-token-fuzz-token-fuzz-token";

const api::Router& table() {
  static const api::Router r = [] {
    api::Router t;
    api::routes(t, api::Options{});
    return t;
  }();
  return r;
}

void check(bool ok) {
  if (!ok) std::abort();
}

std::string_view nextLine(std::string_view& in) {
  auto nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::array<std::string_view, 6> methods = {"GET", "HEAD", "POST", "PATCH", "OPTIONS", "DELETE"};
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view method = methods[data[0] % methods.size()];
  const std::string_view target = nextLine(in);
  const std::string_view host = nextLine(in);
  const std::string_view origin = nextLine(in);

  api::HostPort hp = api::splitHost(host);
  check(hp.host.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
  (void)api::validHost(host);
  std::string_view json = api::firstJSONValue(in);
  check(json.data() == in.data() && json.size() <= in.size());

  auto t = api::splitTarget(target);
  if (!t) return 0;
  api::Request r;
  r.Method = std::string(method);
  r.Host = t->authority ? *t->authority : std::string(host);
  if (!api::percentDecode(t->rawPath, r.Path)) return 0;
  r.RawQuery = t->rawQuery;

  const std::string clean = api::cleanPath(r.Path);
  check(api::cleanPath(clean) == clean);
  check(clean.front() == '/' && clean.find("//") == std::string::npos && clean.find("/./") == std::string::npos &&
        clean.find("/../") == std::string::npos);
  const std::string escaped = api::escapePath(clean);
  check(escaped.find_first_of(" \r\n?#") == std::string::npos);

  api::Match m = table().Find(method, r.Path, r.RawQuery);
  if (m.kind == api::Match::Redirect) check(m.location.front() == '/' && m.location.rfind("//", 0) != 0 &&
                                            m.location.find_first_of("\r\n") == std::string::npos);

  // The guard with an untrusted origin and no token in the header.
  config::Config cfg;
  cfg.api.token = std::string(Token);
  cfg.network.httpPort = 3333;
  r.Headers.push_back({"Origin", std::string(origin)});
  if (api::trustedOrigin(origin, api::splitHost(r.Host).port.value_or(3333)) || api::hasToken(r, Token)) return 0;
  api::Response w;
  if (api::guard(r, cfg, w) && m.kind == api::Match::Found) check(m.route->pattern != "/api/v1/live");
  return 0;
}
