// The protocol's messages and the service helpers, without a connection.
#include "common/json.h"
#include "obsws/internal.h"

#include <gtest/gtest.h>

namespace obsws {
namespace {

using internal::json;

json parse(std::string_view text) {
  json v;
  EXPECT_FALSE(common::ParseJSON(text, v)) << text;
  return v;
}

TEST(Auth, KnownAnswer) {
  EXPECT_EQ(internal::AuthString("supersecretpassword", "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=",
                                 "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
            "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
}

TEST(Messages, IdentifyAndRequestShapes) {
  EXPECT_EQ(internal::IdentifyMessage(std::nullopt), R"({"op":1,"d":{"rpcVersion":1,"eventSubscriptions":0}})");
  EXPECT_EQ(internal::IdentifyMessage("abc"),
            R"({"op":1,"d":{"rpcVersion":1,"authentication":"abc","eventSubscriptions":0}})");
  EXPECT_EQ(internal::RequestMessage("GetVersion", "1", std::nullopt),
            R"({"op":6,"d":{"requestType":"GetVersion","requestId":"1"}})");
  EXPECT_EQ(internal::RequestMessage("GetInputSettings", "7", json{{"inputName", "a"}}),
            R"({"op":6,"d":{"requestType":"GetInputSettings","requestId":"7","requestData":{"inputName":"a"}}})");
}

// A message that is not a Hello of OBS's shape gives "no hello"; a Hello
// whose fields have the wrong types asks for no password.
TEST(Messages, Hello) {
  struct Case {
    const char* name;
    const char* msg;
    bool hello;
    bool auth;
    const char* version;
  } cases[] = {
      {"plain", R"({"op":0,"d":{"obsWebSocketVersion":"5.1.0","rpcVersion":1}})", true, false, "5.1.0"},
      {"with auth", R"({"op":0,"d":{"obsWebSocketVersion":"5.1.0","rpcVersion":1,"authentication":{"challenge":"c","salt":"s"}}})",
       true, true, "5.1.0"},
      {"keys in other case", R"({"OP":0,"D":{"ObsWebSocketVersion":"5.1.0","Authentication":{"Challenge":"c","Salt":"s"}}})",
       true, true, "5.1.0"},
      {"version not text", R"({"op":0,"d":{"obsWebSocketVersion":5,"authentication":{"challenge":"c","salt":"s"}}})",
       true, false, ""},
      {"authentication not an object", R"({"op":0,"d":{"obsWebSocketVersion":"5.1.0","authentication":"x"}})", true,
       false, ""},
      {"not JSON", "hello", false, false, ""},
      {"op 2 first", R"({"op":2,"d":{"negotiatedRpcVersion":1}})", false, false, ""},
      {"d not an object", R"({"op":0,"d":[1]})", false, false, ""},
      {"no d", R"({"op":0})", false, false, ""},
      {"op not an integer", R"({"op":0.5,"d":{}})", false, false, ""},
      {"an array", R"([0])", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internal::Envelope env;
    internal::Hello h;
    bool hello = !internal::DecodeEnvelope(c.msg, env) && env.Op == 0 && internal::DecodeHello(env.D, h);
    EXPECT_EQ(hello, c.hello);
    if (!hello) continue;
    EXPECT_EQ(h.HasAuth, c.auth);
    EXPECT_EQ(h.WebSocketVersion, c.version);
    if (c.auth) {
      EXPECT_EQ(h.Challenge, "c");
      EXPECT_EQ(h.Salt, "s");
    }
  }
}

// What the reader does with each message after identifying.
TEST(Messages, ReaderRouting) {
  using K = internal::Routed;
  struct Case {
    const char* name;
    std::string msg;
    K::Kinds kind;
    const char* id;
  } cases[] = {
      {"reply", R"({"op":7,"d":{"requestId":"3","requestStatus":{"result":true,"code":100}}})", K::Reply, "3"},
      {"event", R"({"op":5,"d":{"eventType":"X"}})", K::Ignore, ""},
      {"identified again", R"({"op":2,"d":{}})", K::Ignore, ""},
      {"no op", R"({"d":{"requestId":"3"}})", K::Ignore, ""},
      {"id not text", R"({"op":7,"d":{"requestId":3}})", K::Reply, ""},
      {"d not an object", R"({"op":7,"d":"x"})", K::Reply, ""},
      {"not JSON", "{", K::End, ""},
      {"not an object", "7", K::End, ""},
      {"op a float", R"({"op":7.0,"d":{}})", K::End, ""},
      {"op a text", R"({"op":"7","d":{}})", K::End, ""},
      {"trailing bytes", R"({"op":7,"d":{}} x)", K::End, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internal::Routed r = internal::RouteMessage(c.msg);
    EXPECT_EQ(r.Kind, c.kind);
    EXPECT_EQ(r.ID, c.id);
    if (c.kind == K::End) {
      EXPECT_TRUE(r.Err.Is(ErrDecode));
    }
  }
}

TEST(Messages, Responses) {
  struct Case {
    const char* name;
    const char* d;
    const char* err;  // empty: success
    const char* data;
  } cases[] = {
      {"success with data", R"({"requestStatus":{"result":true,"code":100},"responseData":{"a":1}})", "", R"({"a":1})"},
      {"success without data", R"({"requestStatus":{"result":true,"code":100}})", "", "null"},
      {"failure", R"({"requestStatus":{"result":false,"code":500,"comment":"busy"}})", "OBS StartStream failed (500): busy", ""},
      {"failure without comment", R"({"requestStatus":{"result":false,"code":501}})", "OBS StartStream failed (501): ", ""},
      {"no status", R"({})", "OBS StartStream failed (0): ", ""},
      {"status not an object", R"({"requestStatus":"ok"})",
       "json: cannot unmarshal string into requestStatus of type object", ""},
      {"result not a bool", R"({"requestStatus":{"result":1,"code":100}})",
       "json: cannot unmarshal number 1 into requestStatus.result of type bool", ""},
      {"d not an object", R"(5)", "json: cannot unmarshal number 5 into d of type object", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internal::Response r;
    Error err = internal::DecodeResponse(parse(c.d), r);
    json data;
    if (!err) std::tie(data, err) = internal::Result("StartStream", r);
    EXPECT_EQ(err.Message(), c.err);
    if (!*c.err) {
      EXPECT_EQ(common::WriteJSON(data, -1), c.data);
    }
  }
  internal::Response r;
  ASSERT_FALSE(internal::DecodeResponse(parse(R"({"requestStatus":{"result":false,"code":605}})"), r));
  Error err = internal::Result("CreateInput", r).second;
  EXPECT_EQ(RequestCode(err), 605);
  EXPECT_EQ(RequestCode(Error(ErrClosed)), std::nullopt);
  EXPECT_EQ(RequestCode(Error()), std::nullopt);
  // Code 0 is still a failure.
  ASSERT_FALSE(internal::DecodeResponse(parse(R"({"requestStatus":{"result":false,"code":0}})"), r));
  EXPECT_TRUE(internal::Result("X", r).second);
}

TEST(Messages, ResponseData) {
  bool b = true;
  EXPECT_FALSE(internal::DecodeBool(parse(R"({"outputActive":false})"), "outputActive", b));
  EXPECT_FALSE(b);
  EXPECT_TRUE(internal::DecodeBool(parse(R"({"outputActive":"yes"})"), "outputActive", b).Is(ErrDecode));
  EXPECT_TRUE(internal::DecodeBool(json(), "outputActive", b).Is(ErrDecode));

  std::vector<Input> in;
  ASSERT_FALSE(internal::DecodeInputs(
      parse(R"({"inputs":[{"inputName":"a","inputKind":"browser_source","unversionedInputKind":"browser_source"}]})"),
      in));
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].Name, "a");
  EXPECT_EQ(in[0].Kind, "browser_source");
  EXPECT_TRUE(internal::DecodeInputs(parse(R"({"inputs":{}})"), in).Is(ErrDecode));
  EXPECT_TRUE(internal::DecodeInputs(parse(R"({"inputs":[5]})"), in).Is(ErrDecode));

  EXPECT_EQ(internal::DecodeInputURL(parse(R"({"inputSettings":{"url":"http://x"}})")), "http://x");
  EXPECT_EQ(internal::DecodeInputURL(parse(R"({"inputSettings":{}})")), "");
  EXPECT_EQ(internal::DecodeInputURL(parse(R"({"inputSettings":{"url":5}})")), std::nullopt);
  EXPECT_EQ(internal::DecodeInputURL(parse(R"({"inputSettings":[]})")), std::nullopt);

  StreamService s;
  ASSERT_FALSE(DecodeStreamService(
      parse(R"({"streamServiceType":"rtmp_custom","streamServiceSettings":{"server":"a","b":{"z":1,"y":2},"server":"b"}})"),
      s));
  EXPECT_EQ(s.Type, "rtmp_custom");
  EXPECT_EQ(common::WriteJSON(s.Settings, -1), R"({"b":{"y":2,"z":1},"server":"b"})");
  EXPECT_TRUE(DecodeStreamService(parse(R"({"streamServiceSettings":[]})"), s).Is(ErrDecode));
  EXPECT_TRUE(DecodeStreamService(parse(R"({"streamServiceType":1})"), s).Is(ErrDecode));
  ASSERT_FALSE(DecodeStreamService(parse(R"({"streamServiceType":"x","streamServiceSettings":null})"), s));
  EXPECT_EQ(common::WriteJSON(s.Settings, -1), "{}");
}

TEST(Service, Helpers) {
  StreamService s{"rtmp_common", parse(R"({"service":"Twitch","server":"auto","key":"  \t"})")};
  EXPECT_EQ(ServiceName(s), "Twitch");
  EXPECT_EQ(ServiceServer(s), "auto");
  EXPECT_FALSE(ServiceHasKey(s));
  s.Settings = parse(R"({"service":7,"key":" k "})");
  EXPECT_EQ(ServiceName(s), "");
  EXPECT_EQ(ServiceServer(s), "");
  EXPECT_TRUE(ServiceHasKey(s));
}

TEST(Service, PointService) {
  const std::string local = "rtmp://127.0.0.1:1935/twitch";
  struct Case {
    const char* name;
    const char* type;
    const char* settings;
    const char* wantType;
    const char* wantSettings;
  } cases[] = {
      {"common keeps its type", "rtmp_common", R"({"service":"Twitch","server":"auto","key":"k"})", "rtmp_common",
       R"({"key":"k","server":"rtmp://127.0.0.1:1935/twitch","service":"Twitch","using_custom_server":true})"},
      {"custom keeps use_auth", "rtmp_custom", R"({"server":"rtmp://x/app","use_auth":true,"username":"u"})",
       "rtmp_custom", R"({"server":"rtmp://127.0.0.1:1935/twitch","use_auth":true,"username":"u"})"},
      {"custom gains use_auth", "rtmp_custom", R"({"server":"rtmp://x/app","key":"k"})", "rtmp_custom",
       R"({"key":"k","server":"rtmp://127.0.0.1:1935/twitch","use_auth":false})"},
      {"another type turns custom", "whip_custom", R"({"server":"https://x/whip","bearer_token":"t"})", "rtmp_custom",
       R"({"bearer_token":"t","server":"rtmp://127.0.0.1:1935/twitch","use_auth":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamService out = PointService({c.type, parse(c.settings)}, local);
    EXPECT_EQ(out.Type, c.wantType);
    EXPECT_EQ(common::WriteJSON(out.Settings, -1), c.wantSettings);
  }
}

TEST(Canonical, SortsEveryLevelAndTheLaterKeyWins) {
  json v = parse(R"({"b":[{"y":1,"x":2}],"a":1,"a":2,"c":{"k":1,"k":{"z":0,"m":1}}})");
  EXPECT_EQ(common::WriteJSON(internal::Canonical(v), -1), R"({"a":2,"b":[{"x":2,"y":1}],"c":{"k":{"m":1,"z":0}}})");
}

}  // namespace
}  // namespace obsws
