#include "relay/testing/peer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace relay {
namespace {

using namespace std::chrono_literals;
using rtmp::testing::Bytes;
using rtmp::testing::ClientBytes;

int freePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::vector<nlohmann::json> readLines(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(f, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

TEST(IngestProbe, PrintsPublishTagsAndEnd) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zd-probe-XXXXXX").string();
  ASSERT_TRUE(mkdtemp(tmpl.data()));
  std::filesystem::path out = std::filesystem::path(tmpl) / "out.jsonl";
  int port = freePort();
  testing::Process probe({ZD_INGEST_PROBE, "127.0.0.1:" + std::to_string(port)}, out.string());
  ASSERT_TRUE(probe.Started());

  std::unique_ptr<testing::Peer> p;
  for (const auto end = testing::Clock::now() + common::testing::Scaled(2s);;) {  // until the probe listens
    p = std::make_unique<testing::Peer>(port);
    if (p->Connected() || testing::Clock::now() >= end) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(p->Connected());
  Bytes s;
  ASSERT_TRUE(p->Send(ClientBytes::C0C1()));
  ASSERT_TRUE(p->Read(s, 3073, 5s));
  ClientBytes c;
  c.Raw(ClientBytes::C2());
  c.Connect("Live", "rtmp://127.0.0.1/Live");
  c.Publish("k?a=1");
  c.Tag(18, 0, {'a', 'b', 'c'});
  c.Tag(9, 40, {0x17, 0, 0, 0, 0, 1, 2});
  c.Command({rtmp::Value::Str("deleteStream"), rtmp::Value::Num(9), rtmp::Value::Null(), rtmp::Value::Num(1)});
  ASSERT_TRUE(p->Send(c.Take()));

  std::vector<nlohmann::json> lines;
  for (const auto end = testing::Clock::now() + common::testing::Scaled(5s);
       lines.size() < 4 && testing::Clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    lines = readLines(out);
  }
  probe.Signal(SIGTERM);
  EXPECT_EQ(probe.Wait(5s), 0);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["publish"]["app"], "live");
  EXPECT_EQ(lines[0]["publish"]["key"], "k?a=1");
  EXPECT_EQ(lines[0]["publish"]["remote"], "127.0.0.1:" + std::to_string(p->LocalPort()));
  const auto& data = lines[1]["tag"];
  EXPECT_EQ(data["type"], 18);
  EXPECT_EQ(data["size"], 3);
  EXPECT_EQ(data["sha1"], "a9993e364706816aba3e25717850c26c9cd0d89d");  // sha1("abc")
  EXPECT_EQ(data["kind"], 3);
  EXPECT_EQ(data["header"], true);
  const auto& video = lines[2]["tag"];
  EXPECT_EQ(video["timestamp"], 40);
  EXPECT_EQ(video["codec"], "H.264");
  EXPECT_EQ(video["header"], true);
  EXPECT_EQ(video["bodyOffset"], 5);
  EXPECT_EQ(lines[3]["end"]["reason"], "stream closed");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace relay
