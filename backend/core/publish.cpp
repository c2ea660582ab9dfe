// What happens to a publish on the RTMP input: the route it feeds, its
// session, and how that session ends.
#include "core/app.h"
#include "core/internal.h"
#include "media/classify.h"
#include "platform/platform.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <algorithm>
#include <span>

namespace core {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The memory pool returns freed memory to the system off the network
// threads: trimming a heap that held hundreds of MiB takes a while.
asio::thread_pool& trimPool() {
  static asio::thread_pool pool(1);
  return pool;
}

// runPublisher keeps the publisher alive for as long as it runs: a cut or
// a session end may drop every other reference meanwhile.
asio::awaitable<void> runPublisher(std::shared_ptr<relay::Publisher> p) { co_await p->Run(); }

Nanos wholeSeconds(Nanos d) { return std::chrono::duration_cast<std::chrono::seconds>(d); }

// remoteHost is an address "host:port" without its port.
std::string_view remoteHost(std::string_view remote) { return remote.substr(0, remote.rfind(':')); }

}  // namespace

bool intake::trackPick::keep(std::uint8_t track) {
  if (!set || track < id) {
    id = track;
    set = true;
  }
  return track == id;
}

bool intake::Take(session& s, std::uint8_t type, std::uint32_t ts, common::Body body, std::int64_t now) {
  if (!body) return false;
  const std::span<const std::uint8_t> bytes(*body);
  const media::Info info = media::Classify(type, bytes);
  std::uint8_t flags = 0;
  switch (info.Kind) {
    case media::KindVideo:
      if (!video_.keep(info.TrackID)) return false;
      flags = engine::FlagVideo;
      break;
    case media::KindAudio:
      if (!audio_.keep(info.TrackID)) return false;
      flags = engine::FlagAudio;
      break;
    case media::KindData:
      flags = engine::FlagData;
      break;
    default:
      return false;
  }
  if (info.Keyframe) flags |= engine::FlagKeyframe;
  if (info.Header) flags |= engine::FlagHeader;
  s.an->Observe(type, bytes, info, ts, now);
  engine::Frame f;
  f.Type = type;
  f.Flags = flags;
  f.Time = ts;
  f.Recv = now;
  f.Data = std::move(body);
  s.buf->Push(std::move(f));
  return true;
}

struct App::resumed {
  std::shared_ptr<session> sess;
  Nanos outage{0};
  Nanos applied{0};  // the tail's delay once the outage is bridged
};

std::shared_ptr<route> App::resolveRouteLocked(const std::string& name, std::string& reason) const {
  if (auto it = routes_.find(name); it != routes_.end()) {
    if (it->second->cfg.enabled) return it->second;
    reason = "route_disabled";
    return nullptr;
  }
  if (name != "live" && name != "app" && !name.empty()) {
    reason = "unknown_route";
    return nullptr;
  }
  // The preferred enabled route: a Twitch route before any other; among
  // routes of the pick's platform the first in the settings. Visiting in
  // the settings' order makes the pick among other platforms the first.
  std::shared_ptr<route> pick;
  for (const auto& r : routeListLocked()) {
    if (!r->cfg.enabled) continue;
    const bool better = !pick || (r->cfg.platform == "twitch" && pick->cfg.platform != "twitch") ||
                        (r->cfg.platform == pick->cfg.platform && r->order < pick->order);
    if (better) pick = r;
  }
  if (!pick) reason = "unknown_route";
  return pick;
}

asio::awaitable<void> App::publishTo(std::weak_ptr<App> app, relay::PublishRequest req) {
  if (auto self = app.lock()) {
    co_await self->handlePublish(std::move(req));
  } else {
    co_await req.Reject("unknown_route");
  }
}

void App::logRefusal(const relay::PublishRequest& req, const std::string& reason) {
  // One client retrying the same refused publish gets one line per
  // interval. The key holds a bounded part of the name: a peer sends it.
  const std::string key =
      std::string(remoteHost(req.Remote)) + '\n' + reason + '\n' + req.App.substr(0, logs::FieldLimit);
  std::uint64_t held = 0;
  if (!refusals_.Pass(key, clock(), held)) return;
  const std::string path = logs::Field(req.App);
  std::string line = "[Ingest] rejected publish to /" + path;
  if (reason == "no_key") {
    line += ": no stream key in OBS";
  } else if (reason == "no_server") {
    line += ": route has no destination server";
  } else {
    line += " from " + req.Remote + ": " + reason;
  }
  if (held > 0) line += " (" + std::to_string(held) + " more like it since the last such line)";
  logs::Log(line);
}

