#include "relay/publisher.h"

#include "media/classify.h"
#include "platform/platform.h"
#include "rtmp/chunk.h"
#include "rtmp/url.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

namespace relay {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using asio::as_tuple;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

constexpr engine::Duration kLead = 3s;
constexpr engine::Duration kIdleWake = 1s;
constexpr engine::Duration kPingEvery = 30s;
constexpr engine::Duration kMaxBackoff = 10s;
constexpr auto kDialLimit = 25s;
constexpr auto kWriteLimit = 10s;
constexpr std::int64_t kTagOverhead = 15;  // FLV tag header and previous-tag size

// overdue: the source ended and even its newest frame was due more than the
// lead ago, so nothing left can go out in time.
bool overdue(const engine::Buffer& buf, const engine::Reader& reader, std::int64_t now) {
  if (!buf.Closed()) return false;
  const auto [first, next] = buf.Bounds();
  if (next == first) return true;
  const std::optional<engine::Frame> newest = buf.Get(next - 1);
  return !newest || now - newest->Recv - reader.Applied().count() > kLead.count();
}

class publishCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "relay.publish"; }
  std::string message(int ev) const override {
    switch (static_cast<PublishErrc>(ev)) {
      case PublishErrc::Stopped:
        return "publisher stopped";
      case PublishErrc::DestinationClosed:
        return "destination closed the connection";
    }
    return "unknown publish error";
  }
};

class systemClock : public PublishClock {
 public:
  std::int64_t Now() override { return engine::Now(); }
  asio::awaitable<void> Sleep(engine::Duration d) override {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(as_tuple(use_awaitable));
  }
  bool Steady() const override { return true; }
};

// Handlers of the publisher's waits take their memory from Asio's
// per-thread cache, not from the heap.
constexpr asio::recycling_allocator<void> kRecycled;

// avHeaderFits tells whether an audio or video body holds the whole FLV
// tag header the writer reads back: 1 byte, 2 for AAC, 5 for AVC/HEVC
// (packet type and composition time) and for Enhanced video (FourCC).
bool avHeaderFits(std::uint8_t type, const common::Body& body) {
  std::size_t n = common::BodySize(body);
  if (n == 0) return false;
  std::uint8_t b = (*body)[0];
  if (type == rtmp::MsgAudio) return (b >> 4) == 10 ? n >= 2 : true;
  if (b & 0x80) return n >= 5;
  std::uint8_t codec = b & 0x0f;
  return (codec == 7 || codec == 12) ? n >= 5 : true;
}

std::string fmtLine(const std::string& route, const std::string& text) { return "[Publish:" + route + "] " + text; }

}  // namespace

// waiter is the publisher's one pending wait. A signal it watches gets one
// registration, kept across waits until the signal fires, so an idle wait
// registers only with the signals that are new since the one before
// (usually the buffer's next wake). Its timer is re-armed in place and only
// when the wait needs it earlier: one that goes off before the wait's
// deadline arms itself again. Everything but the signals' firing runs on
// the publisher's strand; Close ends every registration, so that nothing
// keeps the executor busy once Run ended.
class Publisher::waiter : public std::enable_shared_from_this<Publisher::waiter> {
 public:
  waiter(asio::any_io_executor ex, std::shared_ptr<PublishClock> clock)
      : ex_(std::move(ex)), clock_(std::move(clock)), timer_(ex_) {}

  // Watch makes the next waits end when s fires; false when it already has
  // (there is nothing to wait for) or the waiter is closed. Null signals
  // never fire.
  bool Watch(const common::SignalPtr& s) {
    if (closed_) return false;
    if (!s) return true;
    if (s->Fired()) return false;
    watch* free = nullptr;
    for (watch& w : watches_) {
      if (!w.pending) {
        if (!free) free = &w;
      } else if (w.sig.lock() == s) {
        return true;
      }
    }
    if (!free) free = &watches_.emplace_back(*this);
    free->gen++;
    free->pending = true;
    free->sig = s;
    if (!s->Attach(*free)) {
      free->pending = false;
      free->sig.reset();
      return false;
    }
    return true;
  }

  // Unwatch ends the registration with s, if any (a connection's close
  // signal when the connection is done with).
  void Unwatch(const common::SignalPtr& s) {
    if (!s) return;
    for (watch& w : watches_)
      if (w.pending && w.sig.lock() == s) drop(w);
  }

  // Wait ends when a watched signal fires, after d, or with
  // operation_aborted when it is cancelled or the waiter closed. On the
  // steady clock it is the waiter's own operation, with no coroutine of
  // its own.
  asio::awaitable<std::tuple<error_code>> Wait(engine::Duration d);

