// The parts of the Twitch ingest list and probe that the tests reach
// directly: the fetch's address and time-out, the cache with its clock,
// the document decoder and the probe's rounding and ordering. The rest of
// the backend uses platform.h only.
#pragma once

#include "common/lock.h"
#include "common/signal.h"
#include "platform/platform.h"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::internal {

struct FetchOptions {
  std::string Host;  // the list service; its certificate must name it
  std::string Port = "443";
  std::chrono::milliseconds Timeout{5000};  // the whole exchange
};

// MaxListBytes bounds the list document.
inline constexpr std::size_t MaxListBytes = 1 << 20;

// FetchIngestList sends GET /ingests over TLS and returns the body, whatever
// the status. A transport or certificate failure, the time-out and a body
// over MaxListBytes are errors.
boost::asio::awaitable<std::pair<boost::system::error_code, std::string>> FetchIngestList(FetchOptions opt);

// DecodeIngests reads the list document into the entries worth offering;
// false when it is not one (not JSON, wrong types).
bool DecodeIngests(std::string_view body, std::vector<TwitchIngest>& out);

// FallbackIngests is the built-in list.
const std::vector<TwitchIngest>& FallbackIngests();

using Clock = std::chrono::steady_clock;

// IngestCache keeps the last fetched list for 12 hours. Concurrent callers
// share one fetch: the first starts it as a task of its own, all await its
// end, so a caller that gives up does not end it for the others. It must
// outlive the fetch it starts.
class IngestCache {
 public:
  IngestCache(FetchOptions opt, std::function<Clock::time_point()> now);
  boost::asio::awaitable<std::vector<TwitchIngest>> Get();

 private:
  struct flight {
    common::SignalPtr done = common::Signal::Make();
    std::optional<std::vector<TwitchIngest>> list;  // set before done fires
  };
  boost::asio::awaitable<void> fetch(std::shared_ptr<flight> f);

  const FetchOptions opt_;
  const std::function<Clock::time_point()> now_;
  common::OrderedMutex mu_{common::LockLevel::Innermost};
  std::vector<TwitchIngest> list_;            // guarded by mu_
  std::optional<Clock::time_point> fetched_;  // guarded by mu_
  std::shared_ptr<flight> flight_;            // guarded by mu_: the fetch under way
};

struct ProbeOptions {
  std::chrono::milliseconds Timeout{1500};  // each connect
};

// Probe measures and sorts like ProbeTwitchIngests.
boost::asio::awaitable<std::vector<TwitchIngest>> Probe(std::vector<TwitchIngest> list, ProbeOptions opt);

// RTTMs is a measured connect time in whole ms plus 1, so never 0.
std::int64_t RTTMs(std::chrono::nanoseconds d);
// SortByRTT puts measured entries first, by time, keeping list order among
// equals and among the unmeasured.
void SortByRTT(std::vector<TwitchIngest>& list);

}  // namespace platform::internal
