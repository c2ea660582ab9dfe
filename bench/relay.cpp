// relay_bench: what relaying a 6 Mbit/s stream live costs. One run, three
// legs side by side, all on loopback and fed the same pre-encoded clip
// (720p30 H.264 at 6 Mbit/s + AAC) by `ffmpeg -re -c copy`:
//   - relay_probe relaying to a destination nginx: its CPU time;
//   - a second relay_probe doing the same at a 30 s delay, its encoder
//     started 30 s before the others so that it sends all through the
//     window: its CPU time;
//   - a third relay_probe relaying four such streams at once (four
//     encoders, four destination streams): its CPU time, also per stream;
//   - nginx-rtmp's own `push` from a first nginx to the same destination
//     nginx: the first nginx's CPU time (the destination is another process
//     and is not counted);
//   - the relay pipeline in this process (ingest, buffer, reader, publisher)
//     sending to an ingest of ours: per media tag, the time from its receipt
//     (the buffer's receive stamp) to its arrival at the destination, which
//     bounds the time to its write from above.
// CPU figures are the time on CPU of all a process's threads over the
// measured window (schedstat, in nanoseconds), scaled to one minute.
// Goals: ratio <= 0.5, p99 <= 5 ms. CPU time depends on what else the
// machine runs, so a table of counts per relayed
// media tag follows for every relay, which does not: context switches
// (voluntary and not, summed over the threads), heap allocations (counted by
// a preloaded library) and, in a second window traced by `perf trace` so
// that tracing does not weigh on the CPU figures, system calls by kind.
//
//   relay_bench [--seconds N] [--smoke]
// --smoke runs a second or two on a small clip; its figures say little.
#include "engine/reader.h"
#include "media/classify.h"
#include "relay/ingest.h"
#include "relay/publisher.h"
#include "relay/testing/peer.h"
#include "relay/testing/probe_feed.h"
#include "rtmp/chunk.h"
#include "rtmp/testing/flv.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using relay::testing::Process;

// Debian's place for dynamic nginx modules.
const char* kNginxModules = "/usr/lib/nginx/modules";

struct options {
  bool smoke = false;
  double seconds = 60;  // measured window per leg
  double warmup = 3;    // from the encoders' start to the window's
  int delay = 30;       // of the delayed leg, whose encoder starts that much earlier
  int clipSeconds = 20;
  std::string size = "1280x720";
};

bool onPath(const std::string& prog) {
  return rtmp::testing::Run({"sh", "-c", "command -v " + prog + " >/dev/null"}, 5s).Status == 0;
}