asio::awaitable<void> App::rejectPublish(relay::PublishRequest& req, const std::string& reason) {
  logRefusal(req, reason);
  co_await req.Reject(reason);
  Emit("publish_rejected", {{"path", req.App}, {"reason", reason}});
}

asio::awaitable<void> App::handlePublish(relay::PublishRequest req) {
  std::string reason;
  std::shared_ptr<route> r;
  {
    std::lock_guard lk(mu_);
    r = resolveRouteLocked(req.App, reason);
  }
  if (!r) {
    co_await rejectPublish(req, reason);
    co_return;
  }
  const std::string key = req.Key.empty() ? opts_.FallbackKey : req.Key;
  if (key.empty()) {
    co_await rejectPublish(req, "no_key");
    co_return;
  }
  const config::Config cfg = store_->Get();
  config::Route rc;
  {
    std::lock_guard lk(r->mu);
    rc = r->cfg;
  }
  const std::string server = ServerFor(cfg, rc);
  if (server.empty()) {
    co_await rejectPublish(req, "no_server");
    co_return;
  }
  const boost::system::error_code ec = co_await req.Accept();
  if (ec) {
    logs::Printf("[Ingest] publish handshake with %s failed: %s", req.Remote.c_str(), ec.message().c_str());
    co_return;
  }
  // Only an accepted publish's key is hidden in the logs from now on;
  // refused attempts add nothing.
  if (opts_.Logs) {
    opts_.Logs->AddSecret(key);
    const auto q = key.find('?');
    if (q != std::string::npos && q > 0) opts_.Logs->AddSecret(key.substr(0, q));
  }
  co_await runSession(r, req, platform::JoinKey(server, key), cfg);
}

asio::awaitable<void> App::runSession(std::shared_ptr<route> r, relay::PublishRequest& req, std::string url,
                                      const config::Config& cfg) {
  config::Route rc;
  resumed back;
  {
    std::lock_guard lk(r->mu);
    rc = r->cfg;
    back = resumeLocked(*r, req, url);
  }
  if (back.sess) {
    int seconds = 0;
    {
      std::lock_guard lk(mu_);
      // Every route bridged the same outage: the delay is shortened to what
      // the tail now applies, once, however many routes come back.
      const auto applied = std::chrono::round<std::chrono::seconds>(back.applied).count();
      delaySeconds_ = std::max<int>(MinDelaySeconds, std::min<int>(delaySeconds_, static_cast<int>(applied)));
      seconds = delaySeconds_;
      applyTargetsLocked();
    }
    logs::Printf("[Ingest:%s] OBS is back after %s - the delayed tail carries on, delay now %ds", rc.id.c_str(),
                 FormatDuration(back.outage).c_str(), seconds);
    Emit("recovered", {{"route", rc.id},
                       {"gapMs", std::chrono::duration_cast<std::chrono::milliseconds>(back.outage).count()},
                       {"seconds", seconds}});
    notify();
    co_await finishSession(r, req, back.sess, cfg);
    co_return;
  }

  Nanos target{0};
  bool startedDelay = false;
  int seconds = 0;
  {
    std::lock_guard lk(mu_);
    if (cfg.delay.startDelayed && !delayOn_) {
      delayOn_ = true;
      startedDelay = true;
    }
    seconds = delaySeconds_;
    target = targetForLocked(rc);
  }
  if (startedDelay) logs::Printf("[Delay] stream start - delay on automatically (%ds)", seconds);

  auto s = std::make_shared<session>();
  {
    std::lock_guard lk(r->mu);
    if (r->sess) {
      logs::Printf("[Ingest:%s] new publish from %s replaces the running one", rc.id.c_str(), req.Remote.c_str());
      if (r->sess->nc) r->sess->nc->Close();
    }
    if (r->tail) {
      if (r->tail->pub) r->tail->pub->Stop();
      r->tail = nullptr;
    }
    ++r->count;
    const Nanos keep = r->keep > 0ns ? r->keep : target + 4s;
    s->buf = engine::NewBuffer(keep, r->maxByte);
    s->an = std::make_shared<media::Analyzer>();
    s->id = r->count;
    s->started = std::chrono::system_clock::now();
    s->startedMono = engine::Now();
    s->remote = req.Remote;
    s->url = url;
    s->nc = req.Conn;
    s->reader = engine::NewReader(s->buf, target);
    if (opts_.Logs) {
      const std::string header = "# route=" + rc.id + " platform=" + rc.platform +
                                 " destination=" + platform::Redact(url) + " delay=" + FormatDuration(target);
      std::error_code lec;
      s->logf = opts_.Logs->StartSession(rc.id, header, s->started, lec);
    }
    r->sess = s;
    // A cut that began after the delay fields were read is seen here.
    if (!cutNow_.load()) startPublisherLocked(r, s);
  }
  {
    std::lock_guard lk(mu_);
    applyTargetsLocked();
  }
  logs::Printf("[Ingest:%s] OBS connected from %s (session %d), destination %s", rc.id.c_str(), req.Remote.c_str(),
               s->id, platform::Redact(url).c_str());
  Emit("source_connected", {{"route", rc.id}});
  notify();
  co_await finishSession(r, req, s, cfg);
}

