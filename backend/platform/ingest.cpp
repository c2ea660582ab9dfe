#include "common/json.h"
#include "platform/build_settings.h"
#include "platform/ingest_internal.h"
#include "rtmp/url.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>

namespace platform {

namespace asio = boost::asio;
using asio::use_awaitable;
using nlohmann::ordered_json;

namespace internal {

namespace {

constexpr auto kFresh = std::chrono::hours(12);

// str reads an optional text member; false when it is there with another type.
bool str(const ordered_json& obj, std::string_view key, std::string& out) {
  const ordered_json* v = common::Member(obj, key);
  return !v || !common::ReadString(*v, out, key);
}

bool entry(const ordered_json& e, std::vector<TwitchIngest>& out) {
  if (e.is_null()) return true;
  if (!e.is_object()) return false;
  std::string name, tmpl;
  double availability = 0;
  if (!str(e, "name", name) || !str(e, "url_template", tmpl)) return false;
  if (const ordered_json* id = common::Member(e, "_id"); id && !id->is_null() && !id->is_number()) return false;
  if (const ordered_json* a = common::Member(e, "availability"); a && !a->is_null()) {
    if (!a->is_number()) return false;
    availability = a->get<double>();
  }
  static constexpr std::string_view kKey = "{stream_key}";
  if (!(availability > 0) || tmpl.find(kKey) == std::string::npos) return true;
  std::string_view server = tmpl;
  if (server.ends_with(kKey)) server.remove_suffix(kKey.size());
  if (server.ends_with('/')) server.remove_suffix(1);
  rtmp::URL u;
  if (rtmp::ParseURL(server, u) || u.Scheme != "rtmp") return true;
  out.push_back({u.Host.substr(0, u.Host.find('.')), name, std::string(server), 0});
  return true;
}

}  // namespace

bool DecodeIngests(std::string_view body, std::vector<TwitchIngest>& out) {
  ordered_json doc;
  if (common::ParseJSON(body, doc) || !doc.is_object()) return false;
  std::vector<TwitchIngest> list;
  const ordered_json* ingests = common::Member(doc, "ingests");
  if (ingests && !ingests->is_null()) {
    if (!ingests->is_array()) return false;
    for (const auto& e : *ingests) {
      if (!entry(e, list)) return false;
    }
  }
  out = std::move(list);
  return true;
}

const std::vector<TwitchIngest>& FallbackIngests() {
  static const std::vector<TwitchIngest> list = [] {
    const char* regions[12][2] = {
        {"fra", "Europe: Germany, Frankfurt"}, {"ams", "Europe: Netherlands, Amsterdam"},
        {"cdg", "Europe: France, Paris"},      {"lhr", "Europe: UK, London"},
        {"waw", "Europe: Poland, Warsaw"},     {"sto", "Europe: Sweden, Stockholm"},
        {"iad", "US East: Ashburn, VA"},       {"ord", "US Central: Chicago, IL"},
        {"sjc", "US West: San Jose, CA"},      {"gru", "South America: Sao Paulo"},
        {"sin", "Asia: Singapore"},            {"syd", "Australia: Sydney"},
    };
    std::vector<TwitchIngest> out;
    for (int i = 0; i < 12; i++) {
      out.push_back({regions[i][0], regions[i][1], "rtmp://" + std::string(build::TwitchRegionHosts[i]) + "/app", 0});
    }
    return out;
  }();
  return list;
}

IngestCache::IngestCache(FetchOptions opt, std::function<Clock::time_point()> now)
    : opt_(std::move(opt)), now_(std::move(now)) {}

asio::awaitable<std::vector<TwitchIngest>> IngestCache::Get() {
  std::shared_ptr<flight> f;
  std::optional<std::vector<TwitchIngest>> fresh;
  bool lead = false;
  {
    std::lock_guard lk(mu_);
    if (fetched_ && now_() - *fetched_ < kFresh) {
      fresh = list_;
    } else if (!flight_) {
      flight_ = std::make_shared<flight>();
      lead = true;
    }
    f = flight_;
  }
  if (fresh) co_return std::move(*fresh);
  if (lead) asio::co_spawn(co_await asio::this_coro::executor, fetch(f), asio::detached);
  auto [ec] = co_await f->done->AsyncWait(asio::as_tuple(use_awaitable));
  if (ec || !f->list) co_return FallbackIngests();
  co_return *f->list;
}

asio::awaitable<void> IngestCache::fetch(std::shared_ptr<flight> f) {
  std::vector<TwitchIngest> list;
  bool ok = false;
  try {
    auto [ec, body] = co_await FetchIngestList(opt_);
    ok = !ec && DecodeIngests(body, list) && !list.empty();
  } catch (const std::exception&) {
    ok = false;  // e.g. out of memory: the waiters still get an answer
  }
  {
    std::lock_guard lk(mu_);
    if (ok) {
      list_ = list;
      fetched_ = now_();
      f->list = std::move(list);
    }
    flight_.reset();
  }
  f->done->Fire();
}

std::int64_t RTTMs(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count() + 1;
}

void SortByRTT(std::vector<TwitchIngest>& list) {
  std::stable_sort(list.begin(), list.end(), [](const TwitchIngest& a, const TwitchIngest& b) {
    if ((a.RTTMs == 0) != (b.RTTMs == 0)) return a.RTTMs != 0;
    return a.RTTMs != 0 && a.RTTMs < b.RTTMs;
  });
}

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// connectTime is one connect's duration; nothing when it fails.
asio::awaitable<std::optional<std::chrono::nanoseconds>> connectTime(const tcp::resolver::results_type& eps,
                                                                     std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  asio::steady_timer timer(ex, timeout);
  auto start = Clock::now();
  auto r = co_await (asio::async_connect(sock, eps, asio::as_tuple(use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(use_awaitable)));
  auto took = Clock::now() - start;
  if (r.index() != 0 || std::get<0>(std::get<0>(r))) co_return std::nullopt;
  co_return took;
}

asio::awaitable<void> probeOne(TwitchIngest& e, ProbeOptions opt) {
  rtmp::URL u;
  if (rtmp::ParseURL(e.Server, u)) co_return;
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, opt.Timeout);
  // (A temporary inside the co_await expression trips gcc 12's coroutines.)
  const std::string port = u.Port.empty() ? "1935" : u.Port;
  auto r = co_await (resolver.async_resolve(u.Host, port, asio::as_tuple(use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(use_awaitable)));
  if (r.index() != 0 || std::get<0>(std::get<0>(r))) co_return;
  const auto& eps = std::get<1>(std::get<0>(r));
  std::optional<std::chrono::nanoseconds> best;
  for (int attempt = 0; attempt < 2; attempt++) {
    auto t = co_await connectTime(eps, opt.Timeout);
    if (t && (!best || *t < *best)) best = t;
  }
  if (best) e.RTTMs = RTTMs(*best);
}

}  // namespace

asio::awaitable<std::vector<TwitchIngest>> Probe(std::vector<TwitchIngest> list, ProbeOptions opt) {
  auto ex = co_await asio::this_coro::executor;
  using op = decltype(asio::co_spawn(ex, probeOne(list[0], opt), asio::deferred));
  std::vector<op> ops;
  for (auto& e : list) ops.push_back(asio::co_spawn(ex, probeOne(e, opt), asio::deferred));
  if (!ops.empty()) {
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), use_awaitable);
  }
  SortByRTT(list);
  co_return list;
}

}  // namespace internal

asio::awaitable<std::vector<TwitchIngest>> TwitchIngests() {
  static internal::IngestCache cache({build::TwitchListHost}, internal::Clock::now);
  co_return co_await cache.Get();
}

asio::awaitable<std::vector<TwitchIngest>> ProbeTwitchIngests(std::vector<TwitchIngest> list) {
  co_return co_await internal::Probe(std::move(list), {});
}

}  // namespace platform