int freePort() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool waitPort(int port) {
  for (int i = 0; i < 250; i++) {
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string readAll(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// ticks is the CPU time of a process so far in clock ticks, in user space
// and in the kernel (utime and stime); false when unreadable.
struct ticks {
  long long user = 0, kernel = 0;
};
bool ticksOf(pid_t pid, ticks& t) {
  const std::string s = readAll("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string w; in >> w;) fields.push_back(w);
  if (fields.size() < 13) return false;  // fields[0] is the state, the third field of the line
  t = {std::stoll(fields[11]), std::stoll(fields[12])};
  return true;
}

// cpuSeconds is the CPU time of a process so far: the time on CPU of its
// threads in nanoseconds (schedstat), else utime + stime in clock ticks,
// which over half a minute are too coarse to compare two relays; -1 when
// unreadable.
double cpuSeconds(pid_t pid) {
  long long ns = 0;
  bool any = false;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "schedstat");
    long long run = 0;
    if (f >> run) ns += run, any = true;
  }
  if (any) return static_cast<double>(ns) / 1e9;
  ticks t;
  if (!ticksOf(pid, t)) return -1;
  return static_cast<double>(t.user + t.kernel) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// counts are a process's load-independent counters at one moment.
struct counts {
  long long voluntary = 0, involuntary = 0;  // context switches of all its threads
  long long allocs = -1;                     // -1 when not counted
};

long long statusField(const fs::path& status, const std::string& name) {
  std::ifstream f(status);
  for (std::string line; std::getline(f, line);)
    if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1);
  return 0;
}

// allocFile is where the preloaded counter of the process named `name`
// keeps its count.
fs::path allocFile(const fs::path& dir, const std::string& name) { return dir / (name + ".allocs"); }

counts countsOf(pid_t pid, const fs::path& allocs) {
  counts c;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    c.voluntary += statusField(t.path() / "status", "voluntary_ctxt_switches");
    c.involuntary += statusField(t.path() / "status", "nonvoluntary_ctxt_switches");
  }
  std::ifstream f(allocs, std::ios::binary);
  std::uint64_t n = 0;
  if (f.read(reinterpret_cast<char*>(&n), sizeof n)) c.allocs = static_cast<long long>(n);
  return c;
}

// withAllocCount sets the environment of the next spawned process so that
// the counting library counts its allocations into `file`; without the
// library (sanitizer builds) it does nothing.
struct withAllocCount {
  explicit withAllocCount(const fs::path& file) {
#ifdef ZD_ALLOC_COUNT_LIB
    ::setenv("LD_PRELOAD", ZD_ALLOC_COUNT_LIB, 1);
    ::setenv("ZD_ALLOC_COUNTER", file.c_str(), 1);
#else
    (void)file;
#endif
  }
  ~withAllocCount() {
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("ZD_ALLOC_COUNTER");
  }
};

// syscallTrace runs `perf trace -s` on a process until Finish and sums its
// summary by system call over the threads; empty when perf cannot trace.
class syscallTrace {
 public:
  syscallTrace(pid_t pid, fs::path out) : out_(std::move(out)) {
    if (onPath("perf"))
      p_.emplace(std::vector<std::string>{"perf", "trace", "-s", "-p", std::to_string(pid), "-o", out_.string()});
  }
  std::map<std::string, long long> Finish() {
    std::map<std::string, long long> calls;
    if (!p_) return calls;
    p_->Signal(SIGINT);
    p_->Wait(10s);
    std::ifstream f(out_);
    for (std::string line; std::getline(f, line);) {
      std::istringstream in(line);
      std::string name, n, errors, total;
      // "   futex   1234   0   12.345   ..." rows of each thread's table
      if (!(in >> name >> n >> errors >> total) || total.find('.') == std::string::npos) continue;
      if (n.find_first_not_of("0123456789") != std::string::npos) continue;
      calls[name] += std::atoll(n.c_str());
    }
    return calls;
  }

 private:
  fs::path out_;
  std::optional<Process> p_;
};

// mediaTagsPerSecond counts the clip's audio and video tags per second of it.
double mediaTagsPerSecond(const fs::path& clip, int seconds) {
  std::size_t n = 0;
  for (const auto& t : rtmp::testing::ReadFLV(clip))
    if (t.Type == rtmp::MsgAudio || t.Type == rtmp::MsgVideo) n++;
  return static_cast<double>(n) / seconds;
}

// nginx runs one nginx-rtmp in the foreground with application "live".
std::optional<Process> nginx(const fs::path& dir, const std::string& name, int port, const std::string& extra) {
  const fs::path conf = dir / (name + ".conf");
  std::ofstream(conf) << "load_module " << kNginxModules << "/ngx_rtmp_module.so;\n"
                      << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                      << "pid " << (dir / (name + ".pid")).string() << ";\n"
                      << "error_log " << (dir / (name + ".log")).string() << " info;\n"
                      << "events { worker_connections 64; }\n"
                      << "rtmp { server { listen 127.0.0.1:" << port << ";\n"
                      << "  application live { live on; " << extra << " } } }\n";
  std::optional<Process> p;
  p.emplace(std::vector<std::string>{"nginx", "-p", dir.string(), "-c", conf.string(), "-e",
                                     (dir / (name + ".log")).string()});
  if (!p->Started() || !waitPort(port)) p.reset();
  return p;
}

// publishArgs runs an encoder sending the clip in real time to
// rtmp://127.0.0.1:port/path.
std::vector<std::string> publishArgs(const fs::path& clip, double seconds, int port, const std::string& path) {
  return {"ffmpeg", "-v", "error", "-nostdin", "-re", "-stream_loop", "-1", "-i", clip.string(), "-c", "copy",
          "-t", std::to_string(seconds), "-f", "flv", "rtmp://127.0.0.1:" + std::to_string(port) + "/" + path};
}

Process publish(const fs::path& clip, double seconds, int port, const std::string& key) {
  return Process(publishArgs(clip, seconds, port, "live/" + key));
}

// startProbe starts a relay_probe with these arguments in slot (a Process
// cannot move), its allocations counted and its output and its log kept
// under name, so that the probes' start-up lines do not run together.
Process& startProbe(std::optional<Process>& slot, const fs::path& dir, const std::string& name,
                    std::vector<std::string> args) {
  withAllocCount counted(allocFile(dir, name));
  args.insert(args.begin(), ZD_RELAY_PROBE);
  slot.emplace(std::move(args), (dir / (name + ".jsonl")).string(), (dir / (name + ".log")).string());
  return *slot;
}

// stamp is one media tag at one end of the in-process relay.
struct stamp {
  std::uint8_t type;
  std::size_t size;
  std::int64_t at;  // engine clock
};

bool isMedia(std::uint8_t type, const common::Body& body) {
  if (!body) return false;
  media::Info in = media::Classify(type, *body);
  return (in.Kind == media::KindVideo || in.Kind == media::KindAudio) && !in.Header;
}

// latencyLeg is the relay pipeline of relay_probe at delay 0 in this
// process, with an ingest of ours as its destination.
class latencyLeg {
 public:
  latencyLeg()
      : in_(relayIo_.get_executor(), "127.0.0.1:0", [this](relay::PublishRequest r) { return relayed(std::move(r)); }),
        dest_(destIo_.get_executor(), "127.0.0.1:0", [this](relay::PublishRequest r) { return arrived(std::move(r)); }) {}

  bool Start() {
    if (in_.Listen() || dest_.Listen()) return false;
    asio::co_spawn(relayIo_, in_.Serve(), asio::detached);
    asio::co_spawn(destIo_, dest_.Serve(), asio::detached);
    // As in relay_probe: the read loop and its publisher on one thread.
    threads_.emplace_back([this] { relayIo_.run(); });
    threads_.emplace_back([this] { destIo_.run(); });
    return true;
  }
  int Port() const { return in_.Port(); }
  // Finish waits a little for the tail, then stops everything.
  void Finish() {
    for (int i = 0; i < 100; i++) {
      {
        std::lock_guard lk(mu_);
        if (pub_ && pub_->Done()->Fired()) break;
      }
      std::this_thread::sleep_for(20ms);
    }
    in_.Close();
    dest_.Close();
    relayWork_.reset();
    destWork_.reset();
    relayIo_.stop();
    destIo_.stop();
    for (auto& t : threads_) t.join();
  }
  // Latencies gives receipt -> arrival in ms of the tags received in
  // [from, until), matched in order; mismatched counts pairs that differ.
  std::vector<double> Latencies(std::int64_t from, std::int64_t until, int& mismatched) {
    std::lock_guard lk(mu_);
    std::vector<double> out;
    mismatched = 0;
    for (std::size_t i = 0; i < std::min(pushed_.size(), got_.size()); i++) {
      if (pushed_[i].type != got_[i].type || pushed_[i].size != got_[i].size) {
        mismatched++;
        continue;
      }
      if (pushed_[i].at >= from && pushed_[i].at < until) out.push_back(static_cast<double>(got_[i].at - pushed_[i].at) / 1e6);
    }
    return out;
  }

 private:
  // gcc 12 loses a coroutine's parameters when a co_await sits in a
  // condition before another co_await, so results go to locals first.
  asio::awaitable<void> relayed(relay::PublishRequest req) {
    auto ec = co_await req.Accept();
    if (ec) co_return;
    auto buf = engine::NewBuffer(4s, 512 << 20);
    auto reader = engine::NewReader(buf, 0s);
    auto pub = relay::NewPublisher("bench", "rtmp://127.0.0.1:" + std::to_string(dest_.Port()) + "/live/out", buf,
                                   reader);
    pub->Log = [](const std::string&) {};
    {
      // Run does not keep its publisher alive: the leg does.
      std::lock_guard lk(mu_);
      pub_ = pub;
    }
    asio::co_spawn(co_await asio::this_coro::executor, pub->Run(), asio::detached);
    co_await relay::FeedBuffer(req.Conn, buf, [this](const engine::Frame& f) {
      if (!isMedia(f.Type, f.Data)) return;
      std::lock_guard lk(mu_);
      pushed_.push_back({f.Type, common::BodySize(f.Data), f.Recv});
    });
    pub->MarkDraining();
    buf->Close();
  }

  asio::awaitable<void> arrived(relay::PublishRequest req) {
    auto ec = co_await req.Accept();
    rtmp::Message tag;
    while (!ec) {
      ec = co_await req.Conn->ReadTag(tag);
      if (ec) break;
      const std::int64_t now = engine::Now();
      if (!isMedia(tag.Type, tag.Body)) continue;
      std::lock_guard lk(mu_);
      got_.push_back({tag.Type, tag.Body->size(), now});
    }
  }

  asio::io_context relayIo_, destIo_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> relayWork_{relayIo_.get_executor()},
      destWork_{destIo_.get_executor()};
  relay::IngestServer in_, dest_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<stamp> pushed_, got_;
  std::shared_ptr<relay::Publisher> pub_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// lastSentKbps reads the publisher's bitrate from relay_probe's last status
// line; -1 when there is none.
long long lastSentKbps(const fs::path& out) {
  std::ifstream f(out);
  long long kbps = -1;
  for (std::string line; std::getline(f, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.contains("status")) kbps = j["status"]["publisher"].value("bitrateKbps", -1LL);
  }
  return kbps;
}

bool published(const fs::path& log, const std::string& key) {
  return readAll(log).find("publish: name='" + key + "'") != std::string::npos;
}

int run(const options& o, const fs::path& dir) {
  const char* label = o.smoke ? "smoke " : "";
  // The source, encoded once so that every leg gets the same bytes.
  const fs::path clip = dir / "clip.flv";
  auto enc = rtmp::testing::Run(
      {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc2=size=" + o.size + ":rate=30", "-f", "lavfi",
       "-i", "sine=frequency=440:sample_rate=48000", "-t", std::to_string(o.clipSeconds), "-map", "0:v", "-map", "1:a",
       "-c:v", "libx264", "-preset", o.smoke ? "ultrafast" : "veryfast", "-pix_fmt", "yuv420p", "-g", "60", "-bf", "2",
       "-b:v", "6M", "-maxrate", "6M", "-bufsize", "12M", "-c:a", "aac", "-b:a", "128k", "-f", "flv", clip.string()},
      300s);
  if (enc.Status != 0) {
    std::fprintf(stderr, "relay_bench: ffmpeg could not encode the clip\n");
    return 1;
  }
  std::printf("%ssource Mbit/s: %.2f (%s, looped)\n", label,
              static_cast<double>(fs::file_size(clip)) * 8 / o.clipSeconds / 1e6, o.size.c_str());

  const double tagsPerSecond = mediaTagsPerSecond(clip, o.clipSeconds);

  const int destPort = freePort(), pushPort = freePort(), probePort = freePort();
  auto dest = nginx(dir, "dest", destPort, "");
  // Process is not movable: the counted processes are made in place.
  auto push = [&] {
    withAllocCount counted(allocFile(dir, "push"));
    return nginx(dir, "push", pushPort, "push rtmp://127.0.0.1:" + std::to_string(destPort) + "/live;");
  }();
  if (!dest || !push) {
    std::fprintf(stderr, "relay_bench: nginx did not start (see its log)\n");
    return 1;
  }
  std::optional<Process> probeProcess, delayedProcess, fourProcess;
  const int delayedPort = freePort(), fourPort = freePort();
  const std::string to = "rtmp://127.0.0.1:" + std::to_string(destPort) + "/live/";
  Process& probe = startProbe(probeProcess, dir, "probe", {"127.0.0.1:" + std::to_string(probePort), to + "probe"});
  Process& delayed = startProbe(delayedProcess, dir, "delayed",
                                {"--delay", std::to_string(o.delay), "127.0.0.1:" + std::to_string(delayedPort), to + "delayed"});
  Process& four = startProbe(fourProcess, dir, "four", {"127.0.0.1:" + std::to_string(fourPort), to + "{app}"});
  latencyLeg lat;
  if (!probe.Started() || !waitPort(probePort) || !delayed.Started() || !waitPort(delayedPort) || !four.Started() ||
      !waitPort(fourPort) || !lat.Start()) {
    std::fprintf(stderr, "relay_bench: relay_probe or the in-process relay did not start\n");
    for (const char* name : {"probe", "delayed", "four"})
      std::fprintf(stderr, "%s: %s\n", name, readAll(dir / (std::string(name) + ".log")).c_str());
    return 1;
  }

  const double traceSeconds = std::min(o.seconds, 10.0);
  const double feed = o.warmup + o.seconds + traceSeconds + 2;
  Process toDelayed = publish(clip, feed + o.delay, delayedPort, "delayed");
  std::this_thread::sleep_for(std::chrono::seconds(o.delay));
  Process toProbe = publish(clip, feed, probePort, "probe");
  Process toPush = publish(clip, feed, pushPort, "nginx");
  Process toLat = publish(clip, feed, lat.Port(), "lat");
  constexpr int kFour = 4;
  std::array<std::optional<Process>, kFour> toFour;
  for (int i = 0; i < kFour; i++) toFour[i].emplace(publishArgs(clip, feed, fourPort, "four" + std::to_string(i + 1) + "/k"));
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  // The measured processes, in the order of the table's columns; the
  // four-stream relay's counts are per tag of all its streams.
  struct measured {
    measured(std::string n, pid_t p, int s = 1) : name(std::move(n)), pid(p), streams(s) {}
    std::string name;
    pid_t pid;
    int streams;
    counts c0, c1;
    double cpu0 = 0, cpu1 = 0;
    ticks t0, t1;
    std::map<std::string, long long> calls;
  };
  std::array<measured, 4> legs{{{"probe", probe.Pid()},
                                {"push", push->Pid()},
                                {"delayed", delayed.Pid()},
                                {"four", four.Pid(), kFour}}};
  const std::int64_t from = engine::Now();
  for (auto& l : legs) l.c0 = countsOf(l.pid, allocFile(dir, l.name));
  for (auto& l : legs) {
    l.cpu0 = cpuSeconds(l.pid);
    ticksOf(l.pid, l.t0);
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  for (auto& l : legs) {
    l.cpu1 = cpuSeconds(l.pid);
    ticksOf(l.pid, l.t1);
  }
  for (auto& l : legs) l.c1 = countsOf(l.pid, allocFile(dir, l.name));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::int64_t until = engine::Now();
  // The second window: system calls by kind.
  std::array<std::optional<syscallTrace>, 4> traces;
  for (std::size_t i = 0; i < legs.size(); i++) traces[i].emplace(legs[i].pid, dir / (legs[i].name + ".trace"));
  const auto t1 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(traceSeconds));
  const double traced = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  for (std::size_t i = 0; i < legs.size(); i++) legs[i].calls = traces[i]->Finish();
  std::vector<Process*> encoders{&toProbe, &toPush, &toLat, &toDelayed};
  for (auto& p : toFour) encoders.push_back(&*p);
  for (Process* p : encoders) {
    p->Signal(SIGINT);
    p->Wait(5s);
  }
  lat.Finish();
  const long long probeKbps = lastSentKbps(dir / "probe.jsonl");
  for (Process* p : {&probe, &delayed, &four}) {
    p->Signal(SIGTERM);
    p->Wait(5s);
  }
  for (auto* n : {&*push, &*dest}) {
    n->Signal(SIGQUIT);
    n->Wait(5s);
  }
  if (!published(dir / "dest.log", "probe") || !published(dir / "dest.log", "nginx") ||
      !published(dir / "dest.log", "delayed") || !published(dir / "dest.log", "four4"))
    std::fprintf(stderr, "relay_bench: warning: a leg never reached the destination nginx\n");

  const double perMin = 60 / wall;
  auto cpu = [&](const measured& l) { return (l.cpu1 - l.cpu0) * perMin; };
  const double probeCPU = cpu(legs[0]), pushCPU = cpu(legs[1]);
  int mismatched = 0;
  std::vector<double> lats = lat.Latencies(from, until, mismatched);
  std::printf("%smeasured s: %.1f per leg, legs run side by side\n", label, wall);
  std::printf("%srelay_probe sent kbit/s: %lld\n", label, probeKbps);
  std::printf("%srelay_probe CPU s/min: %.3f\n", label, probeCPU);
  std::printf("%snginx push CPU s/min: %.3f\n", label, pushCPU);
  std::printf("%sCPU ratio relay_probe/nginx: %.2f (goal <= 0.5)\n", label, pushCPU > 0 ? probeCPU / pushCPU : -1.0);
  // What the kernel's part of the work (the socket calls, and on loopback
  // the peers' TCP processing they carry) leaves for user space.
  auto inKernel = [&](const measured& l) {
    const double user = static_cast<double>(l.t1.user - l.t0.user), kernel = static_cast<double>(l.t1.kernel - l.t0.kernel);
    return user + kernel > 0 ? kernel / (user + kernel) : -1.0;
  };
  if (const double pk = inKernel(legs[0]), nk = inKernel(legs[1]); pk >= 0 && nk >= 0 && pushCPU > 0)
    std::printf("%sin the kernel (clock ticks, coarse): relay_probe %.0f%%, nginx push %.0f%%; relay_probe's kernel "
                "CPU alone is %.2f of nginx push's whole CPU\n",
                label, 100 * pk, 100 * nk, probeCPU * pk / pushCPU);
  std::printf("%srelay_probe at %d s delay CPU s/min: %.3f\n", label, o.delay, cpu(legs[2]));
  std::printf("%srelay_probe with %d live streams CPU s/min: %.3f (%.3f per stream)\n", label, kFour, cpu(legs[3]),
              cpu(legs[3]) / kFour);
  std::printf("%sreceipt->write tags: %zu (unmatched %d)\n", label, lats.size(), mismatched);
  std::printf("%sreceipt->write p50 ms: %.3f\n", label, percentile(lats, 0.50));
  std::printf("%sreceipt->write p99 ms: %.3f (goal <= 5)\n", label, percentile(lats, 0.99));
  std::printf("%sreceipt->write max ms: %.3f\n", label, percentile(lats, 1.0));

  // Per relayed media tag: the clip's tag rate times the window.
  const double tags = tagsPerSecond * wall, tracedTags = tagsPerSecond * traced;
  std::printf("%sper media tag (%.1f tags/s; counts, not times):\n", label, tagsPerSecond);
  std::printf("%s  %-28s %12s %12s %12s %12s\n", label, "", "relay_probe", "nginx push",
              ("at " + std::to_string(o.delay) + " s").c_str(), (std::to_string(kFour) + " streams").c_str());
  using cols = std::array<double, 4>;
  auto row = [&](const std::string& name, cols v) {
    std::printf("%s  %-28s %12.3f %12.3f %12.3f %12.3f\n", label, name.c_str(), v[0], v[1], v[2], v[3]);
  };
  auto perTag = [&](long long counts::*field) {
    cols v{};
    for (std::size_t i = 0; i < v.size(); i++)
      v[i] = static_cast<double>(legs[i].c1.*field - legs[i].c0.*field) / (tags * legs[i].streams);
    return v;
  };
  row("voluntary ctx switches", perTag(&counts::voluntary));
  row("involuntary ctx switches", perTag(&counts::involuntary));
  if (std::all_of(legs.begin(), legs.end(), [](const measured& l) { return l.c0.allocs >= 0; }))
    row("heap allocations", perTag(&counts::allocs));
  if (legs[0].calls.empty() && legs[1].calls.empty()) {
    std::printf("%s  system calls: not traced (perf trace unavailable)\n", label);
    return 0;
  }
  std::map<std::string, cols> kinds;
  cols all{};
  for (std::size_t i = 0; i < legs.size(); i++) {
    for (const auto& [k, n] : legs[i].calls) {
      kinds[k][i] = static_cast<double>(n) / (tracedTags * legs[i].streams);
      all[i] += static_cast<double>(n) / (tracedTags * legs[i].streams);
    }
  }
  row("system calls", all);
  for (const auto& [k, v] : kinds)
    if (*std::max_element(v.begin(), v.end()) >= 0.005) row("  " + k, v);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      o.smoke = true;
      o.seconds = 1.5;
      o.warmup = 0.5;
      o.delay = 1;
      o.clipSeconds = 2;
      o.size = "640x360";
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      o.seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: relay_bench [--seconds N] [--smoke]\n");
      return 2;
    }
  }
  for (const char* prog : {"ffmpeg", "nginx"}) {
    if (!onPath(prog)) {
      std::printf("relay_bench: skipped: %s not found\n", prog);
      return 0;
    }
  }
  if (!fs::exists(fs::path(kNginxModules) / "ngx_rtmp_module.so")) {
    std::printf("relay_bench: skipped: nginx-rtmp module not found\n");
    return 0;
  }
  const fs::path dir = rtmp::testing::TempDir();
  if (dir.empty()) return 1;
  int rc = run(o, dir);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return rc;
}