  void Close() {
    closed_ = true;
    timer_.cancel();
    dropAll();
    if (pending_) abort();
  }

  ~waiter() { dropAll(); }

 private:
  // watch is one registration. Its signal calls Fired on the firing
  // thread; the news reaches the waiter through its executor, and counts
  // only if the registration is still the same one then.
  struct watch final : common::Signal::Hook {
    explicit watch(waiter& o) : owner(o) {}
    void Fired() override {
      auto self = owner.weak_from_this().lock();
      if (!self) return;  // the waiter is going
      asio::post(self->ex_, asio::bind_allocator(kRecycled, [self, w = this, gen = gen] {
                   if (!w->pending || w->gen != gen) return;
                   w->pending = false;
                   w->sig.reset();
                   self->complete({});
                 }));
    }
    waiter& owner;
    bool pending = false;
    std::uint64_t gen = 0;  // changes with every registration
    std::weak_ptr<common::Signal> sig;
  };

  // drop ends w's registration at once.
  static void drop(watch& w) {
    if (auto s = w.sig.lock()) s->Detach(w);
    w.pending = false;
    w.sig.reset();
    w.gen++;
  }
  void dropAll() {
    for (watch& w : watches_)
      if (w.pending) drop(w);
  }
  using Handler = asio::any_completion_handler<void(error_code)>;

  asio::awaitable<std::tuple<error_code>> waitVirtual(engine::Duration d);

  template <typename Token>
  auto asyncWait(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>([this](auto h) { start(Handler(std::move(h))); }, token);
  }

  void start(Handler h) {
    pending_.swap(h);  // Boost 1.81's move assignment recurses without end
    if (closed_) {
      abort();
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(pending_);
    if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { abort(); });
  }

  // complete ends the pending wait, if any, from a handler of its own.
  void complete(error_code ec) {
    if (!pending_) return;
    Handler h = std::move(pending_);
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    std::move(h)(ec);
  }

  // abort ends the pending wait with operation_aborted through the
  // executor: it is called from inside a cancellation or a start.
  void abort() {
    Handler h = std::move(pending_);
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    asio::post(ex_, asio::bind_allocator(kRecycled, [h = std::move(h)]() mutable {
                 std::move(h)(error_code(asio::error::operation_aborted));
               }));
  }

  void arm(engine::Duration d) {
    deadline_ = asio::steady_timer::clock_type::now() + d;
    if (timerArmed_ && timer_.expiry() <= deadline_) return;
    startTimer();
  }

  void startTimer() {
    timer_.expires_at(deadline_);  // a pending wait of the timer ends as superseded
    timerArmed_ = true;
    timer_.async_wait(asio::bind_allocator(kRecycled, [self = shared_from_this(), gen = ++timerGen_](error_code ec) {
      if (gen != self->timerGen_) return;
      self->timerArmed_ = false;
      if (ec || self->closed_ || !self->pending_) return;
      if (asio::steady_timer::clock_type::now() < self->deadline_)
        self->startTimer();
      else
        self->complete({});
    }));
  }

  asio::any_io_executor ex_;
  std::shared_ptr<PublishClock> clock_;
  asio::steady_timer timer_;
  asio::steady_timer::time_point deadline_{};
  bool timerArmed_ = false;
  std::uint64_t timerGen_ = 0;
  bool closed_ = false;
  Handler pending_;
  std::deque<watch> watches_;  // stays small: registrations are reused once they ended
};

asio::awaitable<std::tuple<error_code>> Publisher::waiter::Wait(engine::Duration d) {
  if (!clock_->Steady()) return waitVirtual(d);
  arm(d);
  return asyncWait(asio::bind_allocator(kRecycled, as_tuple(use_awaitable)));
}

// Virtual time: the clock's own sleep, as tests step from one sleeper's
// wake-up to the next.
asio::awaitable<std::tuple<error_code>> Publisher::waiter::waitVirtual(engine::Duration d) {
  auto r = co_await (clock_->Sleep(d) || asyncWait(as_tuple(use_awaitable)));
  if (r.index() == 1) co_return std::get<1>(r);
  co_return std::tuple<error_code>{};
}

const boost::system::error_category& PublishCategory() {
  static publishCategory c;
  return c;
}

std::shared_ptr<PublishClock> SystemClock() {
  static auto c = std::make_shared<systemClock>();
  return c;
}

