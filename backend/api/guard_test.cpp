// The access guard, played over raw sockets against the real route table:
// every request that passes reaches its handler, which answers 200 with a
// JSON body, or 501 where the handler is not written yet.
#include "api/testing/server.h"

#include <gtest/gtest.h>

namespace api {
namespace {

using testing::Token;

struct Row {
  const char* method;
  const char* target;
  const char* host;
  const char* origin;  // nullptr: no Origin header
  const char* token;   // nullptr: no X-Zentu-Token header
  int status;
  const char* body;  // plain-text refusal; nullptr for any other answer
  bool cors;
};

constexpr const char* Evil = "http://evil.example";
constexpr const char* Dev = "http://localhost:5173";
constexpr const char* Local = "http://127.0.0.1:3333";
constexpr const char* FH = "forbidden host";
constexpr const char* FO = "forbidden origin";

const Row rows[] = {
    // Loopback host names pass, with and without a port.
    {"GET", "/api/v1/state", "127.0.0.1", nullptr, nullptr, 200, nullptr, false},
    {"GET", "/api/v1/state", "127.0.0.1:3333", nullptr, nullptr, 200, nullptr, false},
    {"GET", "/api/v1/state", "localhost", nullptr, nullptr, 200, nullptr, false},
    {"GET", "/api/v1/state", "localhost:3333", nullptr, nullptr, 200, nullptr, false},
    {"GET", "/api/v1/state", "LOCALHOST", nullptr, nullptr, 200, nullptr, false},
    {"GET", "/api/v1/state", "LOCALHOST:3333", nullptr, nullptr, 200, nullptr, false},
    {"GET", "/api/v1/state", "[::1]", nullptr, nullptr, 200, nullptr, false},
    {"GET", "/api/v1/state", "[::1]:3333", nullptr, nullptr, 200, nullptr, false},
    {"GET", "/api/v1/state", "::1", nullptr, nullptr, 200, nullptr, false},
    // Any other name is refused, reads too.
    {"GET", "/api/v1/state", "192.168.1.10", nullptr, nullptr, 403, FH, false},
    {"GET", "/api/v1/state", "192.168.1.10:3333", nullptr, nullptr, 403, FH, false},
    {"GET", "/api/v1/state", "evil.example", nullptr, nullptr, 403, FH, false},
    {"GET", "/api/v1/state", "localhost.", nullptr, nullptr, 403, FH, false},
    {"GET", "/api/v1/state", "127.0.0.2", nullptr, nullptr, 403, FH, false},
    {"GET", "/api/v1/state", "0.0.0.0:3333", nullptr, nullptr, 403, FH, false},
    {"GET", "/api/v1/state", "localhost.evil.example", nullptr, nullptr, 403, FH, false},
    {"POST", "/api/v1/stream/cut", "evil.example", nullptr, nullptr, 403, FH, false},
    {"OPTIONS", "/api/v1/delay", "evil.example:3333", "zentu://localhost", nullptr, 403, FH, false},
    // An absolute target's authority is the host.
    {"GET", "http://evil.example/api/v1/state", "127.0.0.1", nullptr, nullptr, 403, FH, false},
    {"GET", "http://localhost:3333/api/v1/state", "evil.example", nullptr, nullptr, 200, nullptr, false},
    // Reads pass from anywhere, except the live socket.
    {"GET", "/api/v1/state", "127.0.0.1", Evil, nullptr, 200, nullptr, false},
    {"HEAD", "/api/v1/state", "127.0.0.1", Evil, nullptr, 200, nullptr, false},
    // Past the guard a plain GET is no WebSocket handshake: 400.
    {"GET", "/api/v1/live", "127.0.0.1", nullptr, nullptr, 400, nullptr, false},
    {"GET", "/api/v1/live", "127.0.0.1", Evil, nullptr, 403, FO, false},
    {"GET", "/api/v1/live", "127.0.0.1", "null", nullptr, 403, FO, false},
    {"GET", "/api/v1/%6Cive", "127.0.0.1", Evil, nullptr, 403, FO, false},
    {"GET", "/api/v1/./live", "127.0.0.1", Evil, nullptr, 301, nullptr, false},  // redirected, never upgraded
    {"GET", "/api/v1/livex", "127.0.0.1", Evil, nullptr, 403, FO, false},
    {"GET", "/api/v1/live", "127.0.0.1:3333", Local, nullptr, 400, nullptr, false},  // a handshake answer: no CORS
    {"GET", "/api/v1/live?token=0123456789abcdef0123456789abcdef", "127.0.0.1", Evil, nullptr, 400, nullptr, false},
    // The quick routes are reads for the guard; they check the token themselves.
    {"GET", "/api/v1/quick/toggle", "127.0.0.1", Evil, nullptr, 401, nullptr, false},
    {"GET", "/api/v1/quick/toggle?token=0123456789abcdef0123456789abcdef", "127.0.0.1", Evil, nullptr, 200, nullptr,
     false},
    // State-changing requests.
    {"POST", "/api/v1/stream/cut", "127.0.0.1", nullptr, nullptr, 200, nullptr, false},
    {"POST", "/api/v1/stream/cut", "127.0.0.1:3333", Local, nullptr, 200, nullptr, true},
    {"POST", "/api/v1/stream/cut", "localhost:3333", "http://localhost:3333", nullptr, 200, nullptr, true},
    {"POST", "/api/v1/stream/cut", "127.0.0.1", "zentu://localhost", nullptr, 200, nullptr, true},
    {"POST", "/api/v1/stream/cut", "127.0.0.1", "http://zentu.localhost", nullptr, 200, nullptr, true},
    {"POST", "/api/v1/stream/cut", "127.0.0.1", "https://zentu.localhost", nullptr, 200, nullptr, true},
    {"POST", "/api/v1/stream/cut", "127.0.0.1:3333", Dev, nullptr, 403, FO, false},
    {"POST", "/api/v1/stream/cut", "127.0.0.1:3333", Dev, Token, 200, nullptr, false},
    {"POST", "/api/v1/stream/cut?token=0123456789abcdef0123456789abcdef", "127.0.0.1", Dev, nullptr, 200, nullptr, false},
    {"POST", "/api/v1/stream/cut", "127.0.0.1", Dev, "0123456789ABCDEF0123456789ABCDEF", 403, FO, false},
    {"POST", "/api/v1/stream/cut", "127.0.0.1", Dev, "0123456789abcdef0123456789abcde", 403, FO, false},
    {"POST", "/api/v1/stream/cut?token=0123456789abcdef0123456789abcdef0", "127.0.0.1", Dev, nullptr, 403, FO, false},
    {"POST", "/api/v1/stream/cut", "127.0.0.1", "null", nullptr, 403, FO, false},
    {"PATCH", "/api/v1/config", "127.0.0.1", Evil, nullptr, 403, FO, false},
    // The trusted port is the Host's, else network.httpPort.
    {"POST", "/api/v1/stream/cut", "127.0.0.1:4000", "http://127.0.0.1:4000", nullptr, 200, nullptr, true},
    {"POST", "/api/v1/stream/cut", "127.0.0.1:4000", Local, nullptr, 403, FO, false},
    {"POST", "/api/v1/stream/cut", "127.0.0.1", Local, nullptr, 200, nullptr, true},
    {"POST", "/api/v1/stream/cut", "localhost", Local, nullptr, 200, nullptr, true},
    {"POST", "/api/v1/stream/cut", "127.0.0.1:3333", "http://127.0.0.1:3333/", nullptr, 403, FO, false},
    {"POST", "/api/v1/stream/cut", "127.0.0.1:3333", "HTTP://127.0.0.1:3333", nullptr, 403, FO, false},
    // Preflight.
    {"OPTIONS", "/api/v1/delay", "127.0.0.1", nullptr, nullptr, 403, FO, false},
    {"OPTIONS", "/api/v1/delay", "127.0.0.1", "zentu://localhost", nullptr, 204, nullptr, true},
    {"OPTIONS", "/api/v1/delay", "127.0.0.1:3333", Local, nullptr, 204, nullptr, true},
    {"OPTIONS", "/api/v1/delay", "127.0.0.1", Dev, Token, 403, FO, false},
    {"OPTIONS", "*", "127.0.0.1", "https://zentu.localhost", nullptr, 204, nullptr, true},
    // Past the guard, the route table answers.
    {"DELETE", "/api/v1/config", "127.0.0.1", nullptr, nullptr, 405, nullptr, false},
};

TEST(GuardTable, EveryRowOverTheWire) {
  testing::Harness h;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target + " Host=" + row.host +
                 " Origin=" + (row.origin ? row.origin : "-") + " Token=" + (row.token ? row.token : "-"));
    std::vector<std::string> extra;
    if (row.origin) extra.push_back(std::string("Origin: ") + row.origin);
    if (row.token) extra.push_back(std::string("X-Zentu-Token: ") + row.token);
    const bool head = std::string_view(row.method) == "HEAD";
    auto reply = testing::exchange(h.port(), testing::request(row.method, row.target, row.host, extra), head);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, row.status);
    if (row.body) {
      EXPECT_EQ(reply->body, std::string(row.body) + "\n");
      EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
    }
    if (row.status == 501 && !head) {
      EXPECT_EQ(reply->body, "{\"error\":\"not_implemented\"}\n");
    }
    if (row.status == 200 || row.status == 501) {
      EXPECT_EQ(reply->header("Content-Type"), "application/json");
      EXPECT_EQ(reply->header("Cache-Control"), "no-store");
    }
    // Every answer past the guard and every plain-text one is nosniff.
    if (row.status != 204) {
      EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff");
    }
    if (row.cors) {
      EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), row.origin);
      EXPECT_EQ(reply->header("Access-Control-Allow-Methods"), "GET, POST, PATCH, OPTIONS");
      EXPECT_EQ(reply->header("Access-Control-Allow-Headers"), "Content-Type, X-Zentu-Token");
      EXPECT_EQ(reply->header("Access-Control-Max-Age"), "600");
      EXPECT_EQ(reply->header("Vary"), "Origin");
    } else {
      EXPECT_FALSE(reply->has("Access-Control-Allow-Origin"));
    }
  }
}

// The guard reads the settings on every request: a new token counts at once.
TEST(GuardTable, ChangedTokenCountsForTheNextRequest) {
  testing::Harness h;
  auto post = [&](const char* token) {
    return testing::exchange(h.port(), testing::request("POST", "/api/v1/stream/cut", "127.0.0.1",
                                                        {std::string("Origin: ") + Dev, std::string("X-Zentu-Token: ") + token}));
  };
  EXPECT_EQ(post(Token)->status, 200);
  auto err = h.store().Update([](config::Config& c) -> std::optional<config::StoreError> {
    c.api.token = "fedcba9876543210fedcba9876543210";
    return std::nullopt;
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(post(Token)->status, 403);
  EXPECT_EQ(post("fedcba9876543210fedcba9876543210")->status, 200);
}

}  // namespace
}  // namespace api
