// Clip requests: the newest footage of the longest-running stream as an
// MP4 file, one clip at a time.
#include "core/app.h"
#include "core/internal.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace core {

namespace {

class clipCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "core.clip"; }
  std::string message(int ev) const override {
    switch (static_cast<ClipErrc>(ev)) {
      case ClipErrc::Disabled:
        return "clips are switched off";
      case ClipErrc::Busy:
        return "a clip is already being written";
      case ClipErrc::NoStream:
        return "no stream is running";
    }
    return "unknown clip error";
  }
};

constexpr int kMinClipSeconds = 5;
constexpr int kMaxClipSeconds = 600;

// freeName gives path, or when a file of that name exists already (two
// clips within one second) the first free "<stem>_2.mp4", "<stem>_3.mp4", ...
std::filesystem::path freeName(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return path;
  for (int n = 2;; ++n) {
    auto next = path.parent_path() / (path.stem().string() + "_" + std::to_string(n) + path.extension().string());
    if (!std::filesystem::exists(next, ec)) return next;
  }
}

// busyFlag holds the clip lock until it goes out of scope.
class busyFlag {
 public:
  explicit busyFlag(std::atomic<bool>& f) : f_(f), held_(!f.exchange(true)) {}
  ~busyFlag() {
    if (held_) f_.store(false);
  }
  busyFlag(const busyFlag&) = delete;
  busyFlag& operator=(const busyFlag&) = delete;
  bool Held() const { return held_; }

 private:
  std::atomic<bool>& f_;
  const bool held_;
};

}  // namespace

const boost::system::error_category& ClipCategory() {
  static const clipCategory c;
  return c;
}

std::string DefaultClipFolder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "clips";
  return (std::filesystem::path(home) / "Videos" / "ZentuDelay").string();
}

std::shared_ptr<session> App::clipSource() const {
  std::vector<std::shared_ptr<route>> list;
  {
    std::lock_guard lk(mu_);
    list = routeListLocked();
  }
  const std::int64_t now = engine::Now();
  std::shared_ptr<session> best;
  std::int64_t bestSpan = -1;
  for (const auto& r : list) {
    std::shared_ptr<session> s;
    {
      std::lock_guard lk(r->mu);
      s = r->sess;
    }
    if (!s) continue;
    const std::int64_t span = s->buf->Stats(now).SpanMs;
    if (span > bestSpan) {
      best = s;
      bestSpan = span;
    }
  }
  return best;
}

clip::Error App::SaveClip(int seconds, clip::Info& out) {
  out = {};
  const config::Config cfg = store_->Get();
  if (!cfg.clip.enabled) return clip::Error(ErrClipDisabled, ErrClipDisabled.message());
  std::int64_t length = seconds < 1 ? cfg.clip.seconds : seconds;
  length = std::clamp<std::int64_t>(length, kMinClipSeconds, kMaxClipSeconds);

  busyFlag busy(clipBusy_);
  if (!busy.Held()) return clip::Error(ErrClipBusy, ErrClipBusy.message());
  const std::shared_ptr<session> s = clipSource();
  if (!s) return clip::Error(ErrClipNoStream, ErrClipNoStream.message());
  // The newest footage, whatever the viewers see at the moment; the bodies
  // are shared with the buffer, which goes on recording meanwhile.
  const std::vector<engine::Frame> frames = s->buf->Since(engine::Now() - length * 1'000'000'000);
  if (frames.empty()) return clip::Error(clip::Errc::NoFootage);
  const std::filesystem::path folder = cfg.clip.folder.empty() ? DefaultClipFolder() : cfg.clip.folder;
  const std::filesystem::path path = freeName(folder / clip::Name(std::chrono::system_clock::now()));
  const std::vector<engine::Frame> headers = s->buf->Headers();
  if (clip::Error err = clip::Save(path, headers, frames, out)) return err;
  Emit("clip.saved", {{"path", out.Path}, {"durationMs", out.DurationMs}, {"bytes", out.Bytes}});
  return {};
}

}  // namespace core
