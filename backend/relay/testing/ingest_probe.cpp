// ingest_probe HOST:PORT listens for RTMP publishers, accepts every publish
// and prints one JSON object per line, flushed at once:
//   {"publish":{"app":..,"key":..,"remote":..}}
//   {"tag":{"type":..,"timestamp":..,"size":..,"sha1":..,"kind":..,...},"atMs":..}  one per tag
//   {"snapshot":{"video":..,"audio":..,"bitrateKbps":..,...},"atMs":..}  each second of a publish
//   {"end":{"reason":..}}
// atMs is the steady clock's time in whole milliseconds that the analyzer
// was given with the tag or for the snapshot.
// It runs until interrupted. The listening address goes to standard error.
#include "common/json.h"
#include "media/analyzer.h"
#include "media/classify.h"
#include "relay/ingest.h"
#include "relay/testing/jsonl.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;

void print(const ordered_json& j) { relay::testing::PrintJSONLine(j); }

std::string sha1Hex(const std::vector<std::uint8_t>& b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// session is one publish's statistics and the timer that prints them.
struct session {
  explicit session(asio::any_io_executor ex) : timer(ex) {}
  media::Analyzer analyzer;
  asio::steady_timer timer;
  bool done = false;
};

// printSnapshots prints the statistics every second until the publish
// ends; it runs on the connection's strand, as the read loop does.
asio::awaitable<void> printSnapshots(std::shared_ptr<session> s) {
  for (;;) {
    s->timer.expires_after(std::chrono::seconds(1));
    co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (s->done) co_return;
    const std::int64_t now = nowNs();
    print({{"snapshot", media::ToJSON(s->analyzer.Snapshot(now))}, {"atMs", now / 1'000'000}});
  }
}

asio::awaitable<void> onPublish(relay::PublishRequest req) {
  print({{"publish", {{"app", req.App}, {"key", req.Key}, {"remote", req.Remote}}}});
  auto ec = co_await req.Accept();
  auto stats = std::make_shared<session>(co_await asio::this_coro::executor);
  asio::co_spawn(stats->timer.get_executor(), printSnapshots(stats), asio::detached);
  rtmp::Message tag;
  while (!ec && !(ec = co_await req.Conn->ReadTag(tag))) {
    const auto& body = *tag.Body;
    media::Info in = media::Classify(tag.Type, body);
    const std::int64_t now = nowNs();
    stats->analyzer.Observe(tag.Type, body, in, tag.Timestamp, now);
    print({{"tag",
            {{"type", tag.Type},
             {"timestamp", tag.Timestamp},
             {"size", body.size()},
             {"sha1", sha1Hex(body)},
             {"kind", in.Kind},
             {"keyframe", in.Keyframe},
             {"header", in.Header},
             {"codec", in.Codec},
             {"bodyOffset", in.BodyOffset},
             {"compositionOffset", in.CompositionOffset},
             {"enhanced", in.Enhanced},
             {"trackId", in.TrackID}}},
           {"atMs", now / 1'000'000}});
  }
  stats->done = true;
  stats->timer.cancel();
  print({{"end", {{"reason", ec.message()}}}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ingest_probe HOST:PORT\n";
    return 2;
  }
  asio::io_context ioc;
  relay::IngestServer srv(ioc.get_executor(), argv[1], onPublish);
  if (auto err = srv.Listen()) {
    std::cerr << "ingest_probe: " << err.Message() << "\n";
    return 1;
  }
  std::cerr << "ingest_probe: listening on port " << srv.Port() << std::endl;
  asio::co_spawn(ioc, srv.Serve(), asio::detached);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    srv.Close();
    ioc.stop();
  });
  std::thread helper([&] { ioc.run(); });
  ioc.run();
  helper.join();
  return 0;
}