App::resumed App::resumeLocked(route& r, relay::PublishRequest& req, const std::string& url) {
  if (!r.rec || !r.tail || !r.tail->pub || r.sess) return {};
  if (r.tail->url != url) return {};
  if (!r.rec->claim()) return {};
  // From here on the recovery is claimed; when the footage is gone or the
  // outage too long it stays on the route until its own end removes it.
  const auto [first, next] = r.tail->buf->Bounds();
  if (next == first) return {};
  const std::optional<engine::Frame> newest = r.tail->buf->Get(next - 1);
  if (!newest) return {};
  const Nanos outage = wholeSeconds(Nanos(engine::Now() - newest->Recv));
  if (outage >= r.tail->reader->Applied()) return {};

  auto s = r.tail;
  s->reader->ResumeAfterGap(next, outage);
  // The returning encoder counts its timestamps from 0 again.
  s->an->NewTimeline();
  s->pub->MarkLive();
  s->nc = req.Conn;
  s->remote = req.Remote;
  r.sess = s;
  r.tail = nullptr;
  r.rec->cancel->Fire();
  r.rec = nullptr;
  return {s, outage, s->reader->Applied()};
}

void App::startPublisherLocked(const std::shared_ptr<route>& r, const std::shared_ptr<session>& s) {
  auto p = relay::NewPublisher(r->cfg.id, s->url, s->buf, s->reader);
  if (opts_.Dial) p->Dial = opts_.Dial;
  p->Log = [](const std::string& line) { logs::Log(line); };
  s->pub = p;
  // The publisher runs where the encoder's connection runs: each frame read
  // then wakes it without a thread switch. A session that resumes on a new
  // connection keeps its publisher where it is.
  asio::any_io_executor ex = s->nc ? s->nc->Stream().get_executor() : asio::make_strand(opts_.Executor);
  tasks_.Spawn(ex, "publisher", runPublisher(p));
  tasks_.Spawn(asio::make_strand(opts_.Executor), "publisher end", watchPublisher(shared_from_this(), r, s, p));
}

asio::awaitable<void> App::watchPublisher(std::shared_ptr<App> app, std::shared_ptr<route> r,
                                          std::shared_ptr<session> s, std::shared_ptr<relay::Publisher> p) {
  co_await p->Done()->AsyncWait(asio::as_tuple(asio::use_awaitable));
  bool ended = false;
  {
    std::lock_guard lk(r->mu);
    // A cut replaces or removes the session's publisher; then this one's
    // end says nothing about the session.
    if (s->pub == p && r->tail == s) r->tail = nullptr;
    ended = s->pub == p && r->sess != s;
  }
  if (ended) s->closeLog();
  app->notify();
}