nlohmann::ordered_json ToJson(const PublisherStatus& s) {
  nlohmann::ordered_json j;
  j["state"] = s.State;
  j["server"] = s.Server;
  j["sinceMs"] = s.SinceMs;
  j["reconnects"] = s.Reconnects;
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
  j["bitrateKbps"] = s.BitrateKbps;
  j["bytesOut"] = s.BytesOut;
  return j;
}

std::string keyOf(const std::string& url) {
  rtmp::URL u;
  if (rtmp::ParseURL(url, u)) return "";
  std::string_view p = u.Path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string key(p.substr(slash + 1));
  // The query belongs to the key: platforms put secrets there too.
  if (!u.RawQuery.empty()) key += "?" + u.RawQuery;
  return key;
}

std::string redactErr(const std::string& text, const std::string& url) {
  std::string key = keyOf(url);
  if (key.size() <= 3) return text;
  std::string out = text;
  auto hide = [&](const std::string& k) {
    if (k.size() <= 3) return;
    for (auto pos = out.find(k); pos != std::string::npos; pos = out.find(k, pos + 3))
      out.replace(pos, k.size(), "***");
  };
  hide(key);
  auto q = key.find('?');
  if (q != std::string::npos) {
    // A text may quote the path part or the query alone.
    hide(key.substr(0, q));
    hide(key.substr(q + 1));
  }
  return out;
}

Publisher::Publisher(std::string routeID, std::string url, std::shared_ptr<engine::Buffer> buf,
                     std::shared_ptr<engine::Reader> reader)
    : RouteID(std::move(routeID)), URL(std::move(url)), Reader(std::move(reader)), Buffer(std::move(buf)) {
  since_ = Clock->Now();
}

std::shared_ptr<Publisher> NewPublisher(std::string routeID, std::string url, std::shared_ptr<engine::Buffer> buf,
                                        std::shared_ptr<engine::Reader> reader) {
  return std::make_shared<Publisher>(std::move(routeID), std::move(url), std::move(buf), std::move(reader));
}

void Publisher::Stop() { stop_->Fire(); }

void Publisher::MarkDraining() {
  std::lock_guard lk(mu_);
  draining_ = true;
  if (state_ == "live") state_ = "draining";
}

void Publisher::MarkLive() {
  std::lock_guard lk(mu_);
  draining_ = false;
  if (state_ == "draining") {
    state_ = "live";
    since_ = Clock->Now();
  }
}

PublisherStatus Publisher::Status() {
  std::int64_t now = Clock->Now();
  PublisherStatus s;
  {
    std::lock_guard lk(mu_);
    s.State = state_;
    s.SinceMs = (now - since_) / 1000000;
    s.Reconnects = reconnects_;
    s.LastError = lastErr_;
  }
  s.Server = platform::Host(URL);
  s.BitrateKbps = meter_.Kbps(now);
  s.BytesOut = meter_.Total();
  return s;
}

void Publisher::setState(const char* state) {
  std::int64_t now = Clock->Now();
  std::lock_guard lk(mu_);
  std::string next = state;
  if (next == "live" && draining_) next = "draining";
  if (next != state_) {
    state_ = std::move(next);
    since_ = now;
  }
}

void Publisher::fail(const Error& err) {
  std::string text = redactErr(err.Message(), URL);
  std::lock_guard lk(mu_);
  lastErr_ = std::move(text);
}

void Publisher::log(const std::string& line) {
  if (Log)
    Log(line);
  else
    std::cerr << line << std::endl;
}

// gcc 12 takes the coroutine frames' sized delete for a mismatched one in
// the functions below (a false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// gcc 12 loses the coroutine frame's parameters when a co_await sits in an
// if condition before another co_await, so results go to locals first.
asio::awaitable<void> Publisher::Run() {
  waiter_ = std::make_shared<waiter>(co_await asio::this_coro::executor, Clock);
  bool due = co_await waitUntilDue(kLead);
  if (due) co_await connectionLoop();
  waiter_->Close();
  setState("stopped");
  done_->Fire();
}

