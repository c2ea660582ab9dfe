#include "api/guard.h"
#include "api/testing/server.h"
#include "web/tree.h"

#include <gtest/gtest.h>

namespace api {
namespace {

Handler tagged(std::string) { return notImplemented; }

TEST(Router, ControlTable) {
  Router r = testing::Table(web::Embedded());
  struct {
    const char* method;
    const char* path;
    const char* query;
    Match::Kind kind;
    const char* pattern;   // Found
    const char* extra;     // Allow or Location
  } cases[] = {
      {"GET", "/api/v1/state", "", Match::Found, "/api/v1/state", ""},
      {"HEAD", "/api/v1/state", "", Match::Found, "/api/v1/state", ""},
      {"PATCH", "/api/v1/config", "", Match::Found, "/api/v1/config", ""},
      {"DELETE", "/api/v1/config", "", Match::MethodNotAllowed, "", "GET, HEAD, PATCH"},
      {"GET", "/api/v1/games/cs2/install", "", Match::MethodNotAllowed, "", "POST"},
      {"POST", "/api/v1/state", "", Match::MethodNotAllowed, "", "GET, HEAD"},
      {"GET", "/api/v1/logs/app.log", "", Match::Found, "/api/v1/logs/{name}", ""},
      {"GET", "/api/v1/logs/", "", Match::NotFound, "", ""},
      {"GET", "/api/v1/logs/a/b", "", Match::NotFound, "", ""},
      {"GET", "/app", "", Match::Redirect, "", "/app/"},
      {"GET", "/app", "view=dock", Match::Redirect, "", "/app/?view=dock"},
      {"POST", "/app", "", Match::NotFound, "", ""},
      {"GET", "/app/", "", Match::Found, "/app/", ""},
      {"GET", "/app/js/main.js", "", Match::Found, "/app/", ""},
      {"GET", "/overlay", "", Match::Found, "/overlay", ""},
      {"GET", "/overlay/", "", Match::Found, "/overlay/", ""},
      {"GET", "/", "", Match::Found, "/{$}", ""},
      {"GET", "/nothing", "", Match::NotFound, "", ""},
      {"GET", "/a/../api/v1/state", "x=1", Match::Redirect, "", "/api/v1/state?x=1"},
      {"POST", "/api/v1/./live", "", Match::Redirect, "", "/api/v1/live"},
      {"GET", "//evil.example/", "", Match::Redirect, "", "/evil.example/"},
      {"GET", "/api/v1/state/", "", Match::NotFound, "", ""},
      {"GET", "/a b/../c\r\n", "", Match::Redirect, "", "/c%0D%0A"},
      {"GET", "/app", "a=b c\r\n#", Match::Redirect, "", "/app/?a=b%20c%0D%0A%23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Match m = r.Find(c.method, c.path, c.query);
    EXPECT_EQ(m.kind, c.kind);
    if (c.kind == Match::Found) {
      ASSERT_TRUE(m.route);
      EXPECT_EQ(m.route->pattern, c.pattern);
    }
    if (c.kind == Match::MethodNotAllowed) {
      EXPECT_EQ(m.allow, c.extra);
    }
    if (c.kind == Match::Redirect) {
      EXPECT_EQ(m.location, c.extra);
    }
  }
}

TEST(Router, ParamsAndLimits) {
  Router r = testing::Table();
  Match m = r.Find("POST", "/api/v1/games/dota2/install", "");
  ASSERT_EQ(m.kind, Match::Found);
  EXPECT_EQ(m.params.at("game"), "dota2");
  EXPECT_EQ(m.route->bodyLimit, NoBody);
  m = r.Find("POST", "/api/v1/gsi/cs2", "");
  ASSERT_EQ(m.kind, Match::Found);
  EXPECT_EQ(m.params.at("game"), "cs2");
  EXPECT_EQ(m.route->bodyLimit, 256u * 1024);
  EXPECT_EQ(r.Find("PATCH", "/api/v1/config", "").route->bodyLimit, DefaultBodyLimit);
}

TEST(Router, MoreSpecificPatternWins) {
  Router r;
  r.Add("GET", "/files/", tagged("tree"));
  r.Add("GET", "/files/{name}", tagged("one"));
  r.Add("GET", "/files/readme", tagged("readme"));
  EXPECT_EQ(r.Find("GET", "/files/readme", "").route->pattern, "/files/readme");
  EXPECT_EQ(r.Find("GET", "/files/other", "").route->pattern, "/files/{name}");
  EXPECT_EQ(r.Find("GET", "/files/a/b", "").route->pattern, "/files/");
  EXPECT_EQ(r.Find("GET", "/files/", "").route->pattern, "/files/");
}

TEST(Guard, TokenCompare) {
  Request r;
  r.Headers.push_back({"x-zentu-token", ""});
  r.RawQuery = "token=";
  EXPECT_FALSE(hasToken(r, ""));  // an empty api.token never matches
  r.Headers = {{"X-Zentu-Token", "wrong"}};
  r.RawQuery = "token=secret";
  EXPECT_TRUE(hasToken(r, "secret"));  // the query may match when the header does not
  r.RawQuery = "";
  EXPECT_FALSE(hasToken(r, "secret"));
}

TEST(ReadJSON, FirstValueAndFailures) {
  struct {
    std::string body;
    BodyStatus state;
    bool ok;
    const char* detail;
  } cases[] = {
      {R"({"seconds": 40} trailing junk)", BodyStatus::Read, true, ""},
      {R"(  {"a": "}{\"]"} {)", BodyStatus::Read, true, ""},
      {"[1, [2]] x", BodyStatus::Read, true, ""},
      {"12 13", BodyStatus::Read, true, ""},
      {"", BodyStatus::Read, false, "EOF"},
      {"  \n", BodyStatus::Read, false, "EOF"},
      {"{\"a\": ", BodyStatus::Read, false, nullptr},
      {"{}", BodyStatus::TooLarge, false, "http: request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Request r;
    r.BodyState = c.state;
    r.Body = c.body;
    Response w;
    bool ok = readJSON(w, r, [](const nlohmann::ordered_json&) { return std::optional<common::JSONError>(); });
    EXPECT_EQ(ok, c.ok);
    if (c.ok) continue;
    EXPECT_EQ(w.Status, 400);
    EXPECT_EQ(*w.Get("Content-Type"), "application/json");
    EXPECT_EQ(*w.Get("Cache-Control"), "no-store");
    auto doc = nlohmann::ordered_json::parse(w.Body);
    EXPECT_EQ(doc["error"], "invalid_json");
    if (c.detail) {
      EXPECT_EQ(doc["detail"], c.detail);
    }
    EXPECT_EQ(w.Body.back(), '\n');
  }
  Request r;
  r.BodyState = BodyStatus::Read;
  r.Body = "{\"x\":1}";
  Response w;
  bool x = false;
  EXPECT_FALSE(readJSON(w, r, [&](const nlohmann::ordered_json& v) { return common::ReadBool(*common::Member(v, "x"), x, "x"); }));
  EXPECT_EQ(w.Status, 400);
}

TEST(Answers, Conventions) {
  Response w;
  writeErr(w, 409, "clip_busy");
  EXPECT_EQ(w.Body, "{\"error\":\"clip_busy\"}\n");
  writeErr(w, 400, "invalid_json", "<bad> & co");
  EXPECT_EQ(w.Body, "{\"error\":\"invalid_json\",\"detail\":\"\\u003cbad\\u003e \\u0026 co\"}\n");
  Response p;
  writePlain(p, 404, "404 page not found");
  EXPECT_EQ(p.Body, "404 page not found\n");
  EXPECT_EQ(*p.Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*p.Get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace api