asio::awaitable<void> App::finishSession(std::shared_ptr<route> r, relay::PublishRequest& req,
                                         std::shared_ptr<session> s, const config::Config& cfg) {
  {
    intake in;
    rtmp::Message m;
    std::int64_t nextCheck = 0;
    bool warned = false;
    for (;;) {
      const boost::system::error_code ec = co_await req.Conn->ReadTag(m);
      if (ec) break;
      const std::int64_t now = engine::Now();
      in.Take(*s, m.Type, m.Timestamp, std::move(m.Body), now);
      if (!warned && now >= nextCheck) {
        nextCheck = now + Nanos(1s).count();
        warned = warnMemory(*r, *s, now);
      }
    }
  }

  std::string id;
  bool noPublisher = false;
  {
    std::lock_guard lk(r->mu);
    id = r->cfg.id;
    const bool current = r->sess == s;
    if (current) r->sess = nullptr;
    const Nanos applied = s->reader->Applied();
    bool armed = false;
    if (current && s->pub && cfg.delay.drainOnStop && applied > 0ns && !r->gone) {
      r->tail = s;
      s->reader->Hold();
      s->pub->MarkDraining();
      logs::Printf("[Ingest:%s] OBS stopped - sending the remaining %s of delayed footage", id.c_str(),
                   FormatDuration(applied).c_str());
      armed = armRecoveryLocked(r, s);
    } else if (s->pub && current && applied == 0ns && !r->gone) {
      // A live session's publisher sends what is left and ends by itself.
      // It stays the route's tail meanwhile, so that a cut, the route's
      // removal and the core's close reach it and the State shows it; it
      // gives up once what is left is overdue.
      if (r->tail && r->tail->pub) r->tail->pub->Stop();
      r->tail = s;
      s->pub->MarkDraining();
    } else if (s->pub) {
      s->pub->Stop();
    }
    if (!armed) s->buf->Close();
    noPublisher = !s->pub;
  }
  // Without a publisher nobody else will close the session's log.
  if (noPublisher) s->closeLog();
  {
    std::lock_guard lk(mu_);
    applyTargetsLocked();
  }
  logs::Printf("[Ingest:%s] OBS disconnected (session %d)", id.c_str(), s->id);
  notify();
  tasks_.Spawn(opts_.Executor, "memory release", releaseMemoryWhenIdle(weak_from_this()));
}

bool App::warnMemory(route& r, session& s, std::int64_t now) {
  std::int64_t cap = 0;
  std::shared_ptr<engine::Reader> reader;
  std::string id;
  {
    std::lock_guard lk(r.mu);
    cap = r.maxByte;
    reader = s.reader;
    id = r.cfg.id;
  }
  const auto issue = memoryIssue(s.buf->Stats(now).Bytes, cap, s.an->Snapshot(now).BitrateKbps,
                                 reader->Status(now).TargetMs);
  const auto param = [&](const char* k) { return std::get<std::int64_t>(issue->Params.at(k)); };
  // The bitrate is measured over whole seconds: until then there is no
  // figure to give.
  if (!issue || param("kbps") == 0) return false;
  logs::Printf("[Delay:%s] a %llds delay at %lld kbps needs about %lld MB of memory, more than this route's share "
               "of %lld MB (delay.memoryMB): the delay is kept and uses more",
               id.c_str(), static_cast<long long>(param("delaySeconds")), static_cast<long long>(param("kbps")),
               static_cast<long long>(param("neededMB")), static_cast<long long>(param("shareMB")));
  notify();
  return true;
}

asio::awaitable<void> App::releaseMemoryWhenIdle(std::weak_ptr<App> weak) {
  for (int round = 0; round < 600; ++round) {
    {
      auto app = weak.lock();
      if (!app) co_return;
      std::vector<std::shared_ptr<route>> list;
      {
        std::lock_guard lk(app->mu_);
        if (app->closed_) co_return;
        list = app->routeListLocked();
      }
      bool busy = false;
      for (const auto& r : list) {
        std::lock_guard lk(r->mu);
        if (r->sess || r->tail) {
          busy = true;
          break;
        }
      }
      if (!busy) {
        asio::post(trimPool(), [] { malloc_trim(0); });
        co_return;
      }
    }
    asio::steady_timer t(co_await asio::this_coro::executor, 1s);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace core
