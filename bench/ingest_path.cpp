// Ingest rate of the application core: an encoder on a loopback socket
// publishes as fast as it can into a real App, whose stream is cut first so
// that no destination connection runs and only the way from the socket into
// the session's buffer is measured. The clock runs from the publish answer
// until the input has read everything and hung up. Prints tags/s and MB/s
// (10^6 bytes of tag bodies) for 1 KB video-like tags and for a 6 Mbit/s
// mix. --seconds N sends for N seconds each (default 5); --smoke, 0.5 s.
#include "core/app.h"
#include "publish.h"
#include "relay/testing/peer.h"
#include "rtmp/testing/client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using relay::testing::Peer;
using rtmp::testing::Bytes;
using rtmp::testing::ClientBytes;
using Clock = std::chrono::steady_clock;

// encoder builds the stream one batch of tags at a time.
struct encoder {
  ClientBytes out;
  std::int64_t tags = 0;
  std::int64_t bytes = 0;

  void tag(std::uint8_t type, std::uint32_t ts, const Bytes& body) {
    out.Tag(type, ts, body);
    ++tags;
    bytes += static_cast<std::int64_t>(body.size());
  }
};

// ms is a timestamp as RTMP carries it: 32 bits that wrap.
std::uint32_t ms(std::uint64_t t) { return static_cast<std::uint32_t>(t); }

Bytes videoBody(bool key, std::size_t size) {
  Bytes b(size, 0x5A);
  const std::uint8_t head[] = {static_cast<std::uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0, 0, 0, 0, 1,
                               static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
  std::memcpy(b.data(), head, std::min(size, sizeof head));
  return b;
}

// oneKB: 1024-byte video tags at 60 a second, a keyframe every 120.
struct oneKB {
  Bytes key = videoBody(true, 1024), inter = videoBody(false, 1024);
  std::uint64_t frame = 0;
  void batch(encoder& e) {
    for (int i = 0; i < 1000; ++i, ++frame) e.tag(9, ms(frame * 1000 / 60), frame % 120 == 0 ? key : inter);
  }
};

// mix: 60 fps video in 2 s groups (a 120 KB keyframe, then 8-14 KB
// pictures) and AAC audio (47 tags/s of 380 bytes): about 6 Mbit/s.
struct mix {
  std::vector<Bytes> gop;
  Bytes audio = Bytes(380, 0x21);
  std::uint64_t frame = 0, aac = 0;
  mix() {
    audio[0] = 0xAF;
    audio[1] = 1;
    gop.push_back(videoBody(true, 120'000));
    for (int i = 1; i < 120; ++i) gop.push_back(videoBody(false, 8000 + (i * 2377) % 6000));
  }
  void batch(encoder& e) {
    for (const Bytes& v : gop) {
      const std::uint64_t ts = frame++ * 1000 / 60;
      for (; aac * 1024 * 1000 / 48000 <= ts; ++aac) e.tag(8, ms(aac * 1024 * 1000 / 48000), audio);
      e.tag(9, ms(ts), v);
    }
  }
};

// publish publishes on the input; true once it answered
// NetStream.Publish.Start.
bool publish(Peer& p) {
  return publishCode(p, "live", "rtmp://127.0.0.1/live", "benchkey") == "NetStream.Publish.Start";
}

// run publishes one stream for `seconds` and prints its rate.
bool run(int port, const char* name, double seconds, const std::function<void(encoder&)>& batch) {
  Peer p(port);
  if (!publish(p)) {
    std::fprintf(stderr, "ingest_path: %s: the input did not accept the publish\n", name);
    return false;
  }
  encoder e;
  e.out.SetChunkSize(4096);  // as OBS does
  const auto begin = Clock::now();
  const auto until = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::duration building{};
  while (Clock::now() < until) {
    const auto t0 = Clock::now();
    batch(e);
    Bytes b = e.out.Take();
    building += Clock::now() - t0;
    if (!p.Send(b)) {
      std::fprintf(stderr, "ingest_path: %s: the input hung up\n", name);
      return false;
    }
  }
  p.ShutdownSend();
  // The session ends, and the input hangs up, once every tag is stored.
  if (!p.WaitClosed(60s)) {
    std::fprintf(stderr, "ingest_path: %s: the input did not end the session\n", name);
    return false;
  }
  const double took = std::chrono::duration<double>(Clock::now() - begin).count();
  const double mbps = static_cast<double>(e.bytes) / 1e6 / took;
  std::printf("%-40s %9.0f tags/s %8.1f MB/s  (%lld tags, %.1f MB in %.2f s; %.0fx a 6 Mbit/s stream; "
              "the encoder spent %.0f%% building tags)\n",
              name, static_cast<double>(e.tags) / took, mbps, static_cast<long long>(e.tags),
              static_cast<double>(e.bytes) / 1e6, took, mbps / 0.75,
              100 * std::chrono::duration<double>(building).count() / took);
  return true;
}

bool bench(config::Store& store, double seconds) {
  std::atomic<int> dials{0};
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

  core::Options o;
  o.Store = &store;
  o.IngestAddr = "127.0.0.1:0";
  o.Executor = io.get_executor();
  // The stream is cut, so nothing dials; should it, nothing leaves the machine.
  o.Dial = [&dials](relay::Context, std::string) -> asio::awaitable<relay::DialResult> {
    ++dials;
    relay::DialResult r;
    r.second = relay::Error(asio::error::access_denied, "bench: no destination");
    co_return r;
  };
  auto app = core::App::New(std::move(o));
  app->Start();
  app->CutStream();
  bool ok = app->Ingest().Listening;
  if (!ok) std::fprintf(stderr, "ingest_path: the RTMP input is not listening: %s\n", app->Ingest().Error.c_str());
  if (ok) {
    std::printf("encoder socket -> RTMP input -> session buffer of a core with its stream cut (no destination)\n");
    oneKB small;
    mix six;
    ok = run(app->Ingest().Port, "1 KB video tags, 60 fps pattern", seconds, [&](encoder& e) { small.batch(e); }) &&
         run(app->Ingest().Port, "6 Mbit/s mix (60 fps, 2 s GOP, AAC)", seconds, [&](encoder& e) { six.batch(e); });
  }
  app->Close();
  app.reset();
  work.reset();
  for (auto& t : threads) t.join();
  if (dials != 0) {
    std::fprintf(stderr, "ingest_path: a destination was dialled during the cut\n");
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      seconds = 0.5;
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    }
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "zd-ingest-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("ingest_path: mkdtemp");
    return EXIT_FAILURE;
  }
  const std::filesystem::path dir = tmpl;
  bool ok = false;
  {
    std::optional<config::StoreError> err;
    auto store = config::Store::Open(dir / "config.json", err);
    if (store) {
      // One enabled route; the smallest memory budget keeps the byte cap,
      // not the retention, in charge of a stream far faster than real time.
      err = store->Update([](config::Config& c) -> std::optional<config::StoreError> {
        for (auto& r : *c.routes) {
          r.enabled = &r == &c.routes->front();
          r.server = "rtmp://127.0.0.1:1/none";
        }
        c.delay.memoryMB = 256;
        return std::nullopt;
      });
    }
    if (err) {
      std::fprintf(stderr, "ingest_path: settings: %s\n", err->message.c_str());
    } else {
      ok = bench(*store, seconds);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
