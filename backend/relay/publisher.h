// Publisher sends one ingest session's stream to its destination. It waits
// until the first frame is nearly due, dials the destination, sends the
// stored metadata and codec configuration, then pulls frames from the
// session's delay reader and writes them with continuous timestamps until
// the stored stream ends, Stop is called or the connection breaks, in which
// case it dials again with back-off (1, 2, 4, 8, 16, 16 ... s between failed
// dials, 1 s after a lost connection). After a failed dial it gives up when
// the stored stream has ended and even its newest frame was due more than
// the lead ago: what is left would only arrive stale. Its Status is read by the core for
// the state snapshot; stream keys never appear in its error texts or logs.
//
//   auto p = relay::NewPublisher("main", "rtmp://live.example.com/app/key", buf, reader);
//   p->Log = [](const std::string& line) { logs::Log(line); };
//   boost::asio::co_spawn(boost::asio::make_strand(ioc), p->Run(), boost::asio::detached);
//   p->Done()->AsyncWait(...);        // fires after the state became "stopped"
//   p->MarkDraining();                // the encoder stopped; the tail goes on
//   relay::PublisherStatus s = p->Status();
//   p->Stop();                        // from any thread; Run ends soon after
//
// Run and everything it calls run on the one strand it was spawned on; the
// reader and buffer synchronise themselves. The publisher's lock guards only
// the status fields and is never held across a wait. Its waits cost no
// allocation and no extra coroutine in the steady state: one pending wait,
// completed by whichever watched signal fires first (stop, the reader's
// change, the buffer's wake, the connection's close) or by one timer that
// is re-armed in place.
#pragma once

#include "common/lock.h"
#include "common/signal.h"
#include "engine/reader.h"
#include "media/analyzer.h"
#include "relay/dialer.h"
#include "relay/timeline.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace relay {

enum class PublishErrc { Stopped = 1, DestinationClosed };
const boost::system::error_category& PublishCategory();
inline boost::system::error_code make_error_code(PublishErrc e) { return {static_cast<int>(e), PublishCategory()}; }

// errStopped: "publisher stopped"; errDestinationClosed: "destination
// closed the connection".
inline const boost::system::error_code errStopped = make_error_code(PublishErrc::Stopped);
inline const boost::system::error_code errDestinationClosed = make_error_code(PublishErrc::DestinationClosed);

// PublisherStatus is one destination connection's state for the snapshot.
struct PublisherStatus {
  std::string State;   // "connecting", "live", "draining", "retrying", "stopped"
  std::string Server;  // host[:port] of the URL; "" when it does not parse
  std::int64_t SinceMs = 0;
  int Reconnects = 0;
  std::string LastError;  // left out of the JSON when empty
  std::int64_t BitrateKbps = 0;
  std::int64_t BytesOut = 0;
};
nlohmann::ordered_json ToJson(const PublisherStatus& s);

// PublishClock gives the publisher its time (engine clock nanoseconds) and
// its timers; tests put a virtual clock in its place.
class PublishClock {
 public:
  virtual ~PublishClock() = default;
  virtual std::int64_t Now() = 0;
  // Sleep completes after d; it honours per-operation cancellation.
  virtual boost::asio::awaitable<void> Sleep(engine::Duration d) = 0;
  // Steady tells that Now is engine::Now and Sleep an Asio steady timer, so
  // that the publisher may keep one timer of its own and re-arm it in place
  // instead of calling Sleep for every wait.
  virtual bool Steady() const { return false; }
};
// SystemClock is engine::Now with Asio steady timers.
std::shared_ptr<PublishClock> SystemClock();

// keyOf is the stream key of a publish URL: the last path segment when the
// path has more than one, with the query; "" otherwise.
std::string keyOf(const std::string& url);
// redactErr hides keyOf(url) in text as "***" when the key is longer than
// 3 bytes, and its path part alone too (the query may be cut off).
std::string redactErr(const std::string& text, const std::string& url);

class Publisher {
 public:
  Publisher(std::string routeID, std::string url, std::shared_ptr<engine::Buffer> buf,
            std::shared_ptr<engine::Reader> reader);
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  const std::string RouteID;
  const std::string URL;
  const std::shared_ptr<engine::Reader> Reader;
  const std::shared_ptr<engine::Buffer> Buffer;
  // Set before Run: the dialer, the clock and where log lines go (standard
  // error when empty).
  relay::Dialer Dial = DialRTMP;
  std::shared_ptr<PublishClock> Clock = SystemClock();
  std::function<void(const std::string&)> Log;

  // Run is the connection loop; it ends with the state "stopped" and then
  // fires Done.
  boost::asio::awaitable<void> Run();
  // Stop ends Run soon: a dial in progress is cancelled, a wait ends at
  // once. Later calls do nothing.
  void Stop();
  common::SignalPtr Done() const { return done_; }
  void MarkDraining();
  void MarkLive();
  PublisherStatus Status();

 private:
  boost::asio::awaitable<bool> waitUntilDue(engine::Duration lead);
  boost::asio::awaitable<bool> sleep(engine::Duration d);
  boost::asio::awaitable<Error> stream(const Upstream& up);
  Error put(const Upstream& up, const engine::Frame& f, std::uint32_t ts, std::int64_t now);
  boost::asio::awaitable<Error> ping(const Upstream& up);
  static bool pingDue(std::int64_t& lastPing, std::int64_t now);
  // flushed writes what the socket takes at once; flush, what is left.
  static bool flushed(const Upstream& up);
  boost::asio::awaitable<Error> flush(const Upstream& up);
  boost::asio::awaitable<Error> connectionLoop();
  void setState(const char* state);
  void fail(const Error& err);
  void log(const std::string& line);

  class waiter;
  std::shared_ptr<waiter> waiter_;  // made by Run on its strand, closed when Run ends
  media::Meter meter_;
  common::OrderedMutex mu_{common::LockLevel::Publisher};
  std::string state_ = "connecting";  // guarded by mu_, as are the next four
  std::int64_t since_ = 0;
  int reconnects_ = 0;
  std::string lastErr_;
  bool draining_ = false;
  const common::SignalPtr stop_ = common::Signal::Make();
  const common::SignalPtr done_ = common::Signal::Make();
};

// NewPublisher makes a publisher with state "connecting" since now.
std::shared_ptr<Publisher> NewPublisher(std::string routeID, std::string url, std::shared_ptr<engine::Buffer> buf,
                                        std::shared_ptr<engine::Reader> reader);

}  // namespace relay

template <>
struct boost::system::is_error_code_enum<relay::PublishErrc> : std::true_type {};