asio::awaitable<Error> Publisher::connectionLoop() {
  engine::Duration backoff = 1s;
  bool first = true;
  const std::string shown = platform::Redact(URL);
  while (!stop_->Fired()) {
    setState("connecting");
    // The context is cancelled by stop itself: DialRTMP's watcher closes
    // the connection the moment it fires.
    Context ctx(stop_, Context::Clock::now() + kDialLimit);
    DialResult dialed = co_await Dial(ctx, URL);
    const Upstream& up = dialed.first;
    const Error& err = dialed.second;
    if (err) {
      fail(err);
      log(fmtLine(RouteID, "connect to " + shown + " failed: " + redactErr(err.Message(), URL)));
      if (Reader->AtEOF() || stop_->Fired()) co_return err;
      if (overdue(*Buffer, *Reader, Clock->Now())) {
        log(fmtLine(RouteID, "the stream ended and what is left of it is overdue - not sent"));
        co_return err;
      }
      setState("retrying");
      bool slept = co_await sleep(backoff);
      if (!slept) co_return Error(errStopped);
      if (backoff < kMaxBackoff) backoff *= 2;
      continue;
    }
    {
      std::lock_guard lk(mu_);
      lastErr_.clear();
      if (!first) reconnects_++;
    }
    if (!first) Reader->Reconnect(Clock->Now());
    setState("live");
    log(fmtLine(RouteID, "connected to " + shown));
    Error serr = co_await stream(up);
    waiter_->Unwatch(up.Conn->Closed());
    if (!serr || serr.Is(errStopped))
      up.NC->Close();
    else
      up.NC->Abort();
    if (!serr) {
      log(fmtLine(RouteID, "finished, delayed tail sent"));
      co_return serr;
    }
    if (serr.Is(errStopped)) co_return serr;
    fail(serr);
    log(fmtLine(RouteID, "connection lost: " + redactErr(serr.Message(), URL) + " - reconnecting"));
    setState("retrying");
    bool slept = co_await sleep(1s);
    if (!slept) co_return Error(errStopped);
    backoff = 1s;
    first = false;
  }
  co_return Error(errStopped);
}

asio::awaitable<bool> Publisher::waitUntilDue(engine::Duration lead) {
  while (!Reader->AtEOF()) {
    // The wake signals are taken before looking, so no change is missed.
    std::pair<common::SignalPtr, common::SignalPtr> wake = Reader->Wake();
    std::pair<engine::Duration, bool> due = Reader->DueIn(Clock->Now());
    if (due.second && due.first <= lead) co_return true;
    engine::Duration wait = due.second && due.first - lead < kIdleWake ? due.first - lead : kIdleWake;
    if (waiter_->Watch(wake.first) && waiter_->Watch(wake.second) && waiter_->Watch(stop_)) {
      auto [ec] = co_await waiter_->Wait(wait);
      if (ec) co_return false;
    }
    if (stop_->Fired()) co_return false;
  }
  co_return false;
}

asio::awaitable<bool> Publisher::sleep(engine::Duration d) {
  // Only the timer or stop end the sleep: the waiter's other registrations
  // (the reader's, the buffer's) wake it too, so it sleeps again until due.
  const auto until = Clock->Now() + d.count();
  while (waiter_->Watch(stop_)) {
    std::int64_t left = until - Clock->Now();
    if (left <= 0) co_return true;
    auto [ec] = co_await waiter_->Wait(engine::Duration(left));
    if (ec) co_return false;
  }
  co_return false;
}

