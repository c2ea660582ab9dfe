// The core's own records: routes, ingest sessions and recoveries. Only the
// core's sources include this.
#pragma once

#include "core/app.h"
#include "engine/buffer.h"
#include "engine/reader.h"
#include "media/analyzer.h"
#include "platform/platform.h"
#include "relay/publisher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace core {

using Nanos = std::chrono::nanoseconds;

// session is one accepted publish: the encoder's stream in its buffer and
// the connection that sends it on.
struct session {
  int id = 0;
  std::shared_ptr<engine::Buffer> buf;
  std::shared_ptr<media::Analyzer> an;
  std::chrono::system_clock::time_point started;
  std::int64_t startedMono = 0;  // engine clock; the State's durations count from it
  std::string url;               // the destination, key included
  std::unique_ptr<logs::Session> logf;  // Close may be called from any task, any number of times

  // Guarded by the route's lock.
  std::shared_ptr<engine::Reader> reader;
  std::shared_ptr<relay::Publisher> pub;  // none while the stream is cut
  std::string remote;  // the encoder's address; a returning encoder replaces it
  std::shared_ptr<rtmp::ServerConn> nc;

  void closeLog() {
    if (logf) logf->Close(std::chrono::system_clock::now());
  }
};

// intake takes the encoder's tags into a session: classification, one
// video and one audio track (the lowest track id seen so far wins), the
// statistics and one buffer append per tag, the body shared, never copied.
class intake {
 public:
  // Take stores one tag received at now; false when it was left out.
  bool Take(session& s, std::uint8_t type, std::uint32_t ts, common::Body body, std::int64_t now);

 private:
  struct trackPick {
    std::uint8_t id = 0;
    bool set = false;
    bool keep(std::uint8_t track);
  };
  trackPick video_, audio_;
};

// recovery watches over a draining route whose encoder left. It ends once:
// claimed by a returning publish, or ended with a reason (which closes the
// session's buffer).
struct recovery {
  std::string route;
  std::string mode;
  std::int64_t started = 0;   // engine clock
  std::int64_t deadline = 0;  // engine clock: when the stored footage runs out
  const common::SignalPtr cancel = common::Signal::Make();

  mutable common::OrderedMutex mu{common::LockLevel::Recovery};
  std::string stage = "watching";  // guarded by mu, as are the three below
  bool sawGone = false;
  std::string failure;
  bool settled = false;

  // set moves to stage; gone marks OBS as seen closed, which stays.
  void set(const std::string& st, bool gone) {
    std::lock_guard lk(mu);
    stage = st;
    sawGone = sawGone || gone;
  }
  // fail is a failed start: stage "ready" with its text.
  void fail(const std::string& reason) {
    std::lock_guard lk(mu);
    stage = "ready";
    failure = reason;
  }
  bool seenGone() const {
    std::lock_guard lk(mu);
    return sawGone;
  }
  // claim is won by exactly one caller.
  bool claim() {
    std::lock_guard lk(mu);
    if (settled) return false;
    settled = true;
    return true;
  }
  RecoveryState status(std::int64_t now) const;
};

// route is one configured destination with its sessions.
struct route {
  int order = 0;  // the place in the settings' list; application lock
  mutable common::OrderedMutex mu{common::LockLevel::Route};
  // Written under both locks, so either suffices to read it.
  config::Route cfg;

  // Guarded by mu.
  std::shared_ptr<session> sess;  // the encoder's current session
  std::shared_ptr<session> tail;  // the session draining after its encoder left
  std::shared_ptr<recovery> rec;
  Nanos target{0};
  Nanos keep{0};  // retention with its margin; 0 until the first hand-over
  std::int64_t maxByte = 0;
  int count = 0;  // fresh sessions so far: the next session's id
  // gone: the route left the settings or the core closed; its sessions
  // stop instead of draining.
  bool gone = false;

  void setConfig(const config::Route& c) {
    std::lock_guard lk(mu);
    cfg = c;
  }
  bool hasSession() const {
    std::lock_guard lk(mu);
    return sess != nullptr;
  }
  void apply(Nanos target, Nanos keep, std::int64_t maxByte);
  // shutdown disconnects the encoder, stops the draining tail and cancels
  // the recovery; nothing waits.
  void shutdown(bool forget);
  // stopPublishing stops every destination connection of the route for a
  // cut, unless a resume ended the cut meanwhile (cutNow false).
  void stopPublishing(const std::atomic<bool>& cutNow);
};

// offThread: fn captures by reference (gcc 12 destroys a lambda made inside
// a co_await expression twice, harmless only without owned captures).
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> App::offThread(F fn) {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      files_, [&fn]() -> boost::asio::awaitable<R> { co_return fn(); }, boost::asio::use_awaitable);
}

// memoryIssue is the "memory" finding of a session whose stored footage
// (bufBytes) outgrew the route's share of the memory budget (cap): the cap
// gives way to the footage the delay needs. It says how much memory the
// delay needs at the incoming bitrate; none while the footage fits.
std::optional<platform::Issue> memoryIssue(std::int64_t bufBytes, std::int64_t cap, std::int64_t kbps,
                                           std::int64_t delayMs);

// firstRecovery is the status of the first route (in the list's order)
// with a running recovery.
std::optional<RecoveryState> firstRecovery(const std::vector<std::shared_ptr<route>>& routes, std::int64_t now);

}  // namespace core
