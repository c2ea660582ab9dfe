// relay_probe [--delay S] [--at T:S]... HOST:PORT URL relays every stream
// published to it on HOST:PORT to the destination URL: RTMP input, tag
// classification, delay buffer, delay reader, destination publisher. --delay
// is the start delay in seconds; each --at T:S sets the delay to S seconds T
// seconds after the publish began. The buffer keeps the largest delay + 4 s.
// It prints one JSON object per line, flushed at once:
//   {"status":{"publisher":{...},"reader":{...}}}   once a second
//   {"log":"..."}                                    each log line
// It runs until interrupted. Publishes to different apps run side by side,
// each on one thread of a small pool with its publisher; a new publish to
// the same app replaces the one before. "{app}" in URL stands for the
// publish's app, so that several streams reach distinct destinations.
#include "common/iopool.h"
#include "common/json.h"
#include "engine/reader.h"
#include "relay/ingest.h"
#include "relay/publisher.h"
#include "relay/testing/jsonl.h"
#include "relay/testing/probe_feed.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

void print(const ordered_json& j) { relay::testing::PrintJSONLine(j); }

struct change {
  std::chrono::milliseconds at;
  std::chrono::milliseconds target;
};

struct options {
  std::chrono::milliseconds delay{0};
  std::vector<change> changes;
  std::string addr, url;
};

bool parseSeconds(std::string_view s, std::chrono::milliseconds& out) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > 86400) return false;
  out = std::chrono::milliseconds(static_cast<std::int64_t>(v * 1000));
  return true;
}

bool parseArgs(int argc, char** argv, options& o) {
  std::vector<std::string> pos;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "--delay" || a == "--at") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--delay") {
        if (!parseSeconds(v, o.delay)) return false;
        continue;
      }
      auto colon = v.find(':');
      change c;
      if (colon == std::string::npos || !parseSeconds(v.substr(0, colon), c.at) ||
          !parseSeconds(v.substr(colon + 1), c.target))
        return false;
      o.changes.push_back(c);
      continue;
    }
    if (a.rfind("--", 0) == 0) return false;
    pos.push_back(a);
  }
  if (pos.size() != 2) return false;
  o.addr = pos[0];
  o.url = pos[1];
  return true;
}

// session is one publish on its way to the destination.
struct session {
  std::shared_ptr<engine::Buffer> buf;
  std::shared_ptr<engine::Reader> reader;
  std::shared_ptr<relay::Publisher> pub;
};

class relayProbe {
 public:
  explicit relayProbe(options o) : opt_(std::move(o)) {}

  asio::awaitable<void> onPublish(relay::PublishRequest req) {
    auto ec = co_await req.Accept();
    if (ec) co_return;
    // The read loop and the publisher share the connection's thread: a
    // frame read wakes the publisher right after the read's handler,
    // without waking another thread.
    auto ex = co_await asio::this_coro::executor;
    auto s = start(req.App, ex);
    asio::co_spawn(ex, steer(s), asio::detached);
    co_await relay::FeedBuffer(req.Conn, s->buf);
    // The encoder has gone: the publisher sends what is stored and ends.
    s->pub->MarkDraining();
    s->buf->Close();
  }

  asio::awaitable<void> printStatus() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
      t.expires_after(1s);
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::vector<std::shared_ptr<session>> all;
      {
        std::lock_guard lk(mu_);
        for (const auto& [app, s] : cur_) all.push_back(s);
      }
      for (const auto& s : all)
        print({{"status",
                {{"publisher", relay::ToJson(s->pub->Status())},
                 {"reader", engine::ToJson(s->reader->Status(engine::Now()))}}}});
    }
  }

  void Stop() {
    std::lock_guard lk(mu_);
    for (const auto& [app, s] : cur_) s->pub->Stop();
  }

 private:
  std::shared_ptr<session> start(const std::string& app, const asio::any_io_executor& ex) {
    std::chrono::milliseconds most = opt_.delay;
    for (const auto& c : opt_.changes) most = std::max(most, c.target);
    auto s = std::make_shared<session>();
    s->buf = engine::NewBuffer(most + 4s, 512 << 20);
    s->reader = engine::NewReader(s->buf, opt_.delay);
    std::string url = opt_.url;
    if (auto at = url.find("{app}"); at != std::string::npos) url.replace(at, 5, app);
    s->pub = relay::NewPublisher(app, url, s->buf, s->reader);
    s->pub->Log = [](const std::string& line) { print({{"log", line}}); };
    asio::co_spawn(ex, s->pub->Run(), asio::detached);
    std::lock_guard lk(mu_);
    auto& slot = cur_[app];
    if (slot) slot->pub->Stop();
    slot = s;
    return s;
  }

  // steer carries out the --at changes on the publish's timeline.
  asio::awaitable<void> steer(std::shared_ptr<session> s) {
    auto began = std::chrono::steady_clock::now();
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (const auto& c : opt_.changes) {
      t.expires_at(began + c.at);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (s->pub->Done()->Fired()) co_return;
      s->reader->SetTargetAt(c.target, engine::Now());
    }
  }

  const options opt_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<session>> cur_;  // by app
};

}  // namespace

int main(int argc, char** argv) {
  options opt;
  if (!parseArgs(argc, argv, opt)) {
    std::cerr << "usage: relay_probe [--delay S] [--at T:S]... HOST:PORT URL\n";
    return 2;
  }
  asio::io_context ioc;
  common::IOPool streams(2);
  relayProbe probe(opt);
  relay::IngestOptions io;
  io.ConnExecutor = [&] { return streams.Next(); };
  relay::IngestServer srv(ioc.get_executor(), opt.addr,
                          [&](relay::PublishRequest req) { return probe.onPublish(std::move(req)); }, io);
  if (auto err = srv.Listen()) {
    std::cerr << "relay_probe: " << err.Message() << "\n";
    return 1;
  }
  std::cerr << "relay_probe: listening on port " << srv.Port() << std::endl;
  asio::co_spawn(ioc, srv.Serve(), asio::detached);
  asio::co_spawn(ioc, probe.printStatus(), asio::detached);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    srv.Close();
    probe.Stop();
    ioc.stop();
  });
  ioc.run();
  streams.Stop();
  return 0;
}