asio::awaitable<Error> Publisher::stream(const Upstream& up) {
  timeline tl;
  Error err;
  // Identity of the header bodies sent first: the reader hands out the very
  // same stored frames, which must not go out twice.
  std::array<const void*, 3> sentHeaders{};
  std::size_t nSent = 0;
  for (const engine::Frame& h : Buffer->Headers()) {
    err = put(up, h, 0, Clock->Now());
    if (!err && up.Writer->Full()) err = co_await flush(up);
    if (err) co_return err;
    if (common::BodySize(h.Data) > 0 && nSent < sentHeaders.size()) sentHeaders[nSent++] = h.Data.get();
  }
  err = co_await flush(up);
  if (err) co_return err;

  std::int64_t lastPing = Clock->Now();
  // After a discontinuity: RASL pictures are left out until the first
  // trailing picture, and a CRA landed on is sent as BLA, so that the
  // destination's decoder starts a new sequence there and picture order
  // counts seen before the jump do not clash with those after it.
  bool sentMedia = false, skipRASL = false, newSequence = false;
  for (;;) {
    // Frames that keep coming due must not delay a stop.
    if (stop_->Fired()) co_return Error(errStopped);
    // One reading of the clock serves the whole turn.
    const std::int64_t now = Clock->Now();
    engine::Step step = Reader->Next(now);
    if (step.Eof) co_return co_await flush(up);
    if (step.OK) {
      const engine::Frame& f = step.Frame;
      if (f.Header() && !sentMedia && common::BodySize(f.Data) > 0 &&
          std::find(sentHeaders.begin(), sentHeaders.begin() + nSent, f.Data.get()) != sentHeaders.begin() + nSent) {
        continue;
      }
      skipRASL = skipRASL || step.Discontinuity;
      newSequence = newSequence || step.Discontinuity;
      std::optional<engine::Frame> asBLA;
      std::int32_t comp = 0;
      if (f.Video() && common::BodySize(f.Data) > 0) {
        if (newSequence && !f.Header()) {
          newSequence = false;
          if (auto body = f.Keyframe() ? media::HEVCCraAsBla(*f.Data) : std::nullopt) {
            asBLA = f;  // only this frame's body is copied
            asBLA->Data = common::MakeBody(std::move(*body));
          }
        }
        if (skipRASL && !f.Keyframe() && !f.Header()) {
          media::Leading lead = media::HEVCLeadingSkippable(*f.Data);
          if (lead.Rasl) continue;
          if (lead.Trailing) skipRASL = false;
        }
        comp = media::Classify(f.Type, *f.Data).CompositionOffset;
      }
      std::uint32_t ts = tl.mapTime(f.Time, step.Discontinuity, f.Video(), f.Audio(), comp);
      // Frames are queued; the buffer goes out when full and whenever
      // the loop is about to wait, so a batch of due frames is one write.
      err = put(up, asBLA ? *asBLA : f, ts, now);
      if (!err && up.Writer->Full() && !flushed(up)) err = co_await flush(up);
      if (err) co_return err;
      if (!f.Header()) sentMedia = true;
      if (pingDue(lastPing, now)) {
        err = co_await ping(up);
        if (err) co_return err;
      }
      continue;
    }
    if (up.Writer->Buffered() > 0 && !flushed(up)) {
      err = co_await flush(up);
      if (err) co_return err;
    }
    if (pingDue(lastPing, now)) {
      err = co_await ping(up);
      if (err) co_return err;
    }
    engine::Duration wait = step.Wait >= 1ns && step.Wait <= kIdleWake ? step.Wait : kIdleWake;
    // A frame that waits for its time is not made due by a push: only a
    // pending delay change needs to hear of new footage.
    const bool pushMatters = step.Wait < 1ns || step.ChangePending;
    if (waiter_->Watch(step.Changed) && (!pushMatters || waiter_->Watch(step.BufferWake)) &&
        waiter_->Watch(up.Conn->Closed()) && waiter_->Watch(stop_)) {
      auto [ec] = co_await waiter_->Wait(wait);
      if (ec) co_return Error(errStopped);
    }
    if (stop_->Fired()) co_return Error(errStopped);
    if (up.Conn->Closed()->Fired()) co_return Error(errDestinationClosed);
  }
}

Error Publisher::put(const Upstream& up, const engine::Frame& f, std::uint32_t ts, std::int64_t now) {
  // Bodies too short for their FLV tag header cannot be written as tags.
  if ((f.Type == rtmp::MsgAudio || f.Type == rtmp::MsgVideo) && !avHeaderFits(f.Type, f.Data)) return Error{};
  error_code ec = up.Conn->PutTag(f.Type, ts, f.Data);
  if (ec) return Error(ec);
  meter_.Add(static_cast<std::int64_t>(common::BodySize(f.Data)) + kTagOverhead, now);
  return Error{};
}

bool Publisher::flushed(const Upstream& up) {
  up.NC->SetWriteDeadline(rtmp::Transport::Clock::now() + kWriteLimit);
  return up.Writer->TryFlush();
}

asio::awaitable<Error> Publisher::flush(const Upstream& up) {
  if (up.Writer->Buffered() == 0) co_return Error{};
  up.NC->SetWriteDeadline(rtmp::Transport::Clock::now() + kWriteLimit);
  error_code ec = co_await up.Writer->Flush();
  if (ec) co_return Error(ec);
  co_return Error{};
}

bool Publisher::pingDue(std::int64_t& lastPing, std::int64_t now) {
  if (now - lastPing < kPingEvery.count()) return false;
  lastPing = now;
  return true;
}

asio::awaitable<Error> Publisher::ping(const Upstream& up) {
  auto ms = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::array<std::uint8_t, 6> body = {0,
                                      6,
                                      static_cast<std::uint8_t>(ms >> 24),
                                      static_cast<std::uint8_t>(ms >> 16),
                                      static_cast<std::uint8_t>(ms >> 8),
                                      static_cast<std::uint8_t>(ms)};
  up.NC->SetWriteDeadline(rtmp::Transport::Clock::now() + kWriteLimit);
  error_code ec = co_await up.Conn->WriteRaw(rtmp::kChunkStreamControl, rtmp::MsgUserControl, 0, 0, body);
  if (ec) co_return Error(ec);
  co_return co_await flush(up);
}

#pragma GCC diagnostic pop

}  // namespace relay
