#include "core/testing/harness.h"
#include "relay/testing/nginx.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <unordered_map>

namespace core::testing {

namespace {

constexpr int kColumn = kBarcodeWidth / kBarcodeBits;

// The picture as a geq expression: column c (from the left) shows bit
// 15 - c of the frame number plus the start, in limited-range luma.
std::string barcodeSource(std::int64_t start) {
  std::string bit = "mod(floor((N+" + std::to_string(start) + ")/pow(2," + std::to_string(kBarcodeBits - 1) +
                    "-floor(X/" + std::to_string(kColumn) + "))),2)";
  return "nullsrc=s=" + std::to_string(kBarcodeWidth) + "x" + std::to_string(kBarcodeHeight) +
         ":r=30,format=yuv420p,geq=lum='if(" + bit + ",235,16)':cb=128:cr=128";
}

std::vector<double> recentDelays(const std::vector<Probe::Delay>& all, std::chrono::milliseconds window) {
  auto from = Clock::now() - window;
  std::vector<double> out;
  for (const auto& d : all) {
    if (d.At >= from) out.push_back(d.Seconds);
  }
  return out;
}

std::optional<double> median(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  auto mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

}  // namespace

std::optional<std::int64_t> DecodeBarcode(std::span<const std::uint8_t> gray) {
  if (gray.size() != std::size_t{kBarcodeWidth} * kBarcodeHeight) return std::nullopt;
  std::int64_t v = 0;
  for (int col = 0; col < kBarcodeBits; col++) {
    // Sample inside the column, away from its edges where the encoder blurs
    // one column into the next; every sample must agree.
    int ones = 0, samples = 0;
    for (int row = 4; row < kBarcodeHeight; row += 8) {
      for (int dx = 4; dx < kColumn; dx += 4) {
        auto px = gray[static_cast<std::size_t>(row * kBarcodeWidth + col * kColumn + dx)];
        if (px > 80 && px < 176) return std::nullopt;
        ones += px >= 176;
        samples++;
      }
    }
    if (ones != 0 && ones != samples) return std::nullopt;
    v = v << 1 | (ones ? 1 : 0);
  }
  return v;
}

std::string IngestURL(int port, const std::string& route, const std::string& key) {
  return "rtmp://127.0.0.1:" + std::to_string(port) + "/" + route + "/" + key;
}

BarcodePublisher::BarcodePublisher(BarcodeOptions opt) : opt_(std::move(opt)) {}

BarcodePublisher::~BarcodePublisher() { proc_.reset(); }

std::vector<std::string> BarcodePublisher::Args() const {
  std::vector<std::string> a = {
      "ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-loglevel", "warning",  //
      "-re", "-f", "lavfi", "-i", barcodeSource(opt_.StartNumber),               //
      "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",        //
      "-map", "0:v", "-map", "1:a"};
  if (opt_.Duration.count() > 0) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.3f", static_cast<double>(opt_.Duration.count()) / 1000);
    a.insert(a.end(), {"-t", secs});
  }
  a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30", "-keyint_min", "30",
                     "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k"});
  if (!opt_.IngestURL.empty() && !opt_.RefURL.empty()) {
    // Under tee the encoders cannot see that FLV wants global headers.
    std::string ingestFail = opt_.EndOnIngestFailure ? "abort" : "ignore";
    a.insert(a.end(), {"-flags", "+global_header", "-f", "tee",
                       "[f=flv:onfail=" + ingestFail + "]" + opt_.IngestURL + "|[f=flv:onfail=ignore]" + opt_.RefURL});
  } else {
    a.insert(a.end(), {"-f", "flv", opt_.IngestURL.empty() ? opt_.RefURL : opt_.IngestURL});
  }
  return a;
}

bool BarcodePublisher::Start() {
  if (opt_.IngestURL.empty() && opt_.RefURL.empty()) return false;
  proc_ = std::make_unique<Child>(Args(), dir_ / "ffmpeg.log");
  return proc_->Started();
}

void BarcodePublisher::Signal(int sig) {
  if (proc_) proc_->Signal(sig);
}

std::optional<int> BarcodePublisher::Stop() {
  return proc_ ? proc_->Stop(SIGINT, std::chrono::seconds(5)) : std::nullopt;
}

bool BarcodePublisher::Running() { return proc_ && proc_->Running(); }

std::optional<int> BarcodePublisher::Wait(std::chrono::milliseconds limit) {
  return proc_ ? proc_->Wait(limit) : std::nullopt;
}

std::string BarcodePublisher::Log() const { return relay::testing::ReadText(dir_ / "ffmpeg.log"); }

Watcher::Watcher(std::string url, WatchOptions opt) : url_(std::move(url)), opt_(opt) {}

Watcher::~Watcher() { Stop(); }

