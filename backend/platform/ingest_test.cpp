#include "platform/ingest_internal.h"

#include "common/json.h"
#include "common/testing/slowdown.h"
#include "platform/testing/tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace platform::internal {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(Ingests, Decode) {
  const std::string good =
      R"({"_total":4,"ingests":[)"
      R"({"_id":1,"availability":1,"default":false,"name":"EU: Frankfurt","url_template":"rtmp://fra05.example.net/app/{stream_key}"},)"
      R"({"_id":2,"availability":0,"name":"Off","url_template":"rtmp://off.example.net/app/{stream_key}"},)"
      R"({"_id":3,"availability":1,"name":"No key","url_template":"rtmp://nokey.example.net/app/"},)"
      R"({"_id":4,"availability":1,"name":"TLS","url_template":"rtmps://tls.example.net:443/app/{stream_key}"},)"
      R"({"_id":5,"availability":0.5,"name":"Port","url_template":"rtmp://[::1]:1936/{stream_key}"},)"
      R"({"_id":6,"availability":1,"name":"Bad","url_template":"rtmp://h:99x/app/{stream_key}"},)"
      R"(null,)"
      R"({"_id":7,"availability":-1,"name":"Neg","url_template":"rtmp://neg.example.net/app/{stream_key}"}]})";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::vector<TwitchIngest> want;
  };
  const Case cases[] = {
      {"good", good, true,
       {{"fra05", "EU: Frankfurt", "rtmp://fra05.example.net/app", 0}, {"::1", "Port", "rtmp://[::1]:1936", 0}}},
      {"no ingests member", R"({"x":1})", true, {}},
      {"ingests null", R"({"ingests":null})", true, {}},
      {"ingests an object", R"({"ingests":{}})", false, {}},
      {"name a number", R"({"ingests":[{"name":1,"availability":1,"url_template":"rtmp://a/{stream_key}"}]})", false, {}},
      {"availability a text", R"({"ingests":[{"availability":"1","url_template":"rtmp://a/{stream_key}"}]})", false, {}},
      {"_id a text", R"({"ingests":[{"_id":"x","availability":1,"url_template":"rtmp://a/{stream_key}"}]})", false, {}},
      {"entry a number", R"({"ingests":[3]})", false, {}},
      {"html", "<html><body>503 Service Unavailable</body></html>", false, {}},
      {"array document", "[]", false, {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<TwitchIngest> got = {{"keep", "", "", 0}};
    bool ok = DecodeIngests(c.body, got);
    EXPECT_EQ(ok, c.ok) << c.name;
    const std::vector<TwitchIngest> untouched = {{"keep", "", "", 0}};
    EXPECT_EQ(got, ok ? c.want : untouched) << c.name;
  }
}

TEST(Ingests, Fallback) {
  const auto& list = FallbackIngests();
  ASSERT_EQ(list.size(), 12u);
  const char* ids[] = {"fra", "ams", "cdg", "lhr", "waw", "sto", "iad", "ord", "sjc", "gru", "sin", "syd"};
  for (std::size_t i = 0; i < 12; i++) {
    EXPECT_EQ(list[i].ID, ids[i]);
    EXPECT_TRUE(list[i].Server.starts_with("rtmp://") && list[i].Server.ends_with("/app")) << list[i].Server;
    EXPECT_EQ(list[i].RTTMs, 0);
  }
  EXPECT_EQ(list[0].Name, "Europe: Germany, Frankfurt");
  EXPECT_EQ(list[11].Name, "Australia: Sydney");
  EXPECT_EQ(common::WriteJSON(ToJSON(list[5]), -1).find("rttMs"), std::string::npos);
  EXPECT_EQ(common::WriteJSON(ToJSON(TwitchIngest{"a", "A", "rtmp://a/app", 21}), -1),
            R"({"id":"a","name":"A","server":"rtmp://a/app","rttMs":21})");
}

TEST(Probe, RoundingAndOrder) {
  EXPECT_EQ(RTTMs(20400us), 21);
  EXPECT_EQ(RTTMs(20900us), 21);
  EXPECT_EQ(RTTMs(0ns), 1);
  EXPECT_EQ(RTTMs(999us), 1);
  std::vector<TwitchIngest> list = {{"a", "", "", 0},  {"b", "", "", 21}, {"c", "", "", 5},
                                    {"d", "", "", 0},  {"e", "", "", 21}, {"f", "", "", 3}};
  SortByRTT(list);
  std::string order;
  for (const auto& e : list) order += e.ID;
  EXPECT_EQ(order, "fcbead");
}

using reply = testing::Reply;

const std::string kList =
    R"({"ingests":[{"_id":1,"availability":1,"name":"Local","url_template":"rtmp://local.example/app/{stream_key}"}]})";
const std::vector<TwitchIngest> kListEntries = {{"local", "Local", "rtmp://local.example/app", 0}};

class Cache : public testing::HTTPSTest {
 protected:
  void SetUp() override {
    HTTPSTest::SetUp();
    if (HasFatalFailure()) return;
    cache_ = std::make_unique<IngestCache>(FetchOptions{"127.0.0.1", srv_->Port(), common::testing::Scaled(1000ms)}, [this] { return now_; });
  }

  // get runs n concurrent callers to the end.
  std::vector<std::vector<TwitchIngest>> get(int n = 1) {
    asio::io_context ioc;
    std::vector<std::vector<TwitchIngest>> out(n);
    for (int i = 0; i < n; i++) {
      asio::co_spawn(ioc, cache_->Get(), [&out, i](std::exception_ptr, std::vector<TwitchIngest> l) { out[i] = l; });
    }
    ioc.run_for(common::testing::Scaled(10s));
    return out;
  }

  std::unique_ptr<IngestCache> cache_;
  Clock::time_point now_ = Clock::time_point(1000h);
};

TEST_F(Cache, FetchesOncePerTwelveHours) {
  srv_->Set({200, kList});
  EXPECT_EQ(get()[0], kListEntries);
  now_ += 12h - 1s;
  EXPECT_EQ(get()[0], kListEntries);
  EXPECT_EQ(srv_->Requests(), 1);
  now_ += 1s;
  srv_->Set({503, "<html>down</html>"});
  EXPECT_EQ(get()[0], FallbackIngests()) << "a stale cache is not served when the fetch fails";
  EXPECT_EQ(srv_->Requests(), 2);
  srv_->Set({200, kList});
  EXPECT_EQ(get()[0], kListEntries) << "the failure was not cached";
  EXPECT_EQ(srv_->Requests(), 3);
}

TEST_F(Cache, BadAnswersGiveTheBuiltInList) {
  struct Case {
    const char* name;
    reply r;
  };
  const Case cases[] = {
      {"503 with html", {503, "<html><body>Service Unavailable</body></html>"}},
      {"2 MiB body", {200, R"({"ingests":[],"pad":")" + std::string(2 << 20, 'x') + R"("})"}},
      {"exactly one byte over the limit", {200, std::string(MaxListBytes + 1, ' ')}},
      {"ingests an object", {200, R"({"ingests":{}})"}},
      {"no entry left", {200, R"({"ingests":[{"availability":0,"url_template":"rtmp://a/{stream_key}"}]})"}},
      {"wrong types", {200, R"({"ingests":[{"name":["x"],"availability":1,"url_template":"rtmp://a/{stream_key}"}]})"}},
      {"silent server", {200, kList, 0ms, true}},
  };
  int requests = 0;
  for (const auto& c : cases) {
    srv_->Set(c.r);
    EXPECT_EQ(get()[0], FallbackIngests()) << c.name;
    EXPECT_EQ(srv_->Requests(), ++requests) << c.name << ": each call tries again";
  }
  srv_->Set({200, kList});
  EXPECT_EQ(get()[0], kListEntries);
}

TEST_F(Cache, UntrustedCertificate) {
  srv_->Set({200, kList});
  ::setenv("SSL_CERT_FILE", pki_->otherCA.c_str(), 1);
  EXPECT_EQ(get()[0], FallbackIngests());
  ::setenv("SSL_CERT_FILE", pki_->ca.c_str(), 1);
  EXPECT_EQ(get()[0], kListEntries);
  // The certificate names 127.0.0.1, not this host.
  IngestCache wrongName(FetchOptions{"localhost", srv_->Port(), 2000ms}, [this] { return now_; });
  asio::io_context ioc;
  std::vector<TwitchIngest> got;
  asio::co_spawn(ioc, wrongName.Get(), [&](std::exception_ptr, std::vector<TwitchIngest> l) { got = l; });
  ioc.run_for(common::testing::Scaled(10s));
  EXPECT_EQ(got, FallbackIngests());
}

TEST_F(Cache, ConcurrentCallersShareOneFetch) {
  srv_->Set({200, kList, 300ms});
  for (const auto& l : get(20)) EXPECT_EQ(l, kListEntries);
  EXPECT_EQ(srv_->Requests(), 1);
  now_ += 13h;
  srv_->Set({503, "<html>down</html>", 300ms});
  for (const auto& l : get(20)) EXPECT_EQ(l, FallbackIngests());
  EXPECT_EQ(srv_->Requests(), 2) << "one failed fetch, not one per waiter";
}

TEST_F(Cache, CallerThatGivesUpLeavesTheFetchToOthers) {
  srv_->Set({200, kList, 300ms});
  asio::io_context ioc;
  asio::cancellation_signal cancel;
  std::vector<TwitchIngest> quitter, stayer;
  asio::co_spawn(ioc, cache_->Get(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, std::vector<TwitchIngest> l) {
                   quitter = l;
                 }));
  asio::co_spawn(ioc, cache_->Get(), [&](std::exception_ptr, std::vector<TwitchIngest> l) { stayer = l; });
  asio::steady_timer t(ioc, 50ms);
  t.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  ioc.run_for(common::testing::Scaled(10s));
  EXPECT_EQ(quitter, FallbackIngests());
  EXPECT_EQ(stayer, kListEntries);
  EXPECT_EQ(srv_->Requests(), 1);
}

TEST(Probe, LoopbackServers) {
  asio::io_context ioc;
  tcp::acceptor v4(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  boost::system::error_code ec;
  tcp::acceptor v6(ioc);
  v6.open(tcp::v6(), ec);
  if (!ec) v6.bind({asio::ip::make_address("::1"), 0}, ec);
  if (!ec) v6.listen(asio::socket_base::max_listen_connections, ec);
  bool haveV6 = !ec;
  int closed;
  {
    tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  std::vector<TwitchIngest> list = {
      {"closed", "", "rtmp://127.0.0.1:" + std::to_string(closed) + "/app", 0},
      {"bad", "", "rtmp://[::1/app", 0},
      {"v4", "", "rtmp://127.0.0.1:" + std::to_string(v4.local_endpoint().port()) + "/app", 0},
  };
  if (haveV6) list.push_back({"v6", "", "rtmp://[::1]:" + std::to_string(v6.local_endpoint().port()) + "/app", 0});
  std::vector<TwitchIngest> got;
  asio::co_spawn(ioc, Probe(list, {}), [&](std::exception_ptr, std::vector<TwitchIngest> l) { got = l; });
  ioc.run_for(common::testing::Scaled(10s));
  ASSERT_EQ(got.size(), list.size());
  std::size_t measured = haveV6 ? 2 : 1;
  for (std::size_t i = 0; i < got.size(); i++) {
    if (i < measured) {
      EXPECT_GE(got[i].RTTMs, 1) << got[i].ID;
      EXPECT_TRUE(got[i].ID == "v4" || got[i].ID == "v6") << got[i].ID;
    } else {
      EXPECT_EQ(got[i].RTTMs, 0) << got[i].ID;
    }
  }
  if (haveV6) {
    EXPECT_LE(got[0].RTTMs, got[1].RTTMs);
  }
  EXPECT_EQ(got[measured].ID, "closed");
  EXPECT_EQ(got[measured + 1].ID, "bad");
}

}  // namespace
}  // namespace platform::internal
