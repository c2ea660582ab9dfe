// The access guard in front of the route table. It refuses requests
// addressed to any host but the loopback names, refuses state-changing
// requests (and the live socket) from foreign web pages unless they carry
// the API token, and answers the preflight of the trusted pages.
#pragma once

#include "api/handler.h"
#include "config/config.h"

#include <cstdint>
#include <string_view>

namespace api {

// trustedOrigin: the shell's page origins, or http://127.0.0.1:<port> and
// http://localhost:<port>, compared byte for byte.
bool trustedOrigin(std::string_view origin, std::int64_t port);

// hasToken: apiToken is not empty and equals the X-Zentu-Token header, or
// else the "token" query parameter.
bool hasToken(const Request& r, std::string_view apiToken);

// guard checks r against the current settings. It returns true when the
// request goes on to the route table (w then holds the CORS headers of a
// trusted origin and nosniff); otherwise w holds the whole answer.
bool guard(const Request& r, const config::Config& cfg, Response& w);

}  // namespace api