void Watcher::Start() {
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

void Watcher::Stop() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> Watcher::args() const {
  // One decoder thread and low_delay: frame threads would hold frames back.
  // Passthrough keeps every decoded frame once, whatever its timestamp.
  return {"ffmpeg",
          "-nostdin",
          "-hide_banner",
          "-nostats",
          "-loglevel",
          "warning",
          "-rw_timeout",
          std::to_string(opt_.ReadTimeout.count() * 1000),
          "-flags",
          "low_delay",
          "-threads",
          "1",
          "-i",
          url_,
          "-map",
          "0:v:0",
          "-fps_mode",
          "passthrough",
          "-s",
          std::to_string(kBarcodeWidth) + "x" + std::to_string(kBarcodeHeight),
          "-pix_fmt",
          "gray",
          "-f",
          "rawvideo",
          "-flush_packets",
          "1",
          "pipe:1"};
}

void Watcher::run() {
  for (int restarts = 0;; restarts++) {
    pull();
    std::unique_lock l(mu_);
    if (restarts >= opt_.MaxRestarts || cv_.wait_for(l, opt_.Backoff, [&] { return stop_.load(); })) return;
    restarts_++;
  }
}

void Watcher::pull() {
  Child c(args(), dir_ / "ffmpeg.log", true);
  if (!c.Started()) return;
  std::vector<std::uint8_t> frame(std::size_t{kBarcodeWidth} * kBarcodeHeight);
  std::size_t have = 0;
  while (!stop_) {
    pollfd p{c.Out(), POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    auto n = ::read(c.Out(), frame.data() + have, frame.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    have += static_cast<std::size_t>(n);
    if (have < frame.size()) continue;
    have = 0;
    auto at = Clock::now();
    auto num = DecodeBarcode(frame);
    if (!num) {
      unreadable_++;
      continue;
    }
    std::lock_guard l(mu_);
    samples_.push_back({*num, at});
  }
}

std::vector<Watcher::Sample> Watcher::Samples() const {
  std::lock_guard l(mu_);
  return samples_;
}

std::vector<std::int64_t> Watcher::Frames() const {
  std::lock_guard l(mu_);
  std::vector<std::int64_t> out;
  for (const auto& s : samples_) out.push_back(s.Frame);
  return out;
}

std::optional<std::int64_t> Watcher::Newest() const {
  std::lock_guard l(mu_);
  if (samples_.empty()) return std::nullopt;
  return samples_.back().Frame;
}

bool Watcher::WaitForFrame(std::int64_t atLeast, std::chrono::milliseconds timeout) const {
  auto end = Clock::now() + common::testing::Scaled(timeout);
  for (;;) {
    auto n = Newest();
    if (n && *n >= atLeast) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::chrono::milliseconds Watcher::Stray(Clock::time_point at, std::chrono::milliseconds span) const {
  std::optional<std::int64_t> first, last;
  for (const auto& s : Samples()) {
    if (s.At < at - span || s.At > at) continue;
    if (!first) first = s.Frame;
    last = s.Frame;
  }
  const std::int64_t streamMs = first ? (*last - *first) * 1000 / 30 : 0;
  return std::chrono::milliseconds(std::abs(streamMs - span.count()) + 100);
}

std::string Watcher::Log() const { return relay::testing::ReadText(dir_ / "ffmpeg.log"); }

std::vector<Jump> Jumps(const std::vector<std::int64_t>& frames) {
  std::vector<Jump> out;
  for (std::size_t i = 1; i < frames.size(); i++) {
    if (frames[i] != frames[i - 1] + 1) out.push_back({i, frames[i - 1], frames[i]});
  }
  return out;
}

Probe::Probe(std::string refURL, std::string destURL, WatchOptions opt)
    : ref_(std::move(refURL), opt), dest_(std::move(destURL), opt) {}

void Probe::Start() {
  ref_.Start();
  dest_.Start();
}

void Probe::Stop() {
  ref_.Stop();
  dest_.Stop();
}

std::vector<Probe::Delay> Probe::Delays() const {
  // Arrivals per number, in order, so a number sent again by a later
  // encoder matches its own copy.
  std::unordered_map<std::int64_t, std::vector<Clock::time_point>> ref;
  for (const auto& s : ref_.Samples()) ref[s.Frame].push_back(s.At);
  std::vector<Delay> out;
  for (const auto& d : dest_.Samples()) {
    auto it = ref.find(d.Frame);
    if (it == ref.end()) continue;
    auto after = std::upper_bound(it->second.begin(), it->second.end(), d.At + std::chrono::seconds(1));
    if (after == it->second.begin()) continue;
    out.push_back({d.Frame, d.At, std::chrono::duration<double>(d.At - *std::prev(after)).count()});
  }
  return out;
}

std::optional<double> Probe::Median(std::chrono::milliseconds window) const {
  return median(recentDelays(Delays(), window));
}

bool Probe::WaitForDelay(double seconds, double tolerance, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds window) const {
  auto end = Clock::now() + common::testing::Scaled(timeout);
  for (;;) {
    auto recent = recentDelays(Delays(), window);
    auto m = median(recent);
    if (recent.size() >= 5 && std::abs(*m - seconds) <= tolerance) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string Probe::Summary() const {
  std::ostringstream s;
  for (const Watcher* w : {&ref_, &dest_}) {
    auto newest = w->Newest();
    s << w->URL() << ": " << w->Samples().size() << " frames, newest ";
    if (newest) {
      s << *newest;
    } else {
      s << "none";
    }
    s << ", " << w->Restarts() << " restarts, " << w->Unreadable() << " unreadable; ";
  }
  auto all = Delays();
  auto m = median(recentDelays(all, std::chrono::seconds(1)));
  s << all.size() << " matched, median of the last second ";
  if (m) {
    s << *m << " s";
  } else {
    s << "none";
  }
  return s.str();
}

}  // namespace core::testing
